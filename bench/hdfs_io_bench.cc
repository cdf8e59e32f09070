// The C API's reads and writes against the test cluster, beside the same bytes
// through the file client directly in the same run: hdfsWrite then hdfsRead
// of one file in 4 KiB, 128 KiB and 1 MiB calls, and 4 KiB hdfsPread at
// random offsets. hdfsRead reads ahead (a window of pieces in flight, served
// from library pages), while the file client's reads here go one 128 KiB
// piece at a time, so the read ratio shows what the read-ahead gains; 4 KiB
// hdfsRead calls also run with the read-ahead off. Ratios
// (C API time / file client time) are printed at the end. The file is HDFS_BENCH_MIB MiB (default
// 8, small for CI; the full run uses 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/read_ahead.h"
#include "client/vel_client.h"
#include "hdfs/hdfs_io.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace {

using velk::fs::hdfs::FillIov;
using velk::fs::hdfs::kMaxPieceIov;
using velk::fs::hdfs::kPieceLen;

uint64_t g_bytes = 8ull << 20;
velk::testutil::TestCluster* g_cluster = nullptr;
hdfsFS g_fs = nullptr;
std::vector<char> g_buf;

bool StartCluster() {
  if (const char* m = std::getenv("HDFS_BENCH_MIB")) g_bytes = std::strtoull(m, nullptr, 10) << 20;
  if (std::getenv("VELK_TESTCLUSTER") == nullptr)
    setenv("VELK_TESTCLUSTER", VELK_TESTCLUSTER_BIN, 1);
  g_cluster = new velk::testutil::TestCluster();
  if (!g_cluster->Start()) return false;
  setenv("VELK_HOME", g_cluster->home().c_str(), 1);
  std::string conf = g_cluster->home() + "/hadoop/hadoop-0.20.2/conf";
  if (std::system(("mkdir -p " + conf).c_str()) != 0) return false;
  std::ofstream(conf + "/core-site.xml")
      << "<configuration><property><name>fs.velk.working.dir</name><value>/</value>"
         "</property></configuration>";
  g_fs = hdfsConnect("default", 0);
  g_buf.assign(1 << 20, 'x');
  for (size_t i = 0; i < g_buf.size(); i++) g_buf[i] = static_cast<char>(i * 31 + 7);
  return g_fs != nullptr;
}

velk::fs::VelClient* Client() { return static_cast<velk::fs::VelClient*>(g_fs); }

std::string FileFor(const char* kind, int64_t call) {
  return "/bench-" + std::string(kind) + "-" + std::to_string(call);
}

void WriteWithCApi(const std::string& path, size_t call) {
  hdfsFile f = hdfsOpenFile(g_fs, path.c_str(), O_WRONLY, 0, 0, 0);
  if (f == nullptr) std::abort();
  for (uint64_t done = 0; done < g_bytes; done += call) {
    if (hdfsWrite(g_fs, f, g_buf.data(), static_cast<tSize>(call)) != static_cast<tSize>(call)) {
      std::abort();
    }
  }
  if (hdfsCloseFile(g_fs, f) != 0) std::abort();
}

// The same calls through the file client: the caller cuts its data at 8 KiB
// boundaries in pieces of at most 128 KiB, as the file client asks.
void WriteWithClient(const std::string& path, size_t call) {
  hdfsFile made = hdfsOpenFile(g_fs, path.c_str(), O_WRONLY, 0, 0, 0);  // create/truncate
  if (made == nullptr || hdfsCloseFile(g_fs, made) != 0) std::abort();
  int err = 0;
  std::string trail;
  velk::fs::Inode* inode =
      Client()->Open(path.c_str(), &err, true, &trail, velk::fs::WRITE_ACCESS_CHECK);
  if (inode == nullptr) std::abort();
  uint64_t pos = 0;
  iovec iov[kMaxPieceIov];
  for (uint64_t done = 0; done < g_bytes; done += call) {
    for (size_t off = 0; off < call; off += kPieceLen) {
      size_t len = std::min<size_t>(kPieceLen, call - off);
      int n = FillIov(iov, kMaxPieceIov, g_buf.data() + off, pos, len);
      if (Client()->WriteBuffered(inode, pos, static_cast<int>(len), n, iov, false, false, 0,
                                  false) != static_cast<int>(len)) {
        std::abort();
      }
      pos += len;
    }
  }
  if (Client()->Close(inode) != 0) std::abort();
}

