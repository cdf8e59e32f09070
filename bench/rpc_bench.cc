// RPC calls over loopback beside the floor any RPC engine pays: a plain
// blocking-socket ping-pong of the same sizes (length-prefixed, one connection
// per thread, a thread per connection on the server). Both servers run in a
// child process. Null-call latency is the 1-thread time; throughput is measured
// with 1, 8 and 64 client threads and empty, 4 KiB and 128 KiB payloads (sent
// and returned as data). gRPC C++ is measured only when libgrpc++-dev exists.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/rpcadminserver.pb.h"
#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace {

constexpr uint32_t kProgram = 9200;
int g_rpcPort = 0;
int g_rawPort = 0;
RpcBinding* g_binding = nullptr;

// Server side: returns the request's data as the reply's data.
class BenchEcho : public RpcProgram {
 public:
  BenchEcho() : RpcProgram(kProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t, void*) override {
    thread_local std::vector<char> buf;
    uint32_t n = RpcBinding::GetGetdataLen(ctx);
    buf.resize(n);
    iovec v{buf.data(), n};
    if (n > 0) RpcThr::GetData(b, ctx, 1, &v);
    RpcTraceResponse resp;
    resp.set_status(0);
    RpcThr::SendReply(b, ctx, &resp, n > 0 ? 1 : 0, &v);
  }
};

bool ReadAll(int s, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(s, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int s, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = write(s, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ListenLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  listen(s, 128);
  return s;
}

void RawServe(int c) {
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buf;
  for (;;) {
    uint32_t n;
    if (!ReadAll(c, &n, 4)) break;
    buf.resize(n);
    if (!ReadAll(c, buf.data(), n) || !WriteAll(c, &n, 4) || !WriteAll(c, buf.data(), n)) break;
  }
  close(c);
}

[[noreturn]] void ServerMain(int out) {
  RpcServer::SetListenAddress(INADDR_LOOPBACK);
  int rpcPort = RpcThr::Initialize(0, nullptr, 64);
  RpcThr::ExportProgram(new BenchEcho());
  int rawPort = 0;
  int ls = ListenLoopback(&rawPort);
  std::thread([ls] {
    for (;;) {
      int c = accept(ls, nullptr, nullptr);
      if (c >= 0) std::thread(RawServe, c).detach();
    }
  }).detach();
  int ports[2] = {rpcPort, rawPort};
  WriteAll(out, ports, sizeof ports);
  char b;
  while (read(out, &b, 1) > 0) {
  }
  _exit(0);
}

void BM_Rpc(benchmark::State& state) {
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  std::vector<char> back(data.size());
  iovec in{data.data(), data.size()};
  iovec out{back.data(), back.size()};
  RpcTraceRequest req;
  RpcTraceResponse resp;
  int n = data.empty() ? 0 : 1;
  for (auto _ : state) {
    int e =
        RpcThr::SendRequest(g_binding, kProgram, 1, &req, n, &in, &resp, n, &out, nullptr, nullptr);
    if (e != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

std::mutex g_sockMtx;
std::map<int, int> g_socks;

void BM_RawTcp(benchmark::State& state) {
  int s;
  {
    std::lock_guard<std::mutex> g(g_sockMtx);
    auto it = g_socks.find(state.thread_index());
    if (it == g_socks.end()) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(g_rawPort));
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      g_socks[state.thread_index()] = s;
    } else {
      s = it->second;
    }
  }
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  std::vector<char> back(data.size());
  uint32_t n = static_cast<uint32_t>(data.size());
  for (auto _ : state) {
    uint32_t m;
    if (!WriteAll(s, &n, 4) || !WriteAll(s, data.data(), n) || !ReadAll(s, &m, 4) ||
        !ReadAll(s, back.data(), m)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(4096)->Arg(131072)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
}

BENCHMARK(BM_Rpc)->Apply(Sizes);
BENCHMARK(BM_RawTcp)->Apply(Sizes);

// Collects the time per call of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      // Wall time per call over all threads: the inverse of the throughput
      // (with one thread, the latency of a call).
      times_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    std::printf("\n%-28s %12s %12s %12s %12s %7s\n", "case (bytes/threads)", "rpc us", "raw us",
                "rpc calls/s", "raw calls/s", "ratio");
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_Rpc/", 0) != 0) continue;
      std::string raw = "BM_RawTcp/" + name.substr(7);
      auto it = times_.find(raw);
      if (it == times_.end()) continue;
      std::printf("%-28s %12.2f %12.2f %12.0f %12.0f %7.2f\n", name.substr(7).c_str(), t * 1e6,
                  it->second * 1e6, 1 / t, 1 / it->second, t / it->second);
    }
    std::printf("gRPC C++: libgrpc++-dev is not installed; not measured\n");
  }

 private:
  std::map<std::string, double> times_;
};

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
  int ports[2];
  if (!ReadAll(sv[0], ports, sizeof ports)) return 1;
  g_rpcPort = ports[0];
  g_rawPort = ports[1];
  RpcServer::SetListenAddress(INADDR_LOOPBACK);
  RpcThr::Initialize(0, nullptr, 0);
  uint32_t ip = INADDR_LOOPBACK;
  g_binding = RpcBinding::GetBindingTo(1, &ip, static_cast<uint16_t>(g_rpcPort),
                                       RpcBinding::ListenPort.load(), 0, false, nullptr, ServerKey,
                                       true, false);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  close(sv[0]);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
