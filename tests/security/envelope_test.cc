// The envelope (IV | ciphertext | tag, AES-256-GCM with a 16-byte IV) over buffers
// and page lists, checked against OpenSSL's EVP and python3-cryptography.
#include "security/envelope.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/random_source.h"
#include "security/security.h"
#include "testutil/openssl_gcm.h"
#include "testutil/protoc.h"
#include "testutil/security.h"

namespace velk::fs {
namespace {

using testutil::Hex;
using testutil::OpenSslOpen;
using testutil::OpenSslSeal;
using testutil::Unhex;

// Fills the string from the library's own generator. The bytes differ from run to run, so tests
// compare with values computed at run time and not with fixed ciphertext.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  Security::GenerateRandomBlock(s.data(), n);
  return s;
}

// One key per process, created on first use. Initialisation of a function's static is thread-safe,
// so the threads test can reach it through K from several threads at once.
const std::string& TestKey() {
  static const std::string k = RandomBytes(32);
  return k;
}

const uint8_t* K() { return reinterpret_cast<const uint8_t*>(TestKey().data()); }

// A list of elements of the given sizes over one backing string.
struct Pages {
  // The backing string gets its full size before the first iovec is built, since growing it later
  // could move the bytes. For the same reason, whoever assigns other contents to data must point
  // the elements at it again, and a copied Pages would still refer to the original's string.
  explicit Pages(const std::vector<size_t>& sizes) {
    size_t total = 0;
    for (size_t s : sizes) total += s;
    data.assign(total, '\x5a');
    size_t off = 0;
    for (size_t s : sizes) {
      iov.push_back(iovec{data.data() + off, s});
      off += s;
    }
  }
  std::string data;
  std::vector<iovec> iov;
};

// Cuts total into full pages and a shorter rest: 24608 bytes in pages of 8192 give 8192, 8192,
// 8192 and 32. A total of 0 gives an empty list.
std::vector<size_t> PageSizes(size_t total, size_t page) {
  std::vector<size_t> v;
  while (total > 0) {
    size_t s = total < page ? total : page;
    v.push_back(s);
    total -= s;
  }
  return v;
}

// Encrypts plain (split into input elements of inSizes) into output elements of
// outSizes; returns the envelope bytes.
std::string Seal(const std::string& plain, const std::vector<size_t>& inSizes,
                 const std::vector<size_t>& outSizes, int* rc) {
  Pages in(inSizes);
  // Assigning may replace the string's buffer, so the loop below sets every iov_base anew. inSizes
  // must add up to the length of plain, or elements would reach past the data or leave some of it
  // out.
  in.data = plain;
  size_t off = 0;
  for (auto& v : in.iov) {
    v.iov_base = in.data.data() + off;
    off += v.iov_len;
  }
  Pages out(outSizes);
  int len = -1;
  *rc = EnvelopeEncrypt(K(), 32, in.iov.data(), static_cast<int>(in.iov.size()), out.iov.data(),
                        static_cast<int>(out.iov.size()), &len);
  if (*rc != 0) return "";
  EXPECT_EQ(len, static_cast<int>(plain.size() + 32));
  // The output list may offer more room than needed: 100 bytes sealed into 200 make a 132-byte
  // envelope, and the remaining 68 bytes are cut off here.
  return out.data.substr(0, static_cast<size_t>(len));
}

TEST(EnvelopeTest, Sizes) {
  EXPECT_EQ(GetEncryptedSize(0), 0);
  EXPECT_EQ(GetEncryptedSize(1), 33);
  EXPECT_EQ(GetDecryptedSize(0), 0);
  EXPECT_EQ(GetDecryptedSize(33), 1);
  EXPECT_EQ(GetDecryptedSize(32), 0);
}

// Layouts of input and output lists; OpenSSL must open every result.
TEST(EnvelopeTest, LayoutsOpenWithOpenSsl) {
  // The output lists put element boundaries in different places. {16, 1, 50, 0, 65} adds up to
  // exactly 132: the IV fills the first element, the ciphertext takes 1 + 50 + 49, and the tag
  // ends the last one. {16, 8192, 16} gives IV, ciphertext and tag an element each.
  struct Case {
    size_t n;
    std::vector<size_t> in, out;
  } cases[] = {
      {1, {1}, {33}},
      {100, {100}, {200}},
      {100, {10, 0, 90}, {16, 1, 50, 0, 65}},  // uneven, empty elements
      {8192, {8192}, {16, 8192, 16}},
      {3 * 8192, PageSizes(3 * 8192, 8192), PageSizes(3 * 8192 + 32, 8192)},
      {128 * 1024, {128 * 1024}, {128 * 1024 + 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string plain = RandomBytes(c.n);
    int rc;
    std::string env = Seal(plain, c.in, c.out, &rc);
    ASSERT_EQ(rc, 0);
    std::string back;
    ASSERT_TRUE(OpenSslOpen(TestKey(), env, &back));
    EXPECT_EQ(back, plain);
  }
}

// OpenSSL seals and the library opens, the reverse of the layout test. With n = 8192 * 5 - 32 the
// envelope fills five pages exactly; the output list has room for n bytes and no more.
TEST(EnvelopeTest, OpensOpenSslEnvelopesOnPageLists) {
  for (size_t n : {1, 17, 8192, 8192 * 5 - 32, 100000}) {
    SCOPED_TRACE(n);
    std::string plain = RandomBytes(n);
    std::string env = OpenSslSeal(TestKey(), RandomBytes(16), plain);
    // The envelope across 8 KiB pages, the plaintext into 8 KiB pages.
    Pages in(PageSizes(env.size(), 8192));
    in.data = env;
    size_t off = 0;
    for (auto& v : in.iov) {
      v.iov_base = in.data.data() + off;
      off += v.iov_len;
    }
    Pages out(PageSizes(n, 8192));
    int len = -1;
    ASSERT_EQ(EnvelopeDecrypt(K(), 32, in.iov.data(), static_cast<int>(in.iov.size()),
                              out.iov.data(), static_cast<int>(out.iov.size()), &len),
              0);
    EXPECT_EQ(len, static_cast<int>(n));
    EXPECT_EQ(out.data, plain);
  }
}

// The read path decrypts in place: the same pages as input and output.
TEST(EnvelopeTest, DecryptsInPlaceAcrossPages) {
  // The IV comes first, so each plaintext byte lands 16 bytes before the place of its ciphertext,
  // and the two cross page boundaries at different moments. With n = 4 * 8192 - 32 the envelope
  // fills four pages exactly.
  for (size_t n : {100, 8192 - 32, 4 * 8192 - 32, 4 * 8192 + 5000}) {
    SCOPED_TRACE(n);
    std::string plain = RandomBytes(n);
    std::string env = OpenSslSeal(TestKey(), RandomBytes(16), plain);
    Pages pages(PageSizes(env.size(), 8192));
    pages.data = env;
    size_t off = 0;
    for (auto& v : pages.iov) {
      v.iov_base = pages.data.data() + off;
      off += v.iov_len;
    }
    int len = -1;
    ASSERT_EQ(EnvelopeDecrypt(K(), 32, pages.iov.data(), static_cast<int>(pages.iov.size()),
                              pages.iov.data(), static_cast<int>(pages.iov.size()), &len),
              0);
    ASSERT_EQ(len, static_cast<int>(n));
    EXPECT_EQ(pages.data.substr(0, n), plain);
  }
}

TEST(EnvelopeTest, GatherEqualsSingleBufferUnderSameIv) {
  std::string plain = RandomBytes(20000);
  int rc;
  std::string one = Seal(plain, {20000}, {20032}, &rc);
  ASSERT_EQ(rc, 0);
  // The pieces add up to 20000, and their boundaries at 1 and 8195 fall inside a 16-byte cipher
  // block, so blocks have to be carried on from one element to the next.
  std::string many = Seal(plain, {1, 8191, 3, 11805}, {20032}, &rc);
  ASSERT_EQ(rc, 0);
  // Different IVs; each must equal OpenSSL's sealing under its own IV.
  EXPECT_EQ(one, OpenSslSeal(TestKey(), one.substr(0, 16), plain));
  EXPECT_EQ(many, OpenSslSeal(TestKey(), many.substr(0, 16), plain));
}

TEST(EnvelopeTest, EmptyInput) {
  uint8_t out[64];
  int len = -1;
  EXPECT_EQ(Security::Encrypt(K(), 32, out, 0, out, sizeof out, &len), 0);
  EXPECT_EQ(len, 0);
  len = -1;
  EXPECT_EQ(Security::Decrypt(K(), 32, out, 0, out, sizeof out, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(EnvelopeEncrypt(K(), 32, nullptr, 0, nullptr, 0, &len), 0);
}

TEST(EnvelopeTest, Errors) {
  std::string plain = RandomBytes(100);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(plain.data());
  std::vector<uint8_t> out(200);
  int len;
  // Output: exactly n + 32 is enough, one byte less is 28.
  EXPECT_EQ(Security::Encrypt(K(), 32, p, 100, out.data(), 132, &len), 0);
  EXPECT_EQ(Security::Encrypt(K(), 32, p, 100, out.data(), 131, &len), ENOSPC);
  // A first output element that cannot hold the IV.
  iovec in{const_cast<uint8_t*>(p), 100};
  // The list holds 200 bytes, more than the 132 needed, so the refusal comes from the first
  // element alone: the IV must fit there in one piece.
  iovec outs[2] = {{out.data(), 15}, {out.data() + 15, 185}};
  EXPECT_EQ(EnvelopeEncrypt(K(), 32, &in, 1, outs, 2, &len), ENOSPC);
  // Keys that are not 32 bytes never reach the cipher.
  for (int kl : {0, 16, 31, 33}) {
    EXPECT_EQ(Security::Encrypt(K(), kl, p, 100, out.data(), 200, &len), EINVAL) << kl;
  }
  EXPECT_EQ(Security::Encrypt(nullptr, 32, p, 100, out.data(), 200, &len), EINVAL);
  Key empty;
  EXPECT_EQ(Security::Encrypt(&empty, p, 100, out.data(), 200, &len), EINVAL);
  EXPECT_EQ(Security::Decrypt(&empty, out.data(), 132, out.data(), 200, &len), EINVAL);
  EXPECT_EQ(EnvelopeEncrypt(K(), 32, &in, -1, outs, 2, &len), EINVAL);

  std::string env = OpenSslSeal(TestKey(), RandomBytes(16), plain);
  const uint8_t* e = reinterpret_cast<const uint8_t*>(env.data());
  // Envelopes shorter than IV and tag.
  for (int n : {1, 16, 17, 31}) {
    EXPECT_EQ(Security::Decrypt(K(), 32, e, n, out.data(), 200, &len), EINVAL) << n;
  }
  // Output too short for the plaintext.
  EXPECT_EQ(Security::Decrypt(K(), 32, e, 132, out.data(), 99, &len), ENOSPC);
  // A first element of exactly the IV is refused; 17 bytes open.
  iovec split16[2] = {{const_cast<uint8_t*>(e), 16}, {const_cast<uint8_t*>(e) + 16, 116}};
  // One byte of ciphertext in the first element makes the difference: 17 + 115 is the same
  // 132-byte envelope as 16 + 116.
  iovec split17[2] = {{const_cast<uint8_t*>(e), 17}, {const_cast<uint8_t*>(e) + 17, 115}};
  iovec o{out.data(), 200};
  EXPECT_EQ(EnvelopeDecrypt(K(), 32, split16, 2, &o, 1, &len), EINVAL);
  EXPECT_EQ(EnvelopeDecrypt(K(), 32, split17, 2, &o, 1, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 100), plain);
  // A 32-byte envelope is an authenticated empty plaintext.
  std::string emptyEnv = OpenSslSeal(TestKey(), RandomBytes(16), "");
  EXPECT_EQ(Security::Decrypt(K(), 32, reinterpret_cast<const uint8_t*>(emptyEnv.data()), 32,
                              out.data(), 0, &len),
            0);
  EXPECT_EQ(len, 0);
}

// Any altered byte or another key: 22, and no plaintext left behind.
TEST(EnvelopeTest, TamperingIsRefusedAndOutputZeroed) {
  // For 300 bytes of plaintext, positions 0 and 15 are the ends of the IV, 16 and 315 those of the
  // ciphertext with 200 inside it, and 316 and 331 those of the tag.
  std::string plain(300, 'p');
  std::string env = OpenSslSeal(TestKey(), RandomBytes(16), plain);
  for (size_t pos : {0ul, 15ul, 16ul, 200ul, 315ul, 316ul, 331ul}) {
    SCOPED_TRACE(pos);
    std::string bad = env;
    bad[pos] ^= 1;
    // The 0xee filler proves that the zeros found afterwards were written by the failed call.
    std::vector<uint8_t> out(300, 0xee);
    int len = -1;
    EXPECT_EQ(Security::Decrypt(K(), 32, reinterpret_cast<const uint8_t*>(bad.data()),
                                static_cast<int>(bad.size()), out.data(), 300, &len),
              EINVAL);
    EXPECT_EQ(out, std::vector<uint8_t>(300, 0));
  }
  std::string other = RandomBytes(32);
  std::vector<uint8_t> out(300);
  int len;
  EXPECT_EQ(Security::Decrypt(reinterpret_cast<const uint8_t*>(other.data()), 32,
                              reinterpret_cast<const uint8_t*>(env.data()),
                              static_cast<int>(env.size()), out.data(), 300, &len),
            EINVAL);
  // A cut envelope.
  EXPECT_EQ(Security::Decrypt(K(), 32, reinterpret_cast<const uint8_t*>(env.data()),
                              static_cast<int>(env.size()) - 1, out.data(), 300, &len),
            EINVAL);
}

TEST(EnvelopeTest, IvCounterAdvancesByteTwelveWithCarry) {
  uint8_t a[33], b[33], c[33];
  uint8_t x = 7;
  int len;
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, a, 33, &len), 0);
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, b, 33, &len), 0);
  // The cast wraps 255 + 1 to 0, so the check also holds when byte 12 overflows. The next line
  // compares bytes 13 to 15 only, because a carry may change byte 11.
  EXPECT_EQ(static_cast<uint8_t>(a[12] + 1), b[12]);
  EXPECT_EQ(0, std::memcmp(a + 13, b + 13, 3));
  // Force byte 12 to 255: the next IV carries into byte 11.
  ThreadSpecificSecurityInfo* info = GetThreadSpecificSecurityInfo();
  ASSERT_NE(info, nullptr);
  // The next Encrypt on this thread is expected to use cachedIV_ as it stands: 255 shows up in a,
  // and the step after it gives 0 in byte 12 and 41 in byte 11.
  info->cachedIV_[12] = 255;
  info->cachedIV_[11] = 40;
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, a, 33, &len), 0);
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, c, 33, &len), 0);
  EXPECT_EQ(a[12], 255);
  EXPECT_EQ(c[12], 0);
  EXPECT_EQ(c[11], 41);
  EXPECT_EQ(0, std::memcmp(a + 13, c + 13, 3));
}

