/*
 * Compresses and decompresses blocks with LZ4 or zlib and picks the coder for a type number.
 * Compression writes to the scratch ioBuf, and CopyOut then checks the saving, spreads the bytes
 * over the caller's vectors and computes the checksum. Decompression takes one contiguous source
 * from Gather and writes straight to outBuf, which needs room for a full chunk even when outLen is
 * smaller. zlib allocates from the scratch memory through AllocFunc and FreeFunc. One scratch
 * block serves one call at a time; the LZ4 and zlib coders use the thread's own when given null.
 */
#include "common/compressor.h"

#include <lz4.h>
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/block_checksum.h"
#include "common/lzf.h"
#include "common/trace.h"

namespace velk::fs {

// Stops the build if an LZ4 library needs a larger state, instead of letting it write past the
// array.
static_assert(LZ4_STREAM_MINSIZE <= kLz4StateSize, "LZ4 state does not fit the scratch memory");

// Count successful calls; relaxed order is enough, as no other data depends on them.
std::atomic<uint64_t> zlibDeflateCount{0};
std::atomic<uint64_t> zlibInflateCount{0};

LZ4Compressor lz4Compressor;
ZLIBCompressor zlibCompressor;

const char* CompressionName(uint8_t type) {
  switch (type) {
    case CompressionType::OLD_LZF:
      return "default";
    case CompressionType::LZF:
      return "lzf";
    case CompressionType::LZ4:
      return "lz4";
    case CompressionType::ZLIB:
      return "zlib";
    default:
      return "unknown";
  }
}

CompressorScratchMem* CreateCompressScratchMem() {
  // Made on the thread's first call and freed when the thread ends. A failed allocation returns
  // null, and the next call tries again.
  thread_local std::unique_ptr<CompressorScratchMem> mem;
  if (!mem) mem.reset(new (std::nothrow) CompressorScratchMem);
  return mem.get();
}

// Hands out the scratch memory front to back. A request for 3 items of 5 bytes is 15, rounded up
// to 16; the 64-bit product cannot overflow.
void* AllocFunc(void* opaque, unsigned items, unsigned size) {
  MemInfo* mi = static_cast<MemInfo*>(opaque);
  // Keep every block 8-byte aligned; zlib's own sizes are multiples of 8 with
  // the parameters used here, so this costs nothing.
  uint64_t n = (uint64_t{items} * size + 7) & ~uint64_t{7};
  if (n > static_cast<uint64_t>(mi->left_)) return Z_NULL;  // zlib reports Z_MEM_ERROR
  void* p = mi->curr_;
  mi->curr_ += n;
  mi->left_ -= static_cast<int>(n);
  mi->numAllocs_++;
  return p;
}

// Gives no space back: it counts the free and aborts on a pointer outside the part handed out. The
// space returns with ResetMemInfo.
void FreeFunc(void* opaque, void* address) {
  MemInfo* mi = static_cast<MemInfo*>(opaque);
  uint8_t* p = static_cast<uint8_t*>(address);
  if (!(mi->numFrees_ < mi->numAllocs_) || p < mi->scratch_ || p >= mi->curr_) {
    VELK_TRACE(Global, Fatal, "zlib scratch memory: bad free (numFrees_ < numAllocs_)\n");
    std::abort();
  }
  mi->numFrees_++;
}

namespace {

// The largest result worth keeping, one that saves about an eighth: 7168 for 8192 bytes of input.
int Budget(unsigned inLen) { return static_cast<int>(inLen - inLen / 8); }

// Copies a coder's result into the output vectors and sets retLen and crc.
int CopyOut(const uint8_t* res, int n, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
            uint32_t* crc) {
  // The second limit exists because retLen has 16 bits.
  if (n > Budget(inLen) || n > 0xffff) return -E2BIG;
  if (retLen) *retLen = static_cast<uint16_t>(n);
  int left = n;
  const uint8_t* p = res;
  for (int i = 0; i < nvec && left > 0; i++) {
    // Compared as size_t, so a very large iov_len is not cut down to int before the test.
    int k = ovec[i].iov_len < size_t(left) ? int(ovec[i].iov_len) : left;
    if (k > 0) std::memcpy(ovec[i].iov_base, p, k);
    p += k;
    left -= k;
  }
  // The vectors were too small; by now they and *retLen have been written, so a caller ignores
  // them on error.
  if (left > 0) return -E2BIG;
  if (crc) *crc = BlockChecksum(res, n, 0);
  return 0;
}

// The compressed block to decode: in place when it can only lie in the first
// vector, else gathered (at most 8192 bytes) into the scratch io buffer.
bool Gather(const iovec* ivec, int nvec, uint8_t* ioBuf, const uint8_t** src, size_t* len) {
  if (ivec == nullptr || nvec < 1) return false;
  for (int i = 0; i < nvec; i++) {
    if (ivec[i].iov_base == nullptr && ivec[i].iov_len > 0) return false;
  }
  // 7168 is Budget(8192), so a first vector longer than that holds the whole compressed form of a
  // chunk.
  if (nvec == 1 || ivec[0].iov_len > 7168) {
    *src = static_cast<const uint8_t*>(ivec[0].iov_base);
    *len = ivec[0].iov_len;
    return *src != nullptr || *len == 0;
  }
  size_t n = 0;
  for (int i = 0; i < nvec && n < kCompressChunkSize; i++) {
    size_t k = ivec[i].iov_len;
    // Vectors of 4096 and 8192 bytes give 4096 bytes each, which fills the buffer.
    if (k > kCompressChunkSize - n) k = kCompressChunkSize - n;
    if (k > 0) std::memcpy(ioBuf + n, ivec[i].iov_base, k);
    n += k;
  }
  *src = ioBuf;
  *len = n;
  return true;
}

// Must run before each deflateInit2 or inflateInit, as freed blocks are not reused within a
// stream.
void ResetMemInfo(ZLIBScratchMem* z) {
  z->mi.scratch_ = z->mi.curr_ = z->scratch;
  z->mi.len_ = z->mi.left_ = static_cast<int>(kZlibScratchSize);
  z->mi.numAllocs_ = z->mi.numFrees_ = 0;
}

void CheckAllFreed(const MemInfo& mi) {
  // Called after deflateEnd or inflateEnd, when zlib should hold no block; a difference means the
  // accounting is broken.
  if (mi.numAllocs_ != mi.numFrees_) {
    VELK_TRACE(Global, Fatal, "zlib scratch memory: numAllocs_ == numFrees_ violated\n");
    std::abort();
  }
}

}  // namespace

int LZ4Compressor::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                            uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (ovec == nullptr || nvec < 1 || (inBuf == nullptr && inLen > 0)) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  // Empty input cannot shrink, so it gets the same result as data that does not compress.
  if (inLen == 0 || inLen > static_cast<unsigned>(LZ4_MAX_INPUT_SIZE)) return -E2BIG;
  LZ4ScratchMem* s = &scratch->lz4Scratch;
  // With the budget as output limit LZ4 gives up early on data that saves too little, and returns
  // 0.
  int room = Budget(inLen);
  if (room > int(sizeof s->ioBuf)) room = int(sizeof s->ioBuf);
  int n = LZ4_compress_fast_extState(s->scratch, reinterpret_cast<const char*>(inBuf),
                                     reinterpret_cast<char*>(s->ioBuf), static_cast<int>(inLen),
                                     room, 1);
  if (n <= 0) return -E2BIG;
  return CopyOut(s->ioBuf, n, inLen, ovec, nvec, retLen, crc);
}

