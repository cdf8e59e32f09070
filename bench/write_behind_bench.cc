// Buffered writes into a sink that only decodes each request, beside memcpy of
// the same bytes into 8 KiB pages and the reference coders on the same blocks;
// and cache hits of the path cache, the inode table and the chunk fid map
// beside a std::unordered_map behind a std::mutex. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <liblzf/lzf.h>
#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/path_cache.h"
#include "client/shmem.h"
#include "client/write_buffer.h"
#include "common/clock.h"

namespace {

using namespace velk::fs;

// Drives the client's write buffering and its lookup caches without a server and compares their
// times with simple equivalents. For writes, Data() supplies 1 MiB of text, BM_BufferedWrite cuts
// it into clusters and hands them to an inode, and Sink takes the requests that come out. For
// lookups, a cache and a locked map are filled with the same 500 entries and probed in the same
// order. RatioReporter keeps the time per iteration of each run, so the two sides of a ratio must
// do equal work per iteration.
constexpr size_t kStream = 1 << 20;  // bytes written per iteration
constexpr int kBlk = 8192;

// Random picks from a few words give text that compresses, and the fixed seed makes it the same in
// every run. The last word may run past 1 MiB, so the string is cut to exactly kStream.
const std::string& Data() {
  static const std::string d = [] {
    std::mt19937 rng(7);
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "velk ", "chunk ", "\n"};
    std::string s;
    while (s.size() < kStream) s += words[rng() % 7];
    s.resize(kStream);
    return s;
  }();
  return d;
}

// Decodes each request as a server would, and drops it.
class Sink : public WriteBufferClient, public FidmapSource {
 public:
  // The payload vectors are not looked at: only the request message is encoded and parsed back.
  // wire_ and decoded_ are members so that their memory can be reused from call to call. Returning
  // 0 reports the write as done.
  int DoWriteRPC(Inode*, WriteFileRequest* wreq, bool, int, iovec*) override {
    wreq->SerializeToString(&wire_);
    decoded_.ParseFromString(wire_);
    benchmark::DoNotOptimize(decoded_.blockinfo_size());
    return 0;
  }
  int AddCredentials(CredentialsMsg* creds) override {
    creds->set_uid(1000);
    return 0;
  }
  void AllocRegIov(iovec* iov, int n) override {
    for (int i = 0; i < n; i++) {
      // Pages come from the free list and are allocated only when it is empty, so once enough
      // pages are in circulation the timed loop allocates no more. The page freed last is handed
      // out first.
      if (free_.empty()) free_.push_back(std::aligned_alloc(kBlk, kBlk));
      iov[i] = {free_.back(), static_cast<size_t>(kBlk)};
      free_.pop_back();
    }
  }
  void FreeRegIov(iovec* iov, int n) override {
    for (int i = 0; i < n; i++) {
      if (iov[i].iov_base == nullptr) continue;
      free_.push_back(iov[i].iov_base);
      iov[i].iov_base = nullptr;
    }
  }
  Fidmap* ChunkFidMap() override { return &map_; }
  FidmapSource* ChunkFidSource() override { return this; }
  bool UseMCProc() override { return true; }
  Shmem* SharedPool() override { return nullptr; }
  WriteQueue* Queue() override { return &queue_; }  // no flusher: sent inline
  int FetchFidsForChunks(Inode*, uint64_t, int, FidMsg*, uint32_t*) override { return 0; }
  int AllocateFid(Inode*, uint64_t, FidMsg*) override { return 0; }

 private:
  std::string wire_;
  WriteFileRequest decoded_;
  std::vector<void*> free_;
  Fidmap map_;
  WriteQueue queue_;
};

