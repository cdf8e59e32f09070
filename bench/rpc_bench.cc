// RPC calls over loopback beside two floors, all served by one child process:
//  - raw: a blocking-socket ping-pong of the same sizes, one connection per
//    client thread and a thread per connection on the server (what a call
//    costs with no engine at all);
//  - shared: ONE connection multiplexed by all client threads, the way this
//    engine works: callers hand their frames to one I/O thread that writes all
//    queued frames with one writev and wakes each caller when its reply has
//    been read; the server side is one I/O thread per connection that answers
//    every frame it has read with one write.
// Each case (bytes of request data, echoed back as reply data / client
// threads) reports calls/s, p50 and p99 latency and the CPU microseconds per
// call of each process (getrusage, so the threads that have ended count too).
// The table at the end gives ours against both floors with ratios, and one
// machine-readable "case=" line per case. One more case keeps 8 calls of 128
// KiB in flight from one thread (StartCall / WaitAll), beside the shared floor
// at 8 threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pump.h"
#include "proto/rpcadminserver.pb.h"
#include "rpc/client.h"
#include "rpc/rpcthr.h"
#include "rpc/server.h"

using namespace velk::fs;
using namespace velk::bench;

namespace {

constexpr uint32_t kProgram = 9200;

// ---- the server process ----

// Returns the request's data as the reply's data. Exported on queue 1: its
// handler never blocks, so it answers on the RPC thread, reading the data with
// GetData (which starts at once there) and replying without a hand-off.
class BenchEcho : public RpcProgram {
 public:
  BenchEcho() : RpcProgram(kProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t, void*) override {
    Req* r = free_;
    if (r != nullptr) {
      free_ = r->next;
    } else {
      r = new Req();
    }
    r->self = this;
    r->b = b;
    r->ctx = ctx;
    uint32_t n = RpcBinding::GetGetdataLen(ctx);
    r->buf.resize(n);
    r->v = {r->buf.data(), n};
    if (n > 0) {
      b->GetData(ctx, 1, &r->v, DataRead, r, &r->wa);
      return;
    }
    Reply(r);
  }

