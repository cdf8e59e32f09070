// The bulk loader's producer path, AppendRow, with the workers stubbed (a
// worker thread that does nothing, so rows only gather into spills), beside
// memcpy of the same row bytes; MB/s counts key and value bytes, items are
// rows. Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "table/bulk_loader.h"

using namespace velk::fs;

namespace {

constexpr size_t kLoadBytes = 24 << 20;  // row bytes per iteration: 12 spills, below the list

// One tablet, two families; spill files and imports are never reached.
class StubTable final : public BulkLoadTable {
 public:
  StubTable() {
    fid_.set_cid(2049);
    fid_.set_cinum(1);
    fid_.set_uniq(1);
    tablet_.set_cid(2049);
    tablet_.set_cinum(2);
    tablet_.set_uniq(2);
  }
  const FidMsg& fid() const override { return fid_; }
  const char* name() const override { return "/bench"; }
  int GetTableAttr(TableAttr* a) override {
    a->set_bulkload(true);
    return 0;
  }
  int GetSchema(std::vector<int>* ids, uint64_t* v) override {
    *ids = {1, 2};
    *v = 1;
    return 0;
  }
  bool FindFamily(int id, SchemaFamily* out) override {
    out->set_id(id);
    return true;
  }
  int GetTabletEntry(const StringRef&, bool, TabletEntry* out) override {
    TabletDesc d;
    *d.mutable_fid() = tablet_;
    out->set_fields(d);
    return 0;
  }
  void InvalidateTabletEntry(const TabletEntry&) override {}
  void AddCredentials(CredentialsMsg* c) override {
    c->set_uid(0);
    c->add_gids(0);
  }
  int CreateSpillFile(uint32_t, bool, const CredentialsMsg&, FidMsg*) override { return ENOSYS; }
  int OpenSpillFile(const FidMsg&, std::unique_ptr<SpillFile>*) override { return ENOSYS; }
  int ImportSegments(const FidMsg&, ImportSegmentRequest*, ImportSegmentResponse*) override {
    return ENOSYS;
  }
  int ImportBucket(const FidMsg&, ImportBucketRequest*, ImportBucketResponse*) override {
    return ENOSYS;
  }

 private:
  FidMsg fid_, tablet_;
};

void* Idle(void*) { return nullptr; }
int IdleWorker(pthread_t* tid, void* (*)(void*), void*) {
  return pthread_create(tid, nullptr, Idle, nullptr);
}

struct Rows {
  std::vector<std::string> keys, values;
  size_t bytes = 0;
};

const Rows& TestRows(size_t valueSize) {
  static std::map<size_t, Rows> cache;
  Rows& r = cache[valueSize];
  if (r.keys.empty()) {
    std::mt19937 g(3);
    std::string v(valueSize, '\0');
    for (char& c : v) c = static_cast<char>(g());
    for (size_t i = 0; r.bytes < kLoadBytes; i++) {
      char k[24];
      std::snprintf(k, sizeof k, "user%012zu", i);
      r.keys.emplace_back(k);
      r.values.push_back(v);
      r.bytes += r.keys.back().size() + v.size();
    }
  }
  return r;
}

void BM_AppendRow(benchmark::State& st) {
  const Rows& rows = TestRows(static_cast<size_t>(st.range(0)));
  StubTable table;
  BulkLoadRow row;
  row.nFam = 1;
  row.famInfos[0].id = 1;
  row.famInfos[0].timeRange = {1, 1};
  for (auto _ : st) {
    BulkLoader bl(IdleWorker);
    if (bl.Init(&table) != 0) st.SkipWithError("init");
    for (size_t i = 0; i < rows.keys.size(); i++) {
      row.key = StringRef(rows.keys[i]);
      row.famInfos[0].data = StringRef(rows.values[i]);
      row.famInfos[0].len = static_cast<int>(rows.values[i].size());
      if (bl.AppendRow(&row) != 0) st.SkipWithError("append");
    }
    st.PauseTiming();
    bl.ReleaseMem();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rows.bytes));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * rows.keys.size()));
}

void BM_Memcpy(benchmark::State& st) {
  const Rows& rows = TestRows(static_cast<size_t>(st.range(0)));
  std::vector<char> dst(2 << 20);
  for (auto _ : st) {
    size_t at = 0;
    for (size_t i = 0; i < rows.keys.size(); i++) {
      const size_t n = rows.keys[i].size() + rows.values[i].size();
      if (at + n > dst.size()) at = 0;
      std::memcpy(dst.data() + at, rows.keys[i].data(), rows.keys[i].size());
      std::memcpy(dst.data() + at + rows.keys[i].size(), rows.values[i].data(),
                  rows.values[i].size());
      at += n;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rows.bytes));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * rows.keys.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.counters.count("bytes_per_second")) {
        rates_[r.benchmark_name()] = double(r.counters.at("bytes_per_second"));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const std::string& ours, const std::string& ref) {
    if (!rates_.count(ours) || !rates_.count(ref) || rates_[ref] == 0) return;
    std::printf("%-34s ours %8.1f MB/s  reference %8.1f MB/s  ours/reference %.2f\n", what,
                rates_[ours] / 1e6, rates_[ref] / 1e6, rates_[ours] / rates_[ref]);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(BM_AppendRow)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nRow bytes (MB/s):\n");
  rep.Ratio("AppendRow vs memcpy, 100 B values", "BM_AppendRow/100", "BM_Memcpy/100");
  rep.Ratio("AppendRow vs memcpy, 1000 B values", "BM_AppendRow/1000", "BM_Memcpy/1000");
  benchmark::Shutdown();
  return 0;
}
