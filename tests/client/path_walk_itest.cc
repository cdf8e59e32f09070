// Path walks against the test cluster over real sockets, with every kind of
// link the walk crosses: symbolic links (relative, absolute, into this
// cluster by its /velk/<name> prefix, into another cluster), volume links,
// mount points into volumes of other containers on another file server, and
// the limits (31 links of each kind, 4095 characters). Walk requests are
// counted at the file servers.
//
// Layout: the root volume (container 2049) and vol2 (2065, mounted at
// /vol1/vol2) on fs0; vol1 (2057, mounted at /vol1) and the unmounted volume
// "loose" (2073) on fs1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "testutil/cluster_client.h"
#include "testutil/protoc.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::ClientOf;
using velk::testutil::Root;
using velk::testutil::TestCluster;
using velk::testutil::Unhex;

constexpr uint32_t kRootCid = 2049, kVol1Cid = 2057, kVol2Cid = 2065, kLooseCid = 2073;
constexpr int kWalk = 21;

bool Same(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A regular file or a directory made with the file server's own procedures.
FidMsg Make(VelClient* c, const FidMsg& parent, const std::string& name, bool dir) {
  if (dir) {
    FidMsg child;
    EXPECT_EQ(c->Mkdir(parent, name.c_str(), 0, 0755, &child, false, 0, nullptr, nullptr), 0)
        << name;
    return child;
  }
  CreateRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  req.mutable_sattr()->set_mode(0644);
  c->AddCreds(req.mutable_creds(), nullptr, nullptr);
  CreateResponse resp;
  EXPECT_EQ(c->Rpc(
                parent, true, [] { return FsProc::Create; }, req, &resp),
            0)
      << name;
  return resp.child();
}

class PathWalkCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "2", "--volume", "vol1",
                                      "--volume", "vol2:/vol1/vol2", "--volume", "loose:-"},
                                     &tc_, &c_));
    auto& f = *new std::map<std::string, FidMsg>;
    fids_ = &f;
    f["/"] = Root(kRootCid);
    f["loose"] = Root(kLooseCid);
    f["d"] = Make(c_, Root(kRootCid), "d", true);
    f["d/f"] = Make(c_, f["d"], "f", false);
    f["d/sub"] = Make(c_, f["d"], "sub", true);
    f["d/sub/g"] = Make(c_, f["d/sub"], "g", false);
    f["vol1/a/b"] = Make(c_, Make(c_, Root(kVol1Cid), "a", true), "b", false);
    f["vol2/e"] = Make(c_, Root(kVol2Cid), "e", false);
    f["loose/h"] = Make(c_, Root(kLooseCid), "h", false);
    struct {
      FidMsg parent;
      const char* name;
      std::string target;
    } links[] = {
        {f["d"], "s", "d"},  // a loop through /d, for counting
        {Root(kRootCid), "rel", "d"},
        {f["d"], "rel2", "d/f"},  // walked from the root, not from /d
        {Root(kRootCid), "abs", "/d/sub"},
        {Root(kRootCid), "own", "/velk/velk.test/d/f"},
        {Root(kRootCid), "ownroot", "/velk/velk.test"},
        {Root(kRootCid), "prefix", "/velk/velk.test2/x"},
        {Root(kRootCid), "other", "/velk/other/x"},
        {Root(kRootCid), "uri", "velkfs://h:7222/x"},
        {Root(kRootCid), "big", std::string(kMaxPathLen + 1, 'q')},
        {Root(kRootCid), "half", "d/" + std::string(3000, 'n')},
        {Root(kVol1Cid), "lk", "/d/f"},
    };
    for (const auto& l : links) {
      ASSERT_EQ(c_->createSymlink(l.parent, l.target.c_str(), l.name), 0) << l.name;
    }
    ASSERT_EQ(c_->createVolLink("loose", Root(kRootCid), "vl", true, false), 0);
    ASSERT_EQ(c_->createVolLink("loose", f["d"], "vl2", true, false), 0);
    ASSERT_EQ(c_->createVolLink("loose", Root(kLooseCid), "self", true, false), 0);
  }
  static void TearDownTestSuite() {
    testutil::StopClusterClient(&tc_, &c_);
    delete fids_;
    fids_ = nullptr;
  }
  // Every walk starts with an empty path cache and zeroed counters.
  void SetUp() override {
    const char* all = "";
    c_->fidCache().PurgeFidCacheEntries(1, &all);
    ASSERT_TRUE(tc_->Ok("fs reset"));
  }
  static int Lookup(const std::string& p, FidMsg* out, VelClntFileAttr* fa = nullptr,
                    bool resolveLast = true, std::string* trail = nullptr) {
    return c_->LookupFid(p.c_str(), nullptr, trail, out, resolveLast, nullptr, fa, nullptr);
  }

  static TestCluster* tc_;
  static VelClient* c_;
  static std::map<std::string, FidMsg>* fids_;
};
TestCluster* PathWalkCluster::tc_ = nullptr;
VelClient* PathWalkCluster::c_ = nullptr;
std::map<std::string, FidMsg>* PathWalkCluster::fids_ = nullptr;

