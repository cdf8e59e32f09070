// Our LZF coder: the stream format of the public liblzf library (without its file
// header), coding one block of at most 8192 bytes into one or two output vectors
// (a block may straddle two pages) and decoding a stream split over two input
// vectors. It allocates nothing: the hash table is the caller's scratch memory.
//
// Stream items, each led by a control byte C:
//   000LLLLL           literal run of L + 1 bytes
//   LLLHHHHH (1..6)    back reference of LLL + 2 bytes, then byte O
//   111HHHHH           back reference of E + 9 bytes, then bytes E and O
// reaching D = HHHHH * 256 + O + 1 bytes back (1..8192).
#pragma once

#include <cstdint>

#include "common/compressor.h"

namespace velk::fs {

class LZF : public BaseCompressor {
 public:
  struct Vec {
    uint8_t* base;
    int len;
  };
  struct ConstVec {
    const uint8_t* base;
    int len;
  };
  static constexpr int MaxNVec = 3;
  static constexpr unsigned kMaxLit = 32;
  static constexpr unsigned kMaxRef = 264;
  static constexpr unsigned kMaxOff = 8192;
  static constexpr unsigned kHashSlots = 8192;

  // Shortens the vectors to the budget inLen - inLen / 8 and codes into them;
  // -7 when the block does not fit that budget, -22 for vectors the coder cannot
  // take (none, or more than two within the budget).
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) override;
  // One or two input vectors of 1..8191 bytes in all (-22 otherwise). Decodes at
  // most min(outLen + 264, 8192) bytes into outBuf; -7 for a corrupt or cut
  // stream, -52 when it gives fewer than outLen bytes.
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) override;

  // The compressed length, or 0 when the input is empty, the first vector is
  // empty or the output does not fit. Sets *crc (when not null) to the checksum
  // of the stream. At most two output vectors are used.
  static int CompressI(const uint8_t* in, unsigned inLen, Vec* ovec, int nvec, uint32_t* crc,
                       uint16_t* htab);
  // Bytes decoded (at most outLen), or 0 for a corrupt stream.
  static int DecompressI(const ConstVec* ivec, int nvec, void* out, unsigned outLen);

  // Checksum contribution of len bytes that start off bytes after base, lanes
  // counted from base.
  static uint32_t ComputeCRC(const uint8_t* base, uint16_t off, uint16_t len);
};

extern LZF lzfCompressor;

}  // namespace velk::fs
