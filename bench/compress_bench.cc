// Block coders on the same 8 KiB blocks, each beside its reference: our LZF coder
// beside liblzf, and LZ4 and zlib through Compressor beside the direct library
// calls (the overhead of the interface: scratch memory, copying out, checksum).
// Prints the ratios after the table.
#include <benchmark/benchmark.h>
#include <liblzf/lzf.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/compressor.h"
#include "common/lzf.h"

using namespace velk::fs;

namespace {

// The corpus is 64 x 8 KiB = 512 KiB, and the loops below cycle through it.
constexpr int kBlocks = 64;
constexpr size_t kBlock = 8192;

// Text-like blocks with some numbers and noise: compressible, not trivially.
const std::vector<std::vector<uint8_t>>& Corpus() {
  // The fixed seed gives every run and every coder the same blocks, so rates and ratios can be
  // compared between runs.
  static std::vector<std::vector<uint8_t>> blocks = [] {
    static const char* words[] = {"the ", "file ", "server ", "block ", "of ", "data ",
                                  "and ", "container ", "volume ", "client ", "\n",
                                  "replica ", "read ", "write ", "chunk ", "inode "};
    std::mt19937 g(42);
    std::vector<std::vector<uint8_t>> v(kBlocks);
    for (auto& b : v) {
      while (b.size() < kBlock) {
        if (g() % 8 == 0) {
          std::string n = std::to_string(g() % 100000) + " ";
          b.insert(b.end(), n.begin(), n.end());
        } else {
          // The modulus must match the number of words in the table.
          const char* w = words[g() % 16];
          while (*w) b.push_back(static_cast<uint8_t>(*w++));
        }
      }
      // The last token may run past the end: the longest word has 10 characters, so a block can
      // reach 8191 + 10 = 8201 bytes before it is cut to 8192.
      b.resize(kBlock);
    }
    return v;
  }();
  return blocks;
}

struct Compressed {
  std::vector<std::vector<uint8_t>> blk;
};

// Compresses the corpus once per type and keeps the result for the decompression benchmarks. The
// returned reference stays valid when other types are added, since a std::map does not move its
// elements. Type 100 is a key used only in this file.
const Compressed& CompressedWith(uint32_t type) {
  static std::map<uint32_t, Compressed> m;
  auto it = m.find(type);
  if (it != m.end()) return it->second;
  Compressed c;
  for (const auto& b : Corpus()) {
    std::vector<uint8_t> out(kBlock);
    iovec v{out.data(), out.size()};
    uint16_t len = 0;
    if (type == 100) {  // liblzf's own stream
      // The output limit is 8192 - 1024 = 7168 bytes, so the length fits in 16 bits.
      // BM_LiblzfCompress uses the same limit.
      len = static_cast<uint16_t>(lzf_compress(b.data(), kBlock, out.data(), kBlock - kBlock / 8));
    } else if (Compressor::Compress(type, b.data(), kBlock, &v, 1, &len, nullptr, nullptr) != 0) {
      // Without valid input the decompression benchmarks would time failures, so the run stops
      // here.
      std::abort();
    }
    // Trims the buffer to the compressed length, because the decoders take size() as their input
    // length.
    out.resize(len);
    c.blk.push_back(out);
  }
  return m.emplace(type, c).first->second;
}

// Rates count uncompressed bytes in both directions, so compression and decompression can be
// compared. The decompression benchmarks pass 0 for inBytes, which leaves the ratio out and avoids
// a division by zero. As an example, 4096 bytes out of 8192 give a ratio of 0.5.
void Finish(benchmark::State& st, size_t outBytes, size_t inBytes) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBlock);
  if (inBytes) st.counters["ratio"] = double(outBytes) / double(inBytes);
}

