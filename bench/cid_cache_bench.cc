// Container cache hits: CidCache::GetBinding on cached containers from 1, 8 and
// 32 threads, beside a std::shared_mutex + std::unordered_map holding the same
// entries (seven server bindings each; a hit returns the first), looked up with
// a shared lock. The cache's bindings come from a stand-in channel, so no RPC
// layer runs. After the run the ratios (ours / reference per thread count; time
// per hit, lower is faster) are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/cid_cache.h"
#include "client/rpc_channel.h"

namespace {

using velk::fs::CidCache;
using velk::fs::RpcBinding;
using velk::fs::RpcChannel;

constexpr uint32_t kContainers = 1024;  // fits the cache's 2048 entries
constexpr uint32_t kFirstCid = 100000;

// StubChannel hands out pointers to this struct cast to RpcBinding, and its own methods cast them
// back. The hint is atomic because it is read and written without taking the channel's mutex.
struct Stub {
  uint64_t addr;
  std::atomic<uint16_t> hint{0};
};

class StubChannel : public RpcChannel {
 public:
  // Gives one Stub per server, keyed by the address in the upper 32 bits and the port in the lower
  // ones: 0x0a010000 with port 5660 becomes 0x0a0100000000161c. Repeated calls return the same
  // pointer, and it stays valid as the map grows because the map owns each Stub through a
  // unique_ptr.
  RpcBinding* GetBinding(const uint32_t* ips, int n, uint16_t port, const char*) override {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t a = (uint64_t{n > 0 ? ips[0] : 0} << 32) | port;
    auto& s = stubs_[a];
    if (!s) {
      s = std::make_unique<Stub>();
      s->addr = a;
    }
    return reinterpret_cast<RpcBinding*>(s.get());
  }
  int Call(RpcBinding*, uint16_t, uint16_t, const google::protobuf::MessageLite&,
           google::protobuf::MessageLite*) override {
    return 111;
  }
  uint64_t PeerAddress(RpcBinding* b) override { return reinterpret_cast<Stub*>(b)->addr; }
  bool IsPeerLocal(RpcBinding*) override { return false; }
  uint16_t ServerIndexHint(RpcBinding* b) override {
    // Relaxed order is enough, as the hint is a lone number that publishes no other memory.
    return reinterpret_cast<Stub*>(b)->hint.load(std::memory_order_relaxed);
  }
  void SetServerIndexHint(RpcBinding* b, uint16_t i) override {
    reinterpret_cast<Stub*>(b)->hint.store(i, std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Stub>> stubs_;
};

// Seven consecutive k values give a container seven different addresses. Container 100000 starts
// at offset 700000 % 500 = 0 and container 100001 at 7; with only 500 addresses in total,
// containers share servers.
uint32_t ServerIp(uint32_t cid, int k) { return 0x0a010000 + (cid * 7 + k) % 500; }

// The static local is filled once even when all benchmark threads arrive together, as the others
// wait for the first. The cache is never deleted, so no destructor of it runs at exit against the
// static channel.
CidCache& Cache() {
  static CidCache* cache = [] {
    static StubChannel channel;
    auto* c = new CidCache("bench");
    c->SetRpcChannel(&channel);
    uint32_t root;
    c->Init(1, 0x0a000001, 5660, nullptr, &root, nullptr, false);  // no CLDB: misses fail fast
    for (uint32_t cid = kFirstCid; cid < kFirstCid + kContainers; cid++) {
      uint32_t ips[7];
      uint16_t ports[7];
      for (int k = 0; k < 7; k++) {
        ips[k] = ServerIp(cid, k);
        ports[k] = 5660;
      }
      c->AddEntriesForCid(cid, 7, ips, ports, false);
    }
    return c;
  }();
  return *cache;
}

struct RefEntry {
  RpcBinding* server[7];
  uint16_t master;
};

struct RefMap {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, RefEntry> map;
  RefMap() {
    for (uint32_t cid = kFirstCid; cid < kFirstCid + kContainers; cid++) {
      RefEntry e{};
      for (int k = 0; k < 7; k++) {
        // These pointers are only compared or returned, never dereferenced. The address is widened
        // before the shift, and no entry is null, so a hit can be told from a miss.
        e.server[k] = reinterpret_cast<RpcBinding*>(uintptr_t{ServerIp(cid, k)} << 4);
      }
      map.emplace(cid, e);
    }
  }
  // The pointer is copied out while the shared lock is held. Nothing writes to the map after its
  // constructor, so readers contend only on the lock itself.
  RpcBinding* Get(uint32_t cid) {
    std::shared_lock<std::shared_mutex> g(mu);
    auto it = map.find(cid);
    return it == map.end() ? nullptr : it->second.server[0];
  }
};

RefMap& Ref() {
  static RefMap* m = new RefMap();
  return *m;
}

// Draws from the loaded range only, so each probe is a hit. The seed is the thread index, so both
// benchmarks probe in the same order on the same thread. The size must stay a power of two for the
// & 4095 in the loops.
std::vector<uint32_t> Cids(int seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(4096);
  for (auto& c : v) c = kFirstCid + rng() % kContainers;
  return v;
}

void BM_CidCacheHit(benchmark::State& state) {
  CidCache& c = Cache();
  auto cids = Cids(state.thread_index());
  size_t i = 0;
  int row;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.GetBinding(cids[i++ & 4095], false, &row));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SharedMutexMapHit(benchmark::State& state) {
  RefMap& m = Ref();
  auto cids = Cids(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(cids[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}

// UseRealTime and Threads both add to the benchmark's name, as in
// BM_CidCacheHit/real_time/threads:8. PrintRatios looks up exactly these names, so changes here
// must be repeated there.
BENCHMARK(BM_CidCacheHit)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_SharedMutexMapHit)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) {
        // Time per hit over all threads: real time per iteration / threads.
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    printf("\nratio ours/reference (time per hit; < 1 is faster)\n");
    for (int t : {1, 8, 32}) {
      std::string suffix = "/real_time/threads:" + std::to_string(t);
      auto a = times_.find("BM_CidCacheHit" + suffix);
      auto b = times_.find("BM_SharedMutexMapHit" + suffix);
      // A thread count that a filter left out, or a zero reference time, is skipped rather than
      // divided by.
      if (a == times_.end() || b == times_.end() || b->second == 0) continue;
      printf("threads %2d: ours %8.1f ns  reference %8.1f ns  ratio %6.2f\n", t, a->second,
             b->second, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
