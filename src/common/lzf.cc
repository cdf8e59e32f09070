/*
 * Codes a block into, and decodes it from, at most two buffers treated as one byte stream.
 * Compress trims the caller's vectors to the size budget, CompressI picks a sink for one or two
 * buffers, and CompressCore makes a single greedy pass, finding earlier matches through the hash
 * table. Decompress checks the vectors, and DecompressI replays literals and back references, with
 * its own earlier output as the dictionary. The inner functions return 0 for failure, which the
 * outer ones turn into negative errors.
 */
#include "common/lzf.h"

#include <cstdio>
#include <cstring>

#include "common/block_checksum.h"

namespace velk::fs {

LZF lzfCompressor;

namespace {

// Output over one buffer: the common case.
struct FlatSink {
  uint8_t* out;
  // Neither sink checks bounds; CompressCore compares its output index with the capacity before
  // storing.
  void Put(unsigned o, uint8_t b) { out[o] = b; }
};

// Output over two vectors, seen as one stream of len0 + len1 bytes.
struct SplitSink {
  uint8_t* v0;
  unsigned len0;
  uint8_t* v1;
  void Put(unsigned o, uint8_t b) {
    if (o < len0) {
      v0[o] = b;
    } else {
      v1[o - len0] = b;
    }
  }
};

// Needs three readable bytes at p. Unsigned wrap-around and the mask keep the result in 0..8191:
// bytes 0, 0, 1 give 0 - 1, so slot 8191.
inline unsigned Slot(const uint8_t* p) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return ((v >> 11) - v) & (LZF::kHashSlots - 1);
}

// Codes in[0, inLen) into a stream of at most cap bytes. Returns the length, or
// 0 when it does not fit. Indices, not pointers, so that nothing points past the
// output even transiently.
template <class Sink>
unsigned CompressCore(const uint8_t* in, unsigned inLen, Sink sink, unsigned cap, uint16_t* htab) {
  // Clearing makes the output depend on this input alone, not on earlier scratch contents. An
  // empty slot reads as position 0, which the byte comparison below still has to confirm.
  std::memset(htab, 0, LZF::kHashSlots * sizeof(uint16_t));
  unsigned ip = 0;
  unsigned op = 1;  // byte 0 is the control byte of the open run
  unsigned lit = 0;
  while (ip + 2 < inLen) {
    unsigned slot = Slot(in + ip);
    unsigned ref = htab[slot];
    htab[slot] = static_cast<uint16_t>(ip);
    unsigned off;
    if (ref < ip && (off = ip - ref - 1) < LZF::kMaxOff && ip + 4 < inLen && in[ref] == in[ip] &&
        in[ref + 1] == in[ip + 1] && in[ref + 2] == in[ip + 2]) {
      // Two input bytes stay beyond the match, so hashing from its last byte cannot read past the
      // input. The test above leaves at least five bytes, hence maxlen is at least 3.
      unsigned maxlen = inLen - ip - 2;
      if (maxlen > LZF::kMaxRef) maxlen = LZF::kMaxRef;
      unsigned len = 3;
      // The agreeing bytes, eight at a time while they last.
      while (len + 8 <= maxlen) {
        uint64_t a, b;
        std::memcpy(&a, in + ref + len, 8);
        std::memcpy(&b, in + ip + len, 8);
        if (a != b) break;
        len += 8;
      }
      while (len < maxlen && in[ref + len] == in[ip + len]) len++;
      // Room for the reference (up to 3 bytes) and the next run's control byte.
      if (op + 4 >= cap) return 0;
      // The run's control byte was reserved before its length was known: 5 literals from op 1
      // leave op at 6, so index 0 receives 4.
      if (lit) {
        sink.Put(op - lit - 1, static_cast<uint8_t>(lit - 1));
      } else {
        op--;  // drop the empty run, reuse its control byte
      }
      unsigned l = len - 2;
      // Length 20 with off 300 gives l = 18 and the bytes 225, 11, 44; length 3 with off 7 gives
      // just 32, 7.
      if (l < 7) {
        sink.Put(op++, static_cast<uint8_t>((off >> 8) + (l << 5)));
      } else {
        sink.Put(op++, static_cast<uint8_t>((off >> 8) + (7 << 5)));
        sink.Put(op++, static_cast<uint8_t>(l - 7));
      }
      sink.Put(op++, static_cast<uint8_t>(off));
      lit = 0;
      op++;  // control byte of the next run
      ip += len;
      if (ip + 2 >= inLen) break;
      // Remember the match's last byte too.
      htab[Slot(in + ip - 1)] = static_cast<uint16_t>(ip - 1);
    } else {
      if (op >= cap) return 0;
      lit++;
      sink.Put(op++, in[ip++]);
      if (lit == LZF::kMaxLit) {
        sink.Put(op - lit - 1, static_cast<uint8_t>(lit - 1));
        lit = 0;
        op++;
      }
    }
  }
  // At most two literals remain, and a run filling up between them adds one control byte, so three
  // bytes cover the worst case.
  if (op + 3 > cap) return 0;
  while (ip < inLen) {
    lit++;
    sink.Put(op++, in[ip++]);
    if (lit == LZF::kMaxLit) {
      sink.Put(op - lit - 1, static_cast<uint8_t>(lit - 1));
      lit = 0;
      op++;
    }
  }
  if (lit) {
    sink.Put(op - lit - 1, static_cast<uint8_t>(lit - 1));
  } else {
    op--;
  }
  return op;
}

// Input over one or two vectors; items may cross from the first into the second.
class Input {
 public:
  Input(const uint8_t* p0, unsigned n0, const uint8_t* p1, unsigned n1)
      : p_(p0), end_(p0 + n0), next_(p1), nextLen_(n1) {
    if (p_ == end_) Advance();
  }
  bool Done() const { return p_ == end_; }
  size_t Avail() const { return static_cast<size_t>(end_ - p_) + nextLen_; }
  // Callers check Avail() first.
  uint8_t Get() {
    uint8_t b = *p_++;
    if (p_ == end_) Advance();
    return b;
  }
  void Copy(uint8_t* dst, unsigned n) {
    // n must not exceed Avail(), or k stays 0 at the end of input and the loop never finishes. A
    // run of 10 with 4 bytes left takes 4 here and 6 from the second vector.
    while (n > 0) {
      unsigned k = static_cast<unsigned>(end_ - p_);
      if (k > n) k = n;
      std::memcpy(dst, p_, k);
      dst += k;
      p_ += k;
      n -= k;
      if (p_ == end_) Advance();
    }
  }

