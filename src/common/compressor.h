// Compression of the 8 KiB file blocks that travel between the library and the
// file servers. One interface over three coders: LZF (our own coder, lzf.h), LZ4
// and zlib. A compressed block is the coder's output alone (no header), at most
// the input length less one eighth; its length, its checksum (block_checksum.h)
// and the type travel beside it. A block that does not shrink by one eighth is
// refused with -7 and sent as it is.
//
// The coders hold no state; all working memory is the caller's scratch memory
// (one CompressorScratchMem per thread, never shared by concurrent calls). A null
// scratch pointer means the calling thread's own (CreateCompressScratchMem).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velk::fs {

constexpr unsigned kCompressChunkSize = 8192;  // CompressChunkSize
constexpr unsigned CprsdAlignSize = 16;
constexpr unsigned CprsdBlockStartOffCRC = 8;
constexpr unsigned CprsdBlockLenToCompress = 8;

namespace CompressionType {
constexpr uint32_t OLD_LZF = 0;
constexpr uint32_t LZF = 1;
constexpr uint32_t LZ4 = 2;
constexpr uint32_t ZLIB = 3;
constexpr uint32_t MaxVal = 3;
constexpr uint32_t OFF = 31;

// Type 0 is coded as type 1: the comparisons map 0 to 1 on both sides first.
constexpr uint8_t Canonical(uint8_t t) { return t == OLD_LZF ? LZF : t; }
constexpr bool Equal(uint8_t a, uint8_t b) { return Canonical(a) == Canonical(b); }
constexpr bool LessThanEqual(uint8_t a, uint8_t b) { return Canonical(a) <= Canonical(b); }
constexpr bool GreaterThanEqual(uint8_t a, uint8_t b) { return Canonical(a) >= Canonical(b); }
constexpr bool GreaterThan(uint8_t a, uint8_t b) { return Canonical(a) > Canonical(b); }
}  // namespace CompressionType

constexpr uint32_t DefaultCompressionType = CompressionType::LZF;

// "default", "lzf", "lz4", "zlib"; "unknown" for every value above 3.
const char* CompressionName(uint8_t type);

// Bump allocator for zlib's state over the zlib scratch area; reset per block.
struct MemInfo {
  uint8_t* scratch_;
  uint8_t* curr_;
  int numAllocs_;
  int numFrees_;
  int len_;
  int left_;
};

constexpr size_t kLz4StateSize = 16416;  // LZ4_sizeofState() of liblz4 1.9.x
constexpr size_t kZlibScratchSize = 71680;
constexpr size_t kZlibIoBufSize = 9216;

struct LZ4ScratchMem {
  alignas(8) uint8_t scratch[kLz4StateSize];  // the LZ4 compression state
  uint8_t ioBuf[16384];                       // output, or gathered input
};

struct ZLIBScratchMem {
  MemInfo mi;
  alignas(8) uint8_t scratch[kZlibScratchSize];  // all of zlib's state
  uint8_t ioBuf[kZlibIoBufSize];                 // output, or gathered input
};

union CompressorScratchMem {
  uint8_t scratch[16384];
  uint16_t htab[8192];  // LZF's hash table (the same 16,384 bytes)
  void* ptr;
  LZ4ScratchMem lz4Scratch;
  ZLIBScratchMem zlibScratch;
};
static_assert(sizeof(CompressorScratchMem) == 80928);

// The calling thread's scratch memory, made on first use and freed when the
// thread ends; null only when memory runs out.
CompressorScratchMem* CreateCompressScratchMem();

// zlib's allocation functions over a MemInfo (opaque). Memory is reclaimed only
// when the MemInfo is reset for the next block.
void* AllocFunc(void* opaque, unsigned items, unsigned size);
void FreeFunc(void* opaque, void* address);

class BaseCompressor {
 public:
  virtual ~BaseCompressor() = default;
  // 0 and *retLen/*crc (each when not null) on success; -7 when the block does
  // not shrink by one eighth or does not fit the vectors; other negative errors.
  virtual int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                       uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) = 0;
  // outLen when at least outLen bytes were produced; a negative error otherwise.
  // outBuf must hold 8192 bytes.
  virtual int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                         CompressorScratchMem* scratch) = 0;
};

class LZ4Compressor : public BaseCompressor {
 public:
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) override;
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) override;
};

class ZLIBCompressor : public BaseCompressor {
 public:
  int Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem* scratch) override;
  int Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                 CompressorScratchMem* scratch) override;
};

// Counts of successful zlib compressions and decompressions.
extern std::atomic<uint64_t> zlibDeflateCount;
extern std::atomic<uint64_t> zlibInflateCount;

class Compressor {
 public:
  // Compresses inBuf into the vectors in order. -22 for a type above 3.
  static int Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                      uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch);
  // Decompresses the block held in the vectors (at most two) into outBuf, which
  // must hold 8192 bytes. Returns outLen; -22 for a type above 3 or vectors out
  // of the coder's limits; -52 for a corrupt or short block; -7 for an LZF stream
  // that is cut or refers before its start; a negative zlib code.
  static int Decompress(uint32_t type, const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                        CompressorScratchMem* scratch);
  // The coder object of a type (0 and 1 give LZF); null above 3.
  static BaseCompressor* ForType(uint32_t type);
};

}  // namespace velk::fs
