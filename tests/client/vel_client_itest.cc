// The cluster client against the test cluster over real sockets: both forms of
// GetClient, and the retry rules as seen at the servers (calls counted by the
// cluster, sleeps recorded by the clock seam, faults injected at the file
// servers).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;

// One test cluster serves all tests of a suite, and SetUp puts its state back before each of them.
// ClusterRetry inherits the suite functions, so it starts a cluster of its own.
class ClusterClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SetUpTestSuite runs once for each suite built on this fixture, while common_init must run
    // once in the process.
    static bool started = false;  // once per process
    if (!started) {
      ASSERT_EQ(common_init(), 0);
    }
    started = true;
    tc_ = new TestCluster;
    ASSERT_TRUE(tc_->Start({"--cldbs", "1", "--fileservers", "2"}));
  }
  static void TearDownTestSuite() {
    delete tc_;
    tc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs1 clear"));
    // Container 2049 goes back to file server 0 alone, because a test may have given it a second
    // replica.
    ASSERT_TRUE(tc_->Ok("cldb0 servers 2049 0"));
  }
  static std::vector<uint64_t> Cldbs() {
    return {(uint64_t{TestCluster::kCldbIp} << 32) | tc_->cldbPorts()[0]};
  }
  // A cluster-form client, soft or hard mounted.
  static std::unique_ptr<VelClient> Client(bool hard) {
    // The switch has the opposite sense of the parameter and has to be set before GetClient for
    // the new client to take it up.
    DisableHardMount(!hard);
    auto ips = Cldbs();
    VelClient* c =
        VelClient::GetClient("velk.test", ips.data(), 1, 0, 0, 0, nullptr, nullptr, false);
    return std::unique_ptr<VelClient>(c);
  }
  static uint64_t Calls(const std::string& t, int proc) { return tc_->Calls(t, proc); }
  static FidMsg Fid(uint32_t cinum) {
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(cinum);
    f.set_uniq(1);
    return f;
  }

  static TestCluster* tc_;
};
TestCluster* ClusterClient::tc_ = nullptr;

TEST_F(ClusterClient, BothForms) {
  auto c = Client(false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->clusterPath(), "/velk/velk.test");
  ASSERT_TRUE(c->rootVolumeName().has_value());
  EXPECT_EQ(*c->rootVolumeName(), "velk.cluster.root");
  EXPECT_EQ(c->rootCid(), 2049u);
  EXPECT_FALSE(c->cidCache().isHardMount());
  FidMsg root;
  c->GetRootFid(&root);
  EXPECT_EQ(root.cinum(), 16u);
  EXPECT_EQ(root.uniq(), 2u);
  EXPECT_EQ(c->cldbIps(), Cldbs());

  // Direct form against one file server: no root volume, expiry off, hard.
  uint32_t expire = ExpireCidCacheInSecs();
  // The direct form names no cluster and no CLDB, only the container and the file server's
  // address. It also sets the process-wide cache expiry to 0.
  std::unique_ptr<VelClient> d(VelClient::GetClient(nullptr, nullptr, 0, 2049, TestCluster::kCldbIp,
                                                    tc_->fsPorts()[0], "fs0", nullptr, false));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->rootVolumeName().has_value());
  EXPECT_EQ(ExpireCidCacheInSecs(), 0u);
  EXPECT_TRUE(d->cidCache().isHardMount());
  ASSERT_TRUE(tc_->Ok("fs0 fault 1 status 0 times 1"));
  VelClntFileAttr fa;
  EXPECT_EQ(d->GetAttr(Fid(300), &fa, nullptr), 0);
  // Puts back the expiry that making the direct client changed, since other tests share the
  // process.
  SetExpireCidCacheInSecs(expire);
}

TEST_F(ClusterClient, NoCldbAnswersGivesNoClient) {
  // Any waiting between attempts goes to the manual clock, so the test does not sleep for real.
  ManualClock clock;
  ScopedClock scoped(&clock);
  DisableHardMount(true);
  uint64_t dead = (uint64_t{TestCluster::kCldbIp} << 32) | 1;  // nobody listens on port 1
  EXPECT_EQ(VelClient::GetClient("velk.test", &dead, 1, 0, 0, 0, nullptr, nullptr, false), nullptr);
}

