// Table puts end to end against the test cluster's table server answering every
// row at once (no storing): rows with 16-byte and 1000-byte values from 1, 4
// and 16 threads into a table of one tablet and into one of 16 tablets, beside the raw ceiling of
// the same server, blocking put calls carrying 128 KiB of data from the same threads. Compare the
// bytes_per_second columns: put payload bytes/s over raw bytes/s. BM_Put keeps its threads for
// the whole case (steady state); BM_PutStartup starts them for every batch. batch:32 hands rows
// to PutRows 32 at a time, batch:1 to PutRow one by one.
//
// The cluster program is $VELK_TESTCLUSTER, else testing/cluster/velk-testcluster
// next to this program's directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
    // As many flushers as the raw ceiling has calls in flight at most.
    if (g_WriteQueue.NumFlushers() == 0) g_WriteQueue.Init(16);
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

// Writes v as `width` decimal digits (the lowest ones) ending at end.
void Digits(uint64_t v, int width, char* end) {
  for (int i = 0; i < width; i++, v /= 10) *--end = static_cast<char>('0' + v % 10);
}

// A row of one 'c' cell whose value starts with the row number, filled into
// row (its storage reused from the previous row).
void FillValueRow(int k, int64_t i, int valueBytes, CellRow* cells, RowInfo* row, size_t* size) {
  // Spread over 'a'..'p' so that every tablet of the many-tablet table gets rows.
  char key[12];
  key[0] = static_cast<char>('a' + i % 16);
  Digits(static_cast<uint64_t>(k), 2, key + 3);
  Digits(static_cast<uint64_t>(i), 9, key + 12);
  if (cells->families.empty()) cells->families.push_back(CellFamily{1, {CellValue{"c", 1, ""}}});
  std::string& value = cells->families[0].cells[0].value;
  value.assign("value");
  value.resize(16, '0');
  Digits(static_cast<uint64_t>(i), 11, value.data() + 16);
  value.resize(static_cast<size_t>(valueBytes), 'x');
  CellRowSource::FillRow(key, sizeof key, *cells, 0, row);
  *size = cells->EncodedSize(row->key);
}

struct PutCase {
  int threads;
  Table* t;
  int valueBytes;
  int perThread;
  int batch;  // rows per PutRows call; 1: PutRow
};

// Puts rows [from, from + count) of thread k, `batch` at a time; the bytes.
uint64_t PutRange(const PutCase& c, VelClient* clnt, int k, int64_t from, int count,
                  std::vector<CellRow>* cells, std::vector<RowInfo>* rows,
                  std::vector<size_t>* sizes, std::atomic<int>* errors) {
  uint64_t b = 0;
  const int batch = std::max(c.batch, 1);
  cells->resize(static_cast<size_t>(batch));
  rows->resize(static_cast<size_t>(batch));
  sizes->resize(static_cast<size_t>(batch));
  for (int i = 0; i < count;) {
    const int n = std::min(batch, count - i);
    for (int j = 0; j < n; j++) {
      const auto u = static_cast<size_t>(j);
      FillValueRow(k, from + i + j, c.valueBytes, &(*cells)[u], &(*rows)[u], &(*sizes)[u]);
      b += (*sizes)[u];
    }
    if (c.batch <= 1) {
      if (c.t->puts->PutRow(clnt, rows->data(), (*sizes)[0], nullptr, nullptr) != 0) (*errors)++;
    } else {
      int taken = 0;
      if (c.t->puts->PutRows(clnt, rows->data(), sizes->data(), n, nullptr, nullptr, &taken) != 0) {
        (*errors)++;
      }
    }
    i += n;
  }
  return b;
}

PutCase CaseOf(benchmark::State& state) {
  Env& e = E();
  const int threads = static_cast<int>(state.range(0));
  const int valueBytes = static_cast<int>(state.range(2));
  return PutCase{threads, state.range(1) != 0 ? &e.many : &e.one, valueBytes,
                 (valueBytes > 100 ? kRowsPerIteration / 10 : kRowsPerIteration) / threads,
                 state.range(3) > 1 ? static_cast<int>(state.range(3)) : 1};
}

