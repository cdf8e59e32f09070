// Block compression: our LZF coder against Debian's liblzf, LZ4 and zlib blocks
// against the plain libraries, the lz4 tool and Python's zlib, and the block
// checksum against a byte-wise reference.
#include "common/compressor.h"

#include <gtest/gtest.h>
#include <liblzf/lzf.h>
#include <lz4.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/block_checksum.h"
#include "common/lzf.h"

namespace velk::fs {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Words from a small vocabulary: compresses like text.
Bytes TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",  "file ", "server ",    "block ",  "of ",
                                "data ", "and ",  "container ", "volume ", "client ",
                                "\n",    "7168 ", "read "};
  std::mt19937 g(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[g() % 13];
    while (*w && b.size() < n) b.push_back(static_cast<uint8_t>(*w++));
  }
  return b;
}

Bytes Repetitive(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  size_t period = 1 + g() % 40;
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i % period == 0 ? g() : b[i - 1] + 1);
  return b;
}

uint32_t ReferenceChecksum(const uint8_t* p, size_t n, unsigned lane) {
  uint32_t acc = 0;
  for (size_t k = 0; k < n; k++) acc ^= uint32_t{p[k]} << (8 * ((lane + k) % 4));
  return acc;
}

struct Block {
  Bytes data;
  uint16_t len = 0;
  uint32_t crc = 0;
};

int CompressTo(uint32_t type, const Bytes& in, Block* out, CompressorScratchMem* s = nullptr) {
  out->data.assign(8192, 0xEE);
  iovec v{out->data.data(), out->data.size()};
  int r = Compressor::Compress(type, in.data(), in.size(), &v, 1, &out->len, &out->crc, s);
  if (r == 0) out->data.resize(out->len);
  return r;
}

int DecompressFrom(uint32_t type, const Bytes& blk, Bytes* out, int outLen) {
  out->assign(8192, 0);
  iovec v{const_cast<uint8_t*>(blk.data()), blk.size()};
  return Compressor::Decompress(type, &v, 1, out->data(), outLen, nullptr);
}

TEST(BlockChecksum, LanesAndContinuation) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(BlockChecksum(five, 5), 0x04030204u);
  EXPECT_EQ(BlockChecksum(nullptr, 0), 0u);
  Bytes b = Random(300, 1);
  for (size_t n : {0, 1, 3, 7, 8, 9, 31, 32, 33, 100, 300}) {
    for (unsigned lane = 0; lane < 4; lane++) {
      EXPECT_EQ(BlockChecksum(b.data(), n, lane), ReferenceChecksum(b.data(), n, lane))
          << n << " " << lane;
    }
  }
  // A block split over two vectors has the checksum of the whole.
  for (size_t cut : {0, 1, 2, 3, 5, 150, 299, 300}) {
    iovec v[2] = {{b.data(), cut}, {b.data() + cut, b.size() - cut}};
    EXPECT_EQ(BlockChecksum(v, 2), ReferenceChecksum(b.data(), b.size(), 0)) << cut;
    EXPECT_EQ(LZF::ComputeCRC(b.data(), static_cast<uint16_t>(cut), 300 - cut),
              ReferenceChecksum(b.data() + cut, 300 - cut, cut % 4));
  }
}

TEST(Compression, NamesTypesAndUnknownType) {
  EXPECT_STREQ(CompressionName(0), "default");
  EXPECT_STREQ(CompressionName(1), "lzf");
  EXPECT_STREQ(CompressionName(2), "lz4");
  EXPECT_STREQ(CompressionName(3), "zlib");
  EXPECT_STREQ(CompressionName(4), "unknown");
  EXPECT_STREQ(CompressionName(31), "unknown");
  EXPECT_TRUE(CompressionType::Equal(0, 1));
  EXPECT_TRUE(CompressionType::LessThanEqual(0, 1));
  EXPECT_FALSE(CompressionType::GreaterThan(1, 0));
  EXPECT_TRUE(CompressionType::GreaterThan(2, 0));
  EXPECT_TRUE(CompressionType::GreaterThanEqual(1, 0));

  Bytes zeros(8192, 0);
  Block a, b;
  ASSERT_EQ(CompressTo(0, zeros, &a), 0);
  ASSERT_EQ(CompressTo(1, zeros, &b), 0);
  EXPECT_EQ(a.data, b.data);  // type 0 is LZF

  Bytes out(8192, 0x55);
  iovec v{out.data(), out.size()};
  uint16_t len = 77;
  EXPECT_EQ(Compressor::Compress(4, zeros.data(), 8192, &v, 1, &len, nullptr, nullptr), -22);
  EXPECT_EQ(len, 77);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(Compressor::Decompress(4, &v, 1, zeros.data(), 8192, nullptr), -22);
}

