// The block checksum of compressed blocks and of read and write data: the 32-bit
// XOR of the bytes in four byte lanes. Byte k of a stretch that starts in lane s
// goes into lane (s + k) % 4 of the accumulator, lane 0 being the least
// significant byte; a whole block starts in lane 0, and a stretch that continues
// another (the second page of a block) continues its lanes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace velk::fs {

// Checksum of `len` bytes at `data` whose first byte lies in lane `lane` (0..3).
// Null data with a length of 0 gives 0.
uint32_t BlockChecksum(const void* data, size_t len, unsigned lane = 0);

// Checksum of a block held in vectors, each continuing the lanes of the one
// before it.
uint32_t BlockChecksum(const iovec* vec, int nvec);

}  // namespace velk::fs
