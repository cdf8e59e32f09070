// The body shared by the block decoders' fuzz targets: decodes arbitrary bytes as
// a block of one compression type, whole and split over two vectors at a cut
// chosen by the first byte, and both decodes must agree (the same result, the
// same bytes); then codes the bytes and checks they come back.
#ifndef VELK_FUZZ_BLOCK_FUZZ_H_
#define VELK_FUZZ_BLOCK_FUZZ_H_

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/compressor.h"

namespace velk::fuzz {

inline int FuzzBlock(int type, const uint8_t* data, size_t size) {
  using velk::fs::Compressor;
  if (size < 1) return 0;
  size_t cut = data[0];
  data++;
  size--;
  std::vector<uint8_t> in(data, data + size);  // exact size, so reads past it are caught
  std::vector<uint8_t> out(8192);
  iovec one{in.data(), in.size()};
  int r = Compressor::Decompress(type, &one, 1, out.data(), 8192, nullptr);
  if (r != 8192 && r >= 0) std::abort();
  if (size > 1) {
    if (cut >= size) cut = size / 2;
    if (cut == 0) cut = 1;
    std::vector<uint8_t> a(in.begin(), in.begin() + cut), b(in.begin() + cut, in.end());
    iovec two[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    std::vector<uint8_t> out2(8192);
    int r2 = Compressor::Decompress(type, two, 2, out2.data(), 8192, nullptr);
    if (r2 != 8192 && r2 >= 0) std::abort();
    // Where the block is cut must not change what it decodes to.
    if ((r2 == 8192) != (r == 8192)) std::abort();
    if (r == 8192 && out != out2) std::abort();
  }
  // Round trip of the input itself (up to one block).
  size_t n = size < 8192 ? size : 8192;
  std::vector<uint8_t> blk(8192);
  iovec ov{blk.data(), blk.size()};
  uint16_t len = 0;
  uint32_t crc = 0;
  if (Compressor::Compress(type, data, n, &ov, 1, &len, &crc, nullptr) == 0) {
    std::vector<uint8_t> c(blk.begin(), blk.begin() + len), back(8192);
    iovec iv{c.data(), c.size()};
    int want = static_cast<int>(n);
    if (Compressor::Decompress(type, &iv, 1, back.data(), want, nullptr) != want) std::abort();
    if (std::memcmp(back.data(), data, n) != 0) std::abort();
  }
  return 0;
}

}  // namespace velk::fuzz

#endif  // VELK_FUZZ_BLOCK_FUZZ_H_
