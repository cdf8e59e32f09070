// The bulk loader's producer path, AppendRow, with the workers stubbed (a
// worker thread that does nothing, so rows only gather into spills), beside
// memcpy of the same row bytes; MB/s counts key and value bytes, items are
// rows. Then bulk loads end to end into the test cluster (a full load and an
// incremental one, $VELK_BULK_BENCH_MB MiB of rows each, 8 by default),
// beside the file client's own sequential write of as many bytes into one
// file (WriteBuffered in 512 KiB pieces, then Close). Ratios, and the peak
// RSS against the loader's memory bound (over all loads, and per load from
// its start), are printed after the table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/bulk_loader.h"
#include "table/db_rpc.h"
#include "testutil/testcluster.h"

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

// ---- end to end ----

size_t LoadBytes() {
  const char* mb = std::getenv("VELK_BULK_BENCH_MB");
  long v = mb != nullptr ? std::atol(mb) : 8;
  return static_cast<size_t>(v > 0 ? v : 8) << 20;
}

struct Cluster {
  velk::testutil::TestCluster tc;
  VelClient* clnt = nullptr;
  FidMsg root;
  int tables = 0;
  bool ok = false;
};

Cluster* TheCluster() {
  static Cluster* c = [] {
    auto* cl = new Cluster;
#ifdef VELK_TESTCLUSTER_PATH
    setenv("VELK_TESTCLUSTER", VELK_TESTCLUSTER_PATH, 0);
#endif
    if (!cl->tc.Start({"--cldbs", "1", "--fileservers", "1", "--max-bytes", "4294967296"})) {
      return cl;
    }
    // The library starts once its configuration is there to read.
    setenv("VELK_HOME", cl->tc.home().c_str(), 1);
    if (common_init() != 0) return cl;
    DisableHardMount(true);
    if (g_WriteQueue.NumFlushers() == 0) g_WriteQueue.Init(4);
    std::vector<uint64_t> ips = {(uint64_t{velk::testutil::TestCluster::kCldbIp} << 32) |
                                 cl->tc.cldbPorts()[0]};
    cl->clnt = VelClient::GetClient("velk.test", ips.data(), 1, 0, 0, 0, nullptr, nullptr, false);
    if (cl->clnt == nullptr) return cl;
    cl->clnt->GetRootFid(&cl->root);
    cl->ok = true;
    return cl;
  }();
  return c;
}

// A fresh table of 4 tablets (split at 'user1', 'user2', 'user3' of the keys
// below), with partitions every 64 MiB of rows for an incremental load.
bool NewTable(Cluster* c, bool bulkLoad, FidMsg* out) {
  TableCreateRequest req;
  TableCreateResponse resp;
  *req.mutable_parent() = c->root;
  req.set_name("bench" + std::to_string(++c->tables));
  req.mutable_sattr()->set_mode(0644);
  req.mutable_tattr()->set_bulkload(bulkLoad);
  c->clnt->AddCredentials(req.mutable_creds());
  if (TableCall(c->clnt, c->root, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }) !=
      0) {
    return false;
  }
  *out = resp.child();
  const std::string t = std::to_string(out->cid()) + "." + std::to_string(out->cinum()) + "." +
                        std::to_string(out->uniq());
  for (const char* k : {"user1", "user2", "user3"}) {
    if (!c->tc.Ok("fs0 db split " + t + " " + k)) return false;
  }
  if (!bulkLoad) {
    for (const char* k : {"-", "user1", "user2", "user3"}) {
      std::string s = std::string(k) == "-" ? "user0" : k;
      if (!c->tc.Ok("fs0 db partitions " + t + " " + k + " " + s + "5")) return false;
    }
  }
  return true;
}

// Rows of 1000-byte values with keys spread over the four tablets.
const Rows& LoadRows() {
  static Rows r = [] {
    Rows rows;
    const size_t total = LoadBytes();
    std::mt19937 g(9);
    std::string v(1000, '\0');
    for (char& ch : v) ch = static_cast<char>(g());
    const size_t n = total / (v.size() + 16);
    for (size_t i = 0; i < n; i++) {
      char k[32];
      std::snprintf(k, sizeof k, "user%zu%011zu", i * 4 / n, i);
      rows.keys.emplace_back(k);
      rows.values.push_back(v);
      rows.bytes += rows.keys.back().size() + v.size();
    }
    return rows;
  }();
  return r;
}

long PeakRssKiB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
// The peak before the first load, with the rows to load already in memory.
long gRssBeforeLoads = 0;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when unknown.
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long v = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  }
  std::fclose(f);
  return v;
}
// Restarts the peak RSS at the current RSS (clear_refs 5); false when the
// kernel does not offer it.
bool RestartPeakRss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}
// The largest peak RSS of one load above the RSS at its start (MiB), by load.
std::map<std::string, double> gLoadPeakMiB;

