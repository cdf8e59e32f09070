// The bloom filter of a spill file: a bit array (bit j is bit j mod 8 of byte
// j / 8) with k probes per key, placed by MurmurHash64A (seed 0xdeadf00d) of the
// key and of that hash's 8 little-endian bytes. The bits live in the caller's
// buffer.
#ifndef VELK_TABLE_SPILL_BLOOM_FILTER_H_
#define VELK_TABLE_SPILL_BLOOM_FILTER_H_

#include <cstddef>
#include <cstdint>

#include "common/string_ref.h"

namespace velk::fs {

constexpr uint64_t kSpillBloomSeed = 0xdeadf00dULL;

// The public MurmurHash64A (64-bit blocks read little-endian, standard tail).
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);

class BloomFilter {
 public:
  // The probes for a number of bits per key: bpk * 0.69 truncated, 1 to 30.
  static int ProbesFor(uint32_t bitsPerKey);

  // Uses buf (bufLen > 0 bytes, cleared here) as the bit array.
  void Init(char* buf, size_t bufLen, uint32_t bitsPerKey);
  void AddKey(const StringRef& key);
  bool MayContain(const StringRef& key) const;

  const char* buf() const { return buf_; }
  size_t bufLen() const { return bufLen_; }
  uint32_t bitsPerKey() const { return bitsPerKey_; }
  int k() const { return k_; }

 private:
  char* buf_ = nullptr;
  size_t bufLen_ = 0;
  uint32_t bitsPerKey_ = 0;
  int k_ = 1;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_BLOOM_FILTER_H_
