/*
 * Checks which uid and groups go into a request: those of a user looked up by name, of the calling
 * thread's own user, or of the process. The process identity is a shared snapshot replaced as a
 * whole, so the test that publishes others ends with InitCreds to put the real one back. The
 * thread user is state of the thread, cleared by a null restore. The allow-list tests build
 * conf/proxy under a temporary VELK_HOME and move a manual clock to see when the gate looks there
 * again.
 */
#include "client/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.h"

namespace velk::fs {
namespace {

std::vector<uint32_t> Gids(const CredentialsMsg& c) { return {c.gids().begin(), c.gids().end()}; }

// An effective group already in the list leaves the order alone even when it is not first, as 7 in
// {5, 7, 9}. A missing one takes the first place and the entry it displaces goes to the end: 3
// gives {3, 7, 9, 5}.
TEST(Identity, EffectiveGroupGoesFirstOnlyWhenMissing) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(ArrangeGroups(V{5, 7, 9}, 7), (V{5, 7, 9}));
  EXPECT_EQ(ArrangeGroups(V{5, 7, 9}, 3), (V{3, 7, 9, 5}));
  EXPECT_EQ(ArrangeGroups(V{}, 3), (V{3}));
}

TEST(Identity, ProcessIdentityMatchesTheSystem) {
  ASSERT_EQ(InitCreds(), 0);
  auto id = CurrentIdentity();
  EXPECT_EQ(id->uid, getuid());
  EXPECT_EQ(id->gid, getgid());
  EXPECT_EQ(id->euid, geteuid());
  ASSERT_FALSE(id->gids.empty());
  bool hasEgid = std::find(id->gids.begin(), id->gids.end(), getegid()) != id->gids.end();
  EXPECT_TRUE(hasEgid);
  CredentialsMsg c;
  SetattrMsg s;
  // With no name given and no thread user set, the process snapshot is used; the owner group is
  // the real gid, not the effective one.
  ASSERT_EQ(AddCredentials(&c, nullptr, &s), 0);
  EXPECT_EQ(c.uid(), id->uid);
  EXPECT_EQ(Gids(c), id->gids);
  EXPECT_EQ(s.gid(), id->gid);
  EXPECT_FALSE(c.has_isroot());
  EXPECT_FALSE(c.has_username());
}

TEST(Identity, NamedUsers) {
  CredentialsMsg c;
  SetattrMsg s;
  ASSERT_EQ(AddCredentials(&c, "root", &s), 0);
  EXPECT_EQ(c.uid(), 0u);
  ASSERT_GE(c.gids_size(), 1);
  EXPECT_EQ(c.gids(0), 0u);
  EXPECT_EQ(s.uid(), 0u);
  EXPECT_EQ(s.gid(), 0u);

  ASSERT_EQ(AddCredentials(&c, "nobody", nullptr), 0);
  EXPECT_EQ(c.uid(), 65534u);
  EXPECT_EQ(Gids(c), (std::vector<uint32_t>{65534}));  // only the primary group

  // Old values are put in first to show that a failed lookup clears them, so the previous user's
  // identity cannot stay in the message.
  c.set_uid(9);
  c.add_gids(9);
  EXPECT_EQ(AddCredentials(&c, "no-such-user-velk", &s), -1);
  EXPECT_FALSE(c.has_uid());
  EXPECT_EQ(c.gids_size(), 0);
}

TEST(Identity, ThreadUsers) {
  ASSERT_EQ(InitCreds(), 0);
  auto id = CurrentIdentity();
  CredentialsMsg c;
  SetattrMsg s;

  // Equal to the process user: the process identity, with its own gid as owner group.
  uint32_t other[] = {4242, 4343};
  SetThreadLocalUserInfo(id->uid, other, 2);
  ASSERT_EQ(AddCredentials(&c, nullptr, &s), 0);
  EXPECT_EQ(Gids(c), id->gids);
  EXPECT_EQ(s.gid(), id->gid);

  // A uid other than the process's brings its own groups in the order given, and the first of
  // them, 4242, becomes the owner group.
  SetThreadLocalUserInfo(id->uid + 1000, other, 2);
  ASSERT_EQ(AddCredentials(&c, nullptr, &s), 0);
  EXPECT_EQ(c.uid(), id->uid + 1000);
  EXPECT_EQ(Gids(c), (std::vector<uint32_t>{4242, 4343}));
  EXPECT_EQ(s.uid(), id->uid + 1000);
  EXPECT_EQ(s.gid(), 4242u);

  // No groups: an empty list, and the process's group as owner group.
  SetThreadLocalUserInfo(id->uid + 1000, nullptr, 0);
  ASSERT_EQ(AddCredentials(&c, nullptr, &s), 0);
  EXPECT_EQ(c.gids_size(), 0);
  EXPECT_EQ(s.gid(), id->gid);
  RestoreThreadLocalUserInfo(nullptr);
  EXPECT_EQ(ThreadLocalUser(), nullptr);
}

TEST(Identity, SaveSetRestore) {
  EXPECT_EQ(SaveThreadLocalUserInfo(5), nullptr);
  // Saving while no user is set gives null, and restoring that null removes user 5 rather than
  // leaving it in place.
  auto none = SaveThreadLocalUserInfo(5);
  uint32_t g1[] = {1, 2, 3};
  SetThreadLocalUserInfo(5, g1, 3);
  RestoreThreadLocalUserInfo(std::move(none));
  EXPECT_EQ(ThreadLocalUser(), nullptr);

  SetThreadLocalUserInfo(7, g1, 3);
  auto saved = SaveThreadLocalUserInfo(8);
  uint32_t g2[] = {80};
  SetThreadLocalUserInfo(8, g2, 1);
  RestoreThreadLocalUserInfo(std::move(saved));
  ASSERT_NE(ThreadLocalUser(), nullptr);
  EXPECT_EQ(ThreadLocalUser()->userID, 7u);
  EXPECT_EQ(ThreadLocalUser()->groupIDList, (std::vector<uint32_t>{1, 2, 3}));
  RestoreThreadLocalUserInfo(nullptr);
}

TEST(Identity, LookupsGrowTheirBuffers) {
  // Sixteen bytes cannot hold root's record, so the lookup has to enlarge its buffer and retry;
  // the shared size keeps the grown value.
  UserBufferSize = 16;
  GroupBufferSize = 16;
  EXPECT_EQ(GetUserName(0), "root");
  EXPECT_GT(UserBufferSize.load(), 16);
  EXPECT_EQ(GetGroupName(0), "root");
  EXPECT_GT(GroupBufferSize.load(), 16);
  // An id without an entry comes back as its decimal digits, whereas an unknown name is an error
  // (EINVAL).
  EXPECT_EQ(GetUserName(1234567), "1234567");
  EXPECT_EQ(GetGroupName(1234567), "1234567");
  int32_t v = -1;
  // Shrunk again so that the lookup by name has to grow the buffer too.
  UserBufferSize = 16;
  EXPECT_EQ(GetUid("nobody", &v), 0);
  EXPECT_EQ(v, 65534);
  EXPECT_EQ(GetUid("no-such-user-velk", &v), EINVAL);
  EXPECT_EQ(GetGid("root", &v, false), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(GetGid("no-such-group-velk", &v, false), EINVAL);
}

// A snapshot is never torn or freed under a reader.
TEST(Identity, ConcurrentReplacementKeepsSnapshotsWhole) {
  auto a = std::make_shared<ProcessIdentity>();
  a->uid = 1;
  a->gids = {10, 11};
  auto b = std::make_shared<ProcessIdentity>();
  b->uid = 2;
  b->gids = {20};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      CredentialsMsg c;
      while (!stop.load()) {
        AddCredentials(&c, nullptr, nullptr);
        auto g = Gids(c);
        // Uid 1 with group 20 would mean that a reader saw half of a replacement.
        if (c.uid() == 1 && g != std::vector<uint32_t>{10, 11}) torn++;
        if (c.uid() == 2 && g != std::vector<uint32_t>{20}) torn++;
      }
    });
  }
  for (int i = 0; i < 3000; i++) {
    PublishIdentity(i % 2 ? a : b);
    // Carries the same pair as b, uid 2 with group 20, so the readers' checks hold for it as well.
    if (i % 100 == 0) SetIdentityFromTicket(2, {20});
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  ASSERT_EQ(InitCreds(), 0);
}

