#include "security/envelope.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "security/random_source.h"

namespace velk::fs {
namespace {

// Walks a scatter or gather list: hands out the contiguous room at the cursor
// and moves on element by element (empty elements are passed over).
class IovCursor {
 public:
  IovCursor(const iovec* iov, int n) : iov_(iov), n_(n) {}

  // Bytes available at the cursor in the current element (0 at the end), and
  // their address in *p.
  size_t Peek(uint8_t** p) {
    while (i_ < n_ && off_ >= iov_[i_].iov_len) {
      i_++;
      off_ = 0;
    }
    if (i_ >= n_) return 0;
    *p = static_cast<uint8_t*>(iov_[i_].iov_base) + off_;
    return iov_[i_].iov_len - off_;
  }
  void Advance(size_t k) { off_ += k; }

  // Copies len bytes in (to == true) or out of the list; false when it ends first.
  bool Copy(uint8_t* buf, size_t len, bool to) {
    while (len > 0) {
      uint8_t* p = nullptr;
      size_t room = Peek(&p);
      if (room == 0) return false;
      size_t c = len < room ? len : room;
      if (to) {
        std::memcpy(p, buf, c);
      } else {
        std::memcpy(buf, p, c);
      }
      Advance(c);
      buf += c;
      len -= c;
    }
    return true;
  }
  bool Skip(size_t len) {
    while (len > 0) {
      uint8_t* p = nullptr;
      size_t room = Peek(&p);
      if (room == 0) return false;
      size_t c = len < room ? len : room;
      Advance(c);
      len -= c;
    }
    return true;
  }
  void Zero(size_t len) {
    while (len > 0) {
      uint8_t* p = nullptr;
      size_t room = Peek(&p);
      if (room == 0) return;
      size_t c = len < room ? len : room;
      CryptoPP::SecureWipeBuffer(p, c);
      Advance(c);
      len -= c;
    }
  }

 private:
  const iovec* iov_;
  int n_;
  int i_ = 0;
  size_t off_ = 0;
};

// Total length of a list; false when it does not fit comfortably in size_t.
bool SumLengths(const iovec* iov, int n, size_t* total) {
  size_t t = 0;
  for (int i = 0; i < n; i++) {
    if (iov[i].iov_len > SIZE_MAX / 4 - t) return false;
    t += iov[i].iov_len;
  }
  *total = t;
  return true;
}

bool Overlaps(const uint8_t* a, const uint8_t* b, size_t len) {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + len && y < x + len;
}

}  // namespace

int GetEncryptedSize(int plainTextSize) {
  return plainTextSize > 0 ? plainTextSize + kEnvelopeOverhead : 0;
}

int GetDecryptedSize(int cipherTextSize) {
  return cipherTextSize > kEnvelopeOverhead ? cipherTextSize - kEnvelopeOverhead : 0;
}

int EnvelopeEncrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                    const iovec* outIov, int outIovLen, int* encryptedLength) {
  if (encryptedLength != nullptr) *encryptedLength = 0;
  if (inIovLen < 0 || outIovLen < 0) return EINVAL;
  if (inIov == nullptr || inIovLen == 0) return 0;
  size_t n;
  if (!SumLengths(inIov, inIovLen, &n)) return EINVAL;
  if (n == 0) return 0;
  size_t cap = 0;
  if (outIov != nullptr && !SumLengths(outIov, outIovLen, &cap)) return EINVAL;
  if (cap < n + kEnvelopeOverhead) return ENOSPC;
  if (n > kMaxBytesPerIv) return EINVAL;
  if (key == nullptr || keyLen != KeySizeInBytes) return EINVAL;
  if (outIov[0].iov_len < kIvSize) return ENOSPC;

  uint8_t* iv = static_cast<uint8_t*>(outIov[0].iov_base);
  if (GetAndUpdateIV(iv, n) != 0) return EINVAL;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key, KeySizeInBytes, iv, kIvSize);
    IovCursor w(outIov, outIovLen);
    w.Skip(kIvSize);
    for (int i = 0; i < inIovLen; i++) {
      const uint8_t* p = static_cast<const uint8_t*>(inIov[i].iov_base);
      size_t len = inIov[i].iov_len;
      while (len > 0) {
        uint8_t* q = nullptr;
        size_t room = w.Peek(&q);
        size_t c = len < room ? len : room;
        enc.ProcessData(q, p, c);
        w.Advance(c);
        p += c;
        len -= c;
      }
    }
    uint8_t tag[kTagSize];
    enc.TruncatedFinal(tag, kTagSize);
    w.Copy(tag, kTagSize, true);
  } catch (...) {
    return EINVAL;
  }
  if (encryptedLength != nullptr) *encryptedLength = static_cast<int>(n + kEnvelopeOverhead);
  return 0;
}

int EnvelopeDecrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                    const iovec* outIov, int outIovLen, int* decryptedLength) {
  if (decryptedLength != nullptr) *decryptedLength = 0;
  if (inIovLen < 0 || outIovLen < 0) return EINVAL;
  size_t n = 0;
  if (inIov != nullptr && !SumLengths(inIov, inIovLen, &n)) return EINVAL;
  if (n == 0) return 0;
  // Anything shorter than IV and tag cannot be an envelope.
  if (n < static_cast<size_t>(kEnvelopeOverhead)) return EINVAL;
  const size_t ctLen = n - kEnvelopeOverhead;
  size_t cap = 0;
  if (outIov != nullptr && !SumLengths(outIov, outIovLen, &cap)) return EINVAL;
  if (cap < ctLen) return ENOSPC;
  if (inIov[0].iov_len <= kIvSize) return EINVAL;
  if (ctLen > static_cast<size_t>(INT_MAX)) return EINVAL;
  if (key == nullptr || keyLen != KeySizeInBytes) return EINVAL;

  // IV and tag are copied first: in-place output overwrites the IV at once.
  uint8_t iv[kIvSize];
  std::memcpy(iv, inIov[0].iov_base, kIvSize);
  uint8_t tag[kTagSize];
  {
    IovCursor t(inIov, inIovLen);
    t.Skip(n - kTagSize);
    t.Copy(tag, kTagSize, false);
  }

  size_t written = 0;
  bool ok = false;
  uint8_t bounce[4096];
  bool bounced = false;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(key, KeySizeInBytes, iv, kIvSize);
    IovCursor r(inIov, inIovLen);
    r.Skip(kIvSize);
    IovCursor w(outIov, outIovLen);
    size_t left = ctLen;
    while (left > 0) {
      uint8_t* p = nullptr;
      uint8_t* q = nullptr;
      size_t c = r.Peek(&p);
      size_t room = w.Peek(&q);
      if (room < c) c = room;
      if (left < c) c = left;
      if (c == 0 || p == nullptr || q == nullptr) throw std::length_error("envelope list ended");
      if (p == q || !Overlaps(p, q, c)) {
        dec.ProcessData(q, p, c);
      } else {
        // Output shortly behind its input in the same memory: go through a
        // small buffer so no input byte is overwritten before it is read.
        if (c > sizeof bounce) c = sizeof bounce;
        dec.ProcessData(bounce, p, c);
        std::memmove(q, bounce, c);
        bounced = true;
      }
      r.Advance(c);
      w.Advance(c);
      written += c;
      left -= c;
    }
    ok = dec.TruncatedVerify(tag, kTagSize);
  } catch (...) {
    ok = false;
  }
  if (bounced) CryptoPP::SecureWipeBuffer(bounce, sizeof bounce);
  if (!ok) {
    // Leave no unauthenticated plaintext behind.
    IovCursor z(outIov, outIovLen);
    z.Zero(written);
    return EINVAL;
  }
  if (decryptedLength != nullptr) *decryptedLength = static_cast<int>(ctLen);
  return 0;
}

}  // namespace velk::fs