struct WalkCase {
  std::string path;
  bool resolveLast;
  int rc;
  std::string want;  // key of the resulting fid; "@" + target: the link itself
  std::string trail;
  std::string volName;      // the volume link the last component named, if any
  uint64_t walks0, walks1;  // walk requests at fs0, fs1
};

TEST_F(PathWalkCluster, EveryLinkKind) {
  const std::string d31 = "d/" + Repeat("s/", 31);
  const WalkCase cases[] = {
      {"d/f", true, 0, "d/f", "", "", 1, 0},
      {"d/nothere", true, ENOENT, "", "", "", 1, 0},
      // Symbolic links: targets are walked from the cluster root.
      {"rel", true, 0, "d", "", "", 2, 0},
      {"rel", false, 0, "@d", "", "", 1, 0},
      {"rel/f", false, 0, "d/f", "", "", 2, 0},
      {"d/rel2", true, 0, "d/f", "", "", 2, 0},
      {"abs/g", true, 0, "d/sub/g", "", "", 2, 0},
      {"own", true, 0, "d/f", "", "", 2, 0},
      {"ownroot", true, 0, "/", "", "", 2, 0},
      // Into other clusters: nothing more is walked here.
      {"prefix", true, kErrCrossCluster, "", "/velk/velk.test2/x", "", 1, 0},
      {"other/c", true, kErrCrossCluster, "", "/velk/other/x/c", "", 1, 0},
      {"uri/c/e", true, kErrCrossCluster, "", "velkfs://h:7222/x/c/e", "", 1, 0},
      // Volume links and mount points: the rest goes to the volume's server.
      {"vl", true, 0, "loose", "", "loose", 1, 1},
      {"vl/h", true, 0, "loose/h", "", "", 1, 1},
      {"vol1/a/b", true, 0, "vol1/a/b", "", "", 1, 1},
      {"vol1/vol2/e", true, 0, "vol2/e", "", "", 2, 1},
      {"vol1/lk", true, 0, "d/f", "", "", 2, 1},
      // 31 links of each kind resolve, counted apart; the 32nd of one gives ELOOP.
      {d31 + "f", true, 0, "d/f", "", "", 32, 0},
      {d31 + "s/f", true, ELOOP, "", "", "", 32, 0},
      {"vl/" + Repeat("self/", 30) + "h", true, 0, "loose/h", "", "", 1, 31},
      {"vl/" + Repeat("self/", 31) + "h", true, ELOOP, "", "", "", 1, 31},
      // (vl2 is not the last component: the result carries no volume record.)
      {d31 + "vl2/" + Repeat("self/", 30) + "h", true, 0, "loose/h", "", "", 32, 31},
      // Texts over 4095 characters are refused, never cut.
      {"big", true, ENAMETOOLONG, "", "", "", 1, 0},
      {"half/" + std::string(1200, 'r'), true, ENAMETOOLONG, "", "", "", 1, 0},
      {std::string(kMaxPathLen + 1, 'p'), true, ENAMETOOLONG, "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(c.path.substr(0, 80) + (c.resolveLast ? "" : " (link itself)"));
    FidMsg out;
    VelClntFileAttr fa;
    std::string trail;
    EXPECT_EQ(Lookup(c.path, &out, &fa, c.resolveLast, &trail), c.rc);
    EXPECT_EQ(trail, c.trail);
    if (c.want.rfind('@', 0) == 0) {
      EXPECT_EQ(fa.fileType, FTSymlink);
      std::string target;
      EXPECT_EQ(c_->Readlink(out, &target), 0);
      EXPECT_EQ(target, c.want.substr(1));
    } else if (!c.want.empty()) {
      EXPECT_TRUE(Same(out, fids_->at(c.want))) << out.ShortDebugString();
    }
    if (c.rc == 0) {
      EXPECT_EQ(fa.volAttr.has_value(), !c.volName.empty());
      if (fa.volAttr) {
        EXPECT_EQ(fa.volAttr->volName, c.volName);
      }
    }
    EXPECT_EQ(tc_->Calls("fs0", kWalk), c.walks0);
    EXPECT_EQ(tc_->Calls("fs1", kWalk), c.walks1);
  }
}

TEST_F(PathWalkCluster, ResumedWalkSendsOnlyTheRest) {
  FidMsg out;
  ASSERT_EQ(Lookup("vol1/a/b", &out), 0);
  // The request vol1's server got, as Debian's protoc reads it.
  std::string line = tc_->Control("fs1 last " + std::to_string(kWalk));
  size_t a = line.find("req="), e = line.find(' ', a);
  ASSERT_NE(a, std::string::npos) << line;
  bool ok = false;
  std::string text =
      velk::testutil::RunProtoc("--decode=velk.fs.PathWalkPlusRequest", "fileserver.proto",
                                Unhex(line.substr(a + 4, e - a - 4)), &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("parent {\n  cid: 2057\n  cinum: 16\n  uniq: 2\n}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("pathComponents: \"a\"\npathComponents: \"b\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("vol1"), std::string::npos) << text;
}

TEST_F(PathWalkCluster, CachedPathsCostOneGetattrAtMost) {
  FidMsg out;
  VelClntFileAttr fa;
  ASSERT_EQ(Lookup("d/sub/g", &out, &fa), 0);
  const FidMsg g = fids_->at("d/sub/g");
  c_->itab().Invalidate(&g, true);
  ASSERT_TRUE(tc_->Ok("fs reset"));
  ASSERT_EQ(Lookup("d/sub/g", &out, &fa), 0);
  EXPECT_TRUE(Same(out, g));
  EXPECT_EQ(fa.fileType, FTRegular);
  ASSERT_EQ(Lookup("d/sub/g", &out), 0);
  auto fs0 = tc_->Counters("fs0");
  EXPECT_EQ(fs0["calls"], 1u);
  EXPECT_EQ(fs0["1"], 1u);  // one GetAttr, no walk

  // Removed behind the cache's back: the entry and its inode go, the walk runs.
  FidMsg gone = Make(c_, fids_->at("d/sub"), "gone", false);
  ASSERT_EQ(Lookup("d/sub/gone", &out), 0);
  UnlinkRequest req;
  *req.mutable_parent() = fids_->at("d/sub");
  req.set_name("gone");
  c_->AddCreds(req.mutable_creds(), nullptr, nullptr);
  UnlinkResponse resp;
  ASSERT_EQ(c_->Rpc(
                req.parent(), true, [] { return FsProc::Unlink; }, req, &resp),
            0);
  c_->itab().Invalidate(&gone, true);
  ASSERT_TRUE(tc_->Ok("fs reset"));
  EXPECT_EQ(Lookup("d/sub/gone", &out, &fa), ENOENT);
  EXPECT_EQ(tc_->Calls("fs0", 1), 1u);
  EXPECT_EQ(tc_->Calls("fs0", kWalk), 1u);
  EXPECT_FALSE(c_->fidCache().GetFidFromCache("d/sub/gone", &out));
}

// A directory without search permission for a user: nothing below it is
// walked for that user, whether it is there or not; the directory itself,
// named from a searchable parent, still is.
TEST_F(PathWalkCluster, NoSearchPermissionIsRefused) {
  FidMsg priv;
  ASSERT_EQ(c_->Mkdir(Root(kRootCid), "priv", 0, 0700, &priv, false, 0, nullptr, nullptr), 0);
  const FidMsg f = Make(c_, priv, "f", false);
  c_->gate().setPerformCheck(false);
  auto as = [&](const char* user, const std::string& p, FidMsg* out) {
    const char* all = "";
    c_->fidCache().PurgeFidCacheEntries(1, &all);
    return c_->LookupFid(p.c_str(), nullptr, nullptr, out, true, nullptr, nullptr, user);
  };
  struct Case {
    const char* user;
    const char* path;
    int rc;
  } cases[] = {
      {"nobody", "priv/f", EACCES},  {"nobody", "priv/none", EACCES},
      {"nobody", "priv/..", EACCES}, {"nobody", "priv/f/..", EACCES},
      {"nobody", "priv", 0},         {nullptr, "priv/f", 0},
  };
  for (const Case& c : cases) {
    FidMsg out;
    EXPECT_EQ(as(c.user, c.path, &out), c.rc) << (c.user ? c.user : "self") << " " << c.path;
    if (c.rc == 0 && std::string(c.path) == "priv/f") {
      EXPECT_TRUE(Same(out, f));
    }
  }
}

TEST_F(PathWalkCluster, TrailPathNamesTheFileInTheOtherCluster) {
  TestCluster other;
  ASSERT_TRUE(other.Start({"--cluster", "other", "--cldbs", "1", "--fileservers", "1"}));
  std::unique_ptr<VelClient> oc(ClientOf(other, "other"));
  ASSERT_NE(oc, nullptr);
  FidMsg c = Make(oc.get(), Make(oc.get(), Root(kRootCid), "x", true), "c", false);

  FidMsg out;
  std::string trail;
  ASSERT_EQ(Lookup("other/c", &out, nullptr, true, &trail), kErrCrossCluster);
  const std::string prefix = oc->clusterPath();
  ASSERT_EQ(trail.rfind(prefix + "/", 0), 0u) << trail;
  const std::string rest = trail.substr(prefix.size());
  ASSERT_EQ(oc->LookupFid(rest.c_str(), nullptr, nullptr, &out, true, nullptr, nullptr, nullptr),
            0);
  EXPECT_TRUE(Same(out, c));
}

}  // namespace
}  // namespace velk::fs