void Report(benchmark::State& state, const PutCase& c, uint64_t bytes, double accept,
            double total) {
  const double rows = static_cast<double>(state.iterations()) * c.perThread * c.threads;
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Rows taken by PutRow per second (before the final flush wait), and rows
  // stored per second with it.
  state.counters["accepted/s"] = accept > 0 ? rows / accept : 0;
  state.counters["rows/s"] = total > 0 ? rows / total : 0;
}

// Steady state: the putting threads live for the whole case; each iteration
// every thread puts its share of rows, and the next iteration starts as soon
// as the last thread is done. The case ends with one flush of everything.
void BM_Put(benchmark::State& state) {
  Env& e = E();
  if (!e.ok) {
    state.SkipWithError("test cluster not available");
    return;
  }
  const PutCase c = CaseOf(state);
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  std::atomic<int64_t> generation{0};
  std::atomic<int64_t> finished{0};  // thread-iterations done
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int k = 0; k < c.threads; k++) {
    th.emplace_back([&, k] {
      std::vector<CellRow> cells;
      std::vector<RowInfo> rows;
      std::vector<size_t> sizes;
      uint64_t b = 0;
      int64_t next = 0;  // the row number, over all iterations
      for (int64_t seen = 0;;) {
        generation.wait(seen, std::memory_order_acquire);
        if (stop.load(std::memory_order_acquire)) {
          bytes += b;
          return;
        }
        seen = generation.load(std::memory_order_acquire);
        b += PutRange(c, e.clnt, k, next, c.perThread, &cells, &rows, &sizes, &errors);
        next += c.perThread;
        finished.fetch_add(1, std::memory_order_acq_rel);
        finished.notify_one();
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t want = 0;
  for (auto _ : state) {
    want += c.threads;
    generation.fetch_add(1, std::memory_order_acq_rel);
    generation.notify_all();
    for (int64_t f; (f = finished.load(std::memory_order_acquire)) < want;) finished.wait(f);
  }
  const auto accepted = std::chrono::steady_clock::now();
  if (c.t->puts->FlushPutBuffers(e.clnt) != 0) errors++;
  const auto end = std::chrono::steady_clock::now();
  stop.store(true, std::memory_order_release);
  generation.fetch_add(1, std::memory_order_acq_rel);
  generation.notify_all();
  for (auto& x : th) x.join();
  if (errors.load() != 0) state.SkipWithError("put failed");
  Report(state, c, bytes.load(), std::chrono::duration<double>(accepted - start).count(),
         std::chrono::duration<double>(end - start).count());
}

// Start-up: the threads are started for each iteration and the iteration
// ends with a flush, so every batch begins with all threads arriving at once.
void BM_PutStartup(benchmark::State& state) {
  Env& e = E();
  if (!e.ok) {
    state.SkipWithError("test cluster not available");
    return;
  }
  const PutCase c = CaseOf(state);
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  double accept = 0;
  double total = 0;
  int64_t base = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> th;
    for (int k = 0; k < c.threads; k++) {
      th.emplace_back([&, k] {
        std::vector<CellRow> cells;
        std::vector<RowInfo> rows;
        std::vector<size_t> sizes;
        bytes += PutRange(c, e.clnt, k, base, c.perThread, &cells, &rows, &sizes, &errors);
      });
    }
    for (auto& x : th) x.join();
    const auto taken = std::chrono::steady_clock::now();
    accept += std::chrono::duration<double>(taken - start).count();
    if (c.t->puts->FlushPutBuffers(e.clnt) != 0) errors++;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    base += c.perThread;
  }
  if (errors.load() != 0) state.SkipWithError("put failed");
  Report(state, c, bytes.load(), accept, total);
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
    ->ArgsProduct({{1, 4, 16}, {0, 1}, {16, 1000}, {1, 32}})
    ->ArgNames({"threads", "many", "value", "batch"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutStartup)
    ->ArgsProduct({{1, 4, 16}, {0, 1}, {16}, {1}})
    ->ArgNames({"threads", "many", "value", "batch"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPut128K)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
