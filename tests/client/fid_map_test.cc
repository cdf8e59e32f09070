// The chunk fid map: what never touches the map, one fill per group for
// concurrent misses, partial and failed fills, holes that writes allocate,
// reuse at the limit, clearing, chunks a reply leaves out, and hits racing
// fills of the same group.
#include "client/fid_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "client/inode.h"

namespace velk::fs {
namespace {

constexpr uint64_t kChunk = 1 << 20;

// The fid the fake server gives chunk i of a file: distinct per file and chunk.
FidMsg ChunkFid(const FidMsg& pfid, uint64_t chunk, uint32_t version = 0) {
  FidMsg f;
  f.set_cid(1000 + pfid.cinum());
  f.set_cinum(static_cast<uint32_t>(chunk) + 100);
  f.set_uniq(7 + version);
  return f;
}

class FakeSource : public FidmapSource {
 public:
  int FetchFidsForChunks(Inode* inode, uint64_t chunkIdx, int count, FidMsg* fids,
                         uint32_t* validBitmap) override {
    Gate();
    fetches++;
    lastFetchStart = chunkIdx;
    if (fail.exchange(false)) return 5;
    std::lock_guard<std::mutex> lk(m);
    *validBitmap = 0;
    for (int i = 0; i < count; i++) {
      uint64_t c = chunkIdx + i;
      if ((reportMask >> i) & 1) {
        fids[i] = holes.count(c) ? FidMsg() : ChunkFid(inode->primaryFid(), c, version);
        if (holes.count(c)) fids[i].set_cid(0);
        *validBitmap |= 1u << i;
      }
    }
    return 0;
  }
  int AllocateFid(Inode* inode, uint64_t chunkIdx, FidMsg* fid) override {
    Gate();
    allocs++;
    std::lock_guard<std::mutex> lk(m);
    holes.erase(chunkIdx);
    *fid = ChunkFid(inode->primaryFid(), chunkIdx, version);
    return 0;
  }
  void Gate() {
    std::unique_lock<std::mutex> lk(m);
    inFill++;
    c.notify_all();
    c.wait(lk, [this] { return !hold; });
  }
  void Hold() {
    std::lock_guard<std::mutex> lk(m);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m);
    hold = false;
    c.notify_all();
  }
  void WaitInFill(int n) {
    std::unique_lock<std::mutex> lk(m);
    c.wait(lk, [&] { return inFill >= n; });
  }

  std::atomic<int> fetches{0}, allocs{0};
  std::atomic<uint64_t> lastFetchStart{0};
  std::atomic<bool> fail{false};
  uint32_t reportMask = 0xF;
  uint32_t version = 0;
  std::set<uint64_t> holes;
  std::mutex m;
  std::condition_variable c;
  bool hold = false;
  int inFill = 0;
};

class FidmapTest : public ::testing::Test {
 protected:
  Inode* File(uint32_t cinum, uint64_t chunkSize = kChunk) {
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(cinum);
    f.set_uniq(3);
    VelClntFileAttr a;
    a.chunkSize = chunkSize;
    Inode* ino = itab_.CreateOrUpdate(&f, &a, nullptr, true, true, false);
    held_.push_back(ino);
    return ino;
  }
  void TearDown() override {
    for (Inode* i : held_) itab_.Release(i);
  }
  static bool Same(const FidMsg& a, const FidMsg& b) {
    return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
  }