 private:
  struct Req {
    BenchEcho* self = nullptr;
    RpcBinding* b = nullptr;
    RpcCallContext* ctx = nullptr;
    std::vector<char> buf;
    iovec v{};
    RpcTraceResponse resp;
    RpcWorkArea wa;
    Req* next = nullptr;
  };
  static void DataRead(void* arg, int err) {
    auto* r = static_cast<Req*>(arg);
    if (err != 0) {
      Done(r, err);  // the request is gone with its connection
      return;
    }
    Reply(r);
  }
  static void Reply(Req* r) {
    r->resp.set_status(0);
    r->b->SendReply(r->ctx, &r->resp, -1, nullptr, r->v.iov_len > 0 ? 1 : 0, &r->v, Done, r,
                    &r->wa);
  }
  static void Done(void* arg, int) {
    auto* r = static_cast<Req*>(arg);
    r->next = r->self->free_;
    r->self->free_ = r;
  }
  Req* free_ = nullptr;  // RPC thread only
};

// Answers each byte on the control socket with this process's CPU time.
[[noreturn]] void ServerMain(int ctl) {
  RpcServer::SetListenAddress(INADDR_LOOPBACK);
  int ports[3];
  ports[0] = RpcThr::Initialize(0, nullptr, 0);
  g_Server.load()->ExportProgram(new BenchEcho(), GlobalDispatch::CpuQ_Rpc);
  StartPumps(INADDR_LOOPBACK, &ports[1], &ports[2]);
  WriteAll(ctl, ports, sizeof ports);
  char b;
  while (read(ctl, &b, 1) > 0) {
    uint64_t us = CpuUsOfThisProcess();
    WriteAll(ctl, &us, sizeof us);
  }
  _exit(0);
}

// ---- the client process ----

int g_ctl = -1;
int g_rawPort = 0;
int g_sharedPort = 0;
RpcBinding* g_binding = nullptr;
std::mutex g_ctlMtx;

uint64_t ServerCpuUs() {
  std::lock_guard<std::mutex> g(g_ctlMtx);
  char b = 'c';
  uint64_t us = 0;
  if (!WriteAll(g_ctl, &b, 1) || !ReadAll(g_ctl, &us, sizeof us)) return 0;
  return us;
}

SharedConnection g_shared;

// What one run of a case measured (the last run of each case is kept).
struct CaseResult {
  std::vector<float> latUs;
  int callsPerIteration = 1;
  uint64_t wallNs = 0;
  uint64_t clientCpuUs = 0;
  uint64_t serverCpuUs = 0;
};
std::mutex g_resMtx;
std::map<std::string, CaseResult> g_results;

// Calls made by every run of every case, the runs that size a case included
// (what a syscall count of the whole process divides by).
std::atomic<uint64_t> g_callsMade{0};

std::string Key(const char* impl, int64_t bytes, int threads) {
  return std::string(impl) + "/" + std::to_string(bytes) + "/" + std::to_string(threads);
}

// Runs `call` once per iteration in every thread, recording latencies and, in
// thread 0, the wall and CPU time of the whole run.
// An iteration of `call` may make several calls (callsPerIteration); its
// latency is then that of the batch.
template <typename F>
void Measure(benchmark::State& state, const char* impl, F&& call, int callsPerIteration = 1) {
  const std::string key = Key(impl, state.range(0), state.threads());
  uint64_t t0 = 0, c0 = 0, s0 = 0;
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> g(g_resMtx);
    g_results[key] = CaseResult();
    g_results[key].callsPerIteration = callsPerIteration;
  }
  std::vector<float> lat;
  lat.reserve(1 << 16);
  if (state.thread_index() == 0) {
    c0 = CpuUsOfThisProcess();
    s0 = ServerCpuUs();
    t0 = NowNs();
  }
  for (auto _ : state) {
    uint64_t a = NowNs();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    lat.push_back(static_cast<float>(NowNs() - a) / 1000.0f);
  }
  g_callsMade.fetch_add(static_cast<uint64_t>(state.iterations()) * callsPerIteration);
  std::lock_guard<std::mutex> g(g_resMtx);
  CaseResult& r = g_results[key];
  if (state.thread_index() == 0) {
    r.wallNs = NowNs() - t0;
    r.clientCpuUs = CpuUsOfThisProcess() - c0;
    r.serverCpuUs = ServerCpuUs() - s0;
  }
  r.latUs.insert(r.latUs.end(), lat.begin(), lat.end());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2 *
                          callsPerIteration);
}

void BM_Rpc(benchmark::State& state) {
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  std::vector<char> back(data.size());
  iovec in{data.data(), data.size()};
  iovec out{back.data(), back.size()};
  RpcTraceRequest req;
  RpcTraceResponse resp;
  int n = data.empty() ? 0 : 1;
  Measure(state, "ours", [&] {
    return RpcThr::SendRequest(g_binding, kProgram, 1, &req, n, &in, &resp, n, &out, nullptr,
                               nullptr) == 0;
  });
}

// kOverlap calls in flight from one thread, started together and waited for
// together.
constexpr int kOverlap = 8;
void BM_RpcOverlap(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<std::vector<char>> data(kOverlap, std::vector<char>(len, 'o'));
  std::vector<std::vector<char>> back(kOverlap, std::vector<char>(len));
  std::vector<iovec> in(kOverlap), out(kOverlap);
  std::vector<RpcTraceResponse> resp(kOverlap);
  std::vector<rpc::CallArgs> args(kOverlap);
  for (int i = 0; i < kOverlap; i++) {
    in[i] = {data[i].data(), len};
    out[i] = {back[i].data(), len};
    args[i].reqData = &in[i];
    args[i].reqDataLen = len > 0 ? 1 : 0;
    args[i].replyData = &out[i];
    args[i].replyDataLen = len > 0 ? 1 : 0;
  }
  RpcTraceRequest req;
  rpc::PendingCall* h[kOverlap];
  Measure(
      state, "overlap",
      [&] {
        for (int i = 0; i < kOverlap; i++) {
          out[i].iov_len = len;
          h[i] = rpc::StartCall(g_binding, kProgram, 1, req, &resp[i], args[i]);
        }
        return rpc::WaitAll(h, kOverlap) == 0;
      },
      kOverlap);
}
BENCHMARK(BM_RpcOverlap)->Arg(131072)->Threads(1)->UseRealTime();