// Every type: zeros compress well under 7168 and come back; random blocks and
// one- or two-byte inputs do not save an eighth.
TEST(Compression, RoundTripAndRefusals) {
  for (uint32_t t = 1; t <= 3; t++) {
    SCOPED_TRACE(t);
    for (const Bytes& in : {Bytes(8192, 0), TextLike(8192, t), Repetitive(8192, t)}) {
      Block blk;
      ASSERT_EQ(CompressTo(t, in, &blk), 0);
      EXPECT_LE(blk.len, 7168);
      EXPECT_EQ(blk.crc, ReferenceChecksum(blk.data.data(), blk.len, 0));
      Bytes out;
      ASSERT_EQ(DecompressFrom(t, blk.data, &out, 8192), 8192);
      EXPECT_EQ(out, in);
    }
    Bytes rnd = Random(8192, t);
    Bytes o(8192, 0x55);
    iovec v{o.data(), o.size()};
    uint16_t len = 77;
    uint32_t crc = 78;
    EXPECT_EQ(Compressor::Compress(t, rnd.data(), 8192, &v, 1, &len, &crc, nullptr), -7);
    if (t != 1) {  // LZ4 and zlib leave everything untouched when too little is saved
      EXPECT_EQ(len, 77);
      EXPECT_EQ(crc, 78u);
    }
    for (size_t n : {size_t(1), size_t(2)}) {
      Bytes tiny(n, 'a');
      EXPECT_EQ(Compressor::Compress(t, tiny.data(), n, &v, 1, &len, &crc, nullptr), -7) << n;
    }
  }
}

// The same block coded into one vector and into two (the first ten bytes long)
// gives the same bytes and checksum; too little room in the vectors gives -7.
TEST(Compression, TwoOutputVectors) {
  for (uint32_t t = 1; t <= 3; t++) {
    SCOPED_TRACE(t);
    Bytes in = TextLike(8192, 10 + t);
    Block whole;
    ASSERT_EQ(CompressTo(t, in, &whole), 0);
    for (size_t first : {size_t(1), size_t(10), size_t(100), size_t(whole.len) - 1}) {
      Bytes p0(first, 0), p1(8192, 0);
      iovec v[2] = {{p0.data(), p0.size()}, {p1.data(), p1.size()}};
      uint16_t len = 0;
      uint32_t crc = 0;
      ASSERT_EQ(Compressor::Compress(t, in.data(), 8192, v, 2, &len, &crc, nullptr), 0);
      EXPECT_EQ(len, whole.len);
      EXPECT_EQ(crc, whole.crc);
      Bytes joined(p0);
      joined.insert(joined.end(), p1.begin(), p1.begin() + (len - first));
      EXPECT_EQ(joined, whole.data);
    }
    Bytes small(whole.len - 1);
    iovec v{small.data(), small.size()};
    EXPECT_EQ(Compressor::Compress(t, in.data(), 8192, &v, 1, nullptr, nullptr, nullptr), -7);
  }
}

// A block split over two input vectors decodes like the contiguous block.
TEST(Compression, TwoInputVectors) {
  for (uint32_t t = 1; t <= 3; t++) {
    SCOPED_TRACE(t);
    Bytes in = Repetitive(8192, 20 + t);
    Block blk;
    ASSERT_EQ(CompressTo(t, in, &blk), 0);
    std::vector<size_t> cuts;
    if (t == 1) {
      for (size_t c = 1; c < blk.len; c++) cuts.push_back(c);  // every cut, inside items too
    } else {
      cuts = {1, 100, size_t(blk.len) / 2, size_t(blk.len) - 1};
    }
    for (size_t c : cuts) {
      Bytes a(blk.data.begin(), blk.data.begin() + c), b(blk.data.begin() + c, blk.data.end());
      iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
      Bytes out(8192, 0);
      ASSERT_EQ(Compressor::Decompress(t, v, 2, out.data(), 8192, nullptr), 8192) << c;
      ASSERT_EQ(out, in) << c;
    }
  }
}

