// The container cache over real sockets against the test cluster's three CLDBs
// and two file servers: Init, container and volume lookups counted at the
// cluster, fail-over past a dead CLDB and one that is not master (slots and
// sleeps recorded through the manual clock), status 3, a batch lookup and a
// failure report that moves the master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/cldb_reply_script.h"
#include "client/cid_cache.h"
#include "client/cldb_client.h"
#include "client/rpc_channel.h"
#include "common/clock.h"
#include "common/trace.h"
#include "rpc/client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;

constexpr uint32_t kRootCid = 2049;
constexpr uint32_t kVol1Cid = 2049 + 8;  // vol1's name container, on file server 1

class CidCacheCluster : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_GT(rpc::Start(0, nullptr, 2), 0);
    rpc::SetCallTimeoutSeconds(5);
  }
  void SetUp() override {
    ModuleInfo[Module::Cidcache].level.store(TraceLevel::Fatal);
    DisableHardMount(true);
    ASSERT_TRUE(tc_.Start({"--fileservers", "2", "--volume", "vol1"})) << TestCluster::Binary();
    ASSERT_EQ(tc_.cldbPorts().size(), 3u);
  }
  void TearDown() override {
    DisableHardMount(false);
    ModuleInfo[Module::Cidcache].level.store(ModuleInfo[Module::Cidcache].defaultLevel);
  }

  uint64_t CldbAddr(int i) const {
    return (uint64_t{TestCluster::kCldbIp} << 32) | tc_.cldbPorts()[static_cast<size_t>(i)];
  }
  uint64_t FsAddr(int i) const {
    return (uint64_t{tc_.fsIp()} << 32) | tc_.fsPorts()[static_cast<size_t>(i)];
  }
  // A cache of the cluster from its three CLDBs, in order.
  std::unique_ptr<CidCache> Make(int* err = nullptr) {
    auto c = std::make_unique<CidCache>("velk.test");
    uint64_t cldbs[3] = {CldbAddr(0), CldbAddr(1), CldbAddr(2)};
    uint32_t root = 0;
    int rc = c->Init("velk.cluster.root", 3, cldbs, &root, nullptr, false);
    if (err != nullptr) {
      *err = rc;
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(root, kRootCid);
    }
    return c;
  }
  uint64_t Addr(RpcBinding* b) { return b == nullptr ? 0 : DefaultRpcChannel()->PeerAddress(b); }
  // Calls of proc summed over the three CLDBs.
  uint64_t CldbCalls(int proc) {
    uint64_t n = 0;
    for (int i = 0; i < 3; i++) n += tc_.Calls("cldb" + std::to_string(i), proc);
    return n;
  }
  void ResetCounters() {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(tc_.Ok("cldb" + std::to_string(i) + " reset"));
  }
  // The CLDB slots keep the order given to Init (the cluster's own list left out).
  void KeepConfiguredCldbs() {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(tc_.Ok("cldb" + std::to_string(i) + " cldbips off"));
  }

  TestCluster tc_;
};

// CLDB replies as the test cluster sends them, captured under the walk of the
// cldb_reply fuzz target; with VELK_CAPTURE_SEEDS set they become its seed
// (u16 length and message per reply, 0xffff for a failed call).
class CapturingChannel final : public RpcChannel {
 public:
  RpcBinding* GetBinding(const uint32_t* ips, int n, uint16_t port, const char* c) override {
    return real_->GetBinding(ips, n, port, c);
  }
  int Call(RpcBinding* b, uint16_t program, uint16_t procedure,
           const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* reply) override {
    int rc = real_->Call(b, program, procedure, req, reply);
    std::string m = rc == 0 ? reply->SerializeAsString() : "";
    const size_t len = rc == 0 ? m.size() : 0xffff;
    seed.push_back(static_cast<char>(len & 0xff));
    seed.push_back(static_cast<char>(len >> 8));
    seed += m;
    return rc;
  }
  uint64_t PeerAddress(RpcBinding* b) override { return real_->PeerAddress(b); }
  bool IsPeerLocal(RpcBinding* b) override { return real_->IsPeerLocal(b); }
  uint16_t ServerIndexHint(RpcBinding* b) override { return real_->ServerIndexHint(b); }
  void SetServerIndexHint(RpcBinding* b, uint16_t i) override { real_->SetServerIndexHint(b, i); }
  std::string seed;

