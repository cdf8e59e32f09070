/*
 * Combines bytes by XOR, singly up to a lane boundary, then in wide words, then singly for the
 * tail. XOR ignores order, so data can be split anywhere if each piece starts in its right lane.
 */
#include "common/block_checksum.h"

#include <bit>
#include <cstring>

namespace velk::fs {

static_assert(std::endian::native == std::endian::little, "the checksum reads little-endian words");

uint32_t BlockChecksum(const void* data, size_t len, unsigned lane) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  lane &= 3;
  uint32_t acc = 0;
  // Bytes up to the next lane-0 position.
  while (len > 0 && lane != 0) {
    acc ^= uint32_t{*p++} << (8 * lane);
    lane = (lane + 1) & 3;
    len--;
  }
  // Eight bytes at a time: both halves fall on lanes 0..3.
  uint64_t wide = 0;
  for (; len >= 32; len -= 32, p += 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    wide ^= w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  for (; len >= 8; len -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    wide ^= w;
  }
  // Bytes 4 to 7 of a word fall on lanes 0 to 3 again, so the high half folds onto the low.
  acc ^= static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
  for (unsigned k = 0; k < len; k++) acc ^= uint32_t{p[k]} << (8 * (k & 3));
  return acc;
}

uint32_t BlockChecksum(const iovec* vec, int nvec) {
  uint32_t acc = 0;
  size_t off = 0;
  for (int i = 0; i < nvec; i++) {
    // After a 3-byte vector, the next starts in lane 3.
    acc ^= BlockChecksum(vec[i].iov_base, vec[i].iov_len, off & 3);
    off += vec[i].iov_len;
  }
  return acc;
}

}  // namespace velk::fs