void BM_BufferedWrite(benchmark::State& state) {
  bool compress = state.range(0) != 0;
  auto type = static_cast<uint8_t>(state.range(0));
  size_t writeSize = static_cast<size_t>(state.range(1));
  InodeTab itab;
  Sink sink;
  FidMsg pfid;
  pfid.set_cid(2049);
  pfid.set_cinum(100);
  pfid.set_uniq(1);
  VelClntFileAttr a;
  a.canCompress = compress;
  a.compressorType = type;
  Inode* ino = itab.CreateOrUpdate(&pfid, &a, nullptr, true, true, false);
  const std::string& d = Data();
  std::vector<iovec> iov;
  for (auto _ : state) {
    // One file stream from 64 KiB on, in writes of writeSize, cut as the file
    // client cuts them (8 KiB vectors, 64 KiB clusters).
    for (size_t done = 0; done < kStream; done += writeSize) {
      uint64_t off = 65536 + done;
      size_t used = 0;
      while (used < writeSize) {
        uint64_t co = off + used;
        // Cuts at the next 64 KiB boundary of the file offset. Both registered write sizes divide
        // 65536 and the stream starts on a boundary, so no write is split and the while loop runs
        // once per write.
        size_t clen = std::min<size_t>(writeSize - used, 65536 - co % 65536);
        iov.clear();
        for (size_t p = 0; p < clen;) {
          // Vectors end at 8 KiB boundaries of the file offset: a 65536-byte write gives eight
          // vectors of 8192, while a 4096-byte write at offset 69632 has 4096 left in its block
          // and gives one.
          size_t n = std::min<size_t>(clen - p, kBlk - (co + p) % kBlk);
          iov.push_back({const_cast<char*>(d.data()) + done + used + p, n});
          p += n;
        }
        ino->AddClusterToBuffer(&sink, co, &pfid, static_cast<int>(iov.size()), iov.data(), co,
                                static_cast<int>(clen), static_cast<int>(writeSize - used - clen),
                                false, false, 0, false);
        used += clen;
      }
    }
    // The flush is inside the timed loop, so the time includes sending what is still buffered at
    // the end of the stream.
    ino->FlushBuffers(&sink, 0, true);
  }
  itab.Release(ino);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_MemcpyPages(benchmark::State& state) {
  std::vector<void*> pages(16);
  for (auto& p : pages) p = std::aligned_alloc(kBlk, kBlk);
  const std::string& d = Data();
  for (auto _ : state) {
    for (size_t off = 0; off < kStream; off += kBlk) {
      // Sixteen pages are used in turn, so offset 131072 lands in page 0 again and the target
      // stays at 128 KiB.
      std::memcpy(pages[(off / kBlk) % 16], d.data() + off, kBlk);
    }
    benchmark::ClobberMemory();
  }
  for (auto p : pages) std::free(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_RefLz4(benchmark::State& state) {
  const std::string& d = Data();
  std::vector<char> out(LZ4_compressBound(kBlk));
  for (auto _ : state) {
    for (size_t off = 0; off < kStream; off += kBlk) {
      benchmark::DoNotOptimize(
          LZ4_compress_default(d.data() + off, out.data(), kBlk, static_cast<int>(out.size())));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_RefLzf(benchmark::State& state) {
  const std::string& d = Data();
  std::vector<char> out(kBlk);
  for (auto _ : state) {
    for (size_t off = 0; off < kStream; off += kBlk) {
      // The output limit is 7168 bytes, 8192 less an eighth; a block that does not shrink to that
      // gives 0, and the loop goes on with the next.
      benchmark::DoNotOptimize(lzf_compress(d.data() + off, kBlk, out.data(), kBlk - kBlk / 8));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

// --- cache hits ---

// Time stands still, so that no entry goes stale during a run.
class FixedClock : public Clock {
 public:
  int64_t NowMs() override { return 1000000000; }
  int64_t NowSecs() override { return 1000000; }
  void SleepMs(int64_t) override {}
};
FixedClock g_fixedClock;
constexpr int kEntries = 500;

std::vector<std::string> Paths() {
  std::vector<std::string> p;
  for (int i = 0; i < kEntries; i++)
    p.push_back("/velk/cluster1/user/alice/dir" + std::to_string(i % 17) + "/file" +
                std::to_string(i));
  return p;
}

void BM_PathCacheHit(benchmark::State& state) {
  // Set before the cache is filled, so entries are made and looked up under the same fixed time.
  ScopedClock still(&g_fixedClock);
  auto paths = Paths();
  FidCache cache;
  cache.Init(nullptr, false);
  FidMsg f;
  for (int i = 0; i < kEntries; i++) {
    f.set_cinum(i);
    cache.CreateFidCacheEntry(paths[i].c_str(), &f);
  }
  size_t i = 0;
  FidMsg out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.GetFidFromCache(paths[i].c_str(), &out));
    // 7 and 500 have no common factor, so the walk 0, 7 and on to 497, then 4, visits every entry
    // before it repeats one.
    i = (i + 7) % kEntries;
  }
}

void BM_LockedMapPathHit(benchmark::State& state) {
  auto paths = Paths();
  std::mutex m;
  std::unordered_map<std::string, FidMsg> map;
  FidMsg f;
  for (int i = 0; i < kEntries; i++) {
    f.set_cinum(i);
    map[paths[i]] = f;
  }
  size_t i = 0;
  FidMsg out;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(m);
      auto it = map.find(paths[i].c_str());  // the caller has a C string, as with the cache
      out = it->second;
    }
    benchmark::DoNotOptimize(out);
    i = (i + 7) % kEntries;
  }
}

// cid cycles through 2049 to 2051 while cinum rises with i, so i = 4 gives 2050 and 104, and no
// two entries share a cinum.
FidMsg InodeFid(int i) {
  FidMsg f;
  f.set_cid(2049 + i % 3);
  f.set_cinum(100 + i);
  f.set_uniq(1);
  return f;
}

void BM_InodeCacheHit(benchmark::State& state) {
  ScopedClock still(&g_fixedClock);
  InodeTab itab;
  VelClntFileAttr a;
  a.fileSize = 12345;
  std::vector<FidMsg> fids;
  for (int i = 0; i < kEntries; i++) {
    fids.push_back(InodeFid(i));
    itab.CreateOrUpdate(&fids.back(), &a, nullptr, false, true, false);
  }
  size_t i = 0;
  VelClntFileAttr out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(itab.FillFattrFromInodeCache(&fids[i], &out));
    i = (i + 7) % kEntries;
  }
}

void BM_LockedMapInodeHit(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<uint64_t, VelClntFileAttr> map;
  VelClntFileAttr a;
  a.fileSize = 12345;
  std::vector<FidMsg> fids;
  for (int i = 0; i < kEntries; i++) {
    fids.push_back(InodeFid(i));
    // Packs the fid into one integer: cinum in the low 32 bits, cid from bit 32, uniq from bit 48.
    // With cid at most 2051 the parts do not overlap, so no two entries collide. The lookup below
    // must build the key in the same way.
    map[(uint64_t{fids.back().cid()} << 32) ^ fids.back().cinum() ^
        (uint64_t{fids.back().uniq()} << 48)] = a;
  }
  size_t i = 0;
  VelClntFileAttr out;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(m);
      const FidMsg& f = fids[i];
      out = map.find((uint64_t{f.cid()} << 32) ^ f.cinum() ^ (uint64_t{f.uniq()} << 48))->second;
    }
    benchmark::DoNotOptimize(out.fileSize);
    i = (i + 7) % kEntries;
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The time is per iteration in the run's own unit; the benchmarks here all keep the default
      // unit, so the times divide directly.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const std::string& ours, const std::string& ref) {
    if (!times_.count(ours) || !times_.count(ref)) return;
    std::printf("%-44s ours/reference time %.2f\n", what, times_[ours] / times_[ref]);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// range(0): compression type (0 off, 1 lzf, 2 lz4); range(1): write size.
BENCHMARK(BM_BufferedWrite)->ArgsProduct({{0, 1, 2}, {65536, 4096}});
BENCHMARK(BM_MemcpyPages);
BENCHMARK(BM_RefLzf);
BENCHMARK(BM_RefLz4);
BENCHMARK(BM_PathCacheHit);
BENCHMARK(BM_LockedMapPathHit);
BENCHMARK(BM_InodeCacheHit);
BENCHMARK(BM_LockedMapInodeHit);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  // The names carry the arguments in registration order, type then size. A name that was not run
  // prints no line.
  rep.Ratio("write 64 KiB, no compression vs memcpy", "BM_BufferedWrite/0/65536", "BM_MemcpyPages");
  rep.Ratio("write 4 KiB, no compression vs memcpy", "BM_BufferedWrite/0/4096", "BM_MemcpyPages");
  rep.Ratio("write 64 KiB, lzf vs liblzf alone", "BM_BufferedWrite/1/65536", "BM_RefLzf");
  rep.Ratio("write 64 KiB, lz4 vs liblz4 alone", "BM_BufferedWrite/2/65536", "BM_RefLz4");
  rep.Ratio("path cache hit vs locked unordered_map", "BM_PathCacheHit", "BM_LockedMapPathHit");
  rep.Ratio("inode cache hit vs locked unordered_map", "BM_InodeCacheHit", "BM_LockedMapInodeHit");
  benchmark::Shutdown();
  return 0;
}