 private:
  RpcChannel* real_ = DefaultRpcChannel();
};

TEST_F(CidCacheCluster, TheFuzzWalkOverRealReplies) {
  CapturingChannel cap;
  {
    CidCache c("velk.test");
    c.SetRpcChannel(&cap);
    fuzzwalk::WalkCache(&c, CldbAddr(0));
    int row = 0;
    EXPECT_EQ(Addr(c.GetBinding(kVol1Cid, false, &row)), FsAddr(1));
    EXPECT_EQ(c.CheckInvariants(), "");
  }
  EXPECT_GT(cap.seed.size(), 100u);
  if (const char* dir = std::getenv("VELK_CAPTURE_SEEDS")) {
    std::ofstream(std::string(dir) + "/cldb_reply/walk", std::ios::binary) << cap.seed;
  }
}

TEST_F(CidCacheCluster, VolumeThenContainerLookupsCostTheExpectedCalls) {
  auto c = Make();
  // The root lookup brought the cluster's own CLDB list: three slots.
  int bound = 0;
  for (int i = 0; i < CidCache::CldbTabSz; i++) bound += c->CldbSlot(i) != nullptr;
  EXPECT_EQ(bound, 3);
  EXPECT_FALSE(c->isHardMount());
  ResetCounters();

  uint32_t cid = 0;
  ASSERT_EQ(c->GetCidForVolume("vol1", VolLinkAttrTypeWritable, &cid, nullptr, false, false), 0);
  EXPECT_EQ(cid, kVol1Cid);
  int row;
  // The root lookup's answer already placed the volume's root container.
  EXPECT_EQ(Addr(c->GetBinding(kVol1Cid, false, &row)), FsAddr(1));
  EXPECT_EQ(Addr(c->GetBinding(kVol1Cid + 1, true, &row)), FsAddr(1));   // one container lookup
  EXPECT_EQ(Addr(c->GetBinding(kRootCid + 2, false, &row)), FsAddr(0));  // and another
  EXPECT_EQ(Addr(c->GetBinding(kRootCid + 2, true, &row)), FsAddr(0));
  uint32_t again = 0;
  ASSERT_EQ(c->GetCidForVolume("vol1", VolLinkAttrTypeWritable, &again, nullptr, false, false), 0);
  EXPECT_EQ(CldbCalls(cldbproc::ContainerRootLookupProc), 1u);
  EXPECT_EQ(CldbCalls(cldbproc::ContainerLookupProc), 2u);
  // Unknown volumes and containers: the CLDB's answer, nothing cached.
  EXPECT_EQ(c->GetCidForVolume("nosuch", VolLinkAttrTypeWritable, &cid, nullptr, false, false),
            ENOENT);
  EXPECT_EQ(c->GetBinding(77, false, &row), nullptr);
  EXPECT_EQ(c->CheckInvariants(), "");

  // Mount point and cluster information.
  FidMsg mnt;
  bool isRoot = true;
  EXPECT_EQ(c->GetVolumeMountPoint(2, &mnt, &isRoot), 0);
  EXPECT_FALSE(isRoot);
  EXPECT_EQ(mnt.cid(), kRootCid);
  EXPECT_EQ(c->GetVolumeMountPoint(1, &mnt, &isRoot), 0);
  EXPECT_TRUE(isRoot);
  char* zk = c->getZkConnectString();
  ASSERT_NE(zk, nullptr);
  EXPECT_STREQ(zk, "127.0.0.2:5181");
  free(zk);
}

