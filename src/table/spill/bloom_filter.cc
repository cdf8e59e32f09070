/*
 * Sets and tests k bits per key in a buffer owned by the caller. One hash of the key gives the
 * first position and a hash of that hash gives the step between probes, so the key is read once
 * however large k is. Init must come before the other calls, and adding and testing must use the
 * same seed, length and k.
 */
#include "table/spill/bloom_filter.h"

#include <cstring>

namespace velk::fs {

uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
  const unsigned char* p = static_cast<const unsigned char*>(key);
  size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; i++, p += 8) {
    uint64_t k;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // memcpy is used because the key may not be aligned for a 64-bit load.
    memcpy(&k, p, sizeof k);
#else
    k = 0;
    for (int b = 7; b >= 0; b--) k = (k << 8) | p[b];
#endif
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  size_t tail = len & 7;
  if (tail > 0) {
    // p now stands past the full blocks. An 11-byte key has one block and 3 tail bytes, which are
    // mixed in at shifts 16, 8 and 0.
    for (size_t b = tail; b > 0; b--) h ^= static_cast<uint64_t>(p[b - 1]) << (8 * (b - 1));
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

int BloomFilter::ProbesFor(uint32_t bitsPerKey) {
  // For example 10 bits per key give 6 probes, 1 gives 0 and is raised to 1, and 50 gives 34 and
  // is cut to 30.
  int k = static_cast<int>(bitsPerKey * 0.69);
  if (k < 1) k = 1;
  if (k > 30) k = 30;
  return k;
}

void BloomFilter::Init(char* buf, size_t bufLen, uint32_t bitsPerKey) {
  buf_ = buf;
  bufLen_ = bufLen;
  bitsPerKey_ = bitsPerKey;
  k_ = ProbesFor(bitsPerKey);
  memset(buf_, 0, bufLen_);
}

namespace {

uint64_t Delta(uint64_t h) {
  unsigned char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(h >> (8 * i));
  return MurmurHash64A(b, sizeof b, kSpillBloomSeed);
}

}  // namespace

void BloomFilter::AddKey(const StringRef& key) {
  uint64_t h = MurmurHash64A(key.data(), key.size(), kSpillBloomSeed);
  uint64_t delta = Delta(h);
  uint64_t bits = 8 * static_cast<uint64_t>(bufLen_);
  for (int i = 0; i < k_; i++) {
    // The sum may wrap at 2^64, which is harmless as long as MayContain computes it the same way.
    // Position 19 is bit 3 of byte 2.
    uint64_t pos = (h + static_cast<uint64_t>(i) * delta) % bits;
    buf_[pos / 8] = static_cast<char>(static_cast<uint8_t>(buf_[pos / 8]) | (1u << (pos % 8)));
  }
}

bool BloomFilter::MayContain(const StringRef& key) const {
  uint64_t h = MurmurHash64A(key.data(), key.size(), kSpillBloomSeed);
  uint64_t delta = Delta(h);
  uint64_t bits = 8 * static_cast<uint64_t>(bufLen_);
  for (int i = 0; i < k_; i++) {
    uint64_t pos = (h + static_cast<uint64_t>(i) * delta) % bits;
    // One clear bit proves the key was not added; all bits set may also come from other keys.
    if ((static_cast<uint8_t>(buf_[pos / 8]) & (1u << (pos % 8))) == 0) return false;
  }
  return true;
}

}  // namespace velk::fs