 private:
  void Advance() {
    if (next_ != nullptr && nextLen_ > 0) {
      p_ = next_;
      end_ = next_ + nextLen_;
    }
    next_ = nullptr;
    nextLen_ = 0;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* next_;
  size_t nextLen_;
};

}  // namespace

int LZF::CompressI(const uint8_t* in, unsigned inLen, Vec* ovec, int nvec, uint32_t* crc,
                   uint16_t* htab) {
  if (inLen == 0 || nvec < 1 || ovec[0].len <= 0 || ovec[0].base == nullptr) return 0;
  unsigned len0 = static_cast<unsigned>(ovec[0].len);
  unsigned len1 = (nvec > 1 && ovec[1].len > 0 && ovec[1].base) ? unsigned(ovec[1].len) : 0;
  unsigned n;
  if (len1 == 0) {
    n = CompressCore(in, inLen, FlatSink{ovec[0].base}, len0, htab);
  } else {
    n = CompressCore(in, inLen, SplitSink{ovec[0].base, len0, ovec[1].base}, len0 + len1, htab);
  }
  if (n > 0 && crc != nullptr) {
    // The second part is summed with its stream offset: 5000 bytes with len0 4096 split into 4096
    // and 904.
    unsigned a = n < len0 ? n : len0;
    *crc = BlockChecksum(ovec[0].base, a, 0) ^ (n > a ? BlockChecksum(ovec[1].base, n - a, a) : 0);
  }
  return static_cast<int>(n);
}

int LZF::Compress(const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nvec, uint16_t* retLen,
                  uint32_t* crc, CompressorScratchMem* scratch) {
  if (ovec == nullptr || nvec < 1) return -22;
  if (inBuf == nullptr && inLen > 0) return -22;
  // The stream must save one eighth, and its length travels in 16 bits.
  size_t budget = inLen - inLen / 8;
  if (budget > 0xffff) budget = 0xffff;
  Vec v[MaxNVec - 1];
  int used = 0;
  for (int i = 0; i < nvec && i < MaxNVec && budget > 0; i++) {
    // An 8192-byte block has a budget of 7168, so two 4096-byte vectors are used as 4096 and 3072.
    size_t l = ovec[i].iov_len < budget ? ovec[i].iov_len : budget;
    if (l == 0) continue;
    if (used == MaxNVec - 1) return -22;  // more than two vectors within the budget
    v[used++] = Vec{static_cast<uint8_t*>(ovec[i].iov_base), static_cast<int>(l)};
    budget -= l;
  }
  if (used == 0) return -7;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -12;
  uint32_t c = 0;
  int n = CompressI(inBuf, inLen, v, used, &c, scratch->htab);
  if (n == 0) return -7;
  if (retLen) *retLen = static_cast<uint16_t>(n);
  if (crc) *crc = c;
  return 0;
}

int LZF::DecompressI(const ConstVec* ivec, int nvec, void* outv, unsigned outLen) {
  if (nvec < 1 || nvec >= MaxNVec) return 0;
  Input in(ivec[0].base, unsigned(ivec[0].len), nvec > 1 ? ivec[1].base : nullptr,
           nvec > 1 ? unsigned(ivec[1].len) : 0);
  uint8_t* out = static_cast<uint8_t*>(outv);
  unsigned o = 0;
  while (!in.Done()) {
    unsigned c = in.Get();
    if (c < 32) {
      unsigned n = c + 1;
      // An item that would overrun is dropped whole, and the count of bytes decoded so far is
      // returned.
      if (o + n > outLen) return static_cast<int>(o);
      if (in.Avail() < n) return 0;
      in.Copy(out + o, n);
      o += n;
      continue;
    }
    unsigned len = c >> 5;
    if (len == 7) {
      if (!in.Avail()) return 0;
      len += in.Get();
    }
    if (!in.Avail()) return 0;
    unsigned d = ((c & 31) << 8) + in.Get() + 1;
    len += 2;
    if (o + len > outLen) return static_cast<int>(o);
    if (d > o) return 0;
    uint8_t* dst = out + o;
    const uint8_t* src = dst - d;
    // An overlapping reference must copy forwards byte by byte to repeat its own output: d = 1 and
    // len = 5 write the previous byte five times.
    if (d >= len) {
      std::memcpy(dst, src, len);
    } else {
      for (unsigned k = 0; k < len; k++) dst[k] = src[k];
    }
    o += len;
  }
  return static_cast<int>(o);
}

int LZF::Decompress(const iovec* ivec, int nvec, uint8_t* outBuf, int outLen,
                    CompressorScratchMem*) {
  if (ivec == nullptr || nvec < 1 || nvec >= MaxNVec || outBuf == nullptr || outLen < 0) {
    return -22;
  }
  ConstVec v[MaxNVec - 1];
  size_t total = 0;
  for (int i = 0; i < nvec; i++) {
    if (ivec[i].iov_base == nullptr && ivec[i].iov_len > 0) return -22;
    v[i] =
        ConstVec{static_cast<const uint8_t*>(ivec[i].iov_base), static_cast<int>(ivec[i].iov_len)};
    total += ivec[i].iov_len;
    if (total >= kCompressChunkSize) return -22;
  }
  if (v[0].len == 0 || total == 0) return -22;
  // The item crossing outLen must decode whole, so the limit allows one longest reference more:
  // 100 becomes 364. Bytes past outLen may thus be written, up to the 8192 that outBuf must hold.
  unsigned limit = static_cast<unsigned>(outLen) + kMaxRef;
  if (limit > kCompressChunkSize) limit = kCompressChunkSize;
  int r = DecompressI(v, nvec, outBuf, limit);
  if (r == 0) return -7;
  if (r >= outLen) return outLen;
  std::printf("inflate EBADE: ret:%d outLen:%d", r, outLen);
  return -52;
}

// Only the offset modulo four is passed on, so off 6 counts as 2.
uint32_t LZF::ComputeCRC(const uint8_t* base, uint16_t off, uint16_t len) {
  return BlockChecksum(base + off, len, off & 3);
}

}  // namespace velk::fs
