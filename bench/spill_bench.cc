// Spill file writing beside plain sequential writes of the same bytes into a
// file of the same folder ($TMPDIR, else /tmp): a 2 MiB spill of 9000 rows in
// two families (build of the in-memory spill, bloom filter and key index, then
// the regions through the local file sink), against write() of as many bytes in
// 512 KiB pieces. Prints MB/s of file bytes and the ratio after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "table/spill/spill_file_sink.h"
#include "table/spill/spill_writer.h"

using namespace velk::fs;

namespace {

// Times the writing of a spill file and sets its byte rate against plain pwrite of as many bytes.
// TestRows makes one fixed set of rows, Build turns it into an in-memory Spill under the
// two-family Schema, and WriteOne sends a Spill through a SpillWriter into a LocalSpillFileSink.
// One benchmark builds the Spill in each iteration, another builds it once and times only the
// writing, and the third writes filler bytes. FileBytes gives the byte count for all three, so
// RatioReporter can divide their rates once the runs are over.
class Schema : public TableSchemaBase {
 public:
  Schema() {
    for (int id : {1, 2}) {
      fams_[id].set_id(id);
      fams_[id].set_name("f" + std::to_string(id));
    }
  }
  const SchemaFamily* FindFamily(int id) const override {
    auto it = fams_.find(id);
    return it == fams_.end() ? nullptr : &it->second;
  }

 private:
  std::map<int, SchemaFamily> fams_;
};

struct Rows {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

const Rows& TestRows() {
  static Rows r = [] {
    Rows rows;
    std::mt19937 g(5);
    for (int i = 0; i < 9000; i++) {
      // The ten-digit number leads each key, so the keys ascend whatever the random tail of 0 to
      // 11 letters holds: 1000000000 with a tail still sorts before 1000000001.
      std::string k = std::to_string(1000000000 + i);
      for (int n = g() % 12; n > 0; n--) k.push_back(static_cast<char>('a' + g() % 26));
      rows.keys.push_back(k);
      std::string v(100 + g() % 200, '\0');
      for (char& c : v) c = static_cast<char>(g());
      rows.values.push_back(v);
    }
    return rows;
  }();
  return r;
}

const int kIds[] = {1, 2};
Schema gSchema;

std::unique_ptr<Spill> Build() {
  const Rows& rows = TestRows();
  auto s = std::make_unique<Spill>(kIds, 2, &gSchema, true);
  for (size_t i = 0; i < rows.keys.size(); i++) {
    s->StartRow(rows.keys[i]);
    s->AddData(1, rows.values[i]);
    // Family 2 gets the first half of the same value, so a 150-byte value adds 225 bytes over both
    // families.
    s->AddData(2, StringRef(rows.values[i].data(), rows.values[i].size() / 2));
    s->FinishRow(nullptr);
  }
  return s;
}

std::string Dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr ? t : "/tmp";
}

int OpenScratch(const char* name) {
  std::string p = Dir() + "/" + name + std::to_string(getpid());
  int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  // Unlinking at once leaves the file usable through fd until it is closed, and nothing stays
  // behind if the run is cut short.
  unlink(p.c_str());
  return fd;
}

// Bytes a spill puts in its file: the family data and the index part.
uint64_t FileBytes(Spill* s) {
  SpillWriter w;
  bool nw;
  w.Init(s, true, nullptr, 0, nullptr, 0, 0, nullptr, false, false, false, &nw);
  return s->CFSize() + w.keyIndexSize() + 12 + 300;
}

void WriteOne(Spill* s, int fd, benchmark::State& st) {
  SpillWriter w;
  bool nw;
  w.Init(s, true, nullptr, 0, nullptr, 0, 0, nullptr, false, false, false, &nw);
  FidMsg fid;
  fid.set_cid(1);
  w.UpdateSpillFid(&fid);
  LocalSpillFileSink sink(fd);
  if (WriteSpillFile(&w, &sink) != 0) st.SkipWithError("spill write failed");
  w.FreeMem();
}

void BM_SpillBuildAndWrite(benchmark::State& st) {
  int fd = OpenScratch("velk-spill-bench");
  uint64_t bytes = 0;
  for (auto _ : st) {
    auto s = Build();
    WriteOne(s.get(), fd, st);
    // The rows are the same in each iteration, so the size is worked out once, while s is still
    // alive.
    if (bytes == 0) bytes = FileBytes(s.get());
  }
  close(fd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

void BM_SpillWrite(benchmark::State& st) {
  int fd = OpenScratch("velk-spill-bench");
  auto s = Build();
  uint64_t bytes = FileBytes(s.get());
  for (auto _ : st) WriteOne(s.get(), fd, st);
  close(fd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

void BM_SequentialWrite(benchmark::State& st) {
  int fd = OpenScratch("velk-seq-bench");
  auto s = Build();
  uint64_t bytes = FileBytes(s.get());
  std::vector<char> buf(512 * 1024, 'x');
  for (auto _ : st) {
    uint64_t left = bytes;
    // Starting at offset 0 again overwrites the same range, so the file does not grow from one
    // iteration to the next.
    off_t off = 0;
    while (left > 0) {
      // The last piece is cut to what is left: 1300000 bytes would go out as 524288, 524288 and
      // 251424.
      size_t n = left < buf.size() ? left : buf.size();
      if (pwrite(fd, buf.data(), n, off) != static_cast<ssize_t>(n)) st.SkipWithError("write");
      off += static_cast<off_t>(n);
      left -= n;
    }
  }
  close(fd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) {
        rates_[r.benchmark_name()] =
            r.counters.count("bytes_per_second") ? double(r.counters.at("bytes_per_second")) : 0.0;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const std::string& ours, const std::string& ref) {
    // Nothing is printed when a benchmark was filtered out or the reference rate is 0. count() is
    // asked first because operator[] would insert an entry.
    if (!rates_.count(ours) || !rates_.count(ref) || rates_[ref] == 0) return;
    std::printf("%-36s ours %8.1f MB/s  reference %8.1f MB/s  ours/reference %.2f\n", what,
                rates_[ours] / 1e6, rates_[ref] / 1e6, rates_[ours] / rates_[ref]);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

// Without UseRealTime the library divides by the CPU time of the benchmark thread and adds no
// suffix to the names, which the lookups in main rely on.
BENCHMARK(BM_SpillBuildAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpillWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SequentialWrite)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nSpill file bytes (MB/s):\n");
  rep.Ratio("spill write vs sequential write", "BM_SpillWrite", "BM_SequentialWrite");
  rep.Ratio("spill build+write vs sequential", "BM_SpillBuildAndWrite", "BM_SequentialWrite");
  benchmark::Shutdown();
  return 0;
}
