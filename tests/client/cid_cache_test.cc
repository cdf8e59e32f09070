// Container location cache: entries, servers, LRU, expiry, pinning and the
// one-filler rule, against a scripted CLDB.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "client/cache_fixture.h"

namespace velk::fs::testing {
namespace {

constexpr uint16_t kFsPort = 5660;
uint32_t FsIp(int i) { return Ip(10, 1, i / 256, i % 256); }

class CidCacheTest : public CacheTest {};

// One scenario with its title. The lambdas reach the scripted channel, model and clock through t,
// which the scenarios share, while c is a new cache for each of them. Containers, the local
// address and the clock therefore carry over from one scenario to the next, and a scenario that
// needs a lookup uses container ids of its own.
struct EdgeCase {
  const char* name;
  std::function<void(CidCacheTest& t, CidCache& c)> run;
};

TEST_F(CidCacheTest, EdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"cid 0 gives no binding and asks nobody",
       [](CidCacheTest& t, CidCache& c) {
         // Starts at a value other than 0 so that the check below proves that a failed GetBinding
         // writes row 0 instead of leaving the caller's value alone.
         int row = 7;
         EXPECT_EQ(c.GetBinding(0, false, &row), nullptr);
         EXPECT_EQ(row, 0);
         EXPECT_TRUE(t.channel_.Calls().empty());
       }},
      {"nine servers: the first seven after the sort, a local one first",
       [](CidCacheTest& t, CidCache& c) {
         std::vector<Srv> s;
         for (int i = 1; i <= 9; i++) s.push_back({FsIp(i), kFsPort, "h" + std::to_string(i)});
         // Has to be set before the container is looked up, because the local address decides
         // which server comes first. With server 6 local the expected order is 6, 1, 2, 3, 4, 5,
         // 7; servers 8 and 9 fall past the limit of seven and are not counted by NumFileServers
         // either.
         t.channel_.SetLocalIp(FsIp(6));
         t.model_.AddContainer(Record(3000, s, 0));
         std::vector<uint64_t> ips;
         ASSERT_EQ(c.GetIpPortsForCid(3000, &ips), 0);
         ASSERT_EQ(ips.size(), 7u);
         EXPECT_EQ(ips[0], Addr(FsIp(6), kFsPort));
         for (int i = 1; i <= 5; i++) EXPECT_EQ(ips[i], Addr(FsIp(i), kFsPort));
         EXPECT_EQ(ips[6], Addr(FsIp(7), kFsPort));
         EXPECT_EQ(c.NumFileServers(3000), 7);
         // Reads take the local server, updates the master.
         int row;
         EXPECT_EQ(t.AddrOf(c.GetBinding(3000, false, &row)), Addr(FsIp(6), kFsPort));
         EXPECT_EQ(t.AddrOf(c.GetBinding(3000, true, &row)), Addr(FsIp(1), kFsPort));
       }},
      {"a server without addresses is skipped",
       [](CidCacheTest& t, CidCache& c) {
         cldb::ContainerInfo ci = Record(3001, {{FsIp(1), kFsPort, ""}, {FsIp(2), kFsPort, ""}});
         ci.mutable_aservers()->Mutable(0)->clear_ips();
         t.model_.AddContainer(ci);
         int row;
         EXPECT_EQ(t.AddrOf(c.GetBinding(3001, false, &row)), Addr(FsIp(2), kFsPort));
         EXPECT_EQ(c.NumFileServers(3001), 1);
       }},
      {"expiry 0: never; expiry 10: an entry 11 s old is gone for readers, refilled by GetBinding",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3002, {{FsIp(1), kFsPort, ""}}));
         t.model_.AddContainer(Record(3003, {{FsIp(1), kFsPort, ""}}));
         int row;
         SetExpireCidCacheInSecs(0);
         ASSERT_NE(c.GetBinding(3002, false, &row), nullptr);
         ASSERT_NE(c.GetBinding(3003, false, &row), nullptr);
         t.clock_.AdvanceSecs(100000);
         EXPECT_EQ(c.NumFileServers(3002), 1);
         SetExpireCidCacheInSecs(10);
         // Takes back the 100000 s, so that both entries have age 0 again before the 11 s step.
         // Without this they would be far beyond the limit of 10 s, and the test would say nothing
         // about an age just over it.
         t.clock_.AdvanceSecs(-100000);
         t.clock_.AdvanceSecs(11);
         EXPECT_EQ(c.NumFileServers(3002), 0);
         t.channel_.ClearCalls();
         // The expired entry costs one lookup here. The second GetBinding finds the refilled entry
         // with a new age, so the count stays at 1.
         ASSERT_NE(c.GetBinding(3003, false, &row), nullptr);
         EXPECT_EQ(t.channel_.CallsOf(cldbproc::ContainerLookupProc), 1);
         ASSERT_NE(c.GetBinding(3003, false, &row), nullptr);
         EXPECT_EQ(t.channel_.CallsOf(cldbproc::ContainerLookupProc), 1);
       }},
      {"a pinned entry does not expire, ignores RemoveServer and keeps its volume names",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3004, {{FsIp(1), kFsPort, ""}}));
         int row;
         ASSERT_NE(c.GetBinding(3004, false, &row), nullptr);
         c.setNoDelete(3004, true);
         SetExpireCidCacheInSecs(10);
         t.clock_.AdvanceSecs(11);
         EXPECT_EQ(c.NumFileServers(3004), 1);
         c.AddVolumeEntry("vol4", 3004);
         // This entry has a single server, so the same call on an unpinned entry would drop it, as
         // the container 3006 steps show. The pin has to win over RemoveServer and also over the
         // direct RemoveEntryForCid below.
         c.RemoveServer(3004, nullptr, true, row);
         EXPECT_EQ(c.NumFileServers(3004), 1);
         c.RemoveEntryForCid(3004);
         EXPECT_EQ(c.NumFileServers(3004), 1);
         t.channel_.ClearCalls();
         // The name must be answered from the entry itself: the call log was just cleared and has
         // to stay empty, and the model was never told about vol4.
         uint32_t cid = 0;
         EXPECT_EQ(c.GetCidForVolume("vol4", VolLinkAttrTypeWritable, &cid, nullptr, false, false),
                   0);
         EXPECT_EQ(cid, 3004u);
         EXPECT_TRUE(t.channel_.Calls().empty());
       }},
      {"RemoveServer: the last server or the master drops the entry; another row changes nothing",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3005, {{FsIp(1), kFsPort, ""}, {FsIp(2), kFsPort, ""}}));
         int master, reader;
         ASSERT_NE(c.GetBinding(3005, true, &master), nullptr);
         ASSERT_NE(c.GetBinding(3005, false, &reader), nullptr);
         // Picks the row of the server that is not the master. A read may have been given either
         // server; if it got the master, the test counts on the second server having the row right
         // after it, since both were entered by the same fill.
         int other = reader == master ? reader + 1 : reader;
         c.RemoveServer(3005, nullptr, false, 999);
         EXPECT_EQ(c.NumFileServers(3005), 2);
         c.RemoveServer(3005, nullptr, false, other);
         EXPECT_EQ(c.NumFileServers(3005), 1);
         // With true the row is reported as a failed update target. Losing the master drops the
         // whole entry, whereas the read form above only took one server out and left the count at
         // 1.
         c.RemoveServer(3005, nullptr, true, master);
         EXPECT_EQ(c.NumFileServers(3005), 0);
         t.model_.AddContainer(Record(3006, {{FsIp(1), kFsPort, ""}}));
         ASSERT_NE(c.GetBinding(3006, false, &reader), nullptr);
         c.RemoveServer(3006, nullptr, false, reader);
         EXPECT_EQ(c.NumFileServers(3006), 0);
       }},
      {"the 2049th container reuses the least recently used entry; dropped entries go first",
       [](CidCacheTest& t, CidCache& c) {
         for (uint32_t cid = 10000; cid < 10000 + CidCache::NumCacheEntries; cid++) {
           t.model_.AddContainer(Record(cid, {{FsIp(1), kFsPort, ""}}));
         }
         t.model_.AddContainer(Record(20000, {{FsIp(1), kFsPort, ""}}));
         t.model_.AddContainer(Record(20001, {{FsIp(1), kFsPort, ""}}));
         int row;
         // The order of this loop is the order of last use: 10000 is the oldest and the highest id
         // the newest. The checks below depend on it, so no other lookup may be put in between.
         for (uint32_t cid = 10000; cid < 10000 + CidCache::NumCacheEntries; cid++) {
           ASSERT_NE(c.GetBinding(cid, false, &row), nullptr);
         }
         ASSERT_NE(c.GetBinding(10000, false, &row), nullptr);  // 10001 is now the oldest
         // The table is full, so this fill must evict. Container 10000 was just used again and
         // survives, and 10001 goes. NumFileServers shows that without refilling the entry, which
         // GetBinding would do.
         ASSERT_NE(c.GetBinding(20000, false, &row), nullptr);
         EXPECT_EQ(c.NumFileServers(10001), 0);
         EXPECT_EQ(c.NumFileServers(10000), 1);
         c.RemoveEntryForCid(10500);  // dropped: reused before the oldest idle entry
         // Needs an entry again, but the one freed by dropping 10500 is taken first. Container
         // 10002, by now the oldest one in use, therefore keeps its server.
         ASSERT_NE(c.GetBinding(20001, false, &row), nullptr);
         EXPECT_EQ(c.NumFileServers(10002), 1);
       }},
      {"the eighth server grows the table from 8 to 40 rows",
       [](CidCacheTest& t, CidCache& c) {
         // Rows are handed out from 1, as row 0 is what a failed GetBinding reports. Six new
         // servers after the root's take rows 2 to 7, which still fit into indexes 0 to 7. The
         // next server gets row 8, the first index beyond the table, and makes it grow by 32 rows
         // to 40.
         EXPECT_EQ(c.ServerTabSize(), 8);
         for (int i = 1; i <= 8; i++) {
           t.model_.AddContainer(Record(4000 + i, {{FsIp(100 + i), kFsPort, ""}}));
         }
         int row;
         // The root container's server is row 1.
         for (int i = 1; i <= 6; i++) ASSERT_NE(c.GetBinding(4000 + i, false, &row), nullptr);
         EXPECT_EQ(row, 7);
         EXPECT_EQ(c.ServerTabSize(), 8);
         ASSERT_NE(c.GetBinding(4007, false, &row), nullptr);
         EXPECT_EQ(row, 8);
         EXPECT_EQ(c.ServerTabSize(), 40);
       }},
      {"GetHostsPortsForCid: without names both lists are empty; with names copies to free",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3007, {{FsIp(1), 5661, ""}, {FsIp(2), 5662, ""}}));
         std::vector<char*> names;
         std::vector<uint16_t> ports;
         const char* master = nullptr;
         uint16_t mport = 0;
         // Servers without host names leave both lists empty, even though their ports are known,
         // yet the call succeeds and still reports the master's port.
         EXPECT_EQ(c.GetHostsPortsForCid(3007, &names, &ports, &master, &mport), 0);
         EXPECT_TRUE(names.empty());
         EXPECT_TRUE(ports.empty());
         EXPECT_EQ(master, nullptr);
         EXPECT_EQ(mport, 5661);
         // The last argument makes the second server the master, so the master outputs must be fs4
         // and 5664 and not simply the first list element.
         t.model_.AddContainer(Record(3008, {{FsIp(3), 5663, "fs3"}, {FsIp(4), 5664, "fs4"}}, 1));
         EXPECT_EQ(c.GetHostsPortsForCid(3008, &names, &ports, &master, &mport), 0);
         ASSERT_EQ(names.size(), 2u);
         EXPECT_STREQ(names[0], "fs3");
         EXPECT_STREQ(names[1], "fs4");
         EXPECT_EQ(ports, (std::vector<uint16_t>{5663, 5664}));
         ASSERT_NE(master, nullptr);
         EXPECT_STREQ(master, "fs4");
         EXPECT_EQ(mport, 5664);
         // The caller owns the strings and releases them with free, not delete. The master's name
         // is an allocation of its own although its text equals names[1]; freeing the list does
         // not release it.
         for (char* n : names) free(n);
         free(const_cast<char*>(master));
         EXPECT_EQ(c.GetHostsPortsForCid(999999, &names, &ports, nullptr, nullptr), -1);
       }},
      {"the master is found when another cache rewrote the binding's row hint",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3009, {{FsIp(3), kFsPort, ""}, {FsIp(2), kFsPort, ""}}, 1));
         int row;
         ASSERT_NE(c.GetBinding(3009, false, &row), nullptr);
         // The row hint lives on the binding, and the process shares the binding between caches,
         // so a cache can't take the hint as a row of its own table without comparing the server
         // found there.
         RpcBinding* m = t.channel_.BindingOf(FsIp(2), kFsPort);
         int masterRow = t.channel_.ServerIndexHint(m);
         // Another cache of the process gave the binding a row of its own table;
         // here that row holds another server.
         t.channel_.SetServerIndexHint(m, 1);
         cldb::ContainerInfo ci = Record(3010, {{FsIp(4), kFsPort, ""}});
         // Makes the master a server that is missing from the container's server list. Its row can
         // then not be taken from the list and must be found through the binding: the hint says
         // row 1, which holds another server, so the cache has to fall back to its own row for
         // that server, masterRow.
         ci.clear_mserver();
         FillServer(ci.mutable_mserver(), {FsIp(2), kFsPort, ""});
         t.model_.AddContainer(ci);
         EXPECT_EQ(c.GetBinding(3010, true, &row), m);
         EXPECT_EQ(row, masterRow);
         // A master never met before gets a row of its own.
         ci = Record(3011, {{FsIp(4), kFsPort, ""}});
         ci.clear_mserver();
         FillServer(ci.mutable_mserver(), {FsIp(7), kFsPort, ""});
         t.model_.AddContainer(ci);
         // The update goes to the master although the list of servers doesn't contain it, and the
         // read goes to the listed server. Neither may be mistaken for the other.
         EXPECT_EQ(t.AddrOf(c.GetBinding(3011, true, &row)), Addr(FsIp(7), kFsPort));
         EXPECT_EQ(t.AddrOf(c.GetBinding(3011, false, &row)), Addr(FsIp(4), kFsPort));
       }},
      {"an entry filled for reads without master is filled again for an update",
       [](CidCacheTest& t, CidCache& c) {
         t.model_.AddContainer(Record(3012, {{FsIp(1), kFsPort, ""}}, -1));
         int row;
         ASSERT_NE(c.GetBinding(3012, false, &row), nullptr);
         EXPECT_EQ(t.channel_.CallsOf(cldbproc::ContainerLookupProc), 1);
         // Replaces the record in the model, now with a master. The cached entry still lacks one,
         // so the update makes lookup number 2. The update after that finds the stored master and
         // leaves the count at 2.
         t.model_.AddContainer(Record(3012, {{FsIp(1), kFsPort, ""}}, 0));
         EXPECT_EQ(t.AddrOf(c.GetBinding(3012, true, &row)), Addr(FsIp(1), kFsPort));
         EXPECT_EQ(t.channel_.CallsOf(cldbproc::ContainerLookupProc), 2);
         EXPECT_NE(c.GetBinding(3012, true, &row), nullptr);
         EXPECT_EQ(t.channel_.CallsOf(cldbproc::ContainerLookupProc), 2);
       }},
      {"AddContainerInfo without usable servers stores nothing",
       [](CidCacheTest& t, CidCache& c) {
         cldb::ContainerInfo none;
         // An empty server list and a list whose one server has no addresses end the same way,
         // with a null binding and no entry. The call after them stores a usable record directly,
         // without a lookup.
         EXPECT_EQ(c.AddContainerInfo(3012, none, false, nullptr), nullptr);
         cldb::ContainerInfo noIps = Record(3012, {{FsIp(1), kFsPort, ""}});
         noIps.mutable_aservers()->Mutable(0)->clear_ips();
         EXPECT_EQ(c.AddContainerInfo(3012, noIps, false, nullptr), nullptr);
         EXPECT_EQ(c.NumFileServers(3012), 0);
         EXPECT_EQ(t.AddrOf(c.AddContainerInfo(3012, Record(3012, {{FsIp(5), kFsPort, ""}}), true,
                                               "other")),
                   Addr(FsIp(5), kFsPort));
         EXPECT_TRUE(t.channel_.Calls().empty());
       }},
      {"snapshots and mirrors are marked",
       [](CidCacheTest&, CidCache& c) {
         cldb::ContainerInfo snap = Record(3013, {{FsIp(1), kFsPort, ""}});
         // Either a snapshot id or a mirror source is enough for the mark; 3013 has only the first
         // and 3014 only the second. An id that was never stored, 3016, reads as false.
         snap.set_snapshotid(4);
         cldb::ContainerInfo mirror = Record(3014, {{FsIp(1), kFsPort, ""}});
         mirror.set_mirrorcontainer(77);
         c.AddContainerInfo(3013, snap, false, nullptr);
         c.AddContainerInfo(3014, mirror, false, nullptr);
         c.AddContainerInfo(3015, Record(3015, {{FsIp(1), kFsPort, ""}}), false, nullptr);
         EXPECT_TRUE(c.IsSnapOrMirror(3013));
         EXPECT_TRUE(c.IsSnapOrMirror(3014));
         EXPECT_FALSE(c.IsSnapOrMirror(3015));
         EXPECT_FALSE(c.IsSnapOrMirror(3016));
       }},
  };
  for (const EdgeCase& ec : cases) {
    SCOPED_TRACE(ec.name);
    // Put back before each scenario, because some of them change this setting and it isn't part of
    // the cache. A failed ASSERT inside a lambda leaves only that lambda, so the invariants are
    // still checked and the remaining scenarios still run.
    SetExpireCidCacheInSecs(43200);
    auto c = MakeCache();
    ec.run(*this, *c);
    EXPECT_EQ(c->CheckInvariants(), "");
  }
}

