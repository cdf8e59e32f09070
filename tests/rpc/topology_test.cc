// Topology distances and nearest-first ordering of replicas and mirrors.
#include "rpc/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/cldb.pb.h"

using velk::fs::Topology;
namespace cldb = velk::fs::cldb;

namespace {

// Seconds returned by Now, which the shuffle test installs as the topology code's clock; stepping
// the value in a loop moves to a new second without waiting.
int64_t g_secs = 1000;
int64_t Now() { return g_secs; }

int D(const std::string& a, const std::string& b) {
  return Topology::GetDistance(a.data(), static_cast<int>(a.size()), b.data(),
                               static_cast<int>(b.size()));
}

// Each expected value is the number of the first path's components that lie past the shared
// prefix. From /dc1/rack1/node5, /dc1/rack2/node1 shares one of three, so 2; /dc1/rack1 shares
// two, so 1. The result depends on the order of the arguments, and a path without a leading slash
// gives 1000.
TEST(Topology, Distances) {
  const std::string me = "/dc1/rack1/node5";
  struct {
    const char* other;
    int want;
  } cases[] = {
      {"/dc1/rack1/node7", 1},      {"/dc1/rack2/node1", 2}, {"/dc1/rack1", 1},
      {"/dc1/rack1/node5/disk", 0}, {"/dc2/rack1/node5", 3}, {"/dc1/rack1/node5", 0},
      {"dc1/rack1", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(D(me, c.other), c.want) << c.other;
  EXPECT_EQ(Topology::GetDistance(me.data(), 16, "", 0), 1000);
  EXPECT_EQ(D("/dc1", "/dc1/rack1/node5"), 0);  // an ancestor of the server's path
}

cldb::ContainerInfo Servers(std::initializer_list<const char*> topos) {
  cldb::ContainerInfo ci;
  uint64_t id = 1;
  // Ids follow the argument order from 1, so the digits Order returns name original positions;
  // they stay unambiguous up to nine servers. A null entry leaves the topology unset.
  for (const char* t : topos) {
    auto* s = ci.add_aservers();
    s->set_serverid(id++);
    if (t != nullptr) s->set_topology(t);
  }
  return ci;
}

std::string Order(const cldb::ContainerInfo& ci) {
  std::string s;
  for (const auto& v : ci.aservers()) s += std::to_string(v.serverid());
  return s;
}

// Servers 2 and 3 tie at distance 1 and may swap, while 1 at distance 2 and 4 at distance 3 keep
// their places, so 2314 and 3214 are the only results allowed.
TEST(Topology, NearestServersFirstShuffledBySecond) {
  Topology::SetTimeForTest(Now);
  const char* me = "/dc1/rack1/node5";
  // Distances 2, 1, 1, 3.
  auto base = Servers({"/dc1/rack2/x", "/dc1/rack1/a", "/dc1/rack1/b", "/dc2/r/n"});
  bool sawBoth[2] = {false, false};
  for (g_secs = 1000; g_secs < 1040; g_secs++) {
    auto a = base, b = base;
    Topology::SortActiveServers(&a, me, 16);
    Topology::SortActiveServers(&b, me, 16);
    EXPECT_EQ(Order(a), Order(b));  // the same second, the same order
    std::string o = Order(a);
    EXPECT_TRUE(o == "2314" || o == "3214") << o;
    sawBoth[o == "3214"] = true;
  }
  EXPECT_TRUE(sawBoth[0] && sawBoth[1]);
  // Without topology nothing moves; one server is left alone.
  auto none = Servers({nullptr, nullptr, nullptr});
  Topology::SortActiveServers(&none, me, 16);
  EXPECT_EQ(Order(none), "123");
  Topology::SetTimeForTest(nullptr);
}

// All three servers tie, which gives the sort something to shuffle. Had it drawn from or reseeded
// the drand48 state, the next lrand48 would no longer be the first value after seed 42.
TEST(Topology, ShuffleLeavesTheHostsRandomStateAlone) {
  srand48(42);
  long expect = lrand48();
  srand48(42);
  auto ci = Servers({"/dc1/a", "/dc1/b", "/dc1/c"});
  Topology::SortActiveServers(&ci, "/dc1/z", 6);
  EXPECT_EQ(lrand48(), expect);
}

TEST(Topology, LaggingMirrorsAreDroppedAndTheListsStayParallel) {
  cldb::ContainerRootLookupResponse r;
  // Container 102 trails the newest mirror by 4000000 and is dropped although it is near; 101
  // trails by 3000000 and stays.
  int64_t times[3] = {10000000, 7000000, 6000000};
  const char* topo[3] = {"/dc2/x", "/dc1/rack1/y", "/dc1/rack1/z"};
  for (int i = 0; i < 3; i++) {
    r.add_mirrorcontainers()->set_containerid(100 + i);
    auto* vp = r.add_mirrorvolprops();
    vp->mutable_mirrorinfo()->set_lastsuccessfulmirrortime(times[i]);
    vp->mutable_topology()->set_topologyrestricted(topo[i]);
  }
  Topology::SortMirrorContainers(&r, "/dc1/rack1/me", 13);
  ASSERT_EQ(r.mirrorcontainers_size(), 2);
  ASSERT_EQ(r.mirrorvolprops_size(), 2);
  EXPECT_EQ(r.mirrorcontainers(0).containerid(), 101);  // nearer first
  EXPECT_EQ(r.mirrorcontainers(1).containerid(), 100);
  EXPECT_EQ(r.mirrorvolprops(0).topology().topologyrestricted(), "/dc1/rack1/y");
  // Lists of different lengths are left as they are.
  r.add_mirrorcontainers();
  Topology::SortMirrorContainers(&r, "/dc1/rack1/me", 13);
  EXPECT_EQ(r.mirrorcontainers_size(), 3);
}

}  // namespace