std::mutex g_sockMtx;
std::map<int, int> g_rawSocks;
std::map<int, SharedConnection::Call*> g_sharedCalls;

void BM_Raw(benchmark::State& state) {
  int s;
  {
    std::lock_guard<std::mutex> g(g_sockMtx);
    auto it = g_rawSocks.find(state.thread_index());
    if (it == g_rawSocks.end()) {
      s = ConnectLoopback(g_rawPort);
      g_rawSocks[state.thread_index()] = s;
    } else {
      s = it->second;
    }
  }
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  std::vector<char> back(data.size());
  uint32_t n = static_cast<uint32_t>(data.size());
  char hdr[5] = {'e'};  // echo
  std::memcpy(hdr + 1, &n, 4);
  Measure(state, "raw", [&] {
    uint32_t m;
    return WriteAll(s, hdr, 5) && WriteAll(s, data.data(), n) && ReadAll(s, &m, 4) &&
           ReadAll(s, back.data(), m);
  });
}

void BM_Shared(benchmark::State& state) {
  SharedConnection::Call* c;
  {
    std::lock_guard<std::mutex> g(g_sockMtx);
    auto it = g_sharedCalls.find(state.thread_index());
    if (it == g_sharedCalls.end()) {
      c = g_shared.NewCall();
      g_sharedCalls[state.thread_index()] = c;
    } else {
      c = it->second;
    }
  }
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  std::vector<char> back(data.size());
  c->data = data.data();
  c->back = back.data();
  c->len = static_cast<uint32_t>(data.size());
  Measure(state, "shared", [&] {
    g_shared.Run(c);
    return true;
  });
}

void Cases(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(4096)->Arg(131072)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
}

BENCHMARK(BM_Rpc)->Apply(Cases);
BENCHMARK(BM_Raw)->Apply(Cases);
BENCHMARK(BM_Shared)->Apply(Cases);

struct Summary {
  bool ok = false;
  double usPerCall = 0;  // wall time per call over all threads (1 / throughput)
  double callsPerSec = 0;
  double p50 = 0, p99 = 0;
  double clientCpu = 0, serverCpu = 0;  // us per call
};

Summary Summarize(const std::string& key) {
  Summary s;
  auto it = g_results.find(key);
  if (it == g_results.end() || it->second.latUs.empty() || it->second.wallNs == 0) return s;
  CaseResult& r = it->second;
  std::sort(r.latUs.begin(), r.latUs.end());
  const double calls = static_cast<double>(r.latUs.size()) * r.callsPerIteration;
  s.ok = true;
  s.usPerCall = static_cast<double>(r.wallNs) / 1000.0 / calls;
  s.callsPerSec = calls * 1e9 / static_cast<double>(r.wallNs);
  s.p50 = r.latUs[r.latUs.size() / 2];
  s.p99 = r.latUs[std::min(r.latUs.size() - 1, r.latUs.size() * 99 / 100)];
  s.clientCpu = static_cast<double>(r.clientCpuUs) / calls;
  s.serverCpu = static_cast<double>(r.serverCpuUs) / calls;
  return s;
}

