/*
 * Computes block checksums, compresses and expands blocks, recycles receive buffers and seals data
 * in envelopes. A Block gets its bytes and checksum when made; a compressed form is handed in then
 * or made by CompressBlock on first demand, and made_ publishes it so that later readers take no
 * lock. BufferPool lends buffers whose deleter returns them to a shared State, which Fill tops up.
 */
#include "fs_blocks.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <memory>

extern "C" {
#include <liblzf/lzf.h>
}

namespace velk::testcluster {

uint32_t XorChecksum(const char* data, size_t n, unsigned lane) {
  // Byte by byte up to lane 0, then whole little-endian words (a word's byte
  // j sits in lane j), then the tail.
  uint32_t crc = 0;
  // With lane 3 and n 10, byte 0 is shifted by 24 and the first loop stops at k = 1; bytes 1 to 8
  // go as two words, and byte 9 is the tail, in lane 0.
  size_t k = 0;
  for (; k < n && (lane + k) % 4 != 0; k++) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(data[k])) << (8 * ((lane + k) % 4));
  }
  // XOR may be folded in any order, so four separate sums can be joined at the end. The first loop
  // aligns the lane, not the address, hence the memcpy.
  uint32_t words[4] = {};
  for (; k + 16 <= n; k += 16) {
    uint32_t w[4];
    std::memcpy(w, data + k, sizeof w);
    for (int j = 0; j < 4; j++) words[j] ^= w[j];
  }
  for (; k + 4 <= n; k += 4) {
    uint32_t w;
    std::memcpy(&w, data + k, sizeof w);
    words[0] ^= w;
  }
  crc ^= words[0] ^ words[1] ^ words[2] ^ words[3];
  for (; k < n; k++) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(data[k])) << (8 * ((lane + k) % 4));
  }
  return crc;
}

uint32_t XorChecksum(const std::string& data, unsigned lane) {
  return XorChecksum(data.data(), data.size(), lane);
}

BlockRef Block::Of(std::string bytes) {
  // Computed in its own statement, before the bytes are moved away.
  const uint32_t crc = XorChecksum(bytes, 0);
  return Of(std::move(bytes), crc);
}

std::shared_ptr<const char> Block::Own(std::string bytes) {
  // The result points at the characters but shares ownership of the string, which so lives until
  // the last reference to the data goes.
  auto s = std::make_shared<const std::string>(std::move(bytes));
  return {s, s->data()};
}

BlockRef Block::Of(std::string bytes, uint32_t crc) {
  const size_t size = bytes.size();
  return BlockRef(new Block(Own(std::move(bytes)), size, crc));
}

BlockRef Block::Of(std::shared_ptr<const char> data, uint32_t crc) {
  return BlockRef(new Block(std::move(data), kBlock, crc));
}

BlockRef Block::Of(std::string bytes, uint32_t crc, uint32_t type, std::string packed) {
  const size_t size = bytes.size();
  auto* b = new Block(Own(std::move(bytes)), size, crc);
  const uint32_t t = Slot(type);
  // The limit is 7168 bytes (8192 - 1024). A form beyond it leaves made_ false, so Compressed
  // makes its own attempt later. No lock is needed here: no other thread has the block yet.
  if (t <= 3 && !packed.empty() && packed.size() <= kBlock - kBlock / 8) {
    b->packed_[t].crc = XorChecksum(packed, 0);
    b->packed_[t].bytes = std::move(packed);
    b->made_[t].store(true, std::memory_order_release);
  }
  return BlockRef(b);
}

const BlockRef& Block::Zeros() {
  static const BlockRef zeros = Of(std::string(kBlock, '\0'));
  return zeros;
}

bool Block::HasCompressed(uint32_t type) const {
  const uint32_t t = Slot(type);
  // Types beyond 3 count as settled, because Compressed returns null for them at once.
  return t > 3 || made_[t].load(std::memory_order_acquire);
}

