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

#include "proto/rpcadminserver.pb.h"
#include "rpc/client.h"
#include "rpc/rpcthr.h"
#include "rpc/server.h"

using namespace velk::fs;

namespace {

constexpr uint32_t kProgram = 9200;

// ---- small socket helpers ----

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

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

void SetNonBlocking(int s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t CpuUsOfThisProcess() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Output waiting for a non-blocking socket: whole iovecs, the first one
// possibly half written.
struct PendingOut {
  std::vector<iovec> v;
  size_t first = 0;
  bool empty() const { return first == v.size(); }
  void Add(const void* p, size_t n) {
    if (n > 0) v.push_back({const_cast<void*>(p), n});
  }
  // false on a hard error.
  bool Flush(int s) {
    while (!empty()) {
      int cnt = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
      ssize_t n = writev(s, &v[first], cnt);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      size_t left = static_cast<size_t>(n);
      while (left > 0 && left >= v[first].iov_len) left -= v[first++].iov_len;
      if (left > 0) {
        v[first].iov_base = static_cast<char*>(v[first].iov_base) + left;
        v[first].iov_len -= left;
      }
    }
    v.clear();
    first = 0;
    return true;
  }
};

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

// The shared floor's server: frames are [u32 id][u32 len][len bytes]; every
// frame read is answered with the same frame, all answers of one read in one
// write.
void SharedServe(int c) {
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetNonBlocking(c);
  std::vector<char> in(1 << 20);
  size_t have = 0;
  std::string out;
  size_t outPos = 0;
  for (;;) {
    pollfd p{c, static_cast<short>(POLLIN | (outPos < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
    bool eof = false;
    for (;;) {
      if (have == in.size()) in.resize(in.size() * 2);
      ssize_t n = read(c, in.data() + have, in.size() - have);
      if (n == 0) eof = true;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (eof) break;
    size_t pos = 0;
    while (have - pos >= 8) {
      uint32_t len;
      std::memcpy(&len, in.data() + pos + 4, 4);
      if (have - pos < 8u + len) {
        if (in.size() < 8u + len) in.resize(8u + len);
        break;
      }
      out.append(in.data() + pos, 8u + len);
      pos += 8u + len;
    }
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    while (outPos < out.size()) {
      ssize_t n = write(c, out.data() + outPos, out.size() - outPos);
      if (n <= 0) break;
      outPos += static_cast<size_t>(n);
    }
    if (outPos == out.size()) {
      out.clear();
      outPos = 0;
    }
  }
  close(c);
}

void AcceptLoop(int ls, void (*serve)(int)) {
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c).detach();
  }
}

// Answers each byte on the control socket with this process's CPU time.
[[noreturn]] void ServerMain(int ctl) {
  RpcServer::SetListenAddress(INADDR_LOOPBACK);
  int ports[3];
  ports[0] = RpcThr::Initialize(0, nullptr, 0);
  g_Server.load()->ExportProgram(new BenchEcho(), GlobalDispatch::CpuQ_Rpc);
  int rawLs = ListenLoopback(&ports[1]);
  int sharedLs = ListenLoopback(&ports[2]);
  std::thread(AcceptLoop, rawLs, RawServe).detach();
  std::thread(AcceptLoop, sharedLs, SharedServe).detach();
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

// The one multiplexed connection of the shared floor and its I/O thread.
class SharedConnection {
 public:
  struct Call {
    uint32_t id = 0;
    uint32_t hdr[2] = {};
    const char* data = nullptr;
    uint32_t len = 0;
    char* back = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };

  bool Start(int port) {
    sock_ = ConnectLoopback(port);
    if (sock_ < 0) return false;
    SetNonBlocking(sock_);
    efd_ = eventfd(0, EFD_NONBLOCK);
    std::thread([this] { Loop(); }).detach();
    return true;
  }

  Call* NewCall() {
    auto* c = new Call();
    c->id = numCalls_.fetch_add(1);
    calls_[c->id].store(c);
    return c;
  }

  // One blocking call: hands the frame to the I/O thread and waits for its reply.
  void Run(Call* c) {
    c->done = false;
    c->hdr[0] = c->id;
    c->hdr[1] = c->len;
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      wake = queue_.empty();
      queue_.push_back(c);
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t n = write(efd_, &one, sizeof one);
      (void)n;
    }
    std::unique_lock<std::mutex> g(c->m);
    c->cv.wait(g, [c] { return c->done; });
  }

 private:
  void Loop() {
    std::vector<Call*> taken;
    std::vector<char> in(1 << 16);
    size_t have = 0;
    Call* cur = nullptr;  // a reply whose data are being read
    size_t curGot = 0;
    for (;;) {
      pollfd p[2] = {{sock_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                     {efd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        uint64_t v;
        ssize_t n = read(efd_, &v, sizeof v);
        (void)n;
        {
          std::lock_guard<std::mutex> g(mu_);
          taken.swap(queue_);
        }
        for (Call* c : taken) {
          out_.Add(c->hdr, sizeof c->hdr);
          out_.Add(c->data, c->len);
        }
        taken.clear();
      }
      out_.Flush(sock_);
      // Replies: headers through the buffer, data straight into the caller's
      // buffer once the buffer has none left.
      for (;;) {
        if (cur != nullptr && have == 0) {
          ssize_t n = read(sock_, cur->back + curGot, cur->len - curGot);
          if (n <= 0) break;
          curGot += static_cast<size_t>(n);
        } else {
          ssize_t n = read(sock_, in.data() + have, in.size() - have);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
        size_t pos = 0;
        for (;;) {
          if (cur != nullptr) {
            size_t take = std::min(have - pos, cur->len - curGot);
            std::memcpy(cur->back + curGot, in.data() + pos, take);
            pos += take;
            curGot += take;
            if (curGot < cur->len) break;
            Finish(cur);
            cur = nullptr;
          }
          if (have - pos < 8) break;
          uint32_t h[2];
          std::memcpy(h, in.data() + pos, 8);
          pos += 8;
          cur = calls_[h[0] % kMaxCalls].load();
          curGot = 0;
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
      }
    }
  }
  static void Finish(Call* c) {
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_one();
  }

  int sock_ = -1;
  int efd_ = -1;
  std::mutex mu_;
  std::vector<Call*> queue_;
  static constexpr int kMaxCalls = 256;  // client threads
  std::atomic<uint32_t> numCalls_{0};
  std::atomic<Call*> calls_[kMaxCalls] = {};
  PendingOut out_;
};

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
  Measure(state, "raw", [&] {
    uint32_t m;
    return WriteAll(s, &n, 4) && WriteAll(s, data.data(), n) && ReadAll(s, &m, 4) &&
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