// The allow list in a temporary installation directory (run as root).
class AllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves home_ empty, which tells TearDown, run even then, that there is nothing to
    // undo.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own conf/proxy as user 0";
    char tmpl[] = "/tmp/velk-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    proxy_ = home_ + "/conf/proxy";
    std::filesystem::create_directories(proxy_);
    // The umask applies to create_directories, so the mode is set outright.
    chmod(proxy_.c_str(), 0755);
    user_ = GetUserName(static_cast<int32_t>(getuid()));
    std::ofstream(proxy_ + "/" + user_).put('\n');
    setenv("VELK_HOME", home_.c_str(), 1);
    setenv("VELK_IMPERSONATION_ENABLED", "", 1);  // only its presence counts
    SetClock(&clock_);
  }
  void TearDown() override {
    if (home_.empty()) return;
    // The clock is a member of the fixture and must be taken out before the fixture is destroyed.
    SetClock(nullptr);
    unsetenv("VELK_IMPERSONATION_ENABLED");
    unsetenv("VELK_HOME");
    std::filesystem::remove_all(home_);
  }
  // A new gate holds no earlier answer, so the directory is examined on each call.
  bool Allowed() {
    ImpersonationGate g;
    g.setPerformCheck(true);
    g.CheckImpersonation(user_.c_str());
    return ImpersonationEnabled();
  }
  std::string home_, proxy_, user_;
  ManualClock clock_;
};

