// Volume links, mounts, mount paths and snapshots against the test cluster:
// a root volume, vol1 mounted at /vol1, vol2 mounted inside vol1 at
// /vol1/vol2, and a volume that is not mounted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::Root;
using velk::testutil::TestCluster;
using velk::testutil::Unhex;

// Runs the client's volume calls on a live test cluster and checks both their results and what
// reached the servers. One cluster and one client, held in static members, serve the whole suite.
// Control commands to a server clear it before each test, inject lost replies, and return call
// counts or the last request of a procedure, which is decoded to check its fields. Tests send "fs0
// reset" right before steps whose calls they count afterwards.
constexpr uint32_t kRootCid = 2049, kVol1Cid = 2057, kVol2Cid = 2065, kLooseCid = 2073;

class VolumeOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A bare volume name is mounted under the root, a path after the colon chooses another place,
    // and "-" leaves the volume unmounted.
    ASSERT_TRUE(
        testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1", "--volume", "vol1",
                                      "--volume", "vol2:/vol1/vol2", "--volume", "loose:-"},
                                     &tc_, &client_));
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &client_); }
  void SetUp() override { ASSERT_TRUE(tc_->Ok("fs0 clear")); }

  // A new directory (through the file server's own procedure).
  static FidMsg Mkdir(const FidMsg& parent, const std::string& name) {
    MkdirRequest req;
    *req.mutable_parent() = parent;
    req.set_name(name);
    req.mutable_sattr()->set_mode(0755);
    client_->AddCreds(req.mutable_creds(), nullptr, nullptr);
    MkdirResponse resp;
    EXPECT_EQ(client_->Rpc(
                  parent, true, [] { return FsProc::Mkdir; }, req, &resp),
              0)
        << name;
    // After a failed call this is an empty fid; the expectation above has then already reported
    // the failure.
    return resp.child();
  }
  static std::string MountPath(const FidMsg& f, const char* user = nullptr) {
    // The returned path is owned by the caller and released with free; a null result becomes
    // "(null)" so that tests can compare plain strings.
    std::unique_ptr<char, decltype(&free)> p(client_->GetMountPath(f, user), &free);
    return p ? std::string(p.get()) : std::string("(null)");
  }
  template <class M>
  static M LastRequest(int proc) {
    std::string line = tc_->Control("fs0 last " + std::to_string(proc));
    // The request stands in the line as hex after "req=", up to the next space; the 4 below is the
    // length of that prefix.
    size_t a = line.find("req="), e = line.find(' ', a);
    M m;
    EXPECT_TRUE(m.ParseFromString(Unhex(line.substr(a + 4, e - a - 4)))) << line;
    return m;
  }

  static TestCluster* tc_;
  static VelClient* client_;
};
TestCluster* VolumeOps::tc_ = nullptr;
VelClient* VolumeOps::client_ = nullptr;

// The text is written backwards from the given position and must not pass the start of the buffer.
// With two bytes of room "ab" just fits, while "abc" yields null and leaves the buffer untouched.
TEST(Prepend, Bounds) {
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(prepend(buf + 2, "ab", buf), buf);
  EXPECT_EQ(std::string(buf, 2), "ab");
  std::memcpy(buf, "xxxxxxx", 8);
  EXPECT_EQ(prepend(buf + 2, "abc", buf), nullptr);
  EXPECT_EQ(std::string(buf), "xxxxxxx");
  EXPECT_EQ(prepend(buf + 2, "", buf), buf + 2);
}

TEST_F(VolumeOps, MountPathsAcrossVolumes) {
  FidMsg a = Mkdir(Root(kRootCid), "a");
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  EXPECT_EQ(MountPath(a), "/a");
  EXPECT_EQ(tc_->Calls("fs0", 20), 1u);  // the root volume: one step

  FidMsg d = Mkdir(Root(kVol2Cid), "d");
  FidMsg e = Mkdir(d, "e");
  // This directory lies two mounts deep, so the path has to be carried from vol2 through vol1 up
  // to the root volume.
  EXPECT_EQ(MountPath(e), "/vol1/vol2/d/e");
  EXPECT_EQ(MountPath(Mkdir(Root(kVol1Cid), "x")), "/vol1/x");

  EXPECT_EQ(MountPath(Root(kLooseCid)), "(null)");  // not mounted
  EXPECT_EQ(MountPath(a, "no-such-user-here"), "(null)");
}

TEST_F(VolumeOps, OverLongMountPathIsRefused) {
  // 15 levels of 255 characters in vol2: 3840 characters, then one more
  // level that brings the whole path to exactly 4095, or to 4096.
  FidMsg cur = Root(kVol2Cid);
  // Each level adds a slash and 255 characters, hence 15 * 256 = 3840. With "/vol1/vol2" (10) and
  // a slash before the last name, 244 more characters make 4095 and 245 make 4096.
  for (int i = 0; i < 15; i++) cur = Mkdir(cur, std::string(254, 'a') + char('a' + i));
  FidMsg fits = Mkdir(cur, std::string(244, 'f'));
  FidMsg over = Mkdir(cur, std::string(245, 'o'));
  std::string p = MountPath(fits);
  EXPECT_EQ(p.size(), 4095u);
  EXPECT_EQ(p.rfind("/vol1/vol2/", 0), 0u);
  EXPECT_EQ(MountPath(over), "(null)");
}

