// The shared-memory page pool: the segment as the system reports it, the order
// and all-or-none rule of takes, and the group named by daemon.conf.
#include "client/shmem.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velk::fs {
namespace {

namespace fsys = std::filesystem;

// A throwaway VELK_HOME with a conf directory, deleted with everything in it when the object goes
// out of scope.
class TempHome {
 public:
  TempHome() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velk-shmem-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fsys::create_directories(dir_ + "/conf");
  }
  ~TempHome() { fsys::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/conf/daemon.conf";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is returned. Each call replaces the earlier contents.
    std::ofstream(path) << text;
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Gives -1 for an unknown group. The tests insist on a gid above 0, since 0 is also what
// GetVelkGidFromFile returns when it finds no group.
int GidOf(const char* name) {
  group* g = getgrnam(name);
  return g == nullptr ? -1 : static_cast<int>(g->gr_gid);
}

TEST(ShmemTest, SegmentHasDaemonGroupModeAndRemovalMark) {
  int daemonGid = GidOf("daemon");
  ASSERT_GT(daemonGid, 0);
  TempHome home;
  home.Write("velk.daemon.user=velk\nvelk.daemon.group=daemon\n");
  // Must be set before Init, which is expected to take the group from this home's daemon.conf. It
  // is unset afterwards so that later tests do not see it.
  ASSERT_EQ(setenv("VELK_HOME", home.dir().c_str(), 1), 0);
  int id;
  {
    Shmem pool;
    ASSERT_EQ(pool.Init(512), 0);
    unsetenv("VELK_HOME");
    // Copied out of the block, because the id is queried again after the pool is destroyed.
    id = pool.shmid();
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(static_cast<int>(ds.shm_perm.gid), daemonGid);
    // The mask strips the status flags, such as SHM_DEST, that share the mode field with the
    // permission bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0u) << "not marked for removal";
    EXPECT_EQ(ds.shm_segsz, 512u * 8192u);
    EXPECT_EQ(ds.shm_nattch, 1u);
    // Every page is usable memory of the segment.
    for (int i = 0; i < 512; i++) pool.base()[i * 8192 + 8191] = static_cast<uint8_t>(i);
  }
  // Detached and marked: the system has freed it.
  shmid_ds ds;
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), -1);
}

TEST(ShmemTest, TakesAreLastInFirstOutFromTheHighestPage) {
  Shmem pool;
  ASSERT_EQ(pool.Init(512), 0);
  EXPECT_EQ(pool.numPages(), 512);
  void* first = pool.AllocPage();
  EXPECT_EQ(pool.PageIndex(first), 511);
  pool.FreePage(first);

  iovec iov[16];
  // The 16 pages come out as 511 down to 496.
  ASSERT_EQ(pool.AllocIov(iov, 16), 16);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(pool.PageIndex(iov[i].iov_base), 511 - i);
    EXPECT_EQ(iov[i].iov_len, 8192u);
  }
  // Saved first, because FreeIov clears the bases. It frees in array order, so page 496 goes back
  // last and is the next one taken.
  void* last = iov[15].iov_base;
  pool.FreeIov(iov, 16);
  for (const iovec& v : iov) EXPECT_EQ(v.iov_base, nullptr);
  EXPECT_EQ(pool.AllocPage(), last);
}

TEST(ShmemTest, AllOrNoneAndFreeStopsAtNullBase) {
  Shmem pool;
  ASSERT_EQ(pool.Init(512), 0);
  std::vector<void*> held;
  // Takes 497 pages and leaves 15, one too few for the request of 16, which must then take none at
  // all.
  for (int i = 0; i < 512 - 15; i++) held.push_back(pool.AllocPage());
  iovec iov[16];
  EXPECT_EQ(pool.AllocIov(iov, 16), 0);
  for (const iovec& v : iov) EXPECT_EQ(v.iov_base, nullptr);
  EXPECT_EQ(pool.NumFree(), 15);
  ASSERT_EQ(pool.AllocIov(iov, 15), 15);
  EXPECT_EQ(pool.AllocPage(), nullptr);

  void* third = iov[2].iov_base;
  // The null base stops FreeIov after entries 0 and 1, so entries 3 to 14, twelve pages, stay
  // taken. Returning the third page and the 497 held ones then gives 2 + 1 + 497 = 500 free, which
  // is 512 - 12.
  iov[2].iov_base = nullptr;
  pool.FreeIov(iov, 15);
  EXPECT_EQ(pool.NumFree(), 2);
  EXPECT_EQ(iov[0].iov_base, nullptr);
  EXPECT_EQ(iov[1].iov_base, nullptr);
  EXPECT_NE(iov[3].iov_base, nullptr);
  pool.FreePage(third);
  for (void* p : held) pool.FreePage(p);
  EXPECT_EQ(pool.NumFree(), 512 - 12);
}

// Zero or a negative count is a success that leaves an empty pool, whereas one page over the limit
// is EINVAL.
TEST(ShmemTest, NoPoolForZeroOrLessAndRefusesTooManyPages) {
  for (int n : {0, -1, -600}) {
    Shmem pool;
    EXPECT_EQ(pool.Init(n), 0) << n;
    EXPECT_EQ(pool.numPages(), 0);
    iovec iov[16];
    EXPECT_EQ(pool.AllocIov(iov, 16), 0);
    EXPECT_EQ(pool.AllocPage(), nullptr);
  }
  Shmem big;
  EXPECT_EQ(big.Init(Shmem::kMaxPages + 1), EINVAL);
  EXPECT_EQ(big.numPages(), 0);
  EXPECT_EQ(big.base(), nullptr);
}

TEST(ShmemTest, DaemonConfGroupLines) {
  int daemonGid = GidOf("daemon");
  ASSERT_GT(daemonGid, 0);
  struct Case {
    const char* text;
    int gid;
  } cases[] = {
      {"velk.daemon.group=daemon\n", daemonGid},
      {"\n\nvelk.daemon.user=x\nvelk.daemon.group=daemon", daemonGid},
      {"velk.daemon.group = daemon\n", 0},  // blanks around '=' do not match
      {"velk.daemon.group=no-such-group-here\n", 0},
      {"velk.daemon.user=daemon\n", 0},
      {"velk.daemon.group=\n", 0},
  };
  TempHome home;
  for (const Case& c : cases) {
    // A group that is missing, empty, unknown or written with blanks gives 0 rather than an error.
    EXPECT_EQ(GetVelkGidFromFile(home.Write(c.text)), c.gid) << c.text;
  }
  EXPECT_EQ(GetVelkGidFromFile(home.dir() + "/conf/missing.conf"), 0);
}

}  // namespace
}  // namespace velk::fs
