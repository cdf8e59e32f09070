// Metadata operations of the file client against the test cluster on loopback
// (one CLDB and one file server in processes of their own), from 1 and 16
// threads, beside the null call (file-server procedure 9999) on the same
// binding through the same engine:
//  - GetAttr of a path whose fid the path cache holds (LookupFid with
//    attributes; the inode's cached attributes are dropped first, so the
//    attributes come from the server);
//  - path walks of depth 1, 5 and 20 with a cold path cache (the path is
//    dropped from the cache before each walk).
// Each thread works on a tree of its own, so no thread's cache fills another's.
// "rpcs" is the file server's count of calls per operation. The table at the
// end gives ops/s of ours beside the null call and the ratio (time per op).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "rpc/client.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;

namespace {

constexpr int kMaxThreads = 16;
constexpr int kDepth = 20;

TestCluster* g_tc = nullptr;
VelClient* g_client = nullptr;
RpcBinding* g_fs = nullptr;
std::vector<FidMsg> g_files;  // per thread: "f<i>"
std::map<std::string, uint64_t> g_before;

FidMsg Root() {
  FidMsg f;
  f.set_cid(2049);
  f.set_cinum(16);
  f.set_uniq(2);
  return f;
}

// "t<i>/d2/.../d<depth>"
std::string PathOf(int thread, int depth) {
  std::string p = "t" + std::to_string(thread);
  for (int k = 2; k <= depth; k++) p += "/d" + std::to_string(k);
  return p;
}

bool Setup() {
  g_tc = new TestCluster;
  if (!g_tc->Start({"--cldbs", "1", "--fileservers", "1"})) return false;
  // The library starts once its configuration is there to read.
  setenv("VELK_HOME", g_tc->home().c_str(), 1);
  if (common_init() != 0) return false;
  DisableHardMount(true);
  uint64_t ip = (uint64_t{TestCluster::kCldbIp} << 32) | g_tc->cldbPorts()[0];
  g_client = VelClient::GetClient("velk.test", &ip, 1, 0, 0, 0, nullptr, nullptr, false);
  if (g_client == nullptr) return false;
  for (int t = 0; t < kMaxThreads; t++) {
    FidMsg cur = Root();
    for (int k = 1; k <= kDepth; k++) {
      std::string name = k == 1 ? "t" + std::to_string(t) : "d" + std::to_string(k);
      FidMsg child;
      if (g_client->Mkdir(cur, name.c_str(), 0, 0755, &child, false, 0, nullptr, nullptr) != 0) {
        return false;
      }
      cur = child;
    }
    CreateRequest req;
    *req.mutable_parent() = Root();
    req.set_name("f" + std::to_string(t));
    req.mutable_sattr()->set_mode(0644);
    g_client->AddCreds(req.mutable_creds(), nullptr, nullptr);
    CreateResponse resp;
    if (g_client->Rpc(
            Root(), true, [] { return FsProc::Create; }, req, &resp) != 0) {
      return false;
    }
    g_files.push_back(resp.child());
  }
  int serverId = 0;
  g_fs = g_client->cidCache().GetBinding(2049, false, &serverId);
  return g_fs != nullptr;
}

// Every thread of a run waits here until all have come.
void Rendezvous(int threads) {
  static std::mutex mu;
  static std::condition_variable cv;
  static int arrived = 0;
  static uint64_t round = 0;
  std::unique_lock<std::mutex> l(mu);
  const uint64_t mine = round;
  if (++arrived == threads) {
    arrived = 0;
    round++;
    cv.notify_all();
  } else {
    cv.wait(l, [&] { return round != mine; });
  }
}

// Thread 0 reads the file server's call count once every thread has done its
// set-up, and again after the timed loop (the loop's own start and end wait
// for all threads).
void Begin(benchmark::State& state) {
  Rendezvous(state.threads());
  if (state.thread_index() == 0) g_before = g_tc->Counters("fs0");
}
void End(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  double calls = static_cast<double>(g_tc->Counters("fs0")["calls"] - g_before["calls"]);
  double ops = static_cast<double>(state.iterations()) * state.threads();
  state.counters["rpcs"] = ops > 0 ? calls / ops : 0;
}

void BM_NullRpc(benchmark::State& state) {
  Begin(state);
  FsNullProcRequest req;
  req.set_number(7);
  FsNullProcResponse resp;
  for (auto _ : state) {
    if (rpc::Call(g_fs, 28, FsNullProc, req, &resp) != 0 || resp.number() != 7) {
      state.SkipWithError("null call failed");
      break;
    }
  }
  End(state);
}

void BM_GetAttrPathCacheHit(benchmark::State& state) {
  const std::string path = "f" + std::to_string(state.thread_index());
  const FidMsg fid = g_files[static_cast<size_t>(state.thread_index())];
  FidMsg out;
  VelClntFileAttr fa;
  g_client->LookupFid(path.c_str(), nullptr, nullptr, &out, true, nullptr, nullptr, nullptr);
  Begin(state);
  for (auto _ : state) {
    g_client->itab().Invalidate(&fid, true);
    if (g_client->LookupFid(path.c_str(), nullptr, nullptr, &out, true, nullptr, &fa, nullptr) !=
        0) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  End(state);
}

void BM_PathWalkCold(benchmark::State& state) {
  const std::string path = PathOf(state.thread_index(), static_cast<int>(state.range(0)));
  FidMsg out;
  Begin(state);
  for (auto _ : state) {
    g_client->DeletePathFromCache(path);
    if (g_client->LookupFid(path.c_str(), nullptr, nullptr, &out, true, nullptr, nullptr,
                            nullptr) != 0) {
      state.SkipWithError("walk failed");
      break;
    }
  }
  End(state);
}

BENCHMARK(BM_NullRpc)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_GetAttrPathCacheHit)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_PathWalkCold)
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(5)
    ->Arg(kDepth)
    ->Threads(1)
    ->Threads(kMaxThreads)
    ->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) {
        auto it = r.counters.find("rpcs");
        rows_[r.benchmark_name()] = {r.GetAdjustedRealTime(),
                                     it != r.counters.end() ? it->second.value : 0};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    printf("\nours beside the null call on the same binding (ratio: time per op, ours / null)\n");
    const char* ours[] = {"BM_GetAttrPathCacheHit", "BM_PathWalkCold/depth:1",
                          "BM_PathWalkCold/depth:5", "BM_PathWalkCold/depth:20"};
    for (int t : {1, kMaxThreads}) {
      const std::string suffix = "/real_time/threads:" + std::to_string(t);
      auto ref = rows_.find("BM_NullRpc" + suffix);
      if (ref == rows_.end() || ref->second.ns == 0) continue;
      for (const char* o : ours) {
        auto a = rows_.find(o + suffix);
        if (a == rows_.end()) continue;
        // Real time per operation of all threads together.
        printf("threads %2d %-26s ours %9.0f ops/s  null %9.0f ops/s  ratio %5.2f  rpcs/op %.2f\n",
               t, o, 1e9 / a->second.ns, 1e9 / ref->second.ns, a->second.ns / ref->second.ns,
               a->second.rpcs);
      }
    }
  }

 private:
  struct Row {
    double ns;
    double rpcs;
  };
  std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("VELK_TESTCLUSTER", VELK_TESTCLUSTER_BIN, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Setup()) {
    fprintf(stderr, "metadata_bench: the test cluster or the client did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  VelClient::PutClient(g_client);
  delete g_tc;
  return 0;
}
