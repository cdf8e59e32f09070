/*
 * Checks the layout of the global Stats record and the creation and attachment of Stats in System
 * V shared memory. The StatsShm fixture hands out keys, remembers them and removes their segments
 * after each test. Cases that depend on permissions run in a forked child that gives up root, and
 * report back through its exit code and standard output.
 */
#include "common/stats.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace velk::fs {
namespace {

constexpr uid_t kNobody = 65534;

TEST(Stats, LibraryRecordIsZeroedAndLaidOut) {
  ASSERT_NE(serverStats, nullptr);
  static const Stats zero{};
  EXPECT_EQ(memcmp(serverStats, &zero, sizeof(Stats)), 0);
  // The record is 255 counters; the rpc group starts at word 140.
  const auto* words = reinterpret_cast<const uint64_t*>(serverStats);
  EXPECT_EQ(sizeof(Stats) / sizeof(uint64_t), 255u);
  // Offsets are counted in 8-byte words. Index 254 is the last of 255, so getPartitionSplitsRpcs
  // closes the record.
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(&serverStats->rpc.callsRecd), words + 140);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(&serverStats->db.getPartitionSplitsRpcs),
            words + 254);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(&serverStats->netw.pktsOut[7]), words + 19 + 31);
}

// Segments under keys of this process only, all removed afterwards.
class StatsShm : public ::testing::Test {
 protected:
  int Key(int n) {
    // Each process id gets 16 keys, so n must stay within 0 to 15. Process 1234 (0x4d2) with n = 3
    // gives 0x56004d23. The key is recorded before use, so cleanup works even if the test stops
    // early.
    int key = 0x56000000 + ((getpid() & 0xfffff) << 4) + n;
    used_.push_back(key);
    return key;
  }
  void TearDown() override {
    for (void* a : attached_) shmdt(a);
    for (int key : used_) {
      // Size 0 and no flags look a segment up without creating it; a negative id means there is
      // nothing to remove.
      int id = shmget(key, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  }
  static int Mode(int id) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return -1;
    return ds.shm_perm.mode & 0777;
  }
  // Runs fn in a child process as an unprivileged user when we are root (root
  // ignores segment modes); fn's result is the exit code, and the child's
  // standard output is ours.
  static int AsUnprivileged(const std::function<int()>& fn) {
    // Text still buffered here would be copied into the child and printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      // The group has to change first, since after setuid the process no longer has the right to
      // change it.
      if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
      int rc = fn();
      fflush(stdout);
      // _exit skips the exit handlers and the stdio flush inherited from the parent, hence the
      // explicit fflush. Codes 100, 200 and 201 report a failed drop of root, an abnormal end and
      // a failed wait, apart from the small codes the tests return.
      _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 201;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  }
  std::vector<int> used_;
  std::vector<void*> attached_;
};

TEST_F(StatsShm, CreateThenAttachShareOneSegment) {
  int key = Key(0);
  void* created = Stats::CreateShm(key, sizeof(Stats));
  ASSERT_NE(created, nullptr);
  attached_.push_back(created);
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(Mode(id), 0666);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, sizeof(Stats));

  auto* writer = static_cast<Stats*>(created);
  writer->rpc.pokes = 42;
  void* again = Stats::AttachShm(key, sizeof(Stats));
  ASSERT_NE(again, nullptr);
  attached_.push_back(again);
  // Two mappings at different addresses showing the same counter prove that the memory is shared,
  // not copied.
  EXPECT_NE(again, created);
  EXPECT_EQ(static_cast<Stats*>(again)->rpc.pokes, 42u);

  // Creating again under the same key opens the same segment.
  void* third = Stats::CreateShm(key, sizeof(Stats));
  ASSERT_NE(third, nullptr);
  attached_.push_back(third);
  EXPECT_EQ(shmget(key, 0, 0), id);
  EXPECT_EQ(static_cast<Stats*>(third)->rpc.pokes, 42u);
}