void BM_Compress(benchmark::State& st, uint32_t type) {
  const auto& c = Corpus();
  std::vector<uint8_t> out(kBlock);
  size_t i = 0, total = 0, n = 0;
  for (auto _ : st) {
    iovec v{out.data(), out.size()};
    uint16_t len;
    uint32_t crc;
    // Passing &crc puts the checksum into the timed work, unlike the call in CompressedWith, which
    // passes nullptr.
    Compressor::Compress(type, c[i].data(), kBlock, &v, 1, &len, &crc, nullptr);
    benchmark::DoNotOptimize(crc);
    total += len;
    n++;
    i = (i + 1) % kBlocks;
  }
  Finish(st, total, n * kBlock);
}

void BM_Decompress(benchmark::State& st, uint32_t type) {
  // Fetched before the loop, so compressing the corpus is not part of the measured time.
  const auto& c = CompressedWith(type);
  std::vector<uint8_t> out(kBlock);
  size_t i = 0;
  for (auto _ : st) {
    // iovec has no const form, hence the cast; the block is input here.
    iovec v{const_cast<uint8_t*>(c.blk[i].data()), c.blk[i].size()};
    int r = Compressor::Decompress(type, &v, 1, out.data(), kBlock, nullptr);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kBlocks;
  }
  Finish(st, 0, 0);
}

void BM_LiblzfCompress(benchmark::State& st) {
  const auto& c = Corpus();
  std::vector<uint8_t> out(kBlock);
  size_t i = 0, total = 0, n = 0;
  for (auto _ : st) {
    unsigned len = lzf_compress(c[i].data(), kBlock, out.data(), kBlock - kBlock / 8);
    benchmark::DoNotOptimize(out.data());
    total += len;
    n++;
    i = (i + 1) % kBlocks;
  }
  Finish(st, total, n * kBlock);
}

void BM_LiblzfDecompress(benchmark::State& st) {
  const auto& c = CompressedWith(100);
  std::vector<uint8_t> out(kBlock);
  size_t i = 0;
  for (auto _ : st) {
    unsigned r = lzf_decompress(c.blk[i].data(), c.blk[i].size(), out.data(), kBlock);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kBlocks;
  }
  Finish(st, 0, 0);
}

void BM_Lz4DirectCompress(benchmark::State& st) {
  const auto& c = Corpus();
  // The coder's working memory is allocated once outside the loop, so the direct call is timed
  // without any allocation of its own.
  std::vector<char> state(LZ4_sizeofState());
  std::vector<uint8_t> out(kBlock);
  size_t i = 0, total = 0, n = 0;
  for (auto _ : st) {
    // The limit is again 7168 bytes. LZ4 returns 0 when a block does not fit, which would add
    // nothing to the total.
    int len = LZ4_compress_fast_extState(state.data(), reinterpret_cast<const char*>(c[i].data()),
                                         reinterpret_cast<char*>(out.data()), kBlock,
                                         kBlock - kBlock / 8, 1);
    benchmark::DoNotOptimize(out.data());
    total += len;
    n++;
    i = (i + 1) % kBlocks;
  }
  Finish(st, total, n * kBlock);
}

void BM_Lz4DirectDecompress(benchmark::State& st) {
  // The blocks come from Compressor, so this benchmark depends on Compressor storing a bare LZ4
  // block with nothing in front of it.
  const auto& c = CompressedWith(CompressionType::LZ4);
  std::vector<uint8_t> out(kBlock);
  size_t i = 0;
  for (auto _ : st) {
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(c.blk[i].data()),
                                reinterpret_cast<char*>(out.data()), c.blk[i].size(), kBlock);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kBlocks;
  }
  Finish(st, 0, 0);
}

void BM_ZlibDirectCompress(benchmark::State& st) {
  const auto& c = Corpus();
  // The extra 1024 bytes leave room for a block that does not shrink, so that one deflate call
  // with Z_FINISH can complete the stream.
  std::vector<uint8_t> out(kBlock + 1024);
  size_t i = 0, total = 0, n = 0;
  for (auto _ : st) {
    z_stream s{};
    // Window bits of 13 give a window of 8192 bytes, exactly one block. Setup and deflateEnd sit
    // inside the loop, so their cost counts towards each block.
    deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
    s.next_in = const_cast<Bytef*>(c[i].data());
    s.avail_in = kBlock;
    s.next_out = out.data();
    s.avail_out = out.size();
    deflate(&s, Z_FINISH);
    // avail_out falls as bytes are written: with 6216 of the 9216 bytes left, the block took 3000.
    total += out.size() - s.avail_out;
    deflateEnd(&s);
    n++;
    i = (i + 1) % kBlocks;
  }
  Finish(st, total, n * kBlock);
}