// Under one key a repeated IV would break GCM. The 32000 IVs, taken from the front of the
// envelopes, go into a set whose size matches only if there were no duplicates.
TEST(EnvelopeTest, ThreadsNeverRepeatAnIv) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> ivs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &ivs] {
      uint8_t in[64] = {};
      uint8_t out[96];
      for (int i = 0; i < kPerThread; i++) {
        int len;
        // A failed call just ends the thread; the size check after the joins turns the short list
        // into a test failure. Each thread appends to its own vector, so no lock is needed.
        if (Security::Encrypt(K(), 32, in, sizeof in, out, sizeof out, &len) != 0) return;
        ivs[t].emplace_back(reinterpret_cast<char*>(out), 16);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ivs) {
    ASSERT_EQ(v.size(), static_cast<size_t>(kPerThread));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A forked child must not repeat the IVs its parent goes on to use.
TEST(EnvelopeTest, ForkedChildDrawsFreshIvs) {
  uint8_t x = 1;
  uint8_t env[33];
  int len;
  // Sealing once before the fork gives the parent IV state for the child to inherit; without it
  // there would be nothing to repeat.
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, env, 33, &len), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through the pipe and leaves the comparison to the parent. _exit ends it
    // without running exit handlers or flushing stdio buffers copied from the parent.
    uint8_t cenv[33] = {};
    int clen;
    Security::Encrypt(K(), 32, &x, 1, cenv, 33, &clen);
    ssize_t w = write(fds[1], cenv, 16);
    _exit(w == 16 ? 0 : 1);
  }
  // With the parent's copy of the write end closed, read returns 0 if the child dies early instead
  // of blocking for ever.
  close(fds[1]);
  uint8_t childIv[16] = {};
  ASSERT_EQ(read(fds[0], childIv, 16), 16);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_EQ(Security::Encrypt(K(), 32, &x, 1, env, 33, &len), 0);
  EXPECT_NE(0, std::memcmp(childIv, env, 16));
}

