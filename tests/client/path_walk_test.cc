/*
 * Runs VelClient's path lookup and attribute calls against a fake file server and fake caches, so
 * that both the answers and the requests behind them can be checked. A test builds a tree in the
 * fake server, looks paths up through the client, then reads the records: walks holds the
 * component list of each walk request, sends counts requests by procedure, and the two cache maps
 * show what was remembered. These records add up over a test, so they are cleared just before a
 * step whose requests are counted alone.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "client/identity.h"
#include "client/vel_client.h"
#include "fake_fs.h"

namespace velk::fs {
namespace {

using testing::F;
using testing::FakeCaches;
using testing::FakeFs;
using testing::K;
using Names = std::vector<std::string>;

// Sets up a client of the cluster "own" whose root volume is container 2049. The caches and the
// client are given pointers to fs, so fs is declared first and destroyed last.
class PathWalkTest : public ::testing::Test {
 protected:
  PathWalkTest() : caches(&fs), client("own") {
    root = fs.AddVolume("velk.cluster.root", 2049);
    client.Attach(&fs, &caches, &fs, 2049, "velk.cluster.root", false);
  }
  int Lookup(const std::string& p, FidMsg* out, VelClntFileAttr* fattr = nullptr,
             bool resolveLast = true, std::string* trail = nullptr,
             const FidMsg* startFid = nullptr) {
    // The final null names no user, so these lookups run as the process itself; the tests of named
    // users call LookupFid directly.
    return client.LookupFid(p.c_str(), nullptr, trail, out, resolveLast, startFid, fattr, nullptr);
  }
  static bool Same(const FidMsg& a, const FidMsg& b) { return K(a) == K(b); }

  FakeFs fs;
  FakeCaches caches;
  VelClient client;
  FidMsg root;
};

// Repeated and trailing slashes leave no empty names, and a path without any name becomes ".", so
// a request has at least one component. "." and ".." are passed on as they are, not folded by the
// client.
TEST(PathComponents, Splitting) {
  struct {
    const char* in;
    Names out;
  } cases[] = {{"a//b/", {"a", "b"}},
               {"/", {"."}},
               {"", {"."}},
               {"//x", {"x"}},
               {"./..//c", {".", "..", "c"}}};
  for (const auto& c : cases) {
    PathWalkPlusRequest r;
    GetPathComponents(c.in, &r);
    EXPECT_EQ(Names(r.pathcomponents().begin(), r.pathcomponents().end()), c.out) << c.in;
  }
  PathWalkPlusRequest r;
  GetPathComponents("a/b/c", &r);
  // Drops the given number of leading components from the request in place. The calls add up:
  // dropping 1 of a, b, c leaves b, c; dropping 2 more leaves nothing, which again becomes ".".
  InitWithUnresolvedPath(&r, 1);
  EXPECT_EQ(Names(r.pathcomponents().begin(), r.pathcomponents().end()), (Names{"b", "c"}));
  InitWithUnresolvedPath(&r, 2);
  EXPECT_EQ(Names(r.pathcomponents().begin(), r.pathcomponents().end()), (Names{"."}));
}

TEST_F(PathWalkTest, RootAndCacheKeys) {
  FidMsg out;
  for (const char* p : {"", "/"}) {
    // Cleared for each spelling, so that each is seen to send exactly one walk of ".".
    fs.walks.clear();
    ASSERT_EQ(Lookup(p, &out), 0) << p;
    EXPECT_TRUE(Same(out, F(2049, 16, 2)));
    EXPECT_EQ(fs.walks, (std::vector<Names>{{"."}}));
  }
  FidMsg a = fs.Dir(root, "a");
  FidMsg b = fs.File(a, "b");
  fs.walks.clear();
  ASSERT_EQ(Lookup("a//b/", &out), 0);
  EXPECT_TRUE(Same(out, b));
  EXPECT_EQ(fs.walks, (std::vector<Names>{{"a", "b"}}));
  // The key is the path's text without the trailing slash but with the inner double slash kept, so
  // "a//b/" and "a//b" share an entry.
  ASSERT_EQ(caches.paths.count("a//b"), 1u);
  EXPECT_TRUE(caches.inodes.count(K(b)));

  // A cache hit costs nothing, or one GetAttr with attributes.
  fs.sends.clear();
  ASSERT_EQ(Lookup("a//b", &out), 0);
  EXPECT_TRUE(fs.sends.empty());
  // With the inode gone but the path entry kept, the fid is still known and only its attributes
  // must be fetched.
  caches.inodes.clear();
  VelClntFileAttr fa;
  ASSERT_EQ(Lookup("a//b", &out, &fa), 0);
  EXPECT_EQ(fs.sends[FsProc::Getattr], 1);
  EXPECT_EQ(fs.sends[FsProc::PathWalkPlus], 0);
  EXPECT_EQ(fa.fileType, FTRegular);

  // An entry whose attributes can no longer be read is dropped and the path walked.
  fs.nodes.erase(K(b));
  // The file goes from the server both as a node and as a name in its parent. GetAttr on the
  // cached fid then fails, and the walk that follows gives the final answer, 2 (ENOENT).
  fs.nodes[K(a)].children.erase("b");
  caches.inodes.clear();
  EXPECT_EQ(Lookup("a//b", &out, &fa), 2);
  EXPECT_EQ(caches.paths.count("a//b"), 0u);
  EXPECT_EQ(fs.sends[FsProc::PathWalkPlus], 1);
}

TEST_F(PathWalkTest, StartFidBypassesTheCache) {
  FidMsg a = fs.Dir(root, "a");
  FidMsg f = fs.File(a, "f");
  // Cached paths are counted from the cluster root, so "f" below another start directory is a
  // different file. The size check at the end shows that the result is not stored either.
  caches.paths["f"] = F(1, 2, 3);  // would be wrong if used
  FidMsg out;
  ASSERT_EQ(Lookup("f", &out, nullptr, true, nullptr, &a), 0);
  EXPECT_TRUE(Same(out, f));
  EXPECT_EQ(caches.paths.size(), 1u);
}

TEST_F(PathWalkTest, SymbolicLinks) {
  FidMsg a = fs.Dir(root, "a");
  FidMsg b = fs.Dir(root, "b");
  FidMsg x = fs.File(b, "x");
  FidMsg link = fs.Link(a, "link", "b");  // relative: walked from the cluster root
  FidMsg out;
  VelClntFileAttr fa;
  ASSERT_EQ(Lookup("/a/link", &out, &fa, false), 0);
  EXPECT_TRUE(Same(out, link));
  EXPECT_EQ(fa.fileType, FTSymlink);
  // A lookup that returns the link itself must not be cached: the same text with resolveLast set
  // has a different answer.
  EXPECT_TRUE(caches.paths.empty());

  fs.walks.clear();
  ASSERT_EQ(Lookup("/a/link/x", &out, nullptr, false), 0);  // not the last: followed
  EXPECT_TRUE(Same(out, x));
  // The first walk stops at the link. Its target "b" and the remaining "x" are joined to "b/x",
  // which is walked from the root.
  EXPECT_EQ(fs.walks, (std::vector<Names>{{"a", "link", "x"}, {"b", "x"}}));
  EXPECT_EQ(caches.paths.count("b/x"), 1u);  // keyed by the rewritten text

  ASSERT_EQ(Lookup("/a/link", &out, nullptr, true), 0);
  EXPECT_TRUE(Same(out, b));

  // The client's own prefix, /velk/own, is cut off and the rest walked locally. For "ownroot"
  // nothing is left, which means the root.
  fs.Link(root, "own", "/velk/own/b/x");
  fs.Link(root, "ownroot", "/velk/own");
  ASSERT_EQ(Lookup("own", &out), 0);
  EXPECT_TRUE(Same(out, x));
  ASSERT_EQ(Lookup("ownroot", &out), 0);
  EXPECT_TRUE(Same(out, root));
}

// The trail path is the link's target followed by the components not yet walked: "d/c/e" stops at
// d and gives "/velk/other/x" plus "/c/e". The own name must match as a whole component, so "own2"
// counts as another cluster.
TEST_F(PathWalkTest, LinksIntoOtherClustersGiveTheTrailPath) {
  fs.Link(root, "d", "/velk/other/x");
  fs.Link(root, "u", "velkfs://h:7222/x");
  fs.Link(root, "p", "/velk/own2/x");  // only begins with the own name
  FidMsg out;
  struct {
    const char* path;
    const char* trail;
  } cases[] = {{"d/c", "/velk/other/x/c"},
               {"u/c", "velkfs://h:7222/x/c"},
               {"p", "/velk/own2/x"},
               {"d/c/e", "/velk/other/x/c/e"}};
  for (const auto& c : cases) {
    std::string trail;
    EXPECT_EQ(Lookup(c.path, &out, nullptr, true, &trail), kErrCrossCluster) << c.path;
    EXPECT_EQ(trail, c.trail);
  }
  // The caller has to continue elsewhere, so no local fid may be remembered for these paths.
  EXPECT_TRUE(caches.paths.empty());
}

TEST_F(PathWalkTest, LinkLimitsAreCountedPerKind) {
  // l0 -> l1 -> ... -> l31 -> f: 32 links; l1 .. -> f: 31.
  fs.File(root, "f");
  for (int i = 0; i < 32; i++) {
    // The last link, l31, points to the file. Starting at l1 crosses 31 links, starting at l0
    // crosses 32.
    fs.Link(root, "l" + std::to_string(i), i == 31 ? "f" : "l" + std::to_string(i + 1));
  }
  FidMsg out;
  EXPECT_EQ(Lookup("l1", &out), 0);
  EXPECT_EQ(Lookup("l0", &out), ELOOP);

  // 31 volume links after 31 symbolic links still resolve; the 32nd volume link does not.
  FidMsg prev = root;
  // Each volume's root holds a link "n" to the next volume, so a path of k names ends in the root
  // of container 3000 + k - 1; 31 names end in 3030.
  for (int i = 0; i < 32; i++) {
    FidMsg vr = fs.AddVolume("v" + std::to_string(i), 3000 + i);
    fs.VolLink(prev, "n", "v" + std::to_string(i), 0);
    prev = vr;
  }
  std::string path31, path32;
  for (int i = 0; i < 31; i++) path31 += "n/";
  // Built before the trailing slash is removed from path31; the other way round the last two names
  // would run together as "nn".
  path32 = path31 + "n";
  path31.pop_back();
  EXPECT_EQ(Lookup(path31, &out), 0);
  EXPECT_TRUE(Same(out, F(3030, 16, 2)));
  EXPECT_EQ(Lookup(path32, &out), ELOOP);
}

TEST_F(PathWalkTest, VolumeLinkAsTheLastComponent) {
  FidMsg vr = fs.AddVolume("projects", 5000);
  FidMsg vl = fs.VolLink(root, "proj", "projects", VolLinkAttrTypeWritable);
  FidMsg out;
  VelClntFileAttr fa;
  fa.volAttr = VelClntVolAttr{};  // a stale record is dropped first
  fa.volAttr->volName = "stale";
  fs.walks.clear();
  ASSERT_EQ(Lookup("proj", &out, &fa), 0);
  EXPECT_TRUE(Same(out, vr));
  // The first walk ends at the link, and the second asks for "." in the linked volume to get its
  // root.
  EXPECT_EQ(fs.walks, (std::vector<Names>{{"proj"}, {"."}}));
  ASSERT_TRUE(fa.volAttr.has_value());
  EXPECT_EQ(fa.volAttr->volName, "projects");
  EXPECT_EQ(fa.volAttr->volLinkAttrType, VolLinkAttrTypeWritable);
  // The volume record carries the link's own cinum and cid, while the returned fid is the volume's
  // root.
  EXPECT_EQ(fa.volAttr->cinum, vl.cinum());
  EXPECT_EQ(fa.volAttr->cid, vl.cid());

  // Through the link, no volume record; a missing volume gives the lookup's error.
  FidMsg inner = fs.File(vr, "f");
  // Reuses fa from the lookup above, so the record set there must be cleared when the link is not
  // the last component.
  ASSERT_EQ(Lookup("proj/f", &out, &fa), 0);
  EXPECT_TRUE(Same(out, inner));
  EXPECT_FALSE(fa.volAttr.has_value());
  fs.VolLink(root, "gone", "no-such-volume", 0);
  EXPECT_EQ(Lookup("gone", &out), 2);
}

TEST_F(PathWalkTest, AnotherContainerGetsOnlyTheRest) {
  FidMsg a = fs.Dir(root, "a");
  // The walk in the first container still resolves the name b, since its entry is in a. Only the
  // names below b are sent on, with b as the parent.
  FidMsg b = fs.Dir(a, "b", 7000);  // lives in another container
  FidMsg c = fs.Dir(b, "c");
  FidMsg d = fs.File(c, "d");
  FidMsg out;
  fs.walks.clear();
  ASSERT_EQ(Lookup("a/b/c/d", &out), 0);
  EXPECT_TRUE(Same(out, d));
  EXPECT_EQ(fs.walks, (std::vector<Names>{{"a", "b", "c", "d"}, {"c", "d"}}));
}

TEST_F(PathWalkTest, BadRepliesAndOverlongTexts) {
  FidMsg a = fs.Dir(root, "a");
  fs.nodes[K(a)].abortOnError = true;
  FidMsg out;
  EXPECT_EQ(Lookup("a/x", &out), EINVAL);  // success status with pstatus 5

  std::string longName(3000, 'n');
  FidMsg z = fs.Dir(root, "z");
  fs.File(z, longName);
  fs.Link(root, "big", std::string(kMaxPathLen + 1, 'q'));
  // Both the path and the link text fit the limit, but the text joined from them does not: 3002
  // characters, a slash and 1200 more make 4203, over 4095. The limit therefore also holds for
  // rewritten paths.
  fs.Link(root, "half", "z/" + longName);
  EXPECT_EQ(Lookup("big", &out), ENAMETOOLONG);
  EXPECT_EQ(Lookup("half/" + std::string(1200, 'r'), &out), ENAMETOOLONG);
  EXPECT_EQ(Lookup(std::string(kMaxPathLen + 1, 'p'), &out), ENAMETOOLONG);
  // The 3000-character name is accepted when the whole path fits, so the refusals above come from
  // the length of the text, not of one name.
  EXPECT_EQ(Lookup("z/" + longName, &out), 0);
}

// Replies that contradict themselves: each is well formed, and none may end
// in a fid, a cache entry or an inode for the path.
TEST_F(PathWalkTest, SelfContradictingRepliesAreRefused) {
  const FidMsg a = fs.Dir(root, "a");
  const FidMsg b = fs.File(a, "b");
  const FidMsg c = fs.File(root, "c");
  const FidMsg l = fs.Link(root, "l", "a/b");
  constexpr int kNoStatus = -1;
  // Builds a reply as wire bytes, since the generated setter takes only the enum's own values. An
  // out-of-range status is appended by hand, and kNoStatus leaves the field out.
  auto reply = [&](std::vector<FidMsg> nodes, int pstatus, uint64_t chunkSize = 65536) {
    PathWalkPlusResponse r;
    r.set_status(0);
    if (pstatus >= WalkDone && pstatus <= WalkAbortedOnError) {
      r.set_pstatus(static_cast<PathWalkStatus>(pstatus));
    }
    for (const FidMsg& n : nodes) {
      auto* pr = r.add_presult();
      *pr->mutable_node() = n;
      fs.FillAttr(n, pr->mutable_attr());
      pr->mutable_attr()->mutable_mtime()->set_husec(0);
      pr->mutable_attr()->set_chunksize(chunkSize);
    }
    std::string wire = r.SerializeAsString();
    if (pstatus != kNoStatus && (pstatus < WalkDone || pstatus > WalkAbortedOnError)) {
      // Field 2 (varint) with a value outside the enum.
      wire.push_back(0x10);
      // Varint encoding, seven bits at a time with the low bits first; the high bit says that more
      // follow. 128 becomes the bytes 0x80 0x01.
      for (uint32_t v = static_cast<uint32_t>(pstatus);; v >>= 7) {
        if (v < 0x80) {
          wire.push_back(static_cast<char>(v));
          break;
        }
        wire.push_back(static_cast<char>((v & 0x7f) | 0x80));
      }
    }
    return wire;
  };
  // Serialized messages placed end to end parse as one merged message, so "done, then 128" carries
  // both statuses; substr(2) cuts the second reply's two-byte status field. In the container case,
  // c lies in the same container the request went to, so there is nowhere else to resume. Chunk
  // sizes pass as 0 or a multiple of 65536, but 2^63, also such a multiple, is refused as too
  // large.
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    const char* path = "a/b";
    bool resolveLast = true;
  } cases[] = {
      {"status 0", reply({a, b}, 0), EINVAL},
      {"status 128", reply({a, b}, 128), EINVAL},
      {"done, then 128", reply({a, b}, WalkDone) + reply({}, 128).substr(2), EINVAL},
      {"done for the first component only", reply({a}, WalkDone), EIO},
      {"another container, yet the request's own", reply({a, c}, WalkAbortedAtContainer), EIO},
      {"chunk size 2", reply({a, b}, WalkDone, 2), EIO},
      {"chunk size 1000", reply({a, b}, WalkDone, 1000), EIO},
      {"chunk size 2^63", reply({a, b}, WalkDone, 1ull << 63), EIO},
      {"a link with chunk size 65537", reply({l}, WalkAbortedAtSymlink, 65537), EIO, "l", false},
      // Sound replies: no status reads as done; chunk sizes a caller may set.
      {"no status", reply({a, b}, kNoStatus), 0},
      {"chunk size 0", reply({a, b}, WalkDone, 0), 0},
      {"chunk size 3 x 64 KiB", reply({a, b}, WalkDone, 3 * 65536), 0},
      {"a link", reply({l}, WalkAbortedAtSymlink), 0, "l", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Otherwise the entry left by a sound reply would answer the next lookup, and its scripted
    // reply would not be read.
    caches.paths.clear();
    caches.inodes.clear();
    fs.scriptedWalks = {k.reply};
    // A recognisable fid that a refused reply must leave unchanged.
    FidMsg out = F(1, 1, 1);
    VelClntFileAttr fa;
    EXPECT_EQ(Lookup(k.path, &out, &fa, k.resolveLast), k.rc);
    EXPECT_TRUE(fs.scriptedWalks.empty());
    if (k.rc != 0) {
      EXPECT_TRUE(Same(out, F(1, 1, 1)));
      EXPECT_TRUE(caches.paths.empty());
      EXPECT_TRUE(caches.inodes.empty());
      EXPECT_EQ(fa.valid, 0);
    } else {
      EXPECT_TRUE(Same(out, k.resolveLast ? b : l));
      EXPECT_EQ(fa.valid, 1);
    }
  }
}

TEST_F(PathWalkTest, NamedUsersPassTheImpersonationGate) {
  FidMsg f = fs.File(root, "f");
  FidMsg out;
  VelClntFileAttr fa;
  ASSERT_EQ(InitCreds(), 0);
  // Impersonation off: no check, the named user's identity goes out.
  client.gate().setPerformCheck(false);
  fs.walkCreds.clear();
  // Passing the root as start fid bypasses the path cache, so each of these lookups has to send a
  // walk or be refused.
  ASSERT_EQ(client.LookupFid("f", nullptr, nullptr, &out, true, &root, nullptr, "nobody"), 0);
  ASSERT_EQ(fs.walkCreds.size(), 1u);
  EXPECT_EQ(fs.walkCreds[0].uid(), 65534u);

  // Enabled, but this process is not on the allow list (there is none).
  setenv("VELK_IMPERSONATION_ENABLED", "1", 1);
  setenv("VELK_HOME", "/nonexistent-velk-home", 1);
  client.gate().setPerformCheck(true);
  // Evaluates the settings again, now with the changed environment; without an allow list,
  // impersonation ends up disabled even though the variable asks for it.
  client.gate().CheckImpersonation("root");
  EXPECT_FALSE(ImpersonationEnabled());
  fs.sends.clear();
  EXPECT_EQ(client.LookupFid("f", nullptr, nullptr, &out, true, &root, nullptr, "nobody"), EACCES);
  EXPECT_EQ(client.GetAttr(f, &fa, "nobody"), EACCES);
  // The refusal comes before any request, so the server never sees the named user.
  EXPECT_TRUE(fs.sends.empty());
  EXPECT_EQ(client.GetAttr(f, &fa, "root"), 0);  // the process user itself
  // A name that cannot be resolved to a user gives -1, distinct from the EACCES of a known but
  // refused user.
  EXPECT_EQ(client.GetAttr(f, &fa, "no-such-user-velk"), -1);
  // The environment belongs to the whole process and would carry over into later tests.
  unsetenv("VELK_IMPERSONATION_ENABLED");
  unsetenv("VELK_HOME");
  client.gate().setPerformCheck(false);
}

TEST_F(PathWalkTest, AttributeOperations) {
  FidMsg f = fs.File(root, "f");
  VelClntFileAttr fa;
  ASSERT_EQ(client.GetAttr(f, &fa, nullptr), 0);
  // Times in VelClntFileAttr are in milliseconds; the fake server sets the seconds to 1000 plus
  // the cinum.
  EXPECT_EQ(fa.mtime, (1000ull + f.cinum()) * 1000);
  ASSERT_EQ(client.GetAttr(f, &fa, nullptr), 0);
  EXPECT_EQ(fs.sends[FsProc::Getattr], 1);  // the second from the inode table

  VelClntFileAttr set;
  set.mask = BitMask::MtimeBit | BitMask::TruncateBit;
  set.mtime = 1500;
  ASSERT_EQ(client.SetAttr(f, set), 0);
  EXPECT_EQ(fs.lastSetattr.sattr().mtime().sec(), 1u);
  // 1500 ms is sent as 1 s and 5000 units of 100 microseconds.
  EXPECT_EQ(fs.lastSetattr.sattr().mtime().husec(), 5000u);
  EXPECT_TRUE(fs.lastSetattr.sattr().has_size64());
  EXPECT_TRUE(fs.lastSetattr.needrespattrs());
  // Truncating makes cached chunk data of the file stale, so it is cleared, once and for this fid.
  ASSERT_EQ(caches.clearedChunks.size(), 1u);
  EXPECT_TRUE(Same(caches.clearedChunks[0], f));

  // A server without the newer procedure: 125 once, then 2 for good.
  fs.enosysSetattrSU = true;
  set.mask = BitMask::ModeBit;
  set.mode = 0600;
  ASSERT_EQ(client.SetAttr(f, set), 0);
  ASSERT_EQ(client.SetAttr(f, set), 0);
  // The first 125 is the mtime call above. The first mode change tries 125, is turned down and
  // repeats as 2; the second goes straight to 2.
  EXPECT_EQ(fs.setattrProcs, (std::vector<uint16_t>{125, 125, 2, 2}));
}

}  // namespace
}  // namespace velk::fs