void BulkLoadEndToEnd(benchmark::State& st, bool bulkLoad) {
  Cluster* c = TheCluster();
  if (!c->ok) {
    st.SkipWithError("no test cluster");
    return;
  }
  const Rows& rows = LoadRows();
  if (gRssBeforeLoads == 0) gRssBeforeLoads = PeakRssKiB();
  BulkLoadRow row;
  row.nFam = 1;
  row.famInfos[0].id = 1;
  row.famInfos[0].timeRange = {1, 1};
  for (auto _ : st) {
    st.PauseTiming();
    FidMsg t;
    if (!NewTable(c, bulkLoad, &t)) st.SkipWithError("table");
    ClientBulkLoadTable table(c->clnt, t, "/bench");
    // Memory an earlier load freed goes back first, so that the load's peak
    // counts what it holds, not what it reuses.
    malloc_trim(0);
    const bool peaks = RestartPeakRss();
    const long rssAtStart = StatusKiB("VmRSS");
    st.ResumeTiming();
    BulkLoader bl;
    if (bl.Init(&table) != 0) st.SkipWithError("init");
    for (size_t i = 0; i < rows.keys.size(); i++) {
      row.key = StringRef(rows.keys[i]);
      row.famInfos[0].data = StringRef(rows.values[i]);
      row.famInfos[0].len = static_cast<int>(rows.values[i].size());
      bl.AppendRow(&row);
    }
    if (bl.FinishBulkLoad() != 0) st.SkipWithError("load");
    if (peaks) {
      double& m = gLoadPeakMiB[bulkLoad ? "full" : "incremental"];
      m = std::max(m, (StatusKiB("VmHWM") - rssAtStart) / 1024.0);
    }
    const BulkLoader::PerfStats p = bl.TotalStats();
    st.counters["spills"] = static_cast<double>(p.numCreates);
    st.counters["create_ms"] = static_cast<double>(p.totalCreateTimeMillis);
    st.counters["imports"] = static_cast<double>(p.numImportRpcs);
    st.counters["import_ms"] = static_cast<double>(p.totalImportRpcTimeMillis);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rows.bytes));
}

void BM_BulkLoadFull(benchmark::State& st) { BulkLoadEndToEnd(st, true); }
void BM_BulkLoadIncremental(benchmark::State& st) { BulkLoadEndToEnd(st, false); }

void BM_FileClientSequentialWrite(benchmark::State& st) {
  Cluster* c = TheCluster();
  if (!c->ok) {
    st.SkipWithError("no test cluster");
    return;
  }
  const size_t bytes = LoadRows().bytes;
  std::string piece(512 * 1024, '\0');
  std::mt19937 g(11);
  for (char& ch : piece) ch = static_cast<char>(g());
  int n = 0;
  for (auto _ : st) {
    VelClntFileAttr fa;
    fa.mode = 0644;
    int err = 0;
    VelClntFileAttr resp;
    std::string name = "seq" + std::to_string(++n);
    Inode* in = c->clnt->Create(c->root, name.c_str(), fa, nullptr, &err, &resp, nullptr);
    if (in == nullptr) {
      st.SkipWithError("create");
      break;
    }
    for (size_t off = 0; off < bytes; off += piece.size()) {
      const size_t len = std::min(piece.size(), bytes - off);
      iovec v{piece.data(), len};
      if (c->clnt->WriteBuffered(in, off, static_cast<int>(len), 1, &v, false, false, 0, false) !=
          static_cast<int>(len)) {
        st.SkipWithError("write");
      }
    }
    if (c->clnt->Close(in) != 0) st.SkipWithError("close");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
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
BENCHMARK(BM_BulkLoadFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkLoadIncremental)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileClientSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nRow bytes (MB/s):\n");
  rep.Ratio("AppendRow vs memcpy, 100 B values", "BM_AppendRow/100", "BM_Memcpy/100");
  rep.Ratio("AppendRow vs memcpy, 1000 B values", "BM_AppendRow/1000", "BM_Memcpy/1000");
  rep.Ratio("full load vs sequential write", "BM_BulkLoadFull/real_time",
            "BM_FileClientSequentialWrite/real_time");
  rep.Ratio("incremental load vs sequential write", "BM_BulkLoadIncremental/real_time",
            "BM_FileClientSequentialWrite/real_time");
  // The loader's bound: spill size x (1 current + the flush-pending list +
  // one batch being written + one batch being imported), per worker for the
  // last two; sorted buckets add their bloom buffer (at most 512 KiB) each.
  const long peak = PeakRssKiB();
  const BulkLoadSizes full = BulkLoadSizesFor(false, BulkLoadQueueSize());
  const BulkLoadSizes incr = BulkLoadSizesFor(true, BulkLoadQueueSize());
  auto bound = [](const BulkLoadSizes& s, uint64_t bloom) {
    const uint64_t spills =
        1 + s.maxFlushPendingListSize + 2ull * s.numSpillsToLoad * s.numWorkerThreads;
    return spills * (s.flushSize + bloom);
  };
  std::printf(
      "peak RSS %.1f MiB, %.1f MiB above the peak before the loads; loader bound: full %.1f "
      "MiB, incremental %.1f MiB\n",
      peak / 1024.0, gRssBeforeLoads > 0 ? (peak - gRssBeforeLoads) / 1024.0 : 0.0,
      bound(full, 1000) / 1048576.0, bound(incr, 524288) / 1048576.0);
  for (const auto& [load, mib] : gLoadPeakMiB) {
    const double b =
        load == "full" ? bound(full, 1000) / 1048576.0 : bound(incr, 524288) / 1048576.0;
    std::printf("%s load: peak RSS %.1f MiB above its start, bound %.1f MiB (%s)\n", load.c_str(),
                mib, b, mib <= b ? "inside" : "OUTSIDE");
  }
  benchmark::Shutdown();
  return 0;
}