int LZ4Compressor::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                              CompressorScratchMem* scratch) {
  if (outBuf == nullptr || outLen < 0) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  const uint8_t* src;
  size_t len;
  if (!Gather(ivec, nvec, scratch->lz4Scratch.ioBuf, &src, &len)) return -EINVAL;
  // The upper limit also keeps the cast of len to int in range.
  if (len == 0 || len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return -EBADE;
  // Bounded by the input available and by the 8192 bytes of output; a block is
  // always a full 8 KiB page, and bytes after it in the vectors are not read.
  int r = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(src),
                                      reinterpret_cast<char*>(outBuf), static_cast<int>(len),
                                      kCompressChunkSize, kCompressChunkSize);
  // Decoding may yield more than was asked for: with r = 8192 and outLen = 5000 the result is
  // 5000.
  if (r < 0 || r < outLen) return -EBADE;
  return outLen;
}

int ZLIBCompressor::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                             uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (ovec == nullptr || nvec < 1 || (inBuf == nullptr && inLen > 0)) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  ZLIBScratchMem* z = &scratch->zlibScratch;
  ResetMemInfo(z);
  z_stream s;
  std::memset(&s, 0, sizeof s);
  s.zalloc = AllocFunc;
  s.zfree = FreeFunc;
  s.opaque = &z->mi;
  // The 13-bit window spans 8192 bytes. Window bits and memory level decide how much deflate
  // allocates, so a change to either must be checked against kZlibScratchSize.
  int r = deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) return r < 0 ? r : -5;
  s.next_in = const_cast<Bytef*>(inBuf);
  s.avail_in = inLen;
  s.next_out = z->ioBuf;
  s.avail_out = kZlibIoBufSize;
  // One call has to finish the stream; if ioBuf fills up first, deflate returns Z_OK, which is
  // reported as -5 (Z_BUF_ERROR).
  r = deflate(&s, Z_FINISH);
  if (r != Z_STREAM_END) {
    // Ended on failure too, or CheckAllFreed would abort over the blocks still held.
    deflateEnd(&s);
    CheckAllFreed(z->mi);
    return r == Z_OK || r > 0 ? -5 : r;
  }
  int n = static_cast<int>(kZlibIoBufSize - s.avail_out);
  r = deflateEnd(&s);
  CheckAllFreed(z->mi);
  if (r != Z_OK) return r;
  r = CopyOut(z->ioBuf, n, inLen, ovec, nvec, retLen, crc);
  if (r == 0) zlibDeflateCount.fetch_add(1, std::memory_order_relaxed);
  return r;
}

