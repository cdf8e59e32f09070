/*
 * Runs the client's create, mkdir, list, remove, rename and open calls against an in-memory file
 * system and checks what each one sends, returns and caches. A test first builds a tree directly
 * in the fake, then calls the client, and then compares the result with the requests the fake
 * recorded and with the contents of the fake caches. Switches on the fake lose replies, damage
 * attributes or set the page size. The fixture is new for each test, so records and caches start
 * empty. The last test leaves the fixture aside and checks with real threads how the client's
 * background flusher starts and ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "client/vel_client.h"
#include "common/clock.h"
#include "fake_fs.h"

namespace velk::fs {
namespace {

using testing::F;
using testing::FakeCaches;
using testing::FakeFs;
using testing::K;
using testing::Node;

class NamespaceTest : public ::testing::Test {
 protected:
  NamespaceTest() : caches(&fs), client("own"), scoped(&clock) {
    root = fs.AddVolume("velk.cluster.root", 2049);
    // The fake file system is passed twice, as it fills two of the roles the client needs.
    client.Attach(&fs, &caches, &fs, 2049, "velk.cluster.root", false);
  }
  static bool Same(const FidMsg& a, const FidMsg& b) { return K(a) == K(b); }
  std::vector<std::string> Names(const std::vector<VelClntFileAttr>& v) {
    std::vector<std::string> n;
    for (auto& a : v) n.push_back(a.name);
    return n;
  }

  // The order matters: caches and client hold pointers to fs, and scoped holds one to clock.
  // Members are destroyed in reverse, so each user goes before what it points to.
  FakeFs fs;
  FakeCaches caches;
  VelClient client;
  ManualClock clock;
  ScopedClock scoped;
  FidMsg root;
};

TEST_F(NamespaceTest, CreateIsIdempotentUnderALostReply) {
  VelClntFileAttr fa, resp;
  fa.mode = 0644;
  fa.mask = BitMask::ChunkSizeBit;
  fa.chunkSize = 1 << 20;
  // The first create takes effect but its answer is lost, so the client sends it again and finds
  // its own file in the way.
  fs.dropCreateReplies = 1;
  int err = -1;
  uint64_t nameSize = 0;
  Inode* in = client.Create(root, "f", fa, "/f", &err, &resp, &nameSize);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(err, 0);  // the retry saw EEXIST with this call's own times
  EXPECT_EQ(fs.sends[FsProc::Create], 2);
  EXPECT_EQ(resp.fileType, FTRegular);
  EXPECT_EQ(resp.name, "f");
  EXPECT_EQ(fs.lastCreate.sattr().chunksize(), 1u << 20);
  // The mode is sent although the mask names only the chunk size.
  EXPECT_EQ(fs.lastCreate.sattr().mode(), 0644u);
  EXPECT_TRUE(fs.lastCreate.sattr().mtime().has_sec());
  // Cached because a path was passed; the later creates pass null.
  EXPECT_EQ(caches.paths.count("/f"), 1u);
  // Every inode the client returns has to be closed, including one that comes with EEXIST, as
  // below.
  EXPECT_EQ(client.Close(in), 0);

  // Someone else's file at another time: 17 with that file's inode.
  Node other;
  // Neither the owner nor the times match this client's request, so the file can't be taken for
  // the result of an earlier try.
  other.type = FTRegular;
  other.uid = 4242;
  other.mtime.set_sec(5);
  other.atime.set_sec(5);
  FidMsg o = fs.Add(root, "theirs", other);
  in = client.Create(root, "theirs", fa, nullptr, &err, &resp, &nameSize);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(err, EEXIST);
  EXPECT_TRUE(Same(in->primaryFid(), o));
  EXPECT_EQ(resp.uid, 4242);
  client.Close(in);

  in = client.Create(root, "g", fa, nullptr, &err, &resp, &nameSize);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(nameSize, 77u * 8192);
  client.Close(in);

  // A success without attributes is no success.
  fs.createWithoutAttrs = true;
  EXPECT_EQ(client.Create(root, "h", fa, nullptr, &err, &resp, nullptr), nullptr);
  EXPECT_EQ(err, EIO);
}

// A chunk size that no caller could set would send the file's data
// elsewhere: the create or the listing that carries it fails with EIO, and
// nothing of it reaches the caches.
TEST_F(NamespaceTest, AttributesWithAnImpossibleChunkSizeAreRefused) {
  VelClntFileAttr fa, resp;
  fa.mode = 0644;
  int err = -1;
  fs.createChunkSize = 1000;
  EXPECT_EQ(client.Create(root, "bad", fa, "/bad", &err, &resp, nullptr), nullptr);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(caches.paths.count("/bad"), 0u);

  // The fake did create the file; the client refused only the reply. That leaves an entry with the
  // bad size for GetAttr and the listing to meet.
  FidMsg bad = fs.nodes[K(root)].children["bad"];
  VelClntFileAttr got;
  EXPECT_EQ(client.GetAttr(bad, &got, nullptr), EIO);

  std::vector<VelClntFileAttr> list;
  ASSERT_EQ(client.ReaddirPlus(root, "/", &list, false, false, false), EIO);
  // The listing joins directory and name with a slash, so under "/" the key starts with two.
  EXPECT_EQ(caches.paths.count("//bad"), 0u);

  Node good;
  good.type = FTRegular;
  good.chunkSize = 1 << 20;
  fs.Add(root, "good", good);
  // With a possible size in place the same listing succeeds, which shows that the one bad entry
  // had failed all of it.
  fs.nodes[K(fs.nodes[K(root)].children["bad"])].chunkSize = 1 << 26;
  list.clear();
  ASSERT_EQ(client.ReaddirPlus(root, "/", &list, false, false, false), 0);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"bad", "good"}));
}

// A plain directory gives EEXIST together with its fid. A symbolic link or volume link that leads
// to a directory counts as success and gives the fid of the target. A regular file gives EEXIST,
// sets notDir and leaves the output fid alone.
TEST_F(NamespaceTest, MkdirOverExistingEntries) {
  FidMsg d = fs.Dir(root, "d");
  fs.File(root, "file");
  FidMsg vr = fs.AddVolume("v", 4000);
  fs.VolLink(root, "vl", "v", 0);
  fs.Link(root, "ld", "d");
  FidMsg out;
  bool notDir = false;
  EXPECT_EQ(client.Mkdir(root, "d", 0, 0755, &out, false, 0, nullptr, nullptr, &notDir), EEXIST);
  EXPECT_TRUE(Same(out, d));
  EXPECT_FALSE(notDir);
  // Cleared so that the match with d below proves that this call wrote it.
  out = F(0, 0, 0);
  EXPECT_EQ(client.Mkdir(root, "ld", 0, 0755, &out, false, 0, nullptr, nullptr, &notDir), 0);
  EXPECT_TRUE(Same(out, d));
  EXPECT_EQ(client.Mkdir(root, "vl", 0, 0755, &out, false, 0, nullptr, nullptr, &notDir), 0);
  EXPECT_TRUE(Same(out, vr));
  // A marker value, to show that the failing call doesn't touch the output.
  out = F(9, 9, 9);
  EXPECT_EQ(client.Mkdir(root, "file", 0, 0755, &out, false, 0, nullptr, nullptr, &notDir), EEXIST);
  EXPECT_TRUE(notDir);
  EXPECT_TRUE(Same(out, F(9, 9, 9)));
  ASSERT_EQ(client.Mkdir(root, "new", BitMask::CompressBit, 0700, &out, true, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(fs.mkdirs.back().sattr().mode(), 0700u);
  EXPECT_TRUE(fs.mkdirs.back().sattr().cancompress());
  // The mask held only the compression bit, so no chunk size is sent and its absence is visible to
  // the server.
  EXPECT_FALSE(fs.mkdirs.back().sattr().has_chunksize());
}

TEST_F(NamespaceTest, MkdirsCreatesTheMissingParents) {
  FidMsg a = fs.Dir(root, "a");
  FidMsg out;
  ASSERT_EQ(client.TraverseAndCreateDirs("/a/b/c", nullptr, nullptr, 0, 0750, &out, false, 0, true,
                                         nullptr),
            0);
  // "/a" exists, so two requests are enough, parents first: b under a, then c under the new b. The
  // output is the fid of the last one.
  ASSERT_EQ(fs.mkdirs.size(), 2u);
  EXPECT_EQ(fs.mkdirs[0].name(), "b");
  EXPECT_TRUE(Same(fs.mkdirs[0].parent(), a));
  EXPECT_EQ(fs.mkdirs[1].name(), "c");
  EXPECT_EQ(fs.mkdirs[1].sattr().mode(), 0750u);
  ASSERT_EQ(caches.paths.count("/a/b"), 1u);
  ASSERT_EQ(caches.paths.count("/a/b/c"), 1u);
  EXPECT_TRUE(Same(caches.paths["/a/b/c"], out));

  // Without intermediates: the walk's 2; through a regular file: 17, nothing below it.
  EXPECT_EQ(client.TraverseAndCreateDirs("/x/y", nullptr, nullptr, 0, 0755, &out, false, 0, false,
                                         nullptr),
            ENOENT);
  fs.File(a, "f");
  // Emptied so that the count below covers this call alone.
  fs.mkdirs.clear();
  EXPECT_EQ(client.TraverseAndCreateDirs("/a/f/g/h", nullptr, nullptr, 0, 0755, &out, false, 0,
                                         true, nullptr),
            EEXIST);
  // A request for f itself is allowed, but g and h must not be tried.
  EXPECT_LE(fs.mkdirs.size(), 1u);

  // A child under a cached parent, and the length limit.
  ASSERT_EQ(
      client.TraverseAndCreateDirs("/a/b", "kid", nullptr, 0, 0755, &out, false, 0, true, nullptr),
      0);
  EXPECT_EQ(caches.paths.count("/a/b/kid"), 1u);
  // The longest path only has to get past the length check, so any result but EINVAL will do. One
  // character more must be refused.
  std::string longest(kMaxPathLen, 'p');
  std::string tooLong(kMaxPathLen + 1, 'p');
  EXPECT_NE(client.TraverseAndCreateDirs(longest.c_str(), nullptr, nullptr, 0, 0755, &out, false, 0,
                                         true, nullptr),
            EINVAL);
  EXPECT_EQ(client.TraverseAndCreateDirs(tooLong.c_str(), nullptr, nullptr, 0, 0755, &out, false, 0,
                                         true, nullptr),
            EINVAL);
}

// Two identities travel in one request: the credentials are those of the thread's user, 4711,
// while the link's owner is the process's own user and group.
TEST_F(NamespaceTest, SymlinkSendsTheProcessOwner) {
  uint32_t g[] = {77};
  SetThreadLocalUserInfo(4711, g, 1);
  ASSERT_EQ(client.createSymlink(root, "/target", "ln"), 0);
  // Must come before the checks, since CurrentIdentity would otherwise still answer for 4711.
  RestoreThreadLocalUserInfo(nullptr);
  EXPECT_EQ(fs.lastSymlink.sattr().mode(), 0777u);
  EXPECT_EQ(fs.lastSymlink.sattr().uid(), CurrentIdentity()->uid);
  EXPECT_EQ(fs.lastSymlink.sattr().gid(), CurrentIdentity()->gid);
  EXPECT_EQ(fs.lastSymlink.creds().uid(), 4711u);
  EXPECT_EQ(fs.lastSymlink.symname(), "/target");
}

TEST_F(NamespaceTest, ListingPagesVolumeLinksAndCaching) {
  FidMsg d = fs.Dir(root, "d");
  std::vector<VelClntFileAttr> list;
  ASSERT_EQ(client.ReaddirPlus(d, "/d", &list, false, false, false), 0);
  EXPECT_TRUE(list.empty());

  // Starting at 100000 gives all names the same length, so that name order is also number order
  // and the first and last names can be checked.
  for (int i = 0; i < 40000; i++) fs.File(d, "f" + std::to_string(100000 + i));
  // 40000 entries make pages of 16384, 16384 and 7232, hence at least three requests.
  fs.readdirPage = 16384;
  // The listing of the empty directory has already recorded a cookie.
  fs.readdirCookies.clear();
  ASSERT_EQ(client.ReaddirPlus(d, "/d", &list, false, false, true), 0);
  EXPECT_EQ(list.size(), 40000u);
  ASSERT_GE(fs.readdirCookies.size(), 3u);
  EXPECT_EQ(fs.readdirCookies[0], 0u);
  EXPECT_EQ(fs.readdirCookies[1], 16384u);  // the cookie of the last entry taken
  EXPECT_EQ(list.front().name, "f100000");
  EXPECT_EQ(list.back().name, "f139999");

  FidMsg e = fs.Dir(root, "e");
  FidMsg vr = fs.AddVolume("vol", 6000);
  // The fid of the link itself, as opposed to vr, the root of the volume it leads to. The listing
  // reports vr as the entry's fid and keeps the link's own number in volAttr.
  FidMsg link = fs.VolLink(e, "v", "vol", VolLinkAttrTypeMirror);
  fs.VolLink(e, "w", "missing", 0);
  std::string longName(300, 'n');
  fs.File(e, longName);
  list.clear();
  ASSERT_EQ(client.ReaddirPlus(e, "/e", &list, true, false, false), 0);
  ASSERT_EQ(list.size(), 2u);         // the link whose volume is missing is left out
  EXPECT_EQ(list[0].name, longName);  // full names are kept
  EXPECT_EQ(list[1].fileType, FTVolLink);
  EXPECT_TRUE(Same(list[1].fid, vr));
  ASSERT_TRUE(list[1].volAttr.has_value());
  EXPECT_EQ(list[1].volAttr->volName, "vol");
  EXPECT_EQ(list[1].volAttr->cinum, link.cinum());
  EXPECT_EQ(caches.paths.count("/e/" + longName), 1u);
  EXPECT_EQ(caches.paths.count("/e/v"), 0u);  // volume links are not cached
  list.clear();
  ASSERT_EQ(client.ReaddirPlus(e, "/e", &list, false, false, true), 0);
  // With these flags the same link is reported as the directory it leads to.
  EXPECT_EQ(list[1].fileType, FTDirectory);

  // A key that would not fit is not cached (it would name another path).
  list.clear();
  // With the slash and the 300-character name the key would be 201 characters over the limit.
  std::string deep(kMaxPathLen - 100, 'q');
  caches.paths.clear();
  ASSERT_EQ(client.ReaddirPlus(e, deep.c_str(), &list, false, false, false), 0);
  EXPECT_EQ(caches.paths.count(deep + "/" + longName), 0u);
}

// The removal goes depth first: the contents of a directory go before the directory, in name
// order. Links of both kinds are removed themselves and never entered.
TEST_F(NamespaceTest, RecursiveRemoveStopsAtVolumeLinks) {
  FidMsg t = fs.Dir(root, "t");
  FidMsg s = fs.Dir(t, "sub");
  fs.File(s, "a");
  fs.File(t, "b");
  FidMsg vr = fs.AddVolume("other", 7000);
  FidMsg precious = fs.File(vr, "precious");
  fs.VolLink(s, "vl", "other", 0);
  fs.Link(t, "sym", "/t/sub");
  ASSERT_EQ(client.Rmdirs(root, "t"), 0);
  EXPECT_EQ(fs.nodes[K(root)].children.count("t"), 0u);
  EXPECT_EQ(fs.nodes[K(vr)].children.count("precious"), 1u);  // the linked volume is untouched
  (void)precious;
  // In t the order is b, sub, sym. Entering sub removes a and vl before sub itself, and t goes
  // last. The volume link is removed by procedure 88, not by Unlink.
  std::vector<std::pair<uint16_t, std::string>> expected = {
      {FsProc::Unlink, "b"},  {FsProc::Unlink, "a"},   {88, "vl"},
      {FsProc::Rmdir, "sub"}, {FsProc::Unlink, "sym"}, {FsProc::Rmdir, "t"}};
  EXPECT_EQ(fs.removed, expected);

  // A top-level link is removed as a link; with no name the top directory stays.
  FidMsg keep = fs.Dir(root, "keep");
  fs.File(keep, "x");
  fs.Link(root, "tolink", "/keep");
  fs.VolLink(root, "tovol", "other", 0);
  fs.removed.clear();
  ASSERT_EQ(client.Rmdirs(root, "tolink"), 0);
  ASSERT_EQ(client.Rmdirs(root, "tovol"), 0);
  EXPECT_EQ(fs.nodes[K(keep)].children.count("x"), 1u);
  EXPECT_EQ(fs.nodes[K(vr)].children.count("precious"), 1u);
  // A null name means the contents of the given directory, not an entry in it.
  ASSERT_EQ(client.Rmdirs(keep, nullptr), 0);
  EXPECT_TRUE(fs.nodes[K(keep)].children.empty());
  EXPECT_EQ(fs.nodes[K(root)].children.count("keep"), 1u);
}

TEST_F(NamespaceTest, RenameGoesToTheDestinationContainer) {
  FidMsg a = fs.Dir(root, "a");
  FidMsg b = fs.Dir(root, "b", 9000);
  fs.File(a, "f");
  // Puts an inode for b in the cache beforehand, so that its absence after the rename shows it was
  // dropped.
  caches.inodes[K(b)] = VelClntFileAttr{};
  ASSERT_EQ(client.Rename(a, b, "f", "g"), 0);
  EXPECT_EQ(fs.nodes[K(b)].children.count("g"), 1u);
  EXPECT_TRUE(Same(fs.lastRename.dstparent(), b));
  // The reply lacks the destination's attributes: its inode goes.
  EXPECT_EQ(caches.inodes.count(K(b)), 0u);
  // Nothing put a in the cache beforehand; its attributes came with the rename's reply.
  EXPECT_EQ(caches.inodes.count(K(a)), 1u);
  EXPECT_EQ(client.Rename(a, b, "nope", "x"), ENOENT);
  EXPECT_EQ(client.Unlink(root, "nope"), ENOENT);
  // The directory is empty by now, its one file having moved to b.
  EXPECT_EQ(client.Rmdir(root, "a"), 0);
}

TEST_F(NamespaceTest, OpenAndClose) {
  FidMsg d = fs.Dir(root, "d");
  FidMsg f = fs.File(d, "f");
  fs.Link(root, "l", "d/f");
  int ret = -1;
  Inode* in = client.Open("/d/f", &ret, true, nullptr, READ_ACCESS_CHECK);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(Same(in->primaryFid(), f));
  EXPECT_EQ(in->Name(), "/d/f");
  EXPECT_EQ(client.Close(in), 0);

  // The third argument refuses directories when true; the next call opens the same path with
  // false.
  EXPECT_EQ(client.Open("/d", &ret, true, nullptr, NO_ACCESS_CHECK), nullptr);
  EXPECT_EQ(ret, EINVAL);
  in = client.Open("/d", &ret, false, nullptr, NO_ACCESS_CHECK);
  ASSERT_NE(in, nullptr);
  client.Close(in);
  in = client.Open("l", &ret, true, nullptr, NO_ACCESS_CHECK);  // followed
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(Same(in->primaryFid(), f));
  client.Close(in);
  // Unlike Open, which followed this link, OpenFid takes the entry as it is and refuses a symbolic
  // link.
  EXPECT_EQ(client.OpenFid(root, "l", nullptr, 0, &ret), nullptr);
  EXPECT_EQ(ret, EINVAL);

  // Removed after it was cached: one GetAttr fails, the walk runs again and fails.
  caches.inodes.clear();
  // With the inode gone from both places but the path still cached, the next open trusts the old
  // fid and has to ask the server for its attributes.
  caches.itab.Invalidate(&f, true);
  fs.nodes[K(d)].children.erase("f");
  fs.nodes.erase(K(f));
  fs.walks.clear();
  EXPECT_EQ(client.Open("/d/f", &ret, true, nullptr, NO_ACCESS_CHECK), nullptr);
  EXPECT_EQ(ret, ENOENT);
  // The stale path must go as well, or later opens would keep finding the dead fid.
  EXPECT_EQ(caches.paths.count("/d/f"), 0u);

  // The fake tree has no such file, so the inode can only be built from the values the caller
  // passes.
  FidMsg known = F(2049, 555, 1);
  in = client.OpenFidWithParams(known, nullptr, 0, 4096, 123, &ret);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->FileSize(), 123u);
  // The same inode comes back, now opened twice, which is why it is closed twice. The size 999 is
  // ignored.
  Inode* again = client.OpenFidWithParams(known, nullptr, 0, 1, 999, &ret);
  EXPECT_EQ(again, in);
  EXPECT_EQ(again->FileSize(), 123u);  // an inode in the table keeps its own attributes
  client.Close(again);
  client.Close(in);
}

}  // namespace
}  // namespace velk::fs

namespace velk::fs {
namespace {

// Atomic because the flusher thread writes it and the test thread reads it.
std::atomic<int> g_flusherRuns{0};
// Runs until the client says it is closing. The destructor must therefore raise that flag before
// it joins the thread, or the join would never return.
void* FakeFlusher(void* arg) {
  g_flusherRuns++;
  auto* c = static_cast<VelClient*>(arg);
  while (!c->closeInProgress()) std::this_thread::yield();
  return nullptr;
}

TEST(PeriodicFlusher, OncePerClusterClientJoinedAtDestruction) {
  testing::FakeFs fs;
  testing::FakeCaches caches(&fs);
  {
    // A client without a cluster name must not start a flusher, even when asked to.
    VelClient direct(nullptr);
    direct.Attach(&fs, &caches, &fs, 1, nullptr, false);
    direct.StartPeriodicFlusher(FakeFlusher);
    EXPECT_FALSE(direct.periodicFlusherStarted());
  }
  {
    VelClient c("own");
    c.Attach(&fs, &caches, &fs, 2049, "velk.cluster.root", false);
    std::vector<std::thread> ts;
    // Four threads ask at the same moment, and only one of them may start the flusher.
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { c.StartPeriodicFlusher(FakeFlusher); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(c.periodicFlusherStarted());
  }  // the destructor ends the flusher
  // Read after c is destroyed, when its thread has been joined and the count is final. It covers
  // both clients: none from direct and one from c.
  EXPECT_EQ(g_flusherRuns.load(), 1);
}

}  // namespace
}  // namespace velk::fs