void BM_ZlibDirectDecompress(benchmark::State& st) {
  const auto& c = CompressedWith(CompressionType::ZLIB);
  std::vector<uint8_t> out(kBlock);
  size_t i = 0;
  for (auto _ : st) {
    z_stream s{};
    // inflateInit takes the largest window, so it can read streams written with a smaller one. It
    // expects a zlib header on the stored blocks.
    inflateInit(&s);
    s.next_in = const_cast<Bytef*>(c.blk[i].data());
    s.avail_in = c.blk[i].size();
    s.next_out = out.data();
    s.avail_out = kBlock;
    int r = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kBlocks;
  }
  Finish(st, 0, 0);
}

// Keeps each run's time per block so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregates such as means are left out; when a benchmark is repeated, the last repetition
      // stays.
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints nothing when either benchmark was filtered out. Times are nanoseconds per block, the
  // library's default unit, so bytes per nanosecond times 1000 is MB/s: 8192 ns gives 1000 MB/s.
  // The ratio divides reference time by ours, so above 1 means ours is faster: 4096 ns against
  // 8192 ns prints 2.00.
  void Ratio(const char* what, const std::string& ours, const std::string& ref) {
    if (!times_.count(ours) || !times_.count(ref)) return;
    double o = times_[ours], t = times_[ref];
    std::printf("%-34s ours %8.1f MB/s  reference %8.1f MB/s  speed ours/reference %.2f\n", what,
                kBlock / o * 1e3, kBlock / t * 1e3, t / o);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// The second argument becomes part of the name, as in BM_Compress/lzf. The names passed to Ratio
// in main must match these.
BENCHMARK_CAPTURE(BM_Compress, lzf, CompressionType::LZF);
BENCHMARK(BM_LiblzfCompress);
BENCHMARK_CAPTURE(BM_Decompress, lzf, CompressionType::LZF);
BENCHMARK(BM_LiblzfDecompress);
BENCHMARK_CAPTURE(BM_Compress, lz4, CompressionType::LZ4);
BENCHMARK(BM_Lz4DirectCompress);
BENCHMARK_CAPTURE(BM_Decompress, lz4, CompressionType::LZ4);
BENCHMARK(BM_Lz4DirectDecompress);
BENCHMARK_CAPTURE(BM_Compress, zlib, CompressionType::ZLIB);
BENCHMARK(BM_ZlibDirectCompress);
BENCHMARK_CAPTURE(BM_Decompress, zlib, CompressionType::ZLIB);
BENCHMARK(BM_ZlibDirectDecompress);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nPer 8 KiB block (MB/s of uncompressed data):\n");
  rep.Ratio("LZF compress vs liblzf", "BM_Compress/lzf", "BM_LiblzfCompress");
  rep.Ratio("LZF decompress vs liblzf", "BM_Decompress/lzf", "BM_LiblzfDecompress");
  rep.Ratio("LZ4 compress: Compressor vs direct", "BM_Compress/lz4", "BM_Lz4DirectCompress");
  rep.Ratio("LZ4 decompress: Compressor vs direct", "BM_Decompress/lz4", "BM_Lz4DirectDecompress");
  rep.Ratio("zlib compress: Compressor vs direct", "BM_Compress/zlib", "BM_ZlibDirectCompress");
  rep.Ratio("zlib decompress: Compressor vs direct", "BM_Decompress/zlib",
            "BM_ZlibDirectDecompress");
  benchmark::Shutdown();
  return 0;
}
