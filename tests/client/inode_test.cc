// The inode table: attribute freshness on the test clock, references, the
// limit and reuse order, forced invalidation, table state, NumChunks, and the
// attribute record it keeps.
#include "client/inode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace velk::fs {
namespace {

// Gives each test its own table on a manual clock, with two ways in: Record stores attributes and
// takes no reference, Open takes a reference and brings no attributes.
class InodeTabTest : public ::testing::Test {
 protected:
  static FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq = 1) {
    FidMsg f;
    f.set_cid(cid);
    f.set_cinum(cinum);
    f.set_uniq(uniq);
    return f;
  }
  // The inode returned is not held, so the table may give it to another fid at a later call;
  // compare the pointer, but do not rely on what it points to.
  Inode* Record(const FidMsg& fid, uint64_t size = 1) {
    VelClntFileAttr a;
    a.fileSize = size;
    return itab_.CreateOrUpdate(&fid, &a, nullptr, false, true, false);
  }
  // Each call adds a reference that the test must give back with Release.
  Inode* Open(const FidMsg& fid) {
    return itab_.CreateOrUpdate(&fid, nullptr, nullptr, true, false, true);
  }

  ManualClock clock_{1000 * 1000};  // the caches read whole seconds
  // Declared after clock_ and before itab_: members are destroyed in reverse, so the table goes
  // first and the clock it reads is uninstalled before it is destroyed.
  ScopedClock useClock_{&clock_};
  InodeTab itab_;
};

TEST_F(InodeTabTest, RecordedAttributesStayFreshForTwoSeconds) {
  FidMsg f = Fid(2049, 100);
  Inode* ino = Record(f, 4096);
  VelClntFileAttr out;
  clock_.AdvanceSecs(2);
  ASSERT_TRUE(itab_.FillFattrFromInodeCache(&f, &out));
  EXPECT_EQ(out.fileSize, 4096u);
  // The age is now 3 seconds; at exactly 2 the attributes still counted as fresh.
  clock_.AdvanceSecs(1);
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f, &out));
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f, nullptr));
  // Queued for reuse first: the next new fid gets the same inode.
  EXPECT_EQ(Record(Fid(2049, 101)), ino);
  EXPECT_EQ(itab_.numInodes(), 1);
}

// An open inode stays in the table until its last release; its attributes
// are fresh for two seconds like any other, but for a file this process
// writes, whose own attributes answer whatever their age.
TEST_F(InodeTabTest, OpenInodeStaysUntilItsLastReleaseAndGoesStaleUnlessWrittenHere) {
  FidMsg f = Fid(7, 8);
  Inode* a = Open(f);
  Inode* b = Open(f);
  EXPECT_EQ(a, b);
  AttrMsg m;
  m.set_size(10);
  ASSERT_TRUE(itab_.TakeServerAttrs(f, m));
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f, nullptr));
  clock_.AdvanceSecs(3);
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f, nullptr)) << "stale: asked of the servers";
  EXPECT_EQ(Open(f), a) << "and still in the table";
  // Three references were taken, a, b and the one in the check above, so two remain after this
  // release.
  itab_.Release(a);
  m.set_size(12);
  ASSERT_TRUE(itab_.TakeServerAttrs(f, m));
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f, nullptr));
  EXPECT_EQ(a->FileSize(), 12u);
  // Raising the size also marks the file as written here, which is why 100 seconds later its
  // attributes still answer.
  itab_.RaiseFileSize(a, 20);  // this process writes it
  clock_.AdvanceSecs(100);
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f, nullptr));
  itab_.Release(a);
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f, nullptr));
  // The last reference: the mark of a file written here ends with it, and the attributes are no
  // longer served.
  itab_.Release(b);
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f, nullptr));
  EXPECT_FALSE(itab_.TakeServerAttrs(f, m)) << "no inode left to take them";
  // A fresh record after the close caches again.
  Record(f);
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f, nullptr));
}

