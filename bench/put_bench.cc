// Table puts end to end against the test cluster's table server answering every
// row at once (no storing): rows with 16-byte and 1000-byte values from 1, 4
// and 16 threads into a table of one tablet and into one of 16 tablets, beside the raw ceiling of
// the same server, blocking put calls carrying 128 KiB of data from the same threads. Compare the
// bytes_per_second columns: put payload bytes/s over raw bytes/s.
//
// The cluster program is $VELK_TESTCLUSTER, else testing/cluster/velk-testcluster
// next to this program's directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
#include "testutil/testcluster.h"

namespace {

using namespace velk::fs;
using velk::testutil::TestCluster;

constexpr int kRowsPerIteration = 40000;  // over all threads
constexpr size_t kRawBytes = 128 * 1024;

struct Table {
  FidMsg fid;
  Inode* inode = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::unique_ptr<TabletCache> cache;
  std::unique_ptr<ClientTabletLookup> lookup;
  std::unique_ptr<TablePuts> puts;
};

struct Env {
  TestCluster tc;
  VelClient* clnt = nullptr;
  CellRowSource source;
  Table one, many;
  bool ok = false;

  bool MakeTable(const char* name, int tablets, Table* t) {
    FidMsg dir;
    clnt->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    req.set_name(name);
    req.mutable_sattr()->set_mode(0644);
    clnt->AddCredentials(req.mutable_creds());
    if (TableCall(clnt, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }) != 0)
      return false;
    t->fid = resp.child();
    const std::string f = std::to_string(t->fid.cid()) + "." + std::to_string(t->fid.cinum()) +
                          "." + std::to_string(t->fid.uniq());
    for (int i = 1; i < tablets; i++) {
      char k[8];
      std::snprintf(k, sizeof k, "%c", 'a' + i);
      if (!tc.Ok("fs0 db split " + f + " " + k)) return false;
    }
    t->inode = clnt->itab().CreateOrUpdate(&t->fid, nullptr, nullptr, true, false, false);
    t->cache = std::make_unique<TabletCache>(&t->lock, name);
    t->lookup = std::make_unique<ClientTabletLookup>(clnt, t->fid);
    t->puts = std::make_unique<TablePuts>(t->inode, t->cache.get(), t->lookup.get(), &source, name);
    return true;
  }

  Env() {
    if (std::getenv("VELK_TESTCLUSTER") == nullptr) {
      char self[4096];
      const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
      if (n > 0) {
        std::string p(self, static_cast<size_t>(n));
        p = p.substr(0, p.rfind('/'));
        p = p.substr(0, p.rfind('/')) + "/testing/cluster/velk-testcluster";
        setenv("VELK_TESTCLUSTER", p.c_str(), 1);
      }
    }
    if (!tc.Start({"--cldbs", "1", "--fileservers", "1"})) return;
    // The library starts once its configuration is there to read.
    setenv("VELK_HOME", tc.home().c_str(), 1);
    if (common_init() != 0) return;
    if (g_WriteQueue.NumFlushers() == 0) g_WriteQueue.Init(8);
    DisableHardMount(true);
    std::vector<uint64_t> ips = {(uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0]};
    clnt = VelClient::GetClient("velk.test", ips.data(), 1, 0, 0, 0, nullptr, nullptr, false);
    if (clnt == nullptr) return;
    ok = MakeTable("bench_one", 1, &one) && MakeTable("bench_many", 16, &many) &&
         tc.Ok("fs0 db putack on");
  }
};

Env& E() {
  static Env* e = new Env;  // the cluster lives until the process ends
  return *e;
}

CellRow ValueRow(int i, int valueBytes) {
  CellRow r;
  char v[17];
  std::snprintf(v, sizeof v, "value%011d", i);
  std::string value(v);
  value.resize(static_cast<size_t>(valueBytes), 'x');
  r.families.push_back(CellFamily{1, {CellValue{"c", 1, std::move(value)}}});
  return r;
}

void BM_Put(benchmark::State& state) {
  Env& e = E();
  if (!e.ok) {
    state.SkipWithError("test cluster not available");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  Table& t = state.range(1) != 0 ? e.many : e.one;
  const int valueBytes = static_cast<int>(state.range(2));
  const int perThread = (valueBytes > 100 ? kRowsPerIteration / 10 : kRowsPerIteration) / threads;
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  double accept = 0;  // seconds until every thread's rows were taken
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> th;
    for (int k = 0; k < threads; k++) {
      th.emplace_back([&, k] {
        char key[24];
        uint64_t b = 0;
        for (int i = 0; i < perThread; i++) {
          // Spread over 'a'..'p' so that every tablet of the many-tablet table gets rows.
          std::snprintf(key, sizeof key, "%c%02d%09d", 'a' + (i % 16), k, i);
          CellRow row = ValueRow(i, valueBytes);
          const size_t size = row.EncodedSize(key);
          RowInfo* r = CellRowSource::NewRow(key, std::move(row));
          if (t.puts->PutRow(e.clnt, r, size, nullptr, nullptr) != 0) {
            CellRowSource::DeleteRow(r);
            errors++;
          }
          b += size;
        }
        bytes += b;
      });
    }
    for (auto& x : th) x.join();
    accept += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t.puts->FlushPutBuffers(e.clnt) != 0) errors++;
  }
  if (errors.load() != 0) state.SkipWithError("put failed");
  state.SetItemsProcessed(state.iterations() * perThread * threads);
  state.SetBytesProcessed(static_cast<int64_t>(bytes.load()));
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * perThread * threads, benchmark::Counter::kIsRate);
  // Rows taken by PutRow per second (before the final flush wait).
  state.counters["accepted/s"] =
      accept > 0 ? static_cast<double>(state.iterations()) * perThread * threads / accept : 0;
}

// The raw ceiling: blocking put calls with 128 KiB of data each to the same
// server, answered without work (an unknown tablet), from the same threads.
void BM_RawPut128K(benchmark::State& state) {
  Env& e = E();
  if (!e.ok) {
    state.SkipWithError("test cluster not available");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  constexpr int kCallsPerIteration = 320;
  std::vector<char> payload(kRawBytes, 'x');
  std::atomic<int> errors{0};
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int k = 0; k < threads; k++) {
      th.emplace_back([&] {
        FidMsg bogus = e.one.fid;
        bogus.set_cinum(0x7ffffff0);
        iovec iov{payload.data(), payload.size()};
        rpc::CallArgs args;
        args.reqData = &iov;
        args.reqDataLen = 1;
        TableCallMode mode;
        mode.snapFallback = false;
        for (int i = 0; i < kCallsPerIteration / threads; i++) {
          PutRequest req;
          PutResponse resp;
          *req.mutable_tablet() = bogus;
          const int rc = TableCall(
              e.clnt, bogus, 1, mode, req, &resp, [&] { return resp.status(); }, args);
          if (rc != ESTALE) errors++;
        }
      });
    }
    for (auto& x : th) x.join();
  }
  if (errors.load() != 0) state.SkipWithError("raw call failed");
  state.SetBytesProcessed(state.iterations() * (kCallsPerIteration / threads) * threads *
                          static_cast<int64_t>(kRawBytes));
}

BENCHMARK(BM_Put)
    ->ArgsProduct({{1, 4, 16}, {0, 1}, {16, 1000}})
    ->ArgNames({"threads", "many", "value"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPut128K)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
