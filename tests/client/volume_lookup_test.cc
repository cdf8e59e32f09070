// Volume-name cache and the other CLDB requests of the container cache, against
// a scripted CLDB.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "client/cache_fixture.h"

namespace velk::fs::testing {
namespace {

// Scripts what the CLDB answers and checks what a CidCache makes of it: return codes, output
// arguments and the requests it really sent. A test builds a cache, installs an override on model_
// and then reads the traffic back from channel_. An override returns 0 for a request it answered,
// a positive number for an RPC error and -1 to leave the request to the model. Recorded calls pile
// up until ClearCalls, so expected counts run on through a test. Entries age by clock_, which the
// tests advance by hand.
constexpr uint16_t kFsPort = 5660;
constexpr uint32_t kFs1 = Ip(10, 1, 0, 1);

// Fixed ids let a test recognise these credentials in a sent request, and zk_ keeps the last
// connect string handed over.
class TestOwner : public CidCacheOwner {
 public:
  void AddCredentials(CredentialsMsg* creds) override {
    creds->set_uid(4242);
    creds->add_gids(4343);
  }
  void SetZkConnectString(const std::string& zk) override { zk_ = zk; }
  std::string zk_;
};

class VolumeLookupTest : public CacheTest {
 public:
  // Answers root lookups of `name` with container cid through fn (which may also
  // edit the reply); other requests go to the model.
  void OnRootLookup(std::function<void(const cldb::ContainerRootLookupRequest&,
                                       cldb::ContainerRootLookupResponse*)>
                        fn) {
    // fn is captured by value because the override stays installed after this function returns.
    model_.SetOverride([fn](uint64_t, uint16_t proc, const std::string& q, std::string* out) {
      if (proc != cldbproc::ContainerRootLookupProc) return -1;
      cldb::ContainerRootLookupRequest req;
      req.ParseFromString(q);
      cldb::ContainerRootLookupResponse r;
      // Success is set before fn runs, so a callback fills in only what it cares about and can
      // still overwrite the status.
      r.set_status(0);
      fn(req, &r);
      *out = r.SerializeAsString();
      return 0;
    });
  }
  // Decodes the recorded root lookups in the order they were sent; index 0 is the first since the
  // last ClearCalls.
  std::vector<cldb::ContainerRootLookupRequest> RootLookups() {
    std::vector<cldb::ContainerRootLookupRequest> out;
    for (auto& c : channel_.Calls()) {
      if (c.procedure != cldbproc::ContainerRootLookupProc) continue;
      out.emplace_back();
      out.back().ParseFromString(c.request);
    }
    return out;
  }
  int Lookup(CidCache& c, const char* name, uint32_t* cid, const FidMsg* pfid = nullptr,
             VolLinkAttributeType t = VolLinkAttrTypeDefault) {
    return c.GetCidForVolume(name, t, cid, pfid, false, false);
  }
};

TEST_F(VolumeLookupTest, BucketsOfNames) {
  // The expected bucket is the sum of the first two bytes, taken as unsigned: "ab" gives 97 + 98 =
  // 195, and two 0xc8 bytes give 400 whatever follows them. Two 0xff bytes reach 510, the largest
  // sum possible.
  struct {
    const char* name;
    int bucket;
  } cases[] = {{"", 0}, {"a", 97}, {"ab", 195}, {"\xc8\xc8xyz", 400}, {"\xff\xff", 510}};
  for (auto& k : cases) EXPECT_EQ(CidCache::HashVolname(k.name), k.bucket) << k.name;
}

TEST_F(VolumeLookupTest, ConcurrentLookupsOfOneNameSendOneRequest) {
  auto c = MakeCache();
  model_.AddVolume("v1", 3001);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the root lookup inside the channel until release is set, then returns -1 so that the
  // model answers it with 3001.
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string*) {
    if (proc == cldbproc::ContainerRootLookupProc) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return -1;
  });
  uint32_t a = 0, b = 0;
  std::thread t1([&] { EXPECT_EQ(Lookup(*c, "v1", &a), 0); });
  while (channel_.CallsOf(cldbproc::ContainerRootLookupProc) == 0) std::this_thread::yield();
  // The first request has reached the channel by now and is held there, so this lookup must find
  // the name in flight rather than cached.
  std::thread t2([&] { EXPECT_EQ(Lookup(*c, "v1", &b), 0); });
  while (c->WaitersForVolume("v1") == 0) std::this_thread::yield();
  // The second thread is known to be waiting here. Since cid 0 also marks an unfinished entry, a
  // removal by 0 that matched it would pull the entry from under both threads.
  c->RemoveVolumeEntryForCid(0);  // touches nothing, not even the lookup in flight
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's test of
    // the flag and its sleep.
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(a, 3001u);
  EXPECT_EQ(b, 3001u);
  EXPECT_EQ(channel_.CallsOf(cldbproc::ContainerRootLookupProc), 1);
}

