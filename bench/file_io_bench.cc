// File data against the test cluster on 127.0.0.2, beside a raw loopback TCP
// pump of the same byte counts in the same run:
//  - sequential writes (WriteBuffered, 128 KiB calls, then the file's buffers
//    written out) and reads (ReadRPC, 128 KiB calls, and for one thread also
//    1 MiB calls of eight spans, several out at once) for 1, 4 and 16 threads,
//    each thread on its own file, for plain, lz4 and encrypted (a secure
//    cluster, wire-secure files) data; the pump sends the same bytes in 128 KiB
//    request/acknowledge (write) or request/response (read) exchanges over one
//    connection per thread to a process of its own;
//  - 4 KiB reads at random offsets: latency percentiles and read requests per
//    call, beside one null call (procedure 9999) on the same file server made
//    after each read.
// The sequential cases also run the one-connection floor (128 KiB frames echoed
// over one connection shared by the threads, as the engine shares its one
// connection) and report the bytes in flight per stream, the CPU per MB of the
// client and of the cluster's processes, and the load of each side's busiest
// thread over the measured phase. The table at the end gives ours, the
// references and the ratios.
//
// Sizes are small by default (the CI run); --full (or VELK_BENCH_FULL=1) moves
// 256 MiB per case. --spans=N sets the spans of one read out at once (4).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/read_path.h"
#include "client/vel_client.h"
#include "loopback_pump.h"
#include "proto/fileserver.pb.h"
#include "rpc/client.h"
#include "security/security.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;
using namespace velk::bench;