const std::string* Block::Compressed(uint32_t type, uint32_t* crc) const {
  const uint32_t t = Slot(type);
  if (t > 3) return nullptr;
  // The acquire pairs with the release store below: whoever reads true also sees the finished
  // packed_[t]. The second test, under mu_, keeps two threads from coding the same form, and may
  // be relaxed because the mutex orders it.
  if (!made_[t].load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(mu_);
    if (!made_[t].load(std::memory_order_relaxed)) {
      Packed& p = packed_[t];
      if (CompressBlock(t, bytes(), &p.bytes)) {
        p.crc = XorChecksum(p.bytes, 0);
      } else {
        // CompressBlock leaves its scratch bytes behind on failure; cleared, the string records
        // that the form does not shrink, and the attempt is not repeated.
        p.bytes.clear();
      }
      made_[t].store(true, std::memory_order_release);
    }
  }
  const Packed& p = packed_[t];
  if (p.bytes.empty()) return nullptr;
  if (crc != nullptr) *crc = p.crc;
  return &p.bytes;
}

bool CompressBlock(uint32_t type, std::string_view in, std::string* out) {
  const size_t limit = in.size() - in.size() / 8;
  // Scratch space above the limit: LZ4 needs at most 8240 bytes for a block of 8192, and gets
  // 8256. Only lzf is held to the limit while coding; the others are judged by n afterwards.
  out->assign(in.size() + 64, '\0');
  size_t n = 0;
  if (type == 0 || type == 1) {
    n = lzf_compress(in.data(), static_cast<unsigned>(in.size()), out->data(),
                     static_cast<unsigned>(limit));
  } else if (type == 2) {
    int r = LZ4_compress_default(in.data(), out->data(), static_cast<int>(in.size()),
                                 static_cast<int>(out->size()));
    n = r > 0 ? static_cast<size_t>(r) : 0;
  } else if (type == 3) {
    uLongf len = static_cast<uLongf>(out->size());
    if (compress2(reinterpret_cast<Bytef*>(out->data()), &len,
                  reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                  6) == Z_OK) {
      n = len;
    }
  }
  if (n == 0 || n > limit) return false;
  out->resize(n);
  return true;
}

bool ExpandBlock(uint32_t type, const std::string& in, std::string* out) {
  if (in.empty()) return false;
  out->assign(kBlock + 16, '\0');
  size_t n = 0;
  if (type == 0 || type == 1) {
    // Output is capped at kBlock, so a longer result fails in the coder and a shorter one at the
    // size test below.
    n = lzf_decompress(in.data(), static_cast<unsigned>(in.size()), out->data(), kBlock);
  } else if (type == 2) {
    int r = LZ4_decompress_safe(in.data(), out->data(), static_cast<int>(in.size()),
                                static_cast<int>(kBlock));
    n = r > 0 ? static_cast<size_t>(r) : 0;
  } else if (type == 3) {
    uLongf len = kBlock;
    if (uncompress(reinterpret_cast<Bytef*>(out->data()), &len,
                   reinterpret_cast<const Bytef*>(in.data()),
                   static_cast<uLong>(in.size())) == Z_OK) {
      n = len;
    }
  }
  if (n != kBlock) return false;
  out->resize(kBlock);
  return true;
}

void BufferPool::Recycle::operator()(char* p) const {
  // Declared before the guard, so a buffer the full pool does not keep is freed after the lock is
  // released.
  std::unique_ptr<char[]> buf(p);
  std::lock_guard<std::mutex> g(state->mu);
  if (state->free.size() < kKeep) state->free.push_back(std::move(buf));
}

Bytes BufferPool::Take(size_t n) {
  // Other sizes get a plain buffer that never enters the pool, so each pooled buffer has kSize
  // bytes.
  if (n > 0 && n <= kSize) {
    std::unique_ptr<char[]> buf;
    {
      std::lock_guard<std::mutex> g(state_->mu);
      if (!state_->free.empty()) {
        buf = std::move(state_->free.back());
        state_->free.pop_back();
      }
    }
    // The deleter holds its own reference to the state, so a buffer may outlive the pool.
    if (buf) return Bytes(std::shared_ptr<char[]>(buf.release(), Recycle{state_}), n);
  }
  return Bytes(n);
}