TEST_F(VolumeLookupTest, NameSeenFromTwoClustersMakesTwoEntries) {
  auto c = MakeCache();
  // The parent directory's container tells the cache which cluster a link is seen from, so each of
  // the two parents is registered under its own cluster name.
  c->AddContainerInfo(101, Record(101, {{kFs1, kFsPort}}), false, "clusterA");
  c->AddContainerInfo(102, Record(102, {{kFs1, kFsPort}}), false, "clusterB");
  OnRootLookup([](const cldb::ContainerRootLookupRequest& q, cldb::ContainerRootLookupResponse* r) {
    // The answer depends on the source cluster sent, so a mix-up of the two entries would show as
    // the wrong cid.
    uint32_t cid = q.srcclustername() == "clusterA" ? 201 : 202;
    *r->mutable_container() = Record(cid, {{kFs1, kFsPort}});
  });
  FidMsg pa, pb;
  pa.set_cid(101);
  pb.set_cid(102);
  uint32_t cid = 0;
  EXPECT_EQ(Lookup(*c, "m", &cid, &pa), 0);
  EXPECT_EQ(cid, 201u);
  EXPECT_EQ(Lookup(*c, "m", &cid, &pb), 0);
  EXPECT_EQ(cid, 202u);
  auto sent = RootLookups();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].wantmirror());
  EXPECT_EQ(sent[0].srcclustername(), "clusterA");
  EXPECT_EQ(sent[1].srcclustername(), "clusterB");
  // Both cached; a writable link is another key (no source cluster).
  EXPECT_EQ(Lookup(*c, "m", &cid, &pa), 0);
  EXPECT_EQ(Lookup(*c, "m", &cid, &pb), 0);
  EXPECT_EQ(RootLookups().size(), 2u);
  EXPECT_EQ(Lookup(*c, "m", &cid, &pa, VolLinkAttrTypeWritable), 0);
  EXPECT_EQ(RootLookups().size(), 3u);
  EXPECT_FALSE(RootLookups()[2].has_srcclustername());
  // Removal by name must drop the entries of both clusters: the two lookups after it bring the
  // count from 3 to 5.
  c->RemoveVolume("m");
  EXPECT_EQ(Lookup(*c, "m", &cid, &pa), 0);
  EXPECT_EQ(Lookup(*c, "m", &cid, &pb), 0);
  EXPECT_EQ(RootLookups().size(), 5u);
}