TEST_F(ClusterClient, FailingReplicaIsDroppedAndAnotherServes) {
  ASSERT_TRUE(tc_->Ok("cldb0 servers 2049 0,1"));
  auto c = Client(false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  ASSERT_TRUE(tc_->Ok("fs1 reset"));
  // The first replica fails; the read goes on to the other one.
  ManualClock clock;
  ScopedClock scoped(&clock);
  VelClntFileAttr fa;
  // The faults on procedure 1 apply in turn: the first call has its connection closed, and a later
  // one at fs0 would get status 0. The counts below show that the client went to fs1 instead of
  // coming back.
  ASSERT_TRUE(tc_->Ok("fs0 fault 1 close times 1"));
  ASSERT_TRUE(tc_->Ok("fs0 fault 1 status 0"));
  ASSERT_TRUE(tc_->Ok("fs1 fault 1 status 0"));
  EXPECT_EQ(c->GetAttr(Fid(500), &fa, nullptr), 0);
  EXPECT_EQ(Calls("fs0", 1), 1u);
  EXPECT_EQ(Calls("fs1", 1), 1u);
  EXPECT_EQ(clock.SleepSecs(), (std::vector<int64_t>{1}));

  // A server without the newer set-attributes procedure: 125 once, then 2 for good.
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  ASSERT_TRUE(tc_->Ok("fs0 fault 125 reject"));
  ASSERT_TRUE(tc_->Ok("fs0 fault 2 status 0"));
  VelClntFileAttr set;
  set.mask = BitMask::ModeBit;
  set.mode = 0600;
  ASSERT_TRUE(tc_->Ok("cldb0 servers 2049 0"));
  // The client still holds the old replica list, so the entry is dropped to make it look up the
  // container again and find only fs0.
  c->cidCache().RemoveEntryForCid(2049);
  EXPECT_EQ(c->SetAttr(Fid(501), set), 0);
  EXPECT_EQ(c->SetAttr(Fid(502), set), 0);
  EXPECT_EQ(Calls("fs0", 125), 1u);
  // The first SetAttr sends 125, is rejected and falls back to 2; the second goes straight to 2.
  // That makes one call of 125 and two of 2.
  EXPECT_EQ(Calls("fs0", 2), 2u);
}

// One schedule: the faults to inject, then the result, sleeps and call counts expected at the
// servers. The counts cover only the call under test, not the warm-up.
struct RetryCase {
  const char* name;
  bool hard;
  bool update;
  std::vector<std::string> faults;  // control lines for fs0
  int result;
  std::vector<int64_t> sleeps;
  uint64_t sends;        // at fs0
  uint64_t cldbLookups;  // container lookups (4) the retries caused
  uint64_t failReports;  // ContainerOnFileServerFail (8)
};

class ClusterRetry : public ClusterClient, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ClusterRetry, ScheduleAtTheServers) {
  const RetryCase& rc = GetParam();
  auto c = Client(rc.hard);
  ASSERT_NE(c, nullptr);
  // Static, so the ids go on across cases: the first case tests file 1000 and warms up with 1001,
  // the next uses 1002 and 1003.
  static uint32_t cinum = 1000;
  FidMsg fid = Fid(cinum++);
  VelClntFileAttr fa;
  ASSERT_TRUE(tc_->Ok("fs0 fault 1 status 0 times 1"));  // warms the container entry
  ASSERT_EQ(c->GetAttr(Fid(cinum++), &fa, nullptr), 0);
  // The resets come after the warm-up call, so that neither it nor its container lookup counts
  // below. The faults are set only after them.
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  ASSERT_TRUE(tc_->Ok("cldb0 reset"));
  for (const auto& f : rc.faults) ASSERT_TRUE(tc_->Ok("fs0 fault " + f)) << f;
  ManualClock clock;
  int result;
  {
    // The manual clock covers just the call under test; the cluster's control calls run outside
    // it.
    ScopedClock scoped(&clock);
    if (rc.update) {
      VelClntFileAttr set;
      set.mask = BitMask::ModeBit;
      set.mode = 0640;
      result = c->SetAttr(fid, set);
    } else {
      result = c->GetAttr(fid, &fa, nullptr);
    }
  }
  EXPECT_EQ(result, rc.result);
  EXPECT_EQ(clock.SleepSecs(), rc.sleeps);
  auto fs = tc_->Counters("fs0");
  // This counter covers all procedures at fs0, so a rejected 125 followed by 2 counts as two
  // sends.
  EXPECT_EQ(fs["calls"], rc.sends);
  EXPECT_EQ(Calls("cldb0", 4), rc.cldbLookups);
  EXPECT_EQ(Calls("cldb0", 8), rc.failReports);
}

// The container has a single server here, so a read that loses it needs a new lookup before the
// next try. SoftTransportEagainAtThirdTry makes three sends with a lookup before the second and
// the third, hence 2. HardReadLinear has eleven closed connections, so eleven lookups and a
// twelfth send that succeeds. Reported updates differ: HardUpdateReportedDecreasing makes four
// failure reports and no lookup.
const RetryCase kRetryCases[] = {
    {"SoftTransportEagainAtThirdTry", false, false, {"1 close"}, EAGAIN, {1, 1}, 3, 2, 0},
    {"SoftNoMasterDropsTheEntry", false, false, {"1 status 3"}, EAGAIN, {1, 1}, 3, 2, 0},
    {"NoMasterThenSuccess", false, false, {"1 status 3 times 1", "1 status 0"}, 0, {1}, 2, 1, 0},
    {"NotOnNodeFirstTryNoSleepSoftLastServer", false, false, {"1 status 19"}, EAGAIN, {}, 1, 0, 0},
    {"HardNotOnNodeRetriesAtOnce",
     true,
     false,
     {"1 status 19 times 1", "1 status 0"},
     0,
     {},
     2,
     1,
     0},
    {"SoftServerRetryReadNoServerLeft", false, false, {"1 status 119"}, EAGAIN, {}, 1, 0, 0},
    {"FinalStatus", true, false, {"1 status 2"}, 2, {}, 1, 0, 0},
    {"HardReadLinear",
     true,
     false,
     {"1 close times 11", "1 status 0"},
     0,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9},
     12,
     11,
     0},
    {"HardUpdateReportedDecreasing",
     true,
     true,
     {"125 close times 4", "125 status 0"},
     0,
     {15, 5, 3, 3},
     5,
     0,
     4},
    {"UpdateWithoutNewerProcedure", true, true, {"125 reject", "2 status 0"}, 0, {}, 2, 0, 0},
};

// A case runs as Rules/ClusterRetry.ScheduleAtTheServers/ followed by its name, which allows
// filtering for a single schedule.
INSTANTIATE_TEST_SUITE_P(Rules, ClusterRetry, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::fs