int ZLIBCompressor::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                               CompressorScratchMem* scratch) {
  if (outBuf == nullptr || outLen < 0) return -EINVAL;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  ZLIBScratchMem* z = &scratch->zlibScratch;
  const uint8_t* src;
  size_t len;
  if (!Gather(ivec, nvec, z->ioBuf, &src, &len)) return -EINVAL;
  // avail_in is a 32-bit count, so a longer source is capped rather than truncated by the cast.
  if (len > 0xffffffffu) len = 0xffffffffu;
  ResetMemInfo(z);
  z_stream s;
  std::memset(&s, 0, sizeof s);
  s.zalloc = AllocFunc;
  s.zfree = FreeFunc;
  s.opaque = &z->mi;
  int r = inflateInit(&s);
  if (r != Z_OK) return r < 0 ? r : -5;
  s.next_in = const_cast<Bytef*>(src);
  s.avail_in = static_cast<uInt>(len);
  s.next_out = outBuf;
  s.avail_out = kCompressChunkSize;
  r = inflate(&s, Z_FINISH);
  if (r != Z_STREAM_END) {
    inflateEnd(&s);
    CheckAllFreed(z->mi);
    // Input used up before the stream's end means a cut-off block, reported as bad data; input
    // left over means the output chunk was full.
    if (r == Z_NEED_DICT || (r == Z_BUF_ERROR && s.avail_in == 0)) return Z_DATA_ERROR;
    return r < 0 ? r : Z_BUF_ERROR;
  }
  int produced = static_cast<int>(kCompressChunkSize - s.avail_out);
  r = inflateEnd(&s);
  CheckAllFreed(z->mi);
  if (r != Z_OK) return r;
  if (produced < outLen) return -EBADE;
  zlibInflateCount.fetch_add(1, std::memory_order_relaxed);
  return outLen;
}

BaseCompressor* Compressor::ForType(uint32_t type) {
  switch (type) {
    case CompressionType::OLD_LZF:
    // Both LZF types share one coder.
    case CompressionType::LZF:
      return &lzfCompressor;
    case CompressionType::LZ4:
      return &lz4Compressor;
    case CompressionType::ZLIB:
      return &zlibCompressor;
    default:
      return nullptr;
  }
}

int Compressor::Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec,
                         uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  BaseCompressor* c = ForType(type);
  if (c == nullptr) return -EINVAL;
  return c->Compress(inBuf, inLen, ovec, nvec, retLen, crc, scratch);
}

// Returns outLen or a negative error, whose sign Compression::HandleCompDecomp turns round.
int Compressor::Decompress(uint32_t type, const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                           CompressorScratchMem* scratch) {
  BaseCompressor* c = ForType(type);
  if (c == nullptr) return -EINVAL;
  return c->Decompress(ivec, nvec, outBuf, outLen, scratch);
}

}  // namespace velk::fs