TEST_F(VolumeLookupTest, CachingRules) {
  model_.AddVolume("v1", 3001);
  uint32_t cid = 0;
  {
    SCOPED_TRACE("dontCache: every lookup asks");
    // This cache is built by hand because the last argument of Init switches caching off.
    auto c = std::make_unique<CidCache>("c1");
    c->SetRpcChannel(&channel_);
    uint64_t a = Addr(kCldb1, kCldbPort);
    uint32_t root;
    ASSERT_EQ(c->Init("velk.cluster.root", 1, &a, &root, nullptr, true), 0);
    // Init sends a root lookup of its own, which must not count among the three below.
    channel_.ClearCalls();
    for (int i = 0; i < 3; i++) EXPECT_EQ(Lookup(*c, "v1", &cid), 0);
    EXPECT_EQ(RootLookups().size(), 3u);
  }
  // The root lookup counts of the remaining blocks run on from zero here: 1, 2, 3, then 5, then 7.
  channel_.ClearCalls();
  auto c = MakeCache();
  {
    SCOPED_TRACE("an unknown link type fails at once and leaves no entry");
    EXPECT_EQ(
        c->GetCidForVolume("v1", static_cast<VolLinkAttributeType>(5), &cid, nullptr, false, false),
        2);
    EXPECT_TRUE(channel_.Calls().empty());
  }
  {
    SCOPED_TRACE("expiry refreshes; RemoveVolumeEntryForCid forgets");
    SetExpireCidCacheInSecs(10);
    EXPECT_EQ(Lookup(*c, "v1", &cid), 0);
    EXPECT_EQ(Lookup(*c, "v1", &cid), 0);
    EXPECT_EQ(RootLookups().size(), 1u);
    // One second past the limit of 10, so the entry that served the second lookup is now too old.
    clock_.AdvanceSecs(11);
    EXPECT_EQ(Lookup(*c, "v1", &cid), 0);
    EXPECT_EQ(RootLookups().size(), 2u);
    c->RemoveVolumeEntryForCid(3001);
    EXPECT_EQ(Lookup(*c, "v1", &cid), 0);
    EXPECT_EQ(RootLookups().size(), 3u);
  }
  {
    SCOPED_TRACE("an unknown volume is not cached");
    EXPECT_EQ(Lookup(*c, "nosuch", &cid), 2);
    EXPECT_EQ(Lookup(*c, "nosuch", &cid), 2);
    EXPECT_EQ(RootLookups().size(), 5u);
  }
  {
    SCOPED_TRACE("a good answer without a container is a failed lookup, not a stuck entry");
    OnRootLookup(
        [](const cldb::ContainerRootLookupRequest&, cldb::ContainerRootLookupResponse*) {});
    // A value no answer carries, to show that a failed lookup leaves the output argument alone.
    cid = 99;
    EXPECT_NE(Lookup(*c, "empty", &cid), 0);
    EXPECT_EQ(cid, 99u);
    // Had the first failure left its in-flight mark behind, this lookup would wait for an answer
    // that never comes; instead it sends a request of its own.
    EXPECT_NE(Lookup(*c, "empty", &cid), 0);
    EXPECT_EQ(RootLookups().size(), 7u);
    c->AddVolumeEntry("zero", 0);  // refused: 0 marks a lookup in flight
    model_.SetOverride(nullptr);
    model_.AddVolume("zero", 3005);
    // An accepted entry with cid 0 would look like a lookup in flight and block this call.
    EXPECT_EQ(Lookup(*c, "zero", &cid), 0);
    EXPECT_EQ(cid, 3005u);
  }
}

TEST_F(VolumeLookupTest, RootLookupReplacesCldbsAndSetsTopologyAndZk) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> ipPorts;  // hosts of each item
    int bound;                                   // slots bound afterwards
  };
  const std::vector<Case> cases = {
      {"nine CLDBs: the first seven", {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}, 7},
      {"two CLDBs: slots 0 and 1", {{1}, {2, 12}}, 2},
      {"items without hosts keep the configured CLDBs", {{}, {}}, 3},
      {"no list keeps the configured CLDBs", {}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestOwner owner;
    OnRootLookup(
        [&](const cldb::ContainerRootLookupRequest&, cldb::ContainerRootLookupResponse* r) {
          *r->mutable_container() = Record(kRootCid, {{kFs1, kFsPort}});
          for (auto& hosts : k.ipPorts) {
            IPPort* p = r->add_ipports();
            // The last byte of each address is the host number from the table, which lets the
            // check on the slots below tell the items apart.
            for (uint32_t h : hosts) p->add_hosts(static_cast<int32_t>(Ip(10, 9, 0, h)));
            p->set_port(7333);
          }
          r->set_zkconnectstring("zk1:5181");
          r->set_clienttopo("/rack1/node1");
        });
    CidCache c("c1");
    c.SetRpcChannel(&channel_);
    // Three CLDBs are configured, so three bound slots afterwards mean that the answer's list was
    // not taken over.
    std::vector<uint64_t> cldbs = {Addr(kCldb1, kCldbPort), Addr(kCldb2, kCldbPort),
                                   Addr(kCldb3, kCldbPort)};
    uint32_t root = 0;
    channel_.ClearCalls();
    ASSERT_EQ(c.Init("velk.cluster.root", 3, cldbs.data(), &root, &owner, false), 0);
    EXPECT_EQ(root, kRootCid);
    auto sent = RootLookups();
    // Init needs just one request: the root container, the ZooKeeper string, the CLDB list and the
    // topology are all asked for together.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rootpath(), "velk.cluster.root");
    EXPECT_TRUE(sent[0].wantmirror());
    EXPECT_TRUE(sent[0].needzkinfo());
    EXPECT_TRUE(sent[0].wantcldbips());
    EXPECT_TRUE(sent[0].wantclienttopo());
    EXPECT_EQ(sent[0].creds().uid(), 4242u);
    EXPECT_EQ(owner.zk_, "zk1:5181");
    int bound = 0;
    for (int i = 0; i < CidCache::CldbTabSz; i++) {
      RpcBinding* b = c.CldbSlot(i);
      // Bound slots must be contiguous from 0, so after the first empty one the rest have to be
      // empty too.
      if (b == nullptr) {
        for (int j = i; j < CidCache::CldbTabSz; j++) EXPECT_EQ(c.CldbSlot(j), nullptr);
        break;
      }
      bound++;
      uint64_t a = AddrOf(b);
      if (!k.ipPorts.empty() && k.bound != 3) {
        EXPECT_EQ(a & 0xffff, 7333u);
        EXPECT_LE((a >> 32) & 0xff, 7u);  // one of the first seven items
      }
    }
    EXPECT_EQ(bound, k.bound);
    EXPECT_EQ(c.CurrentCldb(), 0);
    // The topology was stored: the next lookup does not ask for it, until it ages.
    model_.AddVolume("v1", 3001);
    // From here the model answers, while the channel goes on recording; Init and the two lookups
    // below make the three requests.
    model_.SetOverride(nullptr);
    uint32_t cid;
    EXPECT_EQ(Lookup(c, "v1", &cid), 0);
    SetExpireCidCacheInSecs(10);
    clock_.AdvanceSecs(11);
    // The volume need not exist: the lookup fails with 2, but its request is sent, and that is
    // where the renewed wish for the topology shows.
    EXPECT_EQ(Lookup(c, "v2nosuch", &cid), 2);
    sent = RootLookups();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[1].wantclienttopo());
    EXPECT_TRUE(sent[2].wantclienttopo());
    // The expiry is not held by c and would otherwise carry over into the next case.
    SetExpireCidCacheInSecs(43200);
  }
}