void BufferPool::Fill() {
  // Adds at most two buffers a call: with 31 free it adds one and returns at 32. The lock is
  // dropped while a buffer is allocated and touched, so Take does not wait for page faults.
  for (int i = 0; i < 2; i++) {
    {
      std::lock_guard<std::mutex> g(state_->mu);
      if (state_->free.size() >= kTarget) return;
    }
    std::unique_ptr<char[]> buf(new char[kSize]);
    for (size_t at = 0; at < kSize; at += 4096) buf[at] = 0;  // its pages, now
    std::lock_guard<std::mutex> g(state_->mu);
    state_->free.push_back(std::move(buf));
  }
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
constexpr int kIv = 16, kTag = 16;

}  // namespace

std::string RandomKey() {
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32);
  return k;
}

bool SealEnvelope(const std::string& key, const iovec* in, int n, char* out) {
  if (key.size() != 32) return false;
  Ctx c(EVP_CIPHER_CTX_new());
  auto* o = reinterpret_cast<unsigned char*>(out);
  // The IV length must be set between the two inits, as GCM defaults to 12 bytes and the second
  // init reads 16 from o. A fresh IV is drawn for each envelope, since GCM must not repeat one
  // under the same key.
  if (RAND_bytes(o, kIv) != 1 || !c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kIv, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), o) != 1) {
    return false;
  }
  // Parts of 100, 0 and 50 bytes put ciphertext at 16 to 165 and the tag at 166, 182 bytes in all.
  size_t at = kIv;
  for (int i = 0; i < n; i++) {
    int len = 0;
    if (in[i].iov_len == 0) continue;
    if (EVP_EncryptUpdate(c.get(), o + at, &len, static_cast<const unsigned char*>(in[i].iov_base),
                          static_cast<int>(in[i].iov_len)) != 1) {
      return false;
    }
    at += static_cast<size_t>(len);
  }
  int len = 0;
  // The tag can be fetched only after the final call.
  if (EVP_EncryptFinal_ex(c.get(), o + at, &len) != 1) return false;
  at += static_cast<size_t>(len);
  return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + at) == 1;
}

bool SealEnvelope(const std::string& key, const std::string& plain, std::string* out) {
  out->assign(kIv + plain.size() + kTag, '\0');
  iovec v{const_cast<char*>(plain.data()), plain.size()};
  return SealEnvelope(key, &v, 1, out->data());
}

bool OpenEnvelope(const std::string& key, const char* sealed, size_t n, char* out) {
  if (key.size() != 32 || n < static_cast<size_t>(kIv + kTag)) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed);
  // For n = 132 this gives 100, with the tag at offset 116.
  const size_t plain = n - kIv - kTag;
  unsigned char tag[kTag];
  std::memcpy(tag, s + kIv + plain, kTag);
  auto* o = reinterpret_cast<unsigned char*>(out);
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update writes to out before the final call checks the tag, so the bytes in out count only
  // when this returns true.
  return c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kIv, nullptr) == 1 &&
         EVP_DecryptInit_ex(c.get(), nullptr, nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), s) == 1 &&
         EVP_DecryptUpdate(c.get(), o, &len, s + kIv, static_cast<int>(plain)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
         EVP_DecryptFinal_ex(c.get(), o + len, &len) == 1;
}

bool OpenEnvelope(const std::string& key, const std::string& sealed, std::string* out) {
  // Tested before the call below does so too, because a size under 32 would wrap in the
  // subtraction.
  if (key.size() != 32 || sealed.size() < static_cast<size_t>(kIv + kTag)) return false;
  out->assign(sealed.size() - kIv - kTag, '\0');
  if (!OpenEnvelope(key, sealed.data(), sealed.size(), out->data())) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace velk::testcluster