// LZ4 and zlib always produce the whole 8 KiB block, also for a smaller outLen.
TEST(Compression, ShortOutLenStillWritesWholeBlock) {
  Bytes in = TextLike(8192, 3);
  for (uint32_t t = 2; t <= 3; t++) {
    Block blk;
    ASSERT_EQ(CompressTo(t, in, &blk), 0);
    Bytes out;
    ASSERT_EQ(DecompressFrom(t, blk.data, &out, 4096), 4096);
    EXPECT_EQ(out, in);
  }
  // A block of fewer bytes than asked for is short.
  Bytes half = TextLike(4096, 4);
  for (uint32_t t = 1; t <= 3; t++) {
    Block blk;
    ASSERT_EQ(CompressTo(t, half, &blk), 0);
    Bytes out;
    EXPECT_EQ(DecompressFrom(t, blk.data, &out, 8192), -52) << t;
    EXPECT_EQ(DecompressFrom(t, blk.data, &out, 4096), 4096) << t;
  }
}

TEST(Lzf, StreamShapeAndErrors) {
  Bytes same(8192, 'b');
  Block blk;
  ASSERT_EQ(CompressTo(1, same, &blk), 0);
  // A literal run of one byte, then references of 264 bytes one byte back.
  ASSERT_GE(blk.len, 5);
  EXPECT_EQ(blk.data[0], 0x00);
  EXPECT_EQ(blk.data[1], 'b');
  EXPECT_EQ(blk.data[2], 0xE0);
  EXPECT_EQ(blk.data[3], 264 - 9);
  EXPECT_EQ(blk.data[4], 0x00);
  EXPECT_LE(blk.len, 110);

  Bytes out;
  const std::vector<std::pair<Bytes, int>> cases = {
      {{0x20, 0x00}, -7},              // reference before the output start
      {{0x00, 'a', 0x20, 0x01}, -7},   // two bytes back with one produced
      {{0x03, 'a', 'b'}, -7},          // literal run cut short
      {{0x00, 'a', 0xE0}, -7},         // long reference cut after its control byte
      {{0x00, 'a', 0xE0, 0x05}, -7},   // ... and after its length byte
      {{0x00, 'a', 0x20, 0x00}, -52},  // valid, but 4 bytes of 8192
  };
  for (const auto& [stream, want] : cases) EXPECT_EQ(DecompressFrom(1, stream, &out, 8192), want);
  EXPECT_EQ(DecompressFrom(1, {0x00, 'a', 0x20, 0x00}, &out, 4), 4);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "aaaa");
  // Inputs outside the coder's limits.
  Bytes big(8192, 0);
  EXPECT_EQ(DecompressFrom(1, big, &out, 8192), -22);
  EXPECT_EQ(DecompressFrom(1, {}, &out, 8192), -22);
  iovec three[3] = {{big.data(), 1}, {big.data(), 1}, {big.data(), 1}};
  EXPECT_EQ(Compressor::Decompress(1, three, 3, out.data(), 8192, nullptr), -22);
}

// liblzf decodes what we write, we decode what liblzf writes.
TEST(Lzf, InteroperatesWithLiblzf) {
  std::vector<Bytes> inputs;
  for (uint32_t seed = 0; seed < 6; seed++) {
    for (size_t n : {size_t(8192), size_t(4096), size_t(1000), size_t(37)}) {
      inputs.push_back(TextLike(n, seed));
      inputs.push_back(Repetitive(n, seed));
      inputs.push_back(Random(n, seed));
    }
  }
  // Mostly random with repeated stretches: references in between literals.
  Bytes mixed = Random(8192, 99);
  for (size_t i = 500; i + 300 < 8192; i += 700)
    std::copy_n(mixed.begin() + i - 400, 300, mixed.begin() + i);
  inputs.push_back(mixed);
  int ours = 0, theirs = 0;
  for (const Bytes& in : inputs) {
    Block blk;
    int r = CompressTo(1, in, &blk);
    if (r == 0) {
      ours++;
      Bytes back(in.size() + 16);
      unsigned n = lzf_decompress(blk.data.data(), blk.len, back.data(), back.size());
      ASSERT_EQ(n, in.size());
      back.resize(n);
      ASSERT_EQ(back, in);
    } else {
      EXPECT_EQ(r, -7);
    }
    Bytes ref(in.size());
    unsigned m = lzf_compress(in.data(), in.size(), ref.data(), in.size() - in.size() / 8);
    if (m > 0) {
      theirs++;
      ref.resize(m);
      Bytes out;
      int want = static_cast<int>(in.size());
      ASSERT_EQ(DecompressFrom(1, ref, &out, want), want);
      out.resize(in.size());
      ASSERT_EQ(out, in);
    }
  }
  EXPECT_GT(ours, 20);
  EXPECT_GT(theirs, 20);
}