TEST_F(VolumeLookupTest, MirrorRecordAndSourceCluster) {
  auto c = MakeCache();
  OnRootLookup([](const cldb::ContainerRootLookupRequest&, cldb::ContainerRootLookupResponse* r) {
    *r->mutable_container() = Record(300, {{kFs1, kFsPort}});
    *r->add_mirrorcontainers() = Record(301, {{Ip(10, 1, 0, 9), kFsPort}});
    // One answer carries both containers, and the link type of the lookup decides which is
    // returned: 301 for a mirror link, 300 for a writable one.
    r->set_ismirror(true);
    r->set_srcclustername("far");
  });
  uint32_t cid = 0;
  EXPECT_EQ(Lookup(*c, "mv", &cid, nullptr, VolLinkAttrTypeMirror), 0);
  EXPECT_EQ(cid, 301u);
  EXPECT_EQ(Lookup(*c, "wv", &cid, nullptr, VolLinkAttrTypeWritable), 0);
  EXPECT_EQ(cid, 300u);
  // The mirror's container remembers its source cluster, so links below it are
  // looked up as seen from there.
  FidMsg p;
  p.set_cid(301);
  EXPECT_EQ(Lookup(*c, "below", &cid, &p), 0);
  auto sent = RootLookups();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].srcclustername(), "far");
  EXPECT_TRUE(sent[2].wantmirror());
}

