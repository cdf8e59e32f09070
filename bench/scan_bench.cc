// Scanning a table of the test cluster's table server (three tablets) with the
// Scanner, beside the reference: the same scan requests (128 KiB replies) sent
// as raw calls straight to each tablet, the reply data into one fixed buffer,
// with no tablet cache, no row building and no buffer handling. Rows/s and
// MB/s of row bytes, and the ratio after the table. VELK_SCAN_BENCH_ROWS sets
// the table's rows (default 3000, kept small for CI's single run).
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "table/db_rpc.h"
#include "table/scanner.h"
#include "table/table_open.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;

namespace {

// Reads a whole table in two ways and relates the two rates. One Fixture starts the cluster,
// creates and fills the table and keeps its tablet list; both benchmarks get it through F(), so
// they read the same rows from the same servers. Each benchmark sums rows and bytes over its
// iterations, the library turns the sums into rates, and RatioReporter picks these out of the
// finished runs. Print has to come after the runs and stays silent unless both have left a rate.
struct Fixture {
  TestCluster tc;
  VelClient* clnt = nullptr;
  Inode* table = nullptr;
  FidMsg fid;
  std::vector<TabletDesc> tablets;
  int rows = 0;
  bool ok = false;

  Fixture() {
    if (std::getenv("VELK_BINARY_DIR") == nullptr)
      setenv("VELK_BINARY_DIR", VELK_BENCH_BINARY_DIR, 1);
    rows =
        std::getenv("VELK_SCAN_BENCH_ROWS") ? std::atoi(std::getenv("VELK_SCAN_BENCH_ROWS")) : 3000;
    // A failed step returns early and leaves ok false, which both benchmarks test before they
    // touch clnt, table or tablets.
    if (!tc.Start({"--cldbs", "1", "--fileservers", "1"})) return;
    // The library starts once its configuration is there to read.
    setenv("VELK_HOME", tc.home().c_str(), 1);
    if (common_init() != 0) return;
    DisableHardMount(true);
    uint64_t ip = (uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0];
    clnt = VelClient::GetClient("velk.test", &ip, 1, 0, 0, 0, nullptr, nullptr, false);
    if (clnt == nullptr) return;
    FidMsg root;
    clnt->GetRootFid(&root);
    char k1[16], k2[16];
    // Two split keys give three tablets; with 3000 rows they are row01000 and row02000. Zero
    // padding makes byte order follow the row number for up to five digits.
    std::snprintf(k1, sizeof k1, "row%05d", rows / 3);
    std::snprintf(k2, sizeof k2, "row%05d", 2 * rows / 3);
    StringRef keys[2] = {StringRef(k1), StringRef(k2)};
    if (CreatePreSplitTableRPC(clnt, "bench", &root, nullptr, 0644, nullptr, nullptr, keys, 2,
                               &fid) != 0) {
      return;
    }
    std::string f = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                    std::to_string(fid.uniq());
    if (!tc.Ok("fs0 db fill " + f + " " + std::to_string(rows))) return;
    int ret = 0;
    table = OpenTable(clnt, "/bench", nullptr, &ret);
    TabletLookupResponse resp;
    if (table == nullptr || GetTabletsRPC(clnt, fid, StringRef(""), 10, &resp) != 0) return;
    tablets.assign(resp.desc().begin(), resp.desc().end());
    ok = true;
  }
  ~Fixture() {
    // The table is closed while its client is still held. tc is a member, so the cluster is torn
    // down only after this body has run.
    if (table != nullptr) clnt->Close(table);
    VelClient::PutClient(clnt);
  }
};

// The function-local static starts the cluster at the first call, from whichever benchmark runs
// first, and later calls share it.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Scanner(benchmark::State& st) {
  Fixture& f = F();
  if (!f.ok) {
    st.SkipWithError("no test cluster");
    return;
  }
  std::vector<ScannedRow> rows(1000);
  int64_t nrows = 0, bytes = 0;
  for (auto _ : st) {
    Scanner s;
    RowConstraint rc;
    int err = s.Init(f.clnt, f.table, "", 0, "", 0, rc, false);
    // An empty batch alone does not end the scan: the loop goes on until finished() is true as
    // well, or until a call returns an error.
    while (err == 0) {
      int got = 0;
      err = s.Next(1000, rows.data(), &got);
      for (int i = 0; i < got; i++)
        bytes += static_cast<int64_t>(rows[i].keyLength + rows[i].rowLength);
      nrows += got;
      s.ClearOldBuffer();
      if (got == 0 && s.finished()) break;
    }
    s.Close();
    if (err != 0) st.SkipWithError("scan failed");
  }
  st.SetItemsProcessed(nrows);
  st.SetBytesProcessed(bytes);
}

void BM_RawScanRpc(benchmark::State& st) {
  Fixture& f = F();
  if (!f.ok) {
    st.SkipWithError("no test cluster");
    return;
  }
  std::vector<char> buf(4 << 20);
  int64_t nrows = 0, bytes = 0;
  ScanRequest req;
  req.set_bufsz(131072);
  f.clnt->AddCredentials(req.mutable_creds());
  for (auto _ : st) {
    for (const auto& t : f.tablets) {
      int idx = 0;
      RpcBinding* b = f.clnt->classifier().routes()->GetBinding(t.fid().cid(), true, &idx);
      // Set anew for each tablet, since the loop below may have left a continuation key of the
      // tablet before.
      req.set_startkey(t.startkey());
      req.set_endkey(t.endkey());
      *req.mutable_tablet() = t.fid();
      for (;;) {
        ScanResponse resp;
        iovec io{buf.data(), buf.size()};
        rpc::CallArgs args;
        args.replyData = &io;
        args.replyDataLen = 1;
        if (rpc::Call(b, 35, 2, req, &resp, args) != 0 || resp.status() != 0) {
          st.SkipWithError("raw scan failed");
          return;
        }
        nrows += resp.rows_size();
        for (const auto& r : resp.rows()) {
          bytes += r.keylength();
          for (const auto& v : r.values()) bytes += v.length();
        }
        // A tablet is done when the reply names no next key or names the tablet's own end key;
        // otherwise the next call resumes at that key.
        if (!resp.has_nextkey() || resp.nextkey() == t.endkey()) break;
        req.set_startkey(resp.nextkey());
      }
    }
  }
  st.SetItemsProcessed(nrows);
  st.SetBytesProcessed(bytes);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.counters.count("items_per_second"))
        rows_[r.benchmark_name()] = r.counters.at("items_per_second");
      if (r.counters.count("bytes_per_second"))
        bytes_[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() {
    // UseRealTime appends /real_time to the reported names, so these strings and the registrations
    // must change together.
    const std::string ours = "BM_Scanner/real_time", ref = "BM_RawScanRpc/real_time";
    if (!rows_.count(ours) || !rows_.count(ref) || rows_[ref] == 0) return;
    std::printf(
        "\nscan of %d rows: ours %.0f rows/s %.1f MB/s, raw 128 KiB calls %.0f rows/s %.1f "
        "MB/s, ours/raw %.2f\n",
        F().rows, rows_[ours], bytes_[ours] / 1e6, rows_[ref], bytes_[ref] / 1e6,
        rows_[ours] / rows_[ref]);
  }

 private:
  std::map<std::string, double> rows_, bytes_;
};

}  // namespace

// Wall-clock time is used because a scan waits for the server, and the CPU time of this thread
// would not show that wait.
BENCHMARK(BM_Scanner)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawScanRpc)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.Print();
  benchmark::Shutdown();
  return 0;
}