TEST_F(CidCacheTest, ConcurrentMissesMakeOneFill) {
  ModuleInfo[Module::Cidcache].level.store(TraceLevel::Debug);  // the trace calls run too
  auto c = MakeCache();
  model_.AddContainer(Record(5000, {{FsIp(1), kFsPort, ""}, {FsIp(2), kFsPort, ""}}));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the lookup inside the channel until release is set, which keeps the entry in its filling
  // state while the other threads arrive. Returning -1 hands the call to the model, which then
  // gives its normal answer. The lambda refers to locals of this test, so the threads must be
  // joined before it ends.
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string*) {
    if (proc == cldbproc::ContainerLookupProc) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return -1;
  });
  constexpr int kThreads = 8;
  std::vector<RpcBinding*> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      int row;
      // Odd threads ask for an update and even ones for a read. The record has a master, so one
      // fill can serve both kinds, whichever thread does the filling.
      got[i] = c->GetBinding(5000, i % 2 == 1, &row);
    });
  }
  // Wait until every thread but the filler waits for the entry.
  while (c->WaitersForCid(5000) < kThreads - 1) std::this_thread::yield();
  // An entry being filled reads as absent.
  EXPECT_EQ(c->NumFileServers(5000), 0);
  {
    std::lock_guard<std::mutex> g(mu);
    // Set under the mutex the filler waits with. Otherwise the change could fall between its test
    // of release and its going to sleep, the notification would be lost and the joins would hang.
    release = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(channel_.CallsOf(cldbproc::ContainerLookupProc), 1);
  for (RpcBinding* b : got) EXPECT_NE(b, nullptr);
  EXPECT_EQ(c->CheckInvariants(), "");
}