TEST_F(VolumeLookupTest, SoftLookupTriesEveryCldbWithoutSleeping) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});
  model_.SetOverride([](uint64_t, uint16_t, const std::string&, std::string*) { return 111; });
  uint32_t cid;
  EXPECT_EQ(Lookup(*c, "v", &cid), 111);
  // One call for each configured CLDB, after which the error is returned instead of starting
  // another round.
  EXPECT_EQ(channel_.Calls().size(), 3u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(VolumeLookupTest, MountPointSnapshotAndClusterInfo) {
  auto c = MakeCache();
  cldb::SnapshotRemoveRequest snapSent;
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string& q, std::string* out) {
    switch (proc) {
      case cldbproc::VolumePropertiesLookupProc: {
        cldb::VolumePropertiesLookupRequest req;
        req.ParseFromString(q);
        cldb::VolumePropertiesLookupResponse r;
        // The volume id selects the case: 9 fails with status 2, 1 is not mounted, 2 is mounted in
        // the root volume and 3 in another one. The mount directory's cid is ten times the id.
        r.set_status(req.volumeid() == 9 ? 2 : 0);
        auto* p = r.mutable_volproperties();
        p->set_mounted(req.volumeid() != 1);
        p->set_volumename(req.volumeid() == 2 ? "velk.cluster.root" : "other");
        p->mutable_mountdirfid()->set_cid(req.volumeid() * 10);
        p->mutable_mountdirfid()->set_cinum(16);
        p->mutable_mountdirfid()->set_uniq(2);
        *out = r.SerializeAsString();
        return 0;
      }
      case cldbproc::SnapshotRemoveProc: {
        snapSent.ParseFromString(q);
        cldb::SnapshotRemoveResponse r;
        // Only snapshot 5 can be removed; another id gets status 17, which DeleteSnapshot must
        // hand through.
        r.set_status(snapSent.snapshotid() == 5 ? 0 : 17);
        *out = r.SerializeAsString();
        return 0;
      }
      case cldbproc::ClusterInfoProc: {
        cldb::ClusterInfoResponse r;
        r.set_status(0);
        r.set_clustercapacitysizemb(3);
        r.set_zkconnectstring("zkA:5181,zkB:5181");
        *out = r.SerializeAsString();
        return 0;
      }
    }
    return -1;
  });
  FidMsg fid;
  // Starts as true so that the false expected for volume 3 proves the flag was written.
  bool root = true;
  // Not being mounted has a code of its own, -2, distinct from the CLDB's status 2 for volume 9.
  EXPECT_EQ(c->GetVolumeMountPoint(1, &fid, &root), -2);
  EXPECT_EQ(c->GetVolumeMountPoint(9, &fid, &root), 2);
  EXPECT_EQ(c->GetVolumeMountPoint(3, &fid, &root), 0);
  EXPECT_FALSE(root);
  EXPECT_EQ(fid.cid(), 30u);
  EXPECT_EQ(c->GetVolumeMountPoint(2, &fid, &root), 0);
  EXPECT_TRUE(root);

  CredentialsMsg user;
  user.set_uid(1234);
  user.add_gids(55);
  EXPECT_EQ(c->DeleteSnapshot(5, &user), 0);
  EXPECT_EQ(snapSent.creds().uid(), 1234u);
  EXPECT_EQ(snapSent.creds().gids(0), 55u);
  EXPECT_EQ(c->DeleteSnapshot(6, &user), 17);

  uint64_t cap = 1, used = 7;
  c->getDiskStatus(&cap, &used);
  // The answer counts in MiB and the caller gets bytes: 3 becomes 3145728.
  EXPECT_EQ(cap, 3ull << 20);
  EXPECT_EQ(used, 7u);  // not in the answer: left alone
  char* zk = c->getZkConnectString();
  ASSERT_NE(zk, nullptr);
  EXPECT_STREQ(zk, "zkA:5181,zkB:5181");
  // The string belongs to the caller and is released with free.
  free(zk);
  model_.SetOverride([](uint64_t, uint16_t, const std::string&, std::string*) { return 111; });
  cap = 1;
  EXPECT_EQ(c->getDiskStatus(&cap, nullptr), 111);
  EXPECT_EQ(cap, 1u);
  EXPECT_EQ(c->getZkConnectString(), nullptr);
}

// On a soft mount the cluster information fails over like the volume lookup:
// the next CLDB at once, and the last failure once every CLDB was asked.
TEST_F(VolumeLookupTest, SoftClusterInfoTriesEveryCldbWithoutSleeping) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});
  struct Case {
    int first, second;  // the first two CLDBs' answers: an RPC error, or -status
    // RPC error 111 and status 30 move on to the next CLDB, even one after the other as in the
    // third case. Status 13 is a final answer and comes back although the second CLDB would have
    // succeeded.
    int want;
  } cases[] = {{111, 0, 0}, {-30, 0, 0}, {111, -30, 0}, {-13, 0, 13}};
  for (const auto& k : cases) {
    channel_.ClearCalls();
    // Counts requests, not CLDBs, so the script holds whichever CLDB the cache asks first after
    // the preceding case.
    int n = 0;
    model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string* out) {
      if (proc != cldbproc::ClusterInfoProc) return -1;
      const int a = n == 0 ? k.first : n == 1 ? k.second : 0;
      n++;
      if (a > 0) return a;
      cldb::ClusterInfoResponse r;
      r.set_status(-a);
      r.set_clustercapacitysizemb(5);
      *out = r.SerializeAsString();
      return 0;
    });
    uint64_t cap = 0;
    EXPECT_EQ(c->getDiskStatus(&cap, nullptr), k.want) << k.first << " " << k.second;
    if (k.want == 0) {
      EXPECT_EQ(cap, 5ull << 20);
    }
  }
  model_.SetOverride([](uint64_t, uint16_t, const std::string&, std::string*) { return 111; });
  channel_.ClearCalls();
  uint64_t used = 0;
  EXPECT_EQ(c->getDiskStatus(nullptr, &used), 111);
  EXPECT_EQ(channel_.Calls().size(), 3u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

}  // namespace
}  // namespace velk::fs::testing