namespace {

constexpr uint32_t kCall = 131072;
constexpr uint32_t kBlk = 8192;
constexpr uint32_t kTestIp = 0x7F000002;
bool g_full = false;

// Bytes each thread moves in one case.
uint64_t PerThread(int threads) {
  const uint64_t total = g_full ? (256ull << 20) : (8ull << 20);
  return std::max<uint64_t>(total / threads, 4 * kCall);
}

const std::string& Data(bool words) {
  static std::string plain, text;
  std::string& s = words ? text : plain;
  if (s.empty()) {
    std::mt19937 g(words ? 3 : 4);
    static const char* const w[] = {"alpha ", "beta ", "gamma ", "velk ", "chunk ", "block "};
    while (s.size() < 4 * kCall) {
      if (words) {
        s += w[g() % 6];
      } else {
        s += static_cast<char>(g());
      }
    }
    s.resize(4 * kCall);
  }
  return s;
}

// ---- the floors: the raw pump and the one shared connection ----

// The child process that serves both floors on kTestIp (loopback_pump.h).
struct Pump {
  PumpProcess proc;
  int rawPort = 0, sharedPort = 0;
  SharedConnection shared;
  bool Start() {
    const int ctl = proc.Start([](int c) {
      int ports[2];
      StartPumps(kTestIp, &ports[0], &ports[1]);
      WriteAll(c, ports, sizeof ports);
      char b;
      while (read(c, &b, 1) > 0) {
      }
    });
    int ports[2];
    if (ctl < 0 || !ReadAll(ctl, ports, sizeof ports)) return false;
    rawPort = ports[0];
    sharedPort = ports[1];
    return true;
  }
};
Pump* g_pump = nullptr;  // started before any thread, since it forks

// MB/s of `threads` raw connections each moving `bytes` in 128 KiB exchanges:
// request and acknowledgement (write) or request and response (read).
double PumpRate(const Pump& p, int threads, uint64_t bytes, bool write) {
  std::vector<int> socks;
  for (int t = 0; t < threads; t++) socks.push_back(ConnectLoopback(p.rawPort, kTestIp));
  const uint64_t t0 = NowNs();
  std::vector<std::thread> th;
  for (int t = 0; t < threads; t++) {
    th.emplace_back([&, t] {
      std::vector<char> buf(kCall, 'p');
      std::memcpy(buf.data(), Data(false).data(), kCall);
      const int s = socks[t];
      for (uint64_t done = 0; done < bytes; done += kCall) {
        char hdr[5] = {write ? 'w' : 'r'};
        uint32_t len = kCall;
        std::memcpy(hdr + 1, &len, 4);
        if (write) {
          iovec v[2] = {{hdr, 5}, {buf.data(), kCall}};
          ssize_t n = writev(s, v, 2);
          if (n != static_cast<ssize_t>(5 + kCall)) {
            if (n < 5 || !WriteAll(s, buf.data() + (n - 5), kCall - (n - 5))) return;
          }
          if (!ReadAll(s, &len, 4)) return;
        } else {
          if (!WriteAll(s, hdr, 5) || !ReadAll(s, buf.data(), kCall)) return;
        }
      }
    });
  }
  for (auto& x : th) x.join();
  const double secs = static_cast<double>(NowNs() - t0) / 1e9;
  for (int s : socks) close(s);
  return static_cast<double>(bytes) * threads / 1e6 / secs;
}

// MB/s of `threads` callers each moving `bytes` in 128 KiB frames over the one
// shared connection (each frame comes back whole, so this floor moves the
// bytes both ways: a bound from below for either direction).
double SharedRate(Pump& p, int threads, uint64_t bytes) {
  std::vector<SharedConnection::Call*> calls;
  for (int t = 0; t < threads; t++) calls.push_back(p.shared.NewCall());
  const uint64_t t0 = NowNs();
  std::vector<std::thread> th;
  for (int t = 0; t < threads; t++) {
    th.emplace_back([&, t] {
      std::vector<char> out(Data(false).begin(), Data(false).begin() + kCall), back(kCall);
      SharedConnection::Call* c = calls[t];
      c->data = out.data();
      c->back = back.data();
      c->len = kCall;
      for (uint64_t done = 0; done < bytes; done += kCall) p.shared.Run(c);
    });
  }
  for (auto& x : th) x.join();
  const double secs = static_cast<double>(NowNs() - t0) / 1e9;
  return static_cast<double>(bytes) * threads / 1e6 / secs;
}

// ---- CPU of the processes ----

// CPU seconds of a set of processes, in all and per thread.
struct Cpu {
  double total = 0;
  std::map<std::string, double> threads;  // "pid/tid"
};

double TicksOf(const std::string& statPath, long* ppid = nullptr) {
  FILE* f = fopen(statPath.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  // Fields after the name: state ppid ... utime (14) stime (15).
  char state;
  long pp = 0;
  unsigned long long ut = 0, st = 0;
  if (sscanf(p + 2, "%c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &pp, &ut,
             &st) != 4) {
    return 0;
  }
  if (ppid != nullptr) *ppid = pp;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process root and its descendants (root 0: this process alone).
Cpu CpuOf(pid_t root) {
  std::vector<long> pids = {root == 0 ? static_cast<long>(getpid()) : static_cast<long>(root)};
  if (root != 0) {
    std::map<long, long> parent;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const long pid = std::atol(e->d_name);
        long pp = 0;
        if (pid > 0) {
          TicksOf("/proc/" + std::string(e->d_name) + "/stat", &pp);
          parent[pid] = pp;
        }
      }
      closedir(d);
    }
    for (size_t i = 0; i < pids.size(); i++) {
      for (const auto& [pid, pp] : parent) {
        if (pp == pids[i]) pids.push_back(pid);
      }
    }
  }
  Cpu c;
  for (long pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const double t = TicksOf(dir + "/" + e->d_name + "/stat");
        c.threads[std::to_string(pid) + "/" + e->d_name] = t;
        c.total += t;
      }
      closedir(d);
    }
  }
  return c;
}

// CPU between two samples: seconds in all and the busiest thread's seconds.
std::pair<double, double> CpuBetween(const Cpu& a, const Cpu& b) {
  double busiest = 0;
  for (const auto& [t, secs] : b.threads) {
    auto it = a.threads.find(t);
    busiest = std::max(busiest, secs - (it == a.threads.end() ? 0 : it->second));
  }
  return {b.total - a.total, busiest};
}

// ---- the clusters and their clients ----

struct Cluster {
  TestCluster tc;
  VelClient* client = nullptr;
  RpcBinding* fs = nullptr;
  int files = 0;
  std::vector<std::string> names;
};

