// The test cluster's CLDBs over real sockets: this process calls them with the
// RPC client face; replies are checked field by field and, as captured by the
// cluster, decoded by protoc against proto/cldb.proto. Then every fault switch
// and the process controls (kill, restart, stop) act once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/cldb.pb.h"
#include "rpc/client.h"
#include "testutil/protoc.h"
#include "testutil/testcluster.h"

using namespace velk::fs;
using velk::testutil::TestCluster;
using Clock = std::chrono::steady_clock;

namespace {

// Starts one cluster of three CLDBs and two file servers for the whole suite and sends each test's
// requests to a chosen CLDB by its index. A test usually arranges a state through text control
// lines, makes a call, and then checks the parsed reply, the counters or the captured bytes. The
// servers are shared, so SetUp puts their switches, counters and the call timeout back before each
// test. The last test starts a smaller cluster of its own, because it kills the process that holds
// the cluster together.
constexpr uint16_t kCldb = 2345;

// Takes two hex digits at a time, so "0a41" gives the bytes 10 and 65. An odd last digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return s;
}

// The captured reply of the last call of `proc`, decoded by protoc.
std::string DecodedReply(TestCluster& tc, const std::string& target, int proc,
                         const std::string& type) {
  // The server is asked for its latest call of this procedure, so this has to run before the test
  // makes another one to the same server. Failures come back as text, which then fails the
  // caller's search and is printed with it.
  std::string last = tc.Control(target + " last " + std::to_string(proc));
  size_t p = last.find("reply=");
  if (p == std::string::npos) return "no capture: " + last;
  bool ok = false;
  std::string text = velk::testutil::ProtocDecode("velk.fs.cldb." + type, "cldb.proto",
                                                  Unhex(last.substr(p + 6)), &ok);
  return ok ? text : "protoc failed";
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0.
char ProcessState(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
  // for the last one. In "812 (a) b) Z 1" the state is the character two places after it.
  std::string s(buf, n);
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : 0;
}

class Cldb : public ::testing::Test {
 protected:
  // One cluster for the suite; each test starts from its switches off.
  static void SetUpTestSuite() {
    // The pointer is set before any assertion can leave this function, so TearDownTestSuite can
    // delete the cluster even when the start fails.
    cluster_ = new TestCluster();
    ASSERT_GT(rpc::Start(0, nullptr, 2), 0);
    ASSERT_TRUE(cluster_->Start({"--fileservers", "2", "--volume", "vol1", "--volume", "vol2"}))
        << TestCluster::Binary();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    // Some tests lower the timeout to 1 second, and a failed ASSERT can leave them before they
    // raise it again.
    rpc::SetCallTimeoutSeconds(5);
    ASSERT_NE(cluster_, nullptr);
    ASSERT_EQ(tc_.cldbPorts().size(), 3u);
    ASSERT_EQ(tc_.fsPorts().size(), 2u);
    // Undoes what the tests switch: fault rules, the not-master state, the left-out address list
    // and the changed server list of container 2049. The counters are zeroed last, and
    // CountersCountCallsAndBytes relies on that for its exact numbers.
    for (const char* c : {"cldb clear", "cldb notmaster off", "cldb cldbips on",
                          "cldb servers 2049 -", "cldb reset"}) {
      ASSERT_EQ(tc_.Control(c).rfind("OK", 0), 0u) << c;
    }
  }
  RpcBinding* Cldb_(int i) {
    // Static, because the Peer holds only a pointer to the address and that pointer must stay
    // valid after this function returns.
    static uint32_t ip = TestCluster::kCldbIp;
    rpc::Peer p;
    p.ips = &ip;
    p.numIps = 1;
    p.port = tc_.cldbPorts()[static_cast<size_t>(i)];
    return rpc::GetBinding(p);
  }
  // Returns the result of the RPC alone. The server's own verdict is in resp->status(), so a
  // lookup of an unknown container returns 0 here and ENOENT there.
  int Lookup(int cldb, std::vector<int32_t> cids, cldb::ContainerLookupResponse* resp) {
    cldb::ContainerLookupRequest req;
    for (int32_t c : cids) req.add_containerid(c);
    req.mutable_creds()->set_uid(getuid());
    return rpc::Call(Cldb_(cldb), kCldb, cldb::ContainerLookupProc, req, resp);
  }
  static TestCluster* cluster_;
  // Bound when gtest constructs the fixture for a test, which happens after SetUpTestSuite has set
  // cluster_.
  TestCluster& tc_ = *cluster_;
};
TestCluster* Cldb::cluster_ = nullptr;

TEST_F(Cldb, ContainerLookupNamesMasterAndReplicas) {
  cldb::ContainerLookupResponse resp;
  ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  ASSERT_EQ(resp.containers_size(), 1);
  const auto& ci = resp.containers(0);
  EXPECT_EQ(ci.containerid(), 2049);
  EXPECT_EQ(ci.volumeid(), 1);
  EXPECT_TRUE(ci.namecontainer());
  ASSERT_EQ(ci.aservers_size(), 1);
  EXPECT_EQ(ci.mserver().ips(0).host(), 0x7F000002);
  EXPECT_EQ(ci.mserver().ips(0).port(), tc_.fsPorts()[0]);
  EXPECT_FALSE(ci.mserver().topology().empty());
  // Volume 1 (vol1) lives on the second file server; unknown ids are left out.
  ASSERT_EQ(Lookup(1, {2058, 99, 2049 + 16}, &resp), 0);
  // Three ids were asked for and 99 is the unknown one, so the entries for 2058 and 2065 move up
  // and keep the order of the request.
  ASSERT_EQ(resp.containers_size(), 2);
  EXPECT_EQ(resp.containers(0).containerid(), 2058);
  EXPECT_FALSE(resp.containers(0).namecontainer());
  EXPECT_EQ(resp.containers(0).mserver().ips(0).port(), tc_.fsPorts()[1]);
  // In control lines a procedure goes by its number, here 4. Decoding the raw bytes with protoc
  // checks the wire form independently of the message classes this process was built with.
  std::string text = DecodedReply(tc_, "cldb1", 4, "ContainerLookupResponse");
  EXPECT_NE(text.find("containerId: 2058"), std::string::npos) << text;
  EXPECT_NE(text.find("containerId: 2065"), std::string::npos) << text;
  // A snapshot container names its snapshot and its read-write container.
  ASSERT_EQ(Lookup(0, {static_cast<int32_t>(2049 | 3 << 20)}, &resp), 0);
  ASSERT_EQ(resp.containers_size(), 1);
  // The id packs the snapshot above bit 20: 3 << 20 is 3145728, and with 2049 it makes 3147777.
  // The low 20 bits give back the read-write container.
  EXPECT_EQ(resp.containers(0).snapshotid(), 3);
  EXPECT_EQ(resp.containers(0).rwcontainerid(), 2049);
  // Nothing known: 2 (ENOENT).
  ASSERT_EQ(Lookup(0, {77, 2049 + 4}, &resp), 0);
  // The RPC succeeds even when nothing is found; only the status tells. 2049 + 4 is 2053, which
  // belongs to no volume although it lies close to the root volume's containers.
  EXPECT_EQ(resp.status(), ENOENT);
  EXPECT_EQ(resp.containers_size(), 0);
}

TEST_F(Cldb, RootLookupGivesTheVolumeRootAndWhatWasAskedFor) {
  // The flag extras sets the three optional wishes in the request and also says whether their
  // fields must be in the reply. The expected containers 2049 and 2065 are the first ones of their
  // volumes.
  struct Case {
    const char* volume;
    bool extras;
    int status;
    int32_t cid;
  } cases[] = {
      {"velk.cluster.root", true, 0, 2049},
      {"vol2", false, 0, 2049 + 16},
      {"nosuch", true, ENOENT, 0},
  };
  for (const auto& c : cases) {
    cldb::ContainerRootLookupRequest req;
    req.set_rootpath(c.volume);
    req.set_wantmirror(true);
    req.set_needzkinfo(c.extras);
    req.set_wantclienttopo(c.extras);
    req.set_wantcldbips(c.extras);
    cldb::ContainerRootLookupResponse resp;
    ASSERT_EQ(rpc::Call(Cldb_(2), kCldb, cldb::ContainerRootLookupProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), c.status) << c.volume;
    // The checks below read the container of a volume that was found, so the ENOENT case stops
    // here.
    if (c.status != 0) continue;
    EXPECT_EQ(resp.container().containerid(), c.cid);
    EXPECT_FALSE(resp.ismirror());
    // Presence is tested, not content: a field that was not asked for must be absent, and one that
    // was must be set.
    EXPECT_EQ(resp.has_zkconnectstring(), c.extras);
    EXPECT_EQ(resp.has_clienttopo(), c.extras);
    // One entry for each of the three CLDBs, in the order of cldbPorts(), which the port check on
    // entry 1 relies on.
    EXPECT_EQ(resp.ipports_size(), c.extras ? 3 : 0);
    if (c.extras) {
      EXPECT_EQ(resp.ipports(1).port(), tc_.cldbPorts()[1]);
      std::string text = DecodedReply(tc_, "cldb2", 5, "ContainerRootLookupResponse");
      EXPECT_NE(text.find("zkConnectString: \"127.0.0.2:5181\""), std::string::npos) << text;
      EXPECT_NE(text.find("port: " + std::to_string(tc_.cldbPorts()[2])), std::string::npos)
          << text;
    }
  }
  // Left out on request.
  ASSERT_TRUE(tc_.Ok("cldb2 cldbips off"));
  cldb::ContainerRootLookupRequest req;
  req.set_rootpath("vol1");
  req.set_wantcldbips(true);
  cldb::ContainerRootLookupResponse resp;
  ASSERT_EQ(rpc::Call(Cldb_(2), kCldb, cldb::ContainerRootLookupProc, req, &resp), 0);
  // The request asks for the addresses and the switch still wins. It stays off at the end of this
  // test; the next SetUp turns it on again.
  EXPECT_EQ(resp.ipports_size(), 0);
}

TEST_F(Cldb, FailedServerReportMovesTheMaster) {
  ASSERT_TRUE(tc_.Ok("cldb0 servers 2049 0,1"));
  cldb::ContainerLookupResponse look;
  ASSERT_EQ(Lookup(0, {2049}, &look), 0);
  // Gives container 2049 a second server, since the master can move only if another replica is
  // there to take over.
  ASSERT_EQ(look.containers(0).aservers_size(), 2);
  cldb::ContainerOnFileServerFailRequest req;
  req.set_containerid(2049);
  req.mutable_fileserver()->set_host(0x7F000002);
  req.mutable_fileserver()->set_port(tc_.fsPorts()[0]);
  cldb::ContainerOnFileServerFailResponse resp;
  ASSERT_EQ(rpc::Call(Cldb_(0), kCldb, cldb::ContainerOnFileServerFailProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  // The reported server is matched by host and port and dropped from the list: of servers 0 and 1
  // only 1 is left, and it becomes the master.
  EXPECT_EQ(resp.container().mserver().ips(0).port(), tc_.fsPorts()[1]);
  EXPECT_EQ(resp.container().aservers_size(), 1);
  std::string text = DecodedReply(tc_, "cldb0", 8, "ContainerOnFileServerFailResponse");
  EXPECT_NE(text.find("port: " + std::to_string(tc_.fsPorts()[1])), std::string::npos) << text;
  // The last server stays, and an unknown container is 2.
  req.mutable_fileserver()->set_port(tc_.fsPorts()[1]);
  ASSERT_EQ(rpc::Call(Cldb_(0), kCldb, cldb::ContainerOnFileServerFailProc, req, &resp), 0);
  // Server 1 is now the only one. Reporting it as failed must not leave the container without a
  // master, so the reply names it again.
  EXPECT_EQ(resp.container().mserver().ips(0).port(), tc_.fsPorts()[1]);
  req.set_containerid(5);
  ASSERT_EQ(rpc::Call(Cldb_(0), kCldb, cldb::ContainerOnFileServerFailProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), ENOENT);
}

TEST_F(Cldb, VolumePropertiesSnapshotRemovalAndClusterInfo) {
  cldb::VolumePropertiesLookupRequest vq;
  cldb::VolumePropertiesLookupResponse vr;
  vq.set_volumeid(2);
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::VolumePropertiesLookupProc, vq, &vr), 0);
  EXPECT_EQ(vr.status(), 0);
  EXPECT_EQ(vr.volproperties().volumename(), "vol1");
  EXPECT_TRUE(vr.volproperties().mounted());
  // The mount point is an entry in the root volume, so its fid lies in container 2049 and not in
  // one of vol1's own containers.
  EXPECT_EQ(vr.volproperties().mountdirfid().cid(), 2049u);
  EXPECT_EQ(vr.volproperties().mountdirfid().cinum(), 257u);
  vq.set_volumeid(1);
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::VolumePropertiesLookupProc, vq, &vr), 0);
  EXPECT_EQ(vr.volproperties().volumename(), "velk.cluster.root");
  // Read before the lookup of volume 40, which would replace the captured reply of procedure 17.
  std::string text = DecodedReply(tc_, "cldb1", 17, "VolumePropertiesLookupResponse");
  EXPECT_NE(text.find("volumeName: \"velk.cluster.root\""), std::string::npos) << text;
  vq.set_volumeid(40);
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::VolumePropertiesLookupProc, vq, &vr), 0);
  EXPECT_EQ(vr.status(), ENOENT);

  cldb::SnapshotRemoveRequest sq;
  cldb::SnapshotRemoveResponse sr;
  sq.set_snapshotid(7);
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::SnapshotRemoveProc, sq, &sr), 0);
  EXPECT_EQ(sr.status(), 0);
  // The CLDB keeps the ids it was told to remove. The whole answer is compared, so an extra id
  // would fail the test too.
  EXPECT_EQ(tc_.Control("cldb1 snapremoved"), "OK 7");
  // The exact text shows that the status is written even when it is 0 and that the reply has no
  // other field.
  EXPECT_EQ(DecodedReply(tc_, "cldb1", 22, "SnapshotRemoveResponse"), "status: 0\n");
  sq.set_snapshotid(0);
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::SnapshotRemoveProc, sq, &sr), 0);
  EXPECT_EQ(sr.status(), ENOENT);

  cldb::ClusterInfoRequest cq;
  cldb::ClusterInfoResponse cr;
  ASSERT_EQ(rpc::Call(Cldb_(1), kCldb, cldb::ClusterInfoProc, cq, &cr), 0);
  EXPECT_EQ(cr.status(), 0);
  EXPECT_EQ(cr.clustercapacitysizemb(), 1024u);
  EXPECT_TRUE(cr.has_clusteroccupiedsizemb());
  EXPECT_EQ(cr.zkconnectstring(), "127.0.0.2:5181");
  text = DecodedReply(tc_, "cldb1", 61, "ClusterInfoResponse");
  EXPECT_NE(text.find("clusterCapacitySizeMB: 1024"), std::string::npos) << text;
}