  InodeTab itab_;
  Fidmap map_;
  FakeSource src_;
  std::vector<Inode*> held_;
};

TEST_F(FidmapTest, PrimaryRegionAndUnchunkedFilesNeverTouchTheMap) {
  Inode* a = File(1);
  Inode* flat = File(2, 0);
  FidMsg f;
  for (uint64_t off : {0ull, 65535ull}) {
    ASSERT_EQ(map_.GetFidForOffset(&src_, a, off, true, &f, nullptr), 0);
    EXPECT_TRUE(Same(f, a->primaryFid()));
  }
  ASSERT_EQ(map_.GetFidForOffset(&src_, flat, 5 * kChunk, false, &f, nullptr), 0);
  EXPECT_TRUE(Same(f, flat->primaryFid()));
  EXPECT_EQ(src_.fetches + src_.allocs, 0);
  EXPECT_EQ(map_.numEntries(), 0);
}

TEST_F(FidmapTest, TwoReadersOfOneChunkSendOneFetchOfTheGroup) {
  Inode* a = File(1);
  src_.Hold();
  FidMsg f1, f2;
  std::thread t1(
      [&] { EXPECT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f1, nullptr), 0); });
  src_.WaitInFill(1);
  std::thread t2(
      [&] { EXPECT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk + 9, false, &f2, nullptr), 0); });
  while (map_.numWaiters() < 1) std::this_thread::yield();
  src_.Release();
  t1.join();
  t2.join();
  EXPECT_EQ(src_.fetches, 1);
  EXPECT_EQ(src_.lastFetchStart, 4u);
  EXPECT_TRUE(Same(f1, ChunkFid(a->primaryFid(), 5)));
  EXPECT_TRUE(Same(f2, f1));
  // The rest of the group is cached too.
  FidMsg f7;
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 7 * kChunk, false, &f7, nullptr), 0);
  EXPECT_TRUE(Same(f7, ChunkFid(a->primaryFid(), 7)));
  EXPECT_EQ(src_.fetches, 1);
}

TEST_F(FidmapTest, PartialFillHolesAndFailures) {
  Inode* a = File(1);
  FidMsg f;
  src_.reportMask = 0x3;  // chunks 4 and 5 only
  src_.holes = {5};
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 4 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 1);
  SecondaryFid hint;
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f, &hint), 0);
  EXPECT_EQ(f.cid(), 0u) << "a read accepts a chunk without storage";
  EXPECT_EQ(src_.fetches, 2) << "a cached chunk without storage is asked for again";
  src_.reportMask = 0xF;
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 6 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 3) << "chunk 6 was not reported: fetched again";

  // Another client writes the hole: a read through the map or through the
  // caller's hint of the hole sees the chunk's storage.
  {
    std::lock_guard<std::mutex> lk(src_.m);
    src_.holes.clear();
  }
  SecondaryFid holeHint = hint;
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f, &holeHint), 0);
  EXPECT_TRUE(Same(f, ChunkFid(a->primaryFid(), 5)));
  EXPECT_EQ(src_.fetches, 4);
  src_.holes = {5};
  map_.ClearEntryForOffset(a, 5 * kChunk);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(f.cid(), 0u);

  // A write to the hole allocates it; later reads see the allocated fid.
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, true, &f, nullptr), 0);
  EXPECT_EQ(src_.allocs, 1);
  EXPECT_TRUE(Same(f, ChunkFid(a->primaryFid(), 5)));
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f, nullptr), 0);
  EXPECT_TRUE(Same(f, ChunkFid(a->primaryFid(), 5)));
  EXPECT_EQ(src_.fetches, 5);

  // A failed fill leaves nothing: the next request fills again.
  src_.fail = true;
  EXPECT_EQ(map_.GetFidForOffset(&src_, a, 9 * kChunk, false, &f, nullptr), 5);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 9 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 7);
  EXPECT_TRUE(Same(f, ChunkFid(a->primaryFid(), 9)));
}

TEST_F(FidmapTest, ClearingForgetsOnlyWhatItNames) {
  Inode* a = File(1);
  Inode* b = File(2);
  FidMsg f;
  SecondaryFid sfid;
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 4 * kChunk, false, &f, &sfid), 0);
  EXPECT_EQ(sfid.chunkIdx, 4u);
  EXPECT_EQ(sfid.cinum, f.cinum());
  ASSERT_EQ(map_.GetFidForOffset(&src_, b, 4 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 2);

  src_.version = 1;  // the server moved the chunk
  map_.ClearEntryForOffset(a, 4 * kChunk);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 5 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 2) << "chunk 5 is still cached";
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 4 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 3);
  EXPECT_TRUE(Same(f, ChunkFid(a->primaryFid(), 4, 1)));
  // The caller's one-entry cache answers without the map.
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 4 * kChunk + 1, false, &f, &sfid), 0);
  EXPECT_EQ(f.uniq(), 7u);

  map_.ClearAllEntriesForFid(&b->primaryFid());
  ASSERT_EQ(map_.GetFidForOffset(&src_, b, 6 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 4);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 6 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, 4);
}