void ReadWithCApi(const std::string& path, size_t call, std::vector<char>* out) {
  hdfsFile f = hdfsOpenFile(g_fs, path.c_str(), O_RDONLY, 0, 0, 0);
  if (f == nullptr) std::abort();
  uint64_t done = 0;
  while (done < g_bytes) {
    tSize n = hdfsRead(g_fs, f, out->data(), static_cast<tSize>(call));
    if (n <= 0) std::abort();
    done += static_cast<uint64_t>(n);
  }
  hdfsCloseFile(g_fs, f);
}

void ReadWithClient(const std::string& path, size_t call, std::vector<char>* out) {
  int err = 0;
  std::string trail;
  velk::fs::Inode* inode =
      Client()->Open(path.c_str(), &err, true, &trail, velk::fs::READ_ACCESS_CHECK);
  if (inode == nullptr) std::abort();
  velk::fs::SecondaryFid sfid;
  iovec iov[kMaxPieceIov];
  uint64_t pos = 0;
  while (pos < g_bytes) {
    uint64_t last = pos + call - 1;
    for (size_t off = 0; off < call; off += kPieceLen) {
      size_t len = std::min<size_t>(kPieceLen, call - off);
      int n = FillIov(iov, kMaxPieceIov, out->data() + off, pos, len);
      bool eof = false;
      uint64_t local = 0;
      int got = Client()->ReadRPC(inode, pos, static_cast<uint32_t>(len), last, n, iov, &eof, &sfid,
                                  &local, nullptr, nullptr, 0, nullptr);
      if (got <= 0) std::abort();
      pos += static_cast<uint64_t>(got);
    }
  }
  Client()->Close(inode);
}