TEST_F(VolumeOps, LinksAndMounts) {
  // The third argument selects a writable link and the last a hidden one, as the decoded requests
  // show: false gives the mirror type.
  EXPECT_EQ(client_->createVolLink("vol1", Root(kRootCid), "m", false, true), 0);
  auto add = LastRequest<VolLinkAddRequest>(87);
  EXPECT_EQ(add.volname(), "vol1");
  EXPECT_EQ(add.sattr().mode(), 0666u);
  EXPECT_EQ(add.sattr().vollinkattr().type(), VolLinkAttrTypeMirror);
  EXPECT_TRUE(add.sattr().vollinkattr().hidden());
  EXPECT_TRUE(add.needrespattrs());
  EXPECT_EQ(client_->createVolLink("vol1", Root(kRootCid), "w", true, false), 0);
  EXPECT_EQ(LastRequest<VolLinkAddRequest>(87).sattr().vollinkattr().type(),
            VolLinkAttrTypeWritable);
  EXPECT_EQ(client_->createVolLink("vol1", Root(kRootCid), "w", true, false), EEXIST);
  EXPECT_EQ(client_->deleteVolLink(Root(kRootCid), "m"), 0);
  EXPECT_EQ(client_->deleteVolLink(Root(kRootCid), "m"), ENOENT);

  EXPECT_EQ(client_->MountVolume(Root(kRootCid), "lm", "/lm", "loose", nullptr, 0750), 0);
  auto mnt = LastRequest<VolMountRequest>(85);
  EXPECT_EQ(mnt.pathname(), "/lm");
  EXPECT_EQ(mnt.sattr().mode(), 0750u);
  // Without a user name the request still carries a uid.
  EXPECT_TRUE(mnt.sattr().has_uid());
  FidMsg f;
  EXPECT_EQ(client_->LookupFid("/lm", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), 0);
  // The lookup crosses the new mount: it ends in the container of the mounted volume, not in the
  // root volume's.
  EXPECT_EQ(f.cid(), kLooseCid);
  EXPECT_EQ(client_->UnmountVolume(Root(kRootCid), "lm", "loose", nullptr), 0);
  EXPECT_EQ(client_->UnmountVolume(Root(kRootCid), "lm", "loose", nullptr), ENOENT);

  // A user the system does not know: nothing is sent.
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  EXPECT_EQ(client_->MountVolume(Root(kRootCid), "u", "/u", "loose", "no-such-user-here", 0755),
            -1);
  EXPECT_EQ(client_->UnmountVolume(Root(kRootCid), "u", "loose", "no-such-user-here"), -1);
  EXPECT_EQ(tc_->Counters("fs0")["calls"], 0u);

  // Only the container is given; the call fills in the other two parts of the root fid.
  FidMsg r;
  r.set_cid(kVol1Cid);
  EXPECT_EQ(client_->GetRootInfo(&r), 0);
  EXPECT_EQ(r.cinum(), 16u);
  EXPECT_EQ(r.uniq(), 2u);
}

TEST_F(VolumeOps, SnapshotVerifierRules) {
  CredentialsMsg creds;
  ASSERT_EQ(client_->AddCreds(&creds, nullptr, nullptr), 0);
  // Retries sleep on this clock, so the test controls what happens between two tries.
  ManualClock clock;
  ScopedClock scoped(&clock);

  // The first try is made but its reply is lost: the retry finds the
  // snapshot with this call's verifier.
  ASSERT_TRUE(tc_->Ok("fs0 fault 67 lose times 1"));
  EXPECT_EQ(client_->createSnapshot("vol1", 2, kVol1Cid, "lost", false, &creds), 0);
  // Two calls, the one whose reply was lost and its retry; the retry must count the existing
  // snapshot as its own success.
  EXPECT_EQ(tc_->Calls("fs0", 67), 2u);

  // Half made by this call's first try: removed through the CLDB, made again.
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  ASSERT_TRUE(tc_->Ok("fs0 fault 67 lose times 1"));
  // Runs while the client sleeps before its retry, so the first try has made the snapshot by then
  // and the retry meets it half done.
  clock.SetOnSleep([](int64_t) { tc_->Ok("fs0 snapinprogress 2 half on"); });
  EXPECT_EQ(client_->createSnapshot("vol1", 2, kVol1Cid, "half", false, &creds), 0);
  clock.SetOnSleep(nullptr);
  // The lost try, the retry that finds the half-made snapshot, and the create after its removal.
  EXPECT_EQ(tc_->Calls("fs0", 67), 3u);
  EXPECT_EQ(tc_->Calls("cldb0", 22), 1u);
  EXPECT_NE(tc_->Control("cldb0 snapremoved"), "OK ");

  // The name is taken by another create: 17.
  EXPECT_EQ(client_->createSnapshot("vol1", 2, kVol1Cid, "lost", false, &creds), EEXIST);
  // The name and credentials match the first create, which succeeded on its retry, but this is a
  // separate call and so has no claim to that snapshot.
  auto req = LastRequest<SnapVolumeV2Request>(67);
  EXPECT_NE(req.verifier(), 0u);
  EXPECT_EQ(req.rwrootcid(), kVol1Cid);
  EXPECT_FALSE(req.ismirrorsnapshot());

  // The cast picks the overload that takes a user name; a bare nullptr would fit the credentials
  // pointer as well.
  EXPECT_EQ(
      client_->createSnapshot("vol1", 2, kVol1Cid, "m", true, static_cast<const char*>(nullptr)),
      0);
  EXPECT_FALSE(LastRequest<SnapVolumeV2Request>(67).matchfeaturelist());
  EXPECT_EQ(client_->createSnapshot("vol1", 2, kVol1Cid, "u", false, "no-such-user-here"), -1);
}

}  // namespace
}  // namespace velk::fs