void PrintSummary() {
  std::printf("\n%-12s | %-26s | %-26s | %-26s | %-13s | %-11s | %-11s\n", "bytes/thr",
              "ours p50/p99 us  calls/s", "raw p50/p99 us  calls/s", "shared p50/p99 us calls/s",
              "ratio raw/shr", "ours cpu c/s", "shr cpu c/s");
  std::vector<std::string> lines;
  for (int64_t bytes : {0, 4096, 131072}) {
    for (int threads : {1, 8, 64}) {
      Summary o = Summarize(Key("ours", bytes, threads));
      Summary r = Summarize(Key("raw", bytes, threads));
      Summary sh = Summarize(Key("shared", bytes, threads));
      if (!o.ok || !r.ok || !sh.ok) continue;
      const double ratioRaw = o.usPerCall / r.usPerCall;
      const double ratioShared = o.usPerCall / sh.usPerCall;
      std::printf(
          "%6lld/%-5d | %6.1f/%-6.1f %11.0f | %6.1f/%-6.1f %11.0f | %6.1f/%-6.1f %11.0f | %5.2f "
          "%6.2f "
          "| %5.1f %5.1f | %5.1f %5.1f\n",
          static_cast<long long>(bytes), threads, o.p50, o.p99, o.callsPerSec, r.p50, r.p99,
          r.callsPerSec, sh.p50, sh.p99, sh.callsPerSec, ratioRaw, ratioShared, o.clientCpu,
          o.serverCpu, sh.clientCpu, sh.serverCpu);
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "case=%lld/%d ours_us=%.2f raw_us=%.2f shared_us=%.2f ratio_raw=%.3f "
                    "ratio_shared=%.3f ours_p50=%.1f ours_p99=%.1f raw_p50=%.1f raw_p99=%.1f "
                    "shared_p50=%.1f shared_p99=%.1f ours_cps=%.0f raw_cps=%.0f shared_cps=%.0f "
                    "ours_cpu_client=%.2f ours_cpu_server=%.2f raw_cpu_client=%.2f "
                    "raw_cpu_server=%.2f shared_cpu_client=%.2f shared_cpu_server=%.2f",
                    static_cast<long long>(bytes), threads, o.usPerCall, r.usPerCall, sh.usPerCall,
                    ratioRaw, ratioShared, o.p50, o.p99, r.p50, r.p99, sh.p50, sh.p99,
                    o.callsPerSec, r.callsPerSec, sh.callsPerSec, o.clientCpu, o.serverCpu,
                    r.clientCpu, r.serverCpu, sh.clientCpu, sh.serverCpu);
      lines.push_back(buf);
    }
  }
  // The overlapping calls of one thread beside the shared floor at as many threads.
  Summary ov = Summarize(Key("overlap", 131072, 1));
  Summary sh8 = Summarize(Key("shared", 131072, kOverlap));
  if (ov.ok && sh8.ok) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "case=131072/%dx1 ours_us=%.2f shared_us=%.2f ratio_shared=%.3f "
                  "ours_batch_p50=%.1f ours_batch_p99=%.1f ours_cps=%.0f shared_cps=%.0f "
                  "ours_cpu_client=%.2f ours_cpu_server=%.2f shared_cpu_client=%.2f "
                  "shared_cpu_server=%.2f",
                  kOverlap, ov.usPerCall, sh8.usPerCall, ov.usPerCall / sh8.usPerCall, ov.p50,
                  ov.p99, ov.callsPerSec, sh8.callsPerSec, ov.clientCpu, ov.serverCpu,
                  sh8.clientCpu, sh8.serverCpu);
    lines.push_back(buf);
  }
  std::printf(
      "(us: wall time per call over all threads; ratio: ours / floor of that; cpu: us of CPU per "
      "call, client/server process; %dx1: %d calls in flight from one thread, latency per "
      "batch)\n\n",
      kOverlap, kOverlap);
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    ServerMain(sv[1]);
  }
  close(sv[1]);
  g_ctl = sv[0];
  int ports[3];
  if (!ReadAll(g_ctl, ports, sizeof ports)) return 1;
  g_rawPort = ports[1];
  g_sharedPort = ports[2];
  if (!g_shared.Start(g_sharedPort)) return 1;
  RpcServer::SetListenAddress(INADDR_LOOPBACK);
  RpcThr::Initialize(0, nullptr, 0);
  uint32_t ip = INADDR_LOOPBACK;
  g_binding = RpcBinding::GetBindingTo(1, &ip, static_cast<uint16_t>(ports[0]),
                                       RpcBinding::ListenPort.load(), 0, false, nullptr, ServerKey,
                                       true, false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  std::printf("calls_made=%llu\n", static_cast<unsigned long long>(g_callsMade.load()));
  close(g_ctl);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