std::string WriteTemp(const Bytes& b) {
  char path[] = "/tmp/velk-block-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
  close(fd);
  return path;
}

Bytes ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// LZ4 blocks are plain LZ4 blocks: the library's own decoder and the lz4 tool
// (a legacy frame around the block) read them, and we read the library's.
TEST(Lz4, PlainLibraryAndTool) {
  Bytes in = TextLike(8192, 7);
  Block blk;
  ASSERT_EQ(CompressTo(2, in, &blk), 0);
  Bytes out(8192);
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(blk.data.data()),
                                reinterpret_cast<char*>(out.data()), blk.len, 8192),
            8192);
  EXPECT_EQ(out, in);

  Bytes frame = {0x02, 0x21, 0x4C, 0x18, uint8_t(blk.len), uint8_t(blk.len >> 8), 0, 0};
  frame.insert(frame.end(), blk.data.begin(), blk.data.end());
  std::string src = WriteTemp(frame), dst = src + ".out";
  std::string cmd = "lz4 -dcq " + src + " > " + dst;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(dst), in);
  unlink(src.c_str());
  unlink(dst.c_str());

  Bytes ref(LZ4_compressBound(8192));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                               reinterpret_cast<char*>(ref.data()), 8192, ref.size());
  ASSERT_GT(n, 0);
  ref.resize(n);
  Bytes back;
  ASSERT_EQ(DecompressFrom(2, ref, &back, 8192), 8192);
  EXPECT_EQ(back, in);
}

// zlib blocks are zlib streams with a 2^13 window: Python makes the same bytes
// with compressobj(6, DEFLATED, 13, 6) and decodes ours.
TEST(Zlib, MatchesPython) {
  const char* py = std::getenv("VELK_PYTHON");
  if (py == nullptr) GTEST_SKIP() << "VELK_PYTHON not set";
  Bytes in = TextLike(8192, 8);
  Block blk;
  uint64_t before = zlibDeflateCount.load();
  ASSERT_EQ(CompressTo(3, in, &blk), 0);
  EXPECT_EQ(zlibDeflateCount.load(), before + 1);
  EXPECT_EQ(blk.data[0], 0x58);
  EXPECT_EQ(blk.data[1], 0x85);
  std::string raw = WriteTemp(in), ours = WriteTemp(blk.data), theirs = raw + ".z";
  std::string script =
      "import sys, zlib\n"
      "raw = open(sys.argv[1], 'rb').read(); ours = open(sys.argv[2], 'rb').read()\n"
      "assert zlib.decompress(ours) == raw\n"
      "c = zlib.compressobj(6, zlib.DEFLATED, 13, 6)\n"
      "z = c.compress(raw) + c.flush()\n"
      "assert z == ours, 'bytes differ'\n"
      "open(sys.argv[3], 'wb').write(zlib.compress(raw, 9))\n";
  std::string sp = WriteTemp(Bytes(script.begin(), script.end()));
  std::string cmd = std::string(py) + " " + sp + " " + raw + " " + ours + " " + theirs;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Bytes back;
  EXPECT_EQ(DecompressFrom(3, ReadFile(theirs), &back, 8192), 8192);  // default window
  EXPECT_EQ(back, in);
  for (const std::string& p : {raw, ours, theirs, sp}) unlink(p.c_str());
}

// Damaged blocks of every type give an error or a block, never an access out of
// bounds (the sanitizer build checks that), and the output stays within 8 KiB.
TEST(Compression, CorruptBlocksAreBounded) {
  std::mt19937 g(5);
  for (uint32_t t = 1; t <= 3; t++) {
    Block blk;
    ASSERT_EQ(CompressTo(t, TextLike(8192, 30 + t), &blk), 0);
    for (int i = 0; i < 300; i++) {
      Bytes bad = blk.data;
      int flips = 1 + g() % 4;
      for (int k = 0; k < flips; k++) bad[g() % bad.size()] ^= uint8_t(1 + g() % 255);
      if (i % 3 == 0) bad.resize(g() % bad.size() + 1);
      std::vector<uint8_t> out(8192 + 64, 0xA5);
      iovec v{bad.data(), bad.size()};
      int r = Compressor::Decompress(t, &v, 1, out.data(), 8192, nullptr);
      EXPECT_TRUE(r == 8192 || r < 0) << r;
      for (size_t k = 8192; k < out.size(); k++) ASSERT_EQ(out[k], 0xA5);
    }
  }
}

}  // namespace
}  // namespace velk::fs