// python3-cryptography opens what we seal and seals what we open, on buffers and
// on 8 KiB page lists.
TEST(EnvelopeTest, CrossCheckWithPythonCryptography) {
  if (std::getenv("VELK_PYTHON") == nullptr) GTEST_SKIP() << "VELK_PYTHON not set";
  const std::vector<size_t> sizes = {1, 33, 8192, 8192 * 3 + 100};
  std::vector<std::string> plains, ours, ivs;
  std::ostringstream req;
  // Requests are one line each: the key first, then an open and a seal per size. The replies
  // answer the open and seal lines in order, so those for size i stand at 2 * i and 2 * i + 1.
  req << "key " << Hex(TestKey()) << "\n";
  for (size_t n : sizes) {
    std::string plain = RandomBytes(n);
    int rc;
    std::string env = n > 8192 ? Seal(plain, PageSizes(n, 8192), PageSizes(n + 32, 8192), &rc)
                               : Seal(plain, {n}, {n + 32}, &rc);
    ASSERT_EQ(rc, 0);
    plains.push_back(plain);
    ours.push_back(env);
    ivs.push_back(RandomBytes(16));
    req << "open " << Hex(env) << "\n";
    req << "seal " << Hex(ivs.back()) << " " << Hex(plain) << "\n";
  }
  bool ok;
  std::vector<std::string> lines = testutil::RunAesGcmCheck(req.str(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 2 * sizes.size());
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_EQ(lines[2 * i].substr(0, 3), "ok ");
    EXPECT_EQ(Unhex(lines[2 * i].substr(3)), plains[i]);
    ASSERT_EQ(lines[2 * i + 1].substr(0, 3), "ok ");
    std::string theirs = Unhex(lines[2 * i + 1].substr(3));
    ASSERT_EQ(theirs.substr(0, 16), ivs[i]);
    Pages in(PageSizes(theirs.size(), 8192));
    in.data = theirs;
    size_t off = 0;
    for (auto& v : in.iov) {
      v.iov_base = in.data.data() + off;
      off += v.iov_len;
    }
    Pages out(PageSizes(sizes[i], 8192));
    int len;
    ASSERT_EQ(EnvelopeDecrypt(K(), 32, in.iov.data(), static_cast<int>(in.iov.size()),
                              out.iov.data(), static_cast<int>(out.iov.size()), &len),
              0);
    EXPECT_EQ(out.data, plains[i]);
  }
}

TEST(EnvelopeTest, RandomValues) {
  Key k;
  ASSERT_EQ(Security::GenerateRandomKey(&k), 0);
  EXPECT_EQ(k.key().size(), 32u);
  EXPECT_NE(Security::GenerateRandomNumber(), Security::GenerateRandomNumber());
  uint8_t digest[32];
  Security::Sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  // The widely published SHA-256 digest of "abc", an answer that does not depend on the library.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(digest), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velk::fs