TEST_F(Cldb, CountersCountCallsAndBytes) {
  cldb::ContainerLookupResponse resp;
  for (int i = 0; i < 3; i++) ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
  auto m = tc_.Counters("cldb0");
  EXPECT_EQ(m["4"], 3u);
  EXPECT_EQ(m["calls"], 3u);
  EXPECT_GT(m["in"], 0u);
  // Counts the serialized messages without any RPC framing. The three replies are alike, so the
  // total is three times the size of the last one.
  EXPECT_EQ(m["out"], 3 * resp.ByteSizeLong());
  EXPECT_EQ(tc_.Calls("cldb1", 4), 0u);
  ASSERT_TRUE(tc_.Ok("cldb0 reset"));
  EXPECT_EQ(tc_.Calls("cldb0", 4), 0u);
  // The tests up to here send root lookups to cldb2 only, so cldb0 has no capture for procedure 5
  // and answers with an error line.
  EXPECT_EQ(tc_.Control("cldb0 last 5"), "ERR no call");
}

TEST_F(Cldb, FaultSwitchesEachAct) {
  cldb::ContainerLookupResponse resp;
  // A status, only after the first call, only twice ("answer once, then fail").
  ASSERT_TRUE(tc_.Ok("cldb0 fault 4 status 3 skip 1 times 2"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
    statuses.push_back(resp.status());
  }
  // The rule passes call 1, changes calls 2 and 3 and is then used up, so call 4 gets its normal
  // status.
  EXPECT_EQ(statuses, (std::vector<int>{0, 3, 3, 0}));
  // Reject: the caller sees ENOSYS; "clear" takes the rule away.
  ASSERT_TRUE(tc_.Ok("cldb0 fault * reject"));
  // The star matches every procedure. Without a "times" the rule would go on for ever, which is
  // why it has to be cleared.
  EXPECT_EQ(Lookup(0, {2049}, &resp), ENOSYS);
  ASSERT_TRUE(tc_.Ok("cldb0 clear"));
  EXPECT_EQ(Lookup(0, {2049}, &resp), 0);
  // Delay.
  ASSERT_TRUE(tc_.Ok("cldb0 fault 4 delay 300 times 1"));
  // The clock starts after the control line was answered, so the 300 ms are measured on the lookup
  // alone.
  auto t0 = Clock::now();
  ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(resp.status(), 0);
  // Close: a transport error at once, and the next call connects again.
  ASSERT_TRUE(tc_.Ok("cldb0 fault 4 close times 1"));
  t0 = Clock::now();
  EXPECT_NE(Lookup(0, {2049}, &resp), 0);
  // The limit of 3 seconds is below the call timeout of 5, so passing it shows that the closed
  // connection ended the call and not the timeout.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(Lookup(0, {2049}, &resp), 0);
  // Drop: the call was served (counted) but times out.
  rpc::SetCallTimeoutSeconds(1);
  ASSERT_TRUE(tc_.Ok("cldb0 fault 4 drop times 1"));
  // Zeroes the counters so that the dropped call is the only one counted. The drop still happens
  // afterwards, so a reset leaves fault rules in place.
  ASSERT_TRUE(tc_.Ok("cldb0 reset"));
  EXPECT_EQ(Lookup(0, {2049}, &resp), ETIMEDOUT);
  rpc::SetCallTimeoutSeconds(5);
  // Has to be read before the next lookup, which would raise the count to 2.
  EXPECT_EQ(tc_.Calls("cldb0", 4), 1u);
  EXPECT_EQ(Lookup(0, {2049}, &resp), 0);
  // Not master: 30 for every procedure, until switched off.
  ASSERT_TRUE(tc_.Ok("cldb0 notmaster on"));
  ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
  EXPECT_EQ(resp.status(), 30);
  cldb::ContainerRootLookupRequest rq;
  rq.set_rootpath("velk.cluster.root");
  cldb::ContainerRootLookupResponse rr;
  ASSERT_EQ(rpc::Call(Cldb_(0), kCldb, cldb::ContainerRootLookupProc, rq, &rr), 0);
  EXPECT_EQ(rr.status(), 30);
  ASSERT_TRUE(tc_.Ok("cldb0 notmaster off"));
  ASSERT_EQ(Lookup(0, {2049}, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  // Bad control lines are refused.
  for (const char* bad :
       {"cldb0 fault", "cldb0 fault 4 explode", "cldb0 fault 4 status",
        "cldb0 fault 4 drop sometimes 2", "cldb9 ping", "cldb0 nosuch", "cldb0 servers 2049 7"}) {
    // rfind with position 0 asks whether the line starts with "ERR". The lines include a missing
    // argument, an unknown action and numbers out of range: there is no cldb9 and no file server
    // 7.
    EXPECT_EQ(tc_.Control(bad).rfind("ERR", 0), 0u) << bad;
  }
}

TEST_F(Cldb, KilledStoppedAndRestartedServers) {
  cldb::ContainerLookupResponse resp;
  ASSERT_EQ(Lookup(1, {2049}, &resp), 0);
  ASSERT_TRUE(tc_.Ok("cldb1 kill"));
  EXPECT_NE(Lookup(1, {2049}, &resp), 0);
  // The control channel still answers for a dead server, with an error line of its own.
  EXPECT_EQ(tc_.Control("cldb1 ping"), "ERR cldb1 is down");
  EXPECT_EQ(Lookup(2, {2049}, &resp), 0);  // the others go on
  ASSERT_TRUE(tc_.Ok("cldb1 restart"));
  EXPECT_EQ(Lookup(1, {2049}, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  // A stopped server is silent until it continues.
  rpc::SetCallTimeoutSeconds(1);
  ASSERT_TRUE(tc_.Ok("cldb2 stop"));
  // Unlike a killed server, a stopped one keeps its sockets open, so the call does not fail at
  // once and ends only with the timeout of 1 second.
  EXPECT_EQ(Lookup(2, {2049}, &resp), ETIMEDOUT);
  ASSERT_TRUE(tc_.Ok("cldb2 cont"));
  rpc::SetCallTimeoutSeconds(5);
  EXPECT_EQ(Lookup(2, {2049}, &resp), 0);
}

// A plain TEST with a local cluster, since killing the parent would ruin the one that the fixture
// shares.
TEST(ClusterProcess, ConfigurationAndTheParentsDeathStopsAll) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--cldbs", "2", "--fileservers", "1", "--cluster", "demo.cluster"}));
  FILE* f = std::fopen((tc.home() + "/conf/velk-clusters.conf").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(line), "demo.cluster 127.0.0.2:" + std::to_string(tc.cldbPorts()[0]) +
                                   " 127.0.0.2:" + std::to_string(tc.cldbPorts()[1]) + "\n");
  EXPECT_EQ(tc.readyLine().rfind("PORT " + std::to_string(tc.cldbPorts()[0]) + " ", 0), 0u);
  std::string pids;
  // The children are listed while the parent lives. Once it is dead they get another parent and
  // pgrep -P no longer finds them.
  FILE* p = popen(("pgrep -P " + std::to_string(tc.pid())).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64];
  while (std::fgets(buf, sizeof buf, p) != nullptr) pids += buf;
  pclose(p);
  std::vector<pid_t> children;
  size_t pos = 0;
  while (pos < pids.size()) {
    children.push_back(static_cast<pid_t>(std::atoi(pids.c_str() + pos)));
    // One pid stands on each line. When no newline is left, find gives npos and adding 1 wraps to
    // 0, which ends the loop instead of starting again at the first pid.
    pos = pids.find('\n', pos) + 1;
    if (pos == 0) break;
  }
  // Two CLDBs and one file server, each a direct child process.
  ASSERT_EQ(children.size(), 3u);
  tc.KillParent();
  for (pid_t c : children) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
      // Signal 0 only tests whether the pid exists. A dead child keeps its pid until its new
      // parent reaps it, so a zombie counts as gone. The loop waits up to 500 times 10 ms, 5
      // seconds for each child.
      gone = kill(c, 0) != 0 || ProcessState(c) == 'Z';
      if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << c;
  }
}

}  // namespace