TEST_F(AllowList, AcceptedAndRefusedLayouts) {
  EXPECT_TRUE(Allowed());
  // VELK_HOME with a trailing slash names the same directory.
  setenv("VELK_HOME", (home_ + "/").c_str(), 1);
  EXPECT_TRUE(Allowed());

  // Each refused layout is undone before the next, so that one thing is wrong at a time.
  chmod(proxy_.c_str(), 0775);
  EXPECT_FALSE(Allowed());
  chmod(proxy_.c_str(), 0755);

  ASSERT_EQ(chown(proxy_.c_str(), 65534, 0), 0);
  EXPECT_FALSE(Allowed());
  ASSERT_EQ(chown(proxy_.c_str(), 0, 0), 0);

  std::string file = proxy_ + "/" + user_;
  unlink(file.c_str());
  EXPECT_FALSE(Allowed());  // no file for this user
  ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
  EXPECT_FALSE(Allowed());  // a symbolic link is no listed user
  unlink(file.c_str());
  std::ofstream(file).put('\n');
  EXPECT_TRUE(Allowed());

  // The directory itself as a symbolic link to a good directory.
  std::string real = home_ + "/realproxy";
  // Renaming keeps the owner, mode and listed file, so the link is the only difference from an
  // accepted directory.
  ASSERT_EQ(rename(proxy_.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), proxy_.c_str()), 0);
  EXPECT_FALSE(Allowed());
}

TEST_F(AllowList, GateAsksOnlyWhenEnabledAndRechecksAfterFiveMinutes) {
  ImpersonationGate g;
  unsetenv("VELK_IMPERSONATION_ENABLED");
  g.setPerformCheck(true);
  g.CheckImpersonation(user_.c_str());
  // With the variable unset the check switches itself off, and uid 4711 passes without the allow
  // list; hence setPerformCheck(true) again below.
  EXPECT_FALSE(g.performCheck());
  EXPECT_TRUE(g.UserValidForOperation(4711, "someone"));

  setenv("VELK_IMPERSONATION_ENABLED", "1", 1);
  g.setPerformCheck(true);
  g.CheckImpersonation(user_.c_str());
  EXPECT_TRUE(g.UserValidForOperation(4711, "someone"));
  EXPECT_FALSE(g.UserValidForOperation(4711, nullptr));
  EXPECT_TRUE(g.UserValidForOperation(getuid(), nullptr));

  unlink((proxy_ + "/" + user_).c_str());
  clock_.AdvanceSecs(300);  // not yet re-examined
  EXPECT_TRUE(g.UserValidForOperation(4711, "someone"));
  // At exactly 300 seconds the old answer stood; at 301 the directory is read again and the
  // missing file refuses the user.
  clock_.AdvanceSecs(1);
  EXPECT_FALSE(g.UserValidForOperation(4711, "someone"));
}

}  // namespace
}  // namespace velk::fs