std::string ClusterBinary() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../testing/cluster/velk-testcluster";
}

Cluster* StartCluster(bool secure) {
  auto* c = new Cluster;
  std::vector<std::string> args = {"--cldbs", "1", "--max-bytes",
                                   std::to_string(g_full ? (3ull << 30) : (256ull << 20))};
  std::string name = secure ? "velk.sec" : "velk.test";
  if (secure) {
    args.insert(args.end(), {"--secure", "--cluster", name});
  }
  if (!c->tc.Start(args)) {
    fprintf(stderr, "cannot start the test cluster (%s)\n", TestCluster::Binary().c_str());
    exit(1);
  }
  // The library started before this cluster existed: its options are set here.
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption(name.c_str(), "secure", secure ? "true" : "false");
  if (secure) s->SetTicketAndKeyFile((c->tc.home() + "/tickets/client").c_str());
  uint64_t cldb = (uint64_t{kTestIp} << 32) | c->tc.cldbPorts()[0];
  setenv("VELK_HOME", c->tc.home().c_str(), 1);
  c->client = VelClient::GetClient(name.c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  if (c->client == nullptr) {
    fprintf(stderr, "no client for the %s test cluster\n", secure ? "secure" : "plain");
    exit(1);
  }
  uint32_t* ip = new uint32_t(kTestIp);
  rpc::Peer p;
  p.ips = ip;
  p.numIps = 1;
  p.port = c->tc.fsPorts()[0];
  p.clusterName = secure ? "velk.sec" : nullptr;
  p.secure = secure;
  c->fs = rpc::GetBinding(p);
  return c;
}

Cluster* Plain() {
  static Cluster* c = StartCluster(false);
  return c;
}
Cluster* Secure() {
  static Cluster* c = StartCluster(true);
  return c;
}

// Removes the files made so far (the cluster holds every byte in memory).
void RemoveFiles(Cluster* c) {
  FidMsg root;
  c->client->GetRootFid(&root);
  for (const std::string& n : c->names) c->client->Unlink(root, n.c_str());
  c->names.clear();
}

// A new file with the coding, opened.
Inode* NewFile(Cluster* c, uint8_t type, bool wireSecure) {
  VelClient* v = c->client;
  FidMsg root;
  v->GetRootFid(&root);
  VelClntFileAttr fa;
  fa.mask = BitMask::ModeBit;
  fa.mode = 0644;
  int err = 0;
  VelClntFileAttr got;
  const std::string name = "f" + std::to_string(c->files++);
  c->names.push_back(name);
  Inode* in = v->Create(root, name.c_str(), fa, "/", &err, &got, nullptr);
  if (in == nullptr) return nullptr;
  VelClntFileAttr set;
  set.mask = BitMask::CompressBit | BitMask::CompressorTypeBit | BitMask::WireSecureBit;
  set.canCompress = type != 0;
  set.compressorType = type;
  set.wireSecurityEnabled = wireSecure;
  v->SetAttr(in->primaryFid(), set);
  VelClntFileAttr fresh = in->Attrs();
  fresh.canCompress = type != 0;
  fresh.compressorType = type;
  v->itab().CreateOrUpdate(&in->primaryFid(), &fresh, nullptr, false, false, false);
  return in;
}

// The caller's vectors of one 128 KiB call at a block-aligned offset.
void Cut(char* base, std::vector<iovec>* v, uint64_t off, uint32_t len) {
  v->clear();
  for (uint64_t at = off; at < off + len;) {
    const uint64_t n = std::min<uint64_t>(kBlk - at % kBlk, off + len - at);
    v->push_back({base + (at - off), n});
    at += n;
  }
}

struct Row {
  std::string name;
  double ours = 0, ref = 0;
  double conn = 0;      // the one-connection floor (MB/s cases)
  double inFlight = 0;  // KiB in flight per stream
  double cliUsPerMB = 0, srvUsPerMB = 0, cliBusiest = 0, srvBusiest = 0;
  const char* unit = "MB/s";
  bool higherBetter = true;
};
std::map<std::string, Row>& Rows() {
  static std::map<std::string, Row> r;
  return r;
}

enum Coding { kPlain, kLz4, kEncrypted };
const char* CodingName(int c) { return c == kPlain ? "plain" : c == kLz4 ? "lz4" : "encrypted"; }

// One sequential case: each thread writes its file, then (read) reads it.
void Sequential(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  const int coding = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  // Bytes per read call: 128 KiB (one span), or 1 MiB (eight spans, up to
  // ReadSpansInFlight() of them out at once).
  const uint32_t call = state.range(3) > 0 ? static_cast<uint32_t>(state.range(3)) : kCall;
  Cluster* c = coding == kEncrypted ? Secure() : Plain();
  const uint64_t bytes = PerThread(threads);
  Pump& pump = *g_pump;
  double ours = 0, ref = 0, conn = 0;
  // Of the measured phase: CPU us per MB of client and servers, and the load
  // of each side's busiest thread (its CPU over the wall time).
  double cliUsPerMB = 0, srvUsPerMB = 0, cliBusiest = 0, srvBusiest = 0;
  for (auto _ : state) {
    std::vector<Inode*> files;
    for (int t = 0; t < threads; t++) {
      files.push_back(NewFile(c, coding == kLz4 ? 2 : 0, coding == kEncrypted));
    }
    auto writeAll = [&](int t) {
      std::vector<iovec> v;
      const std::string& d = Data(coding == kLz4);
      for (uint64_t off = 0; off < bytes; off += kCall) {
        Cut(const_cast<char*>(d.data()) + off % d.size(), &v, off, kCall);
        if (c->client->WriteBuffered(files[t], off, kCall, static_cast<int>(v.size()), v.data(),
                                     false, false, 0, false) != static_cast<int>(kCall)) {
          fprintf(stderr, "write failed\n");
          exit(1);
        }
      }
      files[t]->FlushBuffers(c->client->writeClient(), 0, true);
    };
    auto readAll = [&](int t) {
      std::vector<char> buf(call);
      std::vector<iovec> v;
      SecondaryFid sfid;
      for (uint64_t off = 0; off < bytes; off += call) {
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(call, bytes - off));
        Cut(buf.data(), &v, off, len);
        bool eof = false;
        uint64_t local = 0;
        int rc = c->client->ReadRPC(files[t], off, len, bytes, static_cast<int>(v.size()), v.data(),
                                    &eof, &sfid, &local, nullptr, nullptr, 0, nullptr);
        if (rc != static_cast<int>(len)) {
          fprintf(stderr, "read failed: %d\n", rc);
          exit(1);
        }
      }
    };
    auto run = [&](auto fn) {
      const uint64_t t0 = NowNs();
      std::vector<std::thread> th;
      for (int t = 0; t < threads; t++) th.emplace_back(fn, t);
      for (auto& x : th) x.join();
      return static_cast<double>(bytes) * threads / 1e6 / (static_cast<double>(NowNs() - t0) / 1e9);
    };
    auto measured = [&](auto fn) {
      const Cpu c0 = CpuOf(0), s0 = CpuOf(c->tc.pid());
      const uint64_t t0 = NowNs();
      const double rate = run(fn);
      const double wall = static_cast<double>(NowNs() - t0) / 1e9;
      const auto [cli, cliMax] = CpuBetween(c0, CpuOf(0));
      const auto [srv, srvMax] = CpuBetween(s0, CpuOf(c->tc.pid()));
      const double mb = static_cast<double>(bytes) * threads / 1e6;
      cliUsPerMB = cli * 1e6 / mb;
      srvUsPerMB = srv * 1e6 / mb;
      cliBusiest = cliMax / wall;
      srvBusiest = srvMax / wall;
      return rate;
    };
    double w = write ? measured(writeAll) : run(writeAll);
    ours = write ? w : measured(readAll);
    ref = PumpRate(pump, threads, bytes, write);
    conn = SharedRate(pump, threads, bytes);
    for (Inode* in : files) c->client->Close(in);
    RemoveFiles(c);
    state.SetIterationTime(static_cast<double>(bytes) * threads / 1e6 / ours);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * threads));
  state.counters["ours_MBps"] = ours;
  state.counters["pump_MBps"] = ref;
  state.counters["conn1_MBps"] = conn;
  state.counters["cli_us_per_MB"] = cliUsPerMB;
  state.counters["srv_us_per_MB"] = srvUsPerMB;
  state.counters["cli_busiest_thread"] = cliBusiest;
  state.counters["srv_busiest_thread"] = srvBusiest;
  char name[96];
  snprintf(name, sizeof name, "%s %-9s %2d thread%s%s", write ? "write" : "read ",
           CodingName(coding), threads, threads == 1 ? " " : "s",
           call == kCall ? "" : " 1 MiB calls");
  // Reads have the spans of one call out, up to ReadSpansInFlight() spans of
  // 128 KiB; writes have as many buffers out as there are flushers (8), each
  // at most 128 KiB.
  const double readInFlight =
      std::min<double>(call / kCall, ReadSpansInFlight()) * static_cast<double>(kCall) / 1024;
  Rows()[name] = {.name = name,
                  .ours = ours,
                  .ref = ref,
                  .conn = conn,
                  .inFlight = write ? 8.0 * kCall / 1024 : readInFlight,
                  .cliUsPerMB = cliUsPerMB,
                  .srvUsPerMB = srvUsPerMB,
                  .cliBusiest = cliBusiest,
                  .srvBusiest = srvBusiest};
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// 4 KiB reads at random offsets of a 16 MiB file beside null calls.
void RandomPread(benchmark::State& state) {
  Cluster* c = Plain();
  const uint64_t size = g_full ? (64ull << 20) : (4ull << 20);
  const int calls = g_full ? 20000 : 2000;
  Inode* in = NewFile(c, 0, false);
  std::vector<iovec> v;
  for (uint64_t off = 0; off < size; off += kCall) {
    Cut(const_cast<char*>(Data(false).data()) + off % Data(false).size(), &v, off, kCall);
    c->client->WriteBuffered(in, off, kCall, static_cast<int>(v.size()), v.data(), false, false, 0,
                             false);
  }
  in->FlushBuffers(c->client->writeClient(), 0, true);
  std::vector<double> pread, null;
  uint64_t requests = 0;
  for (auto _ : state) {
    std::mt19937_64 g(1);
    std::vector<char> buf(4096);
    SecondaryFid sfid;
    c->tc.Ok("fs0 reset");
    // Each read is followed by one null call, so that both see the same
    // machine (a loaded machine drifts between two separate phases).
    FsNullProcRequest q;
    FsNullProcResponse r;
    for (int i = 0; i < calls; i++) {
      const uint64_t off = g() % (size - 4096);
      std::vector<iovec> iv;
      Cut(buf.data(), &iv, off, 4096);
      bool eof = false;
      uint64_t local = 0;
      uint64_t t0 = NowNs();
      int rc = c->client->ReadRPC(in, off, 4096, off + 4095, static_cast<int>(iv.size()), iv.data(),
                                  &eof, &sfid, &local, nullptr, nullptr, 0, nullptr);
      pread.push_back(static_cast<double>(NowNs() - t0) / 1000);
      if (rc != 4096) {
        fprintf(stderr, "pread failed: %d\n", rc);
        exit(1);
      }
      t0 = NowNs();
      rpc::Call(c->fs, 28, FsNullProc, q, &r);
      null.push_back(static_cast<double>(NowNs() - t0) / 1000);
    }
    requests = c->tc.Calls("fs0", FileReadMCProc) + c->tc.Calls("fs0", FileReadProc);
  }
  c->client->Close(in);
  RemoveFiles(c);
  const double p50 = Percentile(pread, 0.5), n50 = Percentile(null, 0.5);
  state.counters["pread_p50_us"] = p50;
  state.counters["pread_p99_us"] = Percentile(pread, 0.99);
  state.counters["null_p50_us"] = n50;
  state.counters["null_p99_us"] = Percentile(null, 0.99);
  state.counters["rpcs_per_call"] = static_cast<double>(requests) / static_cast<double>(calls);
  Rows()["pread 4 KiB p50"] = {
      .name = "pread 4 KiB p50 (us)", .ours = p50, .ref = n50, .unit = "us", .higherBetter = false};
  Rows()["pread 4 KiB p99"] = {.name = "pread 4 KiB p99 (us)",
                               .ours = Percentile(pread, 0.99),
                               .ref = Percentile(null, 0.99),
                               .unit = "us",
                               .higherBetter = false};
  char rpcs[64];
  snprintf(rpcs, sizeof rpcs, "pread read requests per call: %.3f",
           static_cast<double>(requests) / static_cast<double>(calls));
  Rows()["zz"] = {.name = rpcs, .unit = "", .higherBetter = false};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::strcmp(argv[i], "--full") == 0) {
      g_full = true;
    } else if (std::strncmp(argv[i], "--spans=", 8) == 0) {
      SetReadSpansInFlight(std::atoi(argv[i] + 8));  // spans of one read out at once
    } else {
      args.push_back(argv[i]);
    }
  }
  if (const char* f = std::getenv("VELK_BENCH_FULL"); f != nullptr && f[0] == '1') g_full = true;
  if (std::getenv("VELK_TESTCLUSTER") == nullptr && std::getenv("VELK_BINARY_DIR") == nullptr) {
    setenv("VELK_TESTCLUSTER", ClusterBinary().c_str(), 1);
  }
  signal(SIGPIPE, SIG_IGN);
  for (int write : {1, 0}) {
    for (int coding : {kPlain, kLz4, kEncrypted}) {
      for (int threads : {1, 4, 16}) {
        benchmark::RegisterBenchmark((std::string(write ? "Write/" : "Read/") + CodingName(coding) +
                                      "/" + std::to_string(threads))
                                         .c_str(),
                                     Sequential)
            ->Args({write, coding, threads, 0})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // One stream whose calls each span eight spans.
  for (int coding : {kPlain, kLz4, kEncrypted}) {
    benchmark::RegisterBenchmark((std::string("Read/") + CodingName(coding) + "/1/1MiB").c_str(),
                                 Sequential)
        ->Args({0, coding, 1, 1 << 20})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("RandomPread4K", RandomPread)->Iterations(1);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // After the flags (--help ends the program in there) and before any thread
  // starts (the pump forks); the pump dies with this process.
  g_pump = new Pump;
  if (!g_pump->Start() || !g_pump->shared.Start(g_pump->sharedPort, kTestIp)) {
    fprintf(stderr, "cannot start the loopback pump\n");
    return 1;
  }
  if (common_init() != 0 ||
      hadoop_common_init(nullptr, 0, nullptr, true, true, 8, 0, 0, 0, 0, 0, 0, 0) != 0) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  DisableHardMount(true);
  // The data are made before any case's threads use them (a filtered run may
  // start with a case of several threads).
  Data(false);
  Data(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%-34s %12s %12s %8s %12s %8s %10s %s\n", "case", "ours", "reference", "ratio", "1-conn",
         "ratio", "in flight", " CPU us/MB cli srv, busiest thread cli srv");
  for (const auto& [k, r] : Rows()) {
    if (r.ref == 0) {
      printf("%s\n", r.name.c_str());
      continue;
    }
    if (!r.higherBetter) {
      printf("%-34s %10.1f %s %8.1f %s %7.2fx of one null call\n", r.name.c_str(), r.ours, r.unit,
             r.ref, r.unit, r.ours / r.ref);
      continue;
    }
    printf("%-34s %10.1f %s %8.1f %s %7.2f %8.1f %s %7.2f %7.0f KiB %6.0f %6.0f %5.0f%% %5.0f%%\n",
           r.name.c_str(), r.ours, r.unit, r.ref, r.unit, r.ours / r.ref, r.conn, r.unit,
           r.conn > 0 ? r.ours / r.conn : 0, r.inFlight, r.cliUsPerMB, r.srvUsPerMB,
           100 * r.cliBusiest, 100 * r.srvBusiest);
  }
  printf(
      "(reference: raw loopback TCP pump for MB/s, one null RPC (procedure 9999) for latency;\n"
      " 1-conn: 128 KiB frames echoed over one shared connection; in flight: per stream)\n");
  fflush(stdout);
  delete g_pump;
  _exit(0);
}
