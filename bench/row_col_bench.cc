// Cell streams: encoding rows of 10 columns through the encoder into a byte
// buffer, and decoding them with the callback decoder, beside memcpy of the
// same bytes. Values of 16 and 1000 bytes; MB/s of stream bytes and ns per cell,
// with the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "table/row_col_decoder.h"
#include "table/row_col_encoder.h"

using namespace velk::fs;

namespace {

constexpr int kColumns = 10;

struct Buf {
  std::vector<char> bytes;
  size_t len = 0;
};

// The encoder's sink: copies each piece at the current end and moves len on. The vector never
// grows here, so the caller must size bytes for a whole row beforehand.
void Append(void* arg, const char* data, size_t n) {
  Buf* b = static_cast<Buf*>(arg);
  memcpy(b->bytes.data() + b->len, data, n);
  b->len += n;
}

// Reset begins a new stream, so one encoder can serve every iteration. Both benchmarks build their
// row here and so work on the same layout.
void EncodeRow(RowColEncoder* enc, const std::string& value) {
  static const char* names[kColumns] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
  enc->Reset();
  for (int c = 0; c < kColumns; c++) {
    enc->PutColumn(names[c], 2);
    enc->PutValue(1000 + c, true);
    enc->PutBinary(value.data(), value.size());
  }
}

void BM_Encode(benchmark::State& st) {
  std::string value(static_cast<size_t>(st.range(0)), 'v');
  Buf out;
  // Leaves 32 bytes per cell beyond the value for the name and framing: 480 bytes in all for
  // 16-byte values.
  out.bytes.resize(kColumns * (value.size() + 32));
  RowColEncoder enc;
  enc.Init(Append, &out);
  for (auto _ : st) {
    // Each pass overwrites the same bytes; without the rewind Append would run off the end of the
    // buffer. It also leaves len at the size of one row, which the byte count below relies on.
    out.len = 0;
    EncodeRow(&enc, value);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.len));
  // The rate is cells per second and the inversion makes it seconds per cell, so nanoseconds come
  // from the unit suffix the console prints.
  st.counters["ns_per_cell"] =
      benchmark::Counter(static_cast<double>(st.iterations() * kColumns),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Decode(benchmark::State& st) {
  std::string value(static_cast<size_t>(st.range(0)), 'v');
  Buf in;
  in.bytes.resize(kColumns * (value.size() + 32));
  RowColEncoder enc;
  enc.Init(Append, &in);
  EncodeRow(&enc, value);
  // Static so that the callbacks, which capture nothing, can still reach it. Adding to it gives
  // the decoded tokens a use.
  static size_t sum;
  RowColDecoder::TokenCallbacks cbs = {
      [](void*, const char*, size_t l) { sum += l; },
      [](void*, int64_t v, bool) { sum += static_cast<size_t>(v); },
      [](void*) {},
      [](void*, uint32_t, uint32_t, uint32_t) {},
      [](void*, const char* d, size_t l) { sum += l + static_cast<size_t>(d[0]); },
      [](void*, int64_t) {},
  };
  RowColDecoder dec;
  dec.Init(&cbs);
  for (auto _ : st) {
    if (dec.Decode(in.bytes.data(), in.len, nullptr) != 0) st.SkipWithError("decode");
  }
  benchmark::DoNotOptimize(sum);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.len));
  st.counters["ns_per_cell"] =
      benchmark::Counter(static_cast<double>(st.iterations() * kColumns),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State& st) {
  std::string value(static_cast<size_t>(st.range(0)), 'v');
  // Works out the stream length without running the encoder. A 16-byte value takes 30 bytes per
  // cell, 301 in all; a 1000-byte value needs one more length byte, giving 1015 per cell and 10151
  // in all.
  size_t len = kColumns * (value.size() + 2 + 2 + 1 + 8 + (value.size() > 255 ? 2 : 1)) + 1;
  std::vector<char> src(len, 's'), dst(len);
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate runs such as means are passed over; with repetitions the last one's rate stays.
      if (r.run_type == Run::RT_Iteration && r.counters.count("bytes_per_second")) {
        rates_[r.benchmark_name()] = r.counters.at("bytes_per_second");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const std::string& ours, const std::string& ref) {
    // A benchmark left out by a filter has no rate, so its line is dropped. The count checks come
    // first because operator[] would insert an empty entry.
    if (!rates_.count(ours) || !rates_.count(ref) || rates_[ref] == 0) return;
    std::printf("%-28s ours %9.1f MB/s  memcpy %9.1f MB/s  ours/memcpy %.2f\n", what,
                rates_[ours] / 1e6, rates_[ref] / 1e6, rates_[ours] / rates_[ref]);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(BM_Encode)->Arg(16)->Arg(1000);
BENCHMARK(BM_Decode)->Arg(16)->Arg(1000);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nCell streams of 10 columns (MB/s of stream bytes):\n");
  for (const char* n : {"16", "1000"}) {
    // These must match the registered function names and Arg values, since they are the keys the
    // reporter stored during the run.
    std::string enc = std::string("BM_Encode/") + n, dec = std::string("BM_Decode/") + n,
                mem = std::string("BM_Memcpy/") + n;
    std::string a = std::string("encode, values of ") + n,
                b = std::string("decode, values of ") + n;
    rep.Ratio(a.c_str(), enc, mem);
    rep.Ratio(b.c_str(), dec, mem);
  }
  benchmark::Shutdown();
  return 0;
}