TEST_F(CidCacheTest, FailedFillWakesWaitersAndOneOfThemAsksAgain) {
  auto c = MakeCache();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string* out) {
    if (proc != cldbproc::ContainerLookupProc) return -1;
    // Only the first lookup blocks, and it then fails with status 5. Later ones succeed at once
    // with a record built here, so the model needs no container 5001.
    if (lookups++ == 0) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
      *out = LookupReply(5);  // a final error
      return 0;
    }
    *out = LookupReply(0, {Record(5001, {{FsIp(1), kFsPort, ""}})});
    return 0;
  });
  RpcBinding* second = nullptr;
  std::thread a([&] {
    int row;
    EXPECT_EQ(c->GetBinding(5001, false, &row), nullptr);
  });
  while (lookups.load() == 0) std::this_thread::yield();
  // Started only once the first thread is inside its lookup, which fixes the roles: a fills and b
  // waits. The loop after it makes sure b is waiting before the failure is let through; b then
  // wakes, makes lookup 2 itself and gets a binding, while a returns null.
  std::thread b([&] {
    int row;
    second = c->GetBinding(5001, false, &row);
  });
  while (c->WaitersForCid(5001) < 1) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(c->CheckInvariants(), "");
}

// Lookups, fills, failures, expiries, invalidations and pins from many threads
// over more containers than entries; then the invariants must hold.
TEST_F(CidCacheTest, StressKeepsInvariants) {
  auto c = MakeCache();
  SetExpireCidCacheInSecs(5);
  constexpr uint32_t kCids = 3000;
  // Above the root container: the cache holds it from the start, with its first servers.
  constexpr uint32_t kFirst = kRootCid + 1;
  for (uint32_t cid = 1; cid <= kCids; cid++) {
    std::vector<Srv> s;
    // Container cid gets 1 + cid % 4 neighbouring servers out of 50, wrapping at the end: cid 49
    // has servers 49 and 0. The binding check in the threads recomputes this rule. Each fifth
    // container has no master, so updates on it fail.
    for (int k = 0; k < 1 + int(cid % 4); k++)
      s.push_back({FsIp(int((cid + k) % 50)), kFsPort, "h"});
    model_.AddContainer(Record(kFirst + cid, s, cid % 5 == 0 ? -1 : 0));
  }
  std::atomic<uint64_t> seq{0};
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string* out) {
    if (proc != cldbproc::ContainerLookupProc) return -1;
    // Out of 11 lookups in a row, three fail in different ways and eight get the model's answer.
    // The counter is shared by the threads, so which container is hit depends on their timing.
    switch (seq++ % 11) {
      case 0:
        return 110;  // time-out
      case 1:
        *out = LookupReply(cldbstatus::kNotThisCldb);
        return 0;
      case 2:
        *out = LookupReply(cldbstatus::kNoEntry);
        return 0;
      default:
        return -1;
    }
  });
  constexpr int kThreads = 16;
  std::atomic<int> badBindings{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; i++) {
        uint32_t cid = kFirst + 1 + rng() % kCids;
        int op = rng() % 100;
        int row = 0;
        if (op < 70) {
          RpcBinding* b = c->GetBinding(cid, op % 3 == 0, &row);
          if (b != nullptr) {
            uint32_t ip = static_cast<uint32_t>(channel_.PeerAddress(b) >> 32);
            uint32_t base = (cid - kFirst) % 50;
            uint32_t n = 1 + (cid - kFirst) % 4;
            uint32_t k = (ip & 0xff) + 256 * ((ip >> 8) & 0xff);
            // Finds how far the server lies behind the container's first one, modulo 50; adding 50
            // first keeps the unsigned subtraction from wrapping. For cid - kFirst = 49, base is
            // 49 and n is 2: server 0 gives 1 and is right, server 3 gives 4 and counts as bad. A
            // bad one means that an entry was reused or refilled under a reader.
            if ((k + 50 - base) % 50 >= n) badBindings++;
          }
        } else if (op < 80) {
          c->RemoveServer(cid, nullptr, op % 2 == 0, 1 + rng() % 60);
        } else if (op < 85) {
          c->RemoveEntryForCid(cid);
        } else if (op < 88) {
          // Of the three values 85, 86 and 87 only 86 pins, so unpinning is twice as likely and
          // pinned entries don't pile up until none can be reused.
          c->setNoDelete(cid, op % 2 == 0);
        } else if (op < 92) {
          c->NumFileServers(cid);
        } else if (op < 94) {
          // Two such steps make 6 s and take an entry over the expiry of 5 s while other threads
          // may be using it.
          clock_.AdvanceSecs(3);
        } else {
          std::vector<uint64_t> ips;
          c->GetIpPortsForCid(cid, &ips);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(badBindings.load(), 0);
  EXPECT_EQ(c->CheckInvariants(), "");
}

}  // namespace
}  // namespace velk::fs::testing