// Attributes from the servers replace what the inode holds, but the size of a
// file this process writes; a changed size or mtime moves the data generation.
TEST_F(InodeTabTest, ServerAttributesAndTheDataGeneration) {
  // The last case traced: the reply says size 400 and mtime 52, the inode keeps its own size 1000
  // but takes the mtime as 52000 milliseconds, and that alone moves the generation.
  struct Case {
    const char* name;
    bool writtenHere;
    uint64_t size;
    uint64_t mtimeSec;
    uint64_t wantSize;
    bool moved;
  } cases[] = {
      {"the same attributes", false, 1000, 50, 1000, false},
      {"another size", false, 400, 50, 400, true},
      {"another mtime", false, 1000, 51, 1000, true},
      {"written here: its own size stays", true, 400, 50, 1000, false},
      {"written here: an mtime is taken", true, 400, 52, 1000, true},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fid for each case, so that the written-here mark of one does not reach the next.
    FidMsg f = Fid(11, n++);
    Inode* ino = Open(f);
    AttrMsg m;
    m.set_size(1000);
    m.mutable_mtime()->set_sec(50);
    ASSERT_TRUE(itab_.TakeServerAttrs(f, m));
    // The size is already 1000, so this changes only who owns it. It comes before the generation
    // is read, so that the comparison covers the second reply alone.
    if (c.writtenHere) itab_.RaiseFileSize(ino, 1000);
    const uint64_t gen = ino->DataGeneration();
    m.set_size(c.size);
    m.mutable_mtime()->set_sec(static_cast<uint32_t>(c.mtimeSec));
    ASSERT_TRUE(itab_.TakeServerAttrs(f, m));
    EXPECT_EQ(ino->FileSize(), c.wantSize);
    EXPECT_EQ(ino->Attrs().mtime, c.mtimeSec * 1000);
    EXPECT_EQ(ino->DataGeneration() != gen, c.moved);
    itab_.Release(ino);
  }
}

TEST_F(InodeTabTest, AttributesChangeOnlyAsAsked) {
  FidMsg f = Fid(1, 2);
  AttrMsg m;
  m.set_size(10);
  itab_.CreateOrUpdate(&f, nullptr, &m, false, true, true);
  m.set_size(20);
  itab_.CreateOrUpdate(&f, nullptr, &m, false, true, true);  // updateIfCreated: not created now
  VelClntFileAttr out;
  ASSERT_TRUE(itab_.FillFattrFromInodeCache(&f, &out));
  EXPECT_EQ(out.fileSize, 10u);
  // With the last argument false an existing inode is updated too, so 20 replaces 10.
  itab_.CreateOrUpdate(&f, nullptr, &m, false, true, false);
  ASSERT_TRUE(itab_.FillFattrFromInodeCache(&f, &out));
  EXPECT_EQ(out.fileSize, 20u);
  Inode* ino = Open(f);
  // Raising never lowers: 15 is below the 20 already held and is ignored.
  itab_.RaiseFileSize(ino, 15);
  EXPECT_EQ(ino->FileSize(), 20u);
  itab_.RaiseFileSize(ino, 25);
  EXPECT_EQ(ino->FileSize(), 25u);
  itab_.Release(ino);
}

TEST_F(InodeTabTest, LimitEvictsTheLeastRecentlyUsedCachedInode) {
  // Fills the table exactly to its limit with inodes nobody holds, fid 0 being the oldest.
  for (uint32_t i = 0; i < InodeTab::kLruSz; i++) Record(Fid(3, i));
  EXPECT_EQ(itab_.numInodes(), InodeTab::kLruSz);
  // A hit moves fid 0 to the recently used end; fid 1 is now the oldest.
  FidMsg f0 = Fid(3, 0), f1 = Fid(3, 1);
  Record(f0);
  Record(Fid(4, 0));
  EXPECT_EQ(itab_.numInodes(), InodeTab::kLruSz);
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f0, nullptr));
  // The clock has not moved, so fid 1 is missing because it was evicted, not because it went
  // stale.
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f1, nullptr));
}

TEST_F(InodeTabTest, LimitNeverBlocksWhenEveryInodeIsOpen) {
  std::vector<Inode*> open;
  // Opens one inode more than the limit. Held inodes cannot be evicted, so the table grows past
  // the limit instead of waiting for a release.
  for (uint32_t i = 0; i <= InodeTab::kLruSz; i++) open.push_back(Open(Fid(5, i)));
  EXPECT_EQ(itab_.numInodes(), InodeTab::kLruSz + 1);
  for (Inode* i : open) itab_.Release(i);
}