TEST_F(FidmapTest, GroupsBeyondTheLimitReuseTheLeastRecentlyUsed) {
  Inode* a = File(1);
  FidMsg f;
  for (uint64_t g = 0; g <= Fidmap::kFidLruSz; g++) {
    ASSERT_EQ(map_.GetFidForOffset(&src_, a, (4 * g + 4) * kChunk, false, &f, nullptr), 0);
  }
  EXPECT_EQ(map_.numEntries(), Fidmap::kFidLruSz + 1);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 1000000 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(map_.numEntries(), Fidmap::kFidLruSz + 1);
  int before = src_.fetches;
  // The oldest group (chunks 4..7) was reused; the newest is still there.
  ASSERT_EQ(
      map_.GetFidForOffset(&src_, a, (4 * Fidmap::kFidLruSz + 4) * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, before);
  ASSERT_EQ(map_.GetFidForOffset(&src_, a, 4 * kChunk, false, &f, nullptr), 0);
  EXPECT_EQ(src_.fetches, before + 1);
}

// A chunk the reply leaves out has no fid: whatever the entry held before
// (another file's group it was reused from, a fid cleared as stale) is not
// handed out for it.
TEST_F(FidmapTest, AChunkTheReplyLeavesOutIsAHole) {
  struct Case {
    const char* what;
    bool reuse;  // the group reuses another file's entry; else a stale fid was cleared
  } cases[] = {{"an entry reused from another file", true}, {"a fid cleared as stale", false}};
  uint32_t cinum = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fidmap map;
    Inode* a = File(cinum++);
    Inode* b = c.reuse ? File(cinum++) : a;
    FidMsg f;
    src_.reportMask = 0xF;
    if (c.reuse) {
      // Every group the map may make, of file a: the next group of another
      // file reuses a's first one (chunks 0..3).
      for (uint64_t g = 0; g < Fidmap::kFidTabSz; g++) {
        ASSERT_EQ(map.GetFidForOffset(&src_, a, (4 * g + 1) * kChunk, false, &f, nullptr), 0);
      }
    } else {
      ASSERT_EQ(map.GetFidForOffset(&src_, a, 2 * kChunk, false, &f, nullptr), 0);
      ASSERT_TRUE(Same(f, ChunkFid(a->primaryFid(), 2)));
      map.ClearEntryForOffset(a, 2 * kChunk);
    }
    src_.reportMask = 0xB;  // chunks 0, 1 and 3: none for chunk 2
    ASSERT_EQ(map.GetFidForOffset(&src_, b, 2 * kChunk + 5, false, &f, nullptr), 0);
    EXPECT_EQ(f.cid(), 0u) << "chunk 2 read as " << f.cid() << "." << f.cinum() << "." << f.uniq();
    // Its neighbours are the reply's.
    ASSERT_EQ(map.GetFidForOffset(&src_, b, 3 * kChunk, false, &f, nullptr), 0);
    EXPECT_TRUE(Same(f, ChunkFid(b->primaryFid(), 3)));
  }
  src_.reportMask = 0xF;
}

TEST(FidmapStressTest, HitsRacingFillsAlwaysGetTheRightFid) {
  InodeTab itab;
  Fidmap map;
  FakeSource src;
  std::vector<Inode*> files;
  for (uint32_t i = 0; i < 4; i++) {
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(i);
    f.set_uniq(3);
    VelClntFileAttr a;
    a.chunkSize = kChunk;
    files.push_back(itab.CreateOrUpdate(&f, &a, nullptr, true, true, false));
  }
  constexpr int kThreads = 8, kOps = 4000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; i++) {
        Inode* ino = files[rng() % files.size()];
        uint64_t chunk = 1 + rng() % 24;
        FidMsg f;
        switch (rng() % 6) {
          case 0:
            map.ClearEntryForOffset(ino, chunk * kChunk);
            break;
          case 1:
            ASSERT_EQ(map.GetFidForOffset(&src, ino, chunk * kChunk, true, &f, nullptr), 0);
            EXPECT_TRUE(f.cinum() == chunk + 100 && f.cid() == 1000 + ino->primaryFid().cinum());
            break;
          default:
            ASSERT_EQ(map.GetFidForOffset(&src, ino, chunk * kChunk + 17, false, &f, nullptr), 0);
            EXPECT_TRUE(f.cinum() == chunk + 100 && f.cid() == 1000 + ino->primaryFid().cinum())
                << f.cid() << "." << f.cinum() << " for chunk " << chunk;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(map.numWaiters(), 0);
  for (Inode* i : files) itab.Release(i);
}

}  // namespace
}  // namespace velk::fs