TEST_F(StatsShm, CreateRecreatesAReadOnlySegmentTheCallerOwns) {
  // Taken in the parent, because an entry added to used_ in the child would be lost and the
  // segment would never be removed.
  int key = Key(1);
  int rc = AsUnprivileged([key] {
    int old = shmget(key, sizeof(Stats), IPC_CREAT | IPC_EXCL | 0400);
    if (old < 0) return 1;
    void* p = Stats::CreateShm(key, sizeof(Stats));
    if (p == nullptr) return 2;
    int now = shmget(key, 0, 0);
    // A changed id shows that the old segment was replaced. Each return code from 1 to 4 names the
    // step that failed.
    if (now < 0 || now == old) return 3;
    if (Mode(now) != 0666) return 4;
    static_cast<Stats*>(p)->rpc.callsMade = 1;  // writable
    shmdt(p);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(StatsShm, FailuresPrintTheirMessageAndReturnNull) {
  int absent = Key(2);
  int small = Key(3);
  // The owner may read and write this segment, so its 64 bytes are the only reason for CreateShm
  // to fail on it.
  ASSERT_GE(shmget(small, 64, IPC_CREAT | IPC_EXCL | 0600), 0);
  struct Case {
    std::function<void*()> call;
    std::string message;
  } cases[] = {
      {[&] { return Stats::AttachShm(absent, sizeof(Stats)); },
       "***shmget failed, key " + std::to_string(absent) + ", errno " + std::to_string(ENOENT)},
      {[&] { return Stats::CreateShm(absent, -1); },
       "***shmget failed, key " + std::to_string(absent) + ", errno " + std::to_string(EINVAL)},
      {[&] { return Stats::CreateShm(absent, 0); },
       "***shmget failed, key " + std::to_string(absent) + ", errno " + std::to_string(EINVAL)},
      {[&] { return Stats::AttachShm(absent, -5); },
       "***shmget failed, key " + std::to_string(absent) + ", errno " + std::to_string(EINVAL)},
      // An existing segment smaller than asked for cannot be opened or made.
      {[&] { return Stats::CreateShm(small, sizeof(Stats)); },
       "***shmget failed, key " + std::to_string(small) + ", errno " + std::to_string(EINVAL)},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    void* p = c.call();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(out, c.message + "\n");
  }
  EXPECT_LT(shmget(absent, 0, 0), 0);  // nothing was created along the way
}

TEST_F(StatsShm, AttachFailsCleanlyWithoutWriteAccess) {
  int key = Key(4);
  // Capture starts before the fork so that the child inherits the redirected output.
  testing::internal::CaptureStdout();
  int rc = AsUnprivileged([key] {
    if (shmget(key, sizeof(Stats), IPC_CREAT | IPC_EXCL | 0400) < 0) return 1;
    return Stats::AttachShm(key, sizeof(Stats)) == nullptr ? 0 : 2;
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // The message names shmat: looking up the id succeeds, and only the writable attach is refused.
  EXPECT_EQ(out, "shmat: could not attach, errno " + std::to_string(EACCES) + "\n");
}

// A read-only segment of another user can be neither opened nor removed:
// CreateShm gives up with a message instead of trying for ever.
TEST_F(StatsShm, CreateGivesUpOnAnotherUsersSegment) {
  // Without root, parent and child would be the same user, who could remove the segment.
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user (run as root)";
  int key = Key(5);
  ASSERT_GE(shmget(key, sizeof(Stats), IPC_CREAT | IPC_EXCL | 0400), 0);
  testing::internal::CaptureStdout();
  int rc =
      AsUnprivileged([key] { return Stats::CreateShm(key, sizeof(Stats)) == nullptr ? 0 : 1; });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // Matching the whole output also shows that the message is printed just once.
  EXPECT_EQ(out, "***shmctl IPC_RMID failed, key " + std::to_string(key) + ", errno " +
                     std::to_string(EPERM) + "\n");
}

}  // namespace
}  // namespace velk::fs