TEST_F(InodeTabTest, InvalidateSparesOpenFilesUnlessForced) {
  FidMsg f = Fid(9, 9);
  Inode* ino = Open(f);
  itab_.Invalidate(&f, false);
  Inode* again = Open(f);
  EXPECT_EQ(again, ino);
  itab_.Release(again);
  // Forced, the inode leaves the table although ino still holds it. The pointer stays valid until
  // its release, but a new open of the fid gets another inode.
  itab_.Invalidate(&f, true);
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f, nullptr));
  Inode* second = Open(f);
  EXPECT_NE(second, ino);
  itab_.Release(ino);  // the orphan goes back for reuse
  itab_.Release(second);
  // Both inodes are free by now, so a new fid takes one of them rather than a new allocation.
  Inode* reused = Open(Fid(9, 10));
  EXPECT_TRUE(reused == ino || reused == second);
  itab_.Release(reused);
}

class CountingTableState : public InodeTableState {
 public:
  explicit CountingTableState(int* resets) : resets_(resets) {}
  void Reset() override { (*resets_)++; }
  // Points to a counter of the test, so the count can be read whether or not the inode still holds
  // this state.
  int* resets_;
};

TEST_F(InodeTabTest, TableStateIsResetWhenATableLeaves) {
  VelClntFileAttr a;
  a.fileType = FTKvstore;
  a.filesubType = FSTKvTable;
  FidMsg f = Fid(11, 1);
  Inode* ino = itab_.CreateOrUpdate(&f, &a, nullptr, true, true, false);
  int resets = 0;
  // Attached by hand; the last release must reset it because the attributes say the inode is a
  // table.
  ino->tableState_ = std::make_unique<CountingTableState>(&resets);
  itab_.Release(ino);
  EXPECT_EQ(resets, 1);

  VelClntFileAttr plain;
  FidMsg g = Fid(11, 2);
  Inode* file = itab_.CreateOrUpdate(&g, &plain, nullptr, true, true, false);
  int fileResets = 0;
  // The same state on an inode with default type fields: its release resets nothing, so the type
  // decides and not the presence of a state.
  file->tableState_ = std::make_unique<CountingTableState>(&fileResets);
  itab_.Release(file);
  EXPECT_EQ(fileResets, 0);
}

// The first 64 KiB lie in the primary fid and count as a piece of their own when usePrimary is
// set. For 300 MiB in chunks of 256 MiB that is 1 + 2 = 3, and 2 without it. A range starting at
// 100 MiB misses the primary piece: 100 to 612 MiB touches chunks 0, 1 and 2. An empty file counts
// as 1, yet a start at the end of a non-empty file gives 0.
TEST_F(InodeTabTest, NumChunksCountsThePiecesOfTheRange) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t fileSize, chunkSize, start, len;
    bool usePrimary;
    uint64_t want;
  } cases[] = {
      {0, 256 * MiB, 0, 0, false, 1},
      {300 * MiB, 256 * MiB, 0, 300 * MiB, true, 3},
      {300 * MiB, 256 * MiB, 0, 300 * MiB, false, 2},
      {300 * MiB, 0, 0, 300 * MiB, true, 1},
      {60000, 256 * MiB, 0, 60000, true, 1},
      {300 * MiB, 256 * MiB, 1000, 100, true, 1},
      {300 * MiB, 256 * MiB, 0, 1000 * MiB, false, 2},  // cut at the end of the file
      // A short range across a chunk boundary lies in two chunks.
      {300 * MiB, 256 * MiB, 256 * MiB - 10, 20, false, 2},
      {1024 * MiB, 256 * MiB, 100 * MiB, 512 * MiB, true, 3},
      {300 * MiB, 256 * MiB, 300 * MiB, 10, false, 0},  // start past the end
  };
  for (const Case& c : cases) {
    VelClntFileAttr a;
    a.fileSize = c.fileSize;
    a.chunkSize = c.chunkSize;
    FidMsg f = Fid(12, 1);
    // The same fid serves all cases; nothing is written here, so each case's attributes replace
    // the former ones, smaller sizes included.
    Inode* ino = itab_.CreateOrUpdate(&f, &a, nullptr, true, true, false);
    EXPECT_EQ(ino->NumChunks(c.start, c.len, c.usePrimary), c.want)
        << c.fileSize << " " << c.chunkSize << " " << c.start << " " << c.len;
    itab_.Release(ino);
  }
}