void BM_HdfsWrite(benchmark::State& state) {
  size_t call = static_cast<size_t>(state.range(0));
  std::string path = FileFor("c", state.range(0));
  for (auto _ : state) WriteWithCApi(path, call);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_ClientWrite(benchmark::State& state) {
  size_t call = static_cast<size_t>(state.range(0));
  std::string path = FileFor("r", state.range(0));
  for (auto _ : state) WriteWithClient(path, call);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_HdfsRead(benchmark::State& state) {
  size_t call = static_cast<size_t>(state.range(0));
  std::string path = FileFor("c", state.range(0));
  std::vector<char> out(call);
  for (auto _ : state) ReadWithCApi(path, call, &out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// The same hdfsRead stream with the read-ahead turned off (each call waits
// for its own piece), the reference of what the read-ahead gains.
void BM_HdfsReadNoReadAhead(benchmark::State& state) {
  size_t call = static_cast<size_t>(state.range(0));
  std::string path = FileFor("c", state.range(0));
  std::vector<char> out(call);
  const uint64_t saved = velk::fs::ReadAheadBytes();
  velk::fs::SetReadAheadBytes(0);
  for (auto _ : state) ReadWithCApi(path, call, &out);
  velk::fs::SetReadAheadBytes(saved);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_ClientRead(benchmark::State& state) {
  size_t call = static_cast<size_t>(state.range(0));
  std::string path = FileFor("r", state.range(0));
  std::vector<char> out(call);
  for (auto _ : state) ReadWithClient(path, call, &out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// 4 KiB at random offsets of the 1 MiB-call file (the same offsets for both).
void BM_HdfsPread4K(benchmark::State& state) {
  hdfsFile f = hdfsOpenFile(g_fs, FileFor("c", 1 << 20).c_str(), O_RDONLY, 0, 0, 0);
  if (f == nullptr) std::abort();
  std::mt19937_64 rng(42);
  char out[4096];
  for (auto _ : state) {
    tOffset off = static_cast<tOffset>(rng() % (g_bytes - sizeof(out)));
    if (hdfsPread(g_fs, f, off, out, sizeof(out)) != sizeof(out)) std::abort();
  }
  hdfsCloseFile(g_fs, f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof(out)));
}

void BM_ClientPread4K(benchmark::State& state) {
  int err = 0;
  std::string trail;
  velk::fs::Inode* inode = Client()->Open(FileFor("r", 1 << 20).c_str(), &err, true, &trail,
                                          velk::fs::READ_ACCESS_CHECK);
  if (inode == nullptr) std::abort();
  std::mt19937_64 rng(42);
  char out[4096];
  iovec iov[kMaxPieceIov];
  for (auto _ : state) {
    uint64_t off = rng() % (g_bytes - sizeof(out));
    int n = FillIov(iov, kMaxPieceIov, out, off, sizeof(out));
    bool eof = false;
    uint64_t local = 0;
    velk::fs::SecondaryFid sfid;
    if (Client()->ReadRPC(inode, off, sizeof(out), off + sizeof(out) - 1, n, iov, &eof, &sfid,
                          &local, nullptr, nullptr, 0, nullptr) != sizeof(out)) {
      std::abort();
    }
  }
  Client()->Close(inode);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof(out)));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(std::string name) {
    if (!times_.count(name)) name += "_mean";
    return times_.count(name) ? times_[name] : 0;
  }
  // With repetitions, the means are compared.
  void Ratio(const char* what, std::string ours, std::string ref) {
    if (!times_.count(ours)) ours += "_mean", ref += "_mean";
    if (!times_.count(ours) || !times_.count(ref)) return;
    std::printf("%-34s C API/file client time %.3f\n", what, times_[ours] / times_[ref]);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Each write benchmark leaves the file its read benchmark reads.
BENCHMARK(BM_HdfsWrite)->Arg(4096)->Arg(131072)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientWrite)->Arg(4096)->Arg(131072)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HdfsRead)->Arg(4096)->Arg(131072)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HdfsReadNoReadAhead)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientRead)->Arg(4096)->Arg(131072)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HdfsPread4K);
BENCHMARK(BM_ClientPread4K);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartCluster()) {
    std::fprintf(stderr, "hdfs_io_bench: the test cluster did not start\n");
    return 1;
  }
  // A first pass over every file, so that neither side pays for the servers'
  // first allocations.
  for (int64_t call : {4096, 131072, 1 << 20}) {
    WriteWithCApi(FileFor("c", call), 1 << 20);
    WriteWithClient(FileFor("r", call), 1 << 20);
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nfile of %llu MiB\n", static_cast<unsigned long long>(g_bytes >> 20));
  for (const char* a : {"4096", "131072", "1048576"}) {
    std::string w = std::string("write, calls of ") + a;
    std::string r = std::string("read, calls of ") + a;
    rep.Ratio(w.c_str(), std::string("BM_HdfsWrite/") + a, std::string("BM_ClientWrite/") + a);
    rep.Ratio(r.c_str(), std::string("BM_HdfsRead/") + a, std::string("BM_ClientRead/") + a);
  }
  rep.Ratio("pread 4 KiB at random offsets", "BM_HdfsPread4K", "BM_ClientPread4K");
  std::printf("read, calls of 4096, read-ahead on / off: time %.3f\n",
              rep.Time("BM_HdfsRead/4096") / rep.Time("BM_HdfsReadNoReadAhead/4096"));
  benchmark::Shutdown();
  delete g_cluster;
  return 0;
}