TEST_F(CidCacheCluster, FailOverPastADeadCldbAndOneThatIsNotMaster) {
  KeepConfiguredCldbs();
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard mount" : "soft mount");
    DisableHardMount(!hard);
    auto c = Make();
    EXPECT_EQ(c->isHardMount(), hard);
    ResetCounters();
    ASSERT_TRUE(tc_.Ok("cldb0 kill"));
    ASSERT_TRUE(tc_.Ok("cldb1 notmaster on"));
    ManualClock clock;
    ScopedClock scoped(&clock);
    int row;
    uint32_t cid = kRootCid + 1;
    if (hard) {
      EXPECT_EQ(Addr(c->GetBinding(cid, false, &row)), FsAddr(0));
      EXPECT_EQ(clock.SleepSecs(), (std::vector<int64_t>{1, 1}));
    } else {
      EXPECT_EQ(c->GetBinding(cid, false, &row), nullptr);  // the dead one
      EXPECT_EQ(c->GetBinding(cid, false, &row), nullptr);  // not master
      EXPECT_EQ(Addr(c->GetBinding(cid, false, &row)), FsAddr(0));
      EXPECT_EQ(clock.SleepSecs(), (std::vector<int64_t>{1, 1}));
    }
    EXPECT_EQ(tc_.Calls("cldb1", cldbproc::ContainerLookupProc), 1u);
    EXPECT_EQ(tc_.Calls("cldb2", cldbproc::ContainerLookupProc), 1u);
    // The next request of any thread starts at the good CLDB.
    EXPECT_EQ(c->CurrentCldb(), 2);
    EXPECT_NE(c->GetBinding(cid + 1, false, &row), nullptr);
    EXPECT_EQ(tc_.Calls("cldb2", cldbproc::ContainerLookupProc), 2u);
    EXPECT_EQ(tc_.Calls("cldb1", cldbproc::ContainerLookupProc), 1u);
    ASSERT_TRUE(tc_.Ok("cldb1 notmaster off"));
    ASSERT_TRUE(tc_.Ok("cldb0 restart"));
    ASSERT_TRUE(tc_.Ok("cldb0 cldbips off"));
  }
}

TEST_F(CidCacheCluster, NotReadySwitchesToAHardMount) {
  KeepConfiguredCldbs();
  auto c = Make();
  EXPECT_FALSE(c->isHardMount());
  DisableHardMount(false);
  ASSERT_TRUE(tc_.Ok("cldb0 fault 4 status 3 times 3"));
  ResetCounters();
  ManualClock clock;
  ScopedClock scoped(&clock);
  int row;
  EXPECT_EQ(Addr(c->GetBinding(kRootCid + 1, false, &row)), FsAddr(0));
  EXPECT_TRUE(c->isHardMount());
  EXPECT_EQ(clock.SleepSecs(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(tc_.Calls("cldb0", cldbproc::ContainerLookupProc), 4u);
}

TEST_F(CidCacheCluster, BatchLookupAndFailureReport) {
  auto c = Make();
  ResetCounters();
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 250; i++) ids.push_back(kRootCid + i);
  cldb::ContainerLookupResponse resp;
  ASSERT_EQ(c->getContainerInfo(ids.data(), static_cast<uint32_t>(ids.size()), &resp), 0);
  EXPECT_EQ(CldbCalls(cldbproc::ContainerLookupProc), 1u);  // one request carries them all
  EXPECT_GT(resp.containers_size(), 0);
  int row;
  EXPECT_EQ(c->NumFileServers(kRootCid + 1), 0);  // nothing cached

  // Two servers, the first the master; its failure moves the master.
  ASSERT_TRUE(tc_.Ok("cldb0 servers 2050 0,1"));
  ASSERT_TRUE(tc_.Ok("cldb1 servers 2050 0,1"));
  ASSERT_TRUE(tc_.Ok("cldb2 servers 2050 0,1"));
  RpcBinding* m = c->GetBinding(2050, true, &row);
  ASSERT_EQ(Addr(m), FsAddr(0));
  EXPECT_EQ(c->NumFileServers(2050), 2);
  ResetCounters();
  EXPECT_EQ(c->ReportNodeFailure(2050, m, row), 0);
  EXPECT_EQ(CldbCalls(cldbproc::ContainerOnFileServerFailProc), 1u);
  EXPECT_EQ(Addr(c->GetBinding(2050, true, &row)), FsAddr(1));
  EXPECT_EQ(c->NumFileServers(2050), 1);
  EXPECT_EQ(CldbCalls(cldbproc::ContainerLookupProc), 0u);
  EXPECT_EQ(c->CheckInvariants(), "");
}

}  // namespace
}  // namespace velk::fs