TEST(FileAttrTest, FilledFromTheFieldsPresent) {
  VelClntFileAttr fresh;
  EXPECT_TRUE(fresh.canCompress);
  EXPECT_EQ(fresh.valid, 0);

  VelClntFileAttr a;
  a.fileSize = 77;
  a.mode = 0644;
  AttrMsg m;
  m.mutable_mtime()->set_sec(1);
  m.mutable_mtime()->set_husec(12345);
  // Only the mtime is present, so size and mode must keep their values. Seconds count 1000 and
  // husec is divided by 10 with the rest dropped: 1000 + 1234 = 2234.
  GetAttrFromMsg(m, &a);
  EXPECT_EQ(a.mtime, 2234u);
  EXPECT_EQ(a.valid, 1);
  EXPECT_EQ(a.fileSize, 77u);
  EXPECT_EQ(a.mode, 0644);
  EXPECT_TRUE(a.canCompress);

  VelClntFileAttr b;
  // Even an empty message marks the attributes valid, and canCompress keeps its default of true
  // instead of the message's unset value.
  GetAttrFromMsg(AttrMsg(), &b);
  EXPECT_EQ(b.valid, 1);
  EXPECT_TRUE(b.canCompress);
  EXPECT_EQ(b.fileSize, 0u);

  AttrMsg full;
  full.set_type(FTRegular);
  full.set_size(1 << 20);
  full.set_chunksize(64 << 20);
  full.set_cancompress(false);
  full.set_compressortype(0x102);  // only the low byte is kept
  full.mutable_atime()->set_sec(2);
  full.mutable_atime()->set_husec(9);
  GetAttrFromMsg(full, &b);
  EXPECT_EQ(b.fileType, FTRegular);
  EXPECT_EQ(b.chunkSize, 64u << 20);
  EXPECT_FALSE(b.canCompress);
  EXPECT_EQ(b.compressorType, 2);
  // A husec of 9 is less than one millisecond and vanishes, leaving 2000.
  EXPECT_EQ(b.atime, 2000u);

  // Copies are deep.
  b.volAttr.emplace();
  b.volAttr->volName = "v1";
  VelClntFileAttr c = b;
  b.volAttr->volName = "changed";
  ASSERT_TRUE(c.volAttr.has_value());
  EXPECT_EQ(c.volAttr->volName, "v1");
}

TEST_F(InodeTabTest, ConcurrentOpensRecordsReleasesAndInvalidations) {
  SetClock(nullptr);  // the wall clock for the threads (the fixture puts its own back)
  constexpr int kThreads = 8, kOps = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([this, t] {
      // Seeded with the thread number, so each thread draws the same operations in every run; only
      // their interleaving differs.
      std::mt19937 rng(t);
      std::vector<Inode*> held;
      for (int i = 0; i < kOps; i++) {
        // Just 64 fids for 8 threads, so that they keep meeting on the same inodes.
        FidMsg f = Fid(20, rng() % 64);
        switch (rng() % 6) {
          case 0:
            held.push_back(Open(f));
            break;
          case 1:
            Record(f);
            break;
          case 2:
            itab_.FillFattrFromInodeCache(&f, nullptr);
            break;
          case 3:
            // Forced about half the time, which pulls inodes out of the table while other threads
            // hold them.
            itab_.Invalidate(&f, rng() % 2 == 0);
            break;
          case 4: {
            AttrMsg m;
            m.set_size(rng() % 3);
            itab_.TakeServerAttrs(f, m);
            break;
          }
          default:
            if (!held.empty()) {
              Inode* ino = held.back();
              held.pop_back();
              // A held inode may have been forced out of the table meanwhile, but its reference
              // keeps it readable, so its cid is still 20.
              EXPECT_EQ(ino->primaryFid().cid(), 20u);
              itab_.Release(ino);
            }
        }
      }
      // Gives back what the random draws left open, so that no reference outlives its thread.
      for (Inode* ino : held) itab_.Release(ino);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(itab_.numInodes(), 64 * 2 + kThreads * kOps);
}

}  // namespace
}  // namespace velk::fs
