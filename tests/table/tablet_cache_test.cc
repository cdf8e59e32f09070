#include "table/tablet_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "table/tablet_lookup_reply.h"

namespace velk::fs {
namespace {

// A table server's view of one table: tablets cut at split keys, each with a
// fid; a split or merge changes them. Counts lookups.
class FakeTablets : public TabletLookup {
 public:
  explicit FakeTablets(std::vector<std::string> splits) : splits_(std::move(splits)) {}

  int LookupTablet(const StringRef& key, TabletEntry* te, bool isIncrBL) override {
    std::lock_guard<std::mutex> l(mu_);
    lookups_++;
    if (fail_ != 0) return fail_;
    size_t i = std::upper_bound(splits_.begin(), splits_.end(), key.ToString()) - splits_.begin();
    TabletDesc d;
    d.mutable_fid()->set_cid(100 + generation_);
    d.mutable_fid()->set_cinum(static_cast<uint32_t>(i));
    d.mutable_fid()->set_uniq(1);
    d.set_startkey(i == 0 ? "" : splits_[i - 1]);
    d.set_endkey(i == splits_.size() ? "" : splits_[i]);
    te->set_fields(d);
    if (isIncrBL) {
      te->setNumPartitions(2);
      te->addPartitionStartKeys(d.startkey() + "1");
      te->addPartitionStartKeys(d.startkey() + "2");
    }
    return 0;
  }
  void Resplit(std::vector<std::string> splits) {
    std::lock_guard<std::mutex> l(mu_);
    splits_ = std::move(splits);
    generation_++;
  }
  int lookups() {
    std::lock_guard<std::mutex> l(mu_);
    return lookups_;
  }
  void set_fail(int e) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = e;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> splits_;
  int lookups_ = 0;
  int generation_ = 0;
  int fail_ = 0;
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

std::string Range(const TabletEntry& te) {
  return "[" + te.startKey().ToString() + "," + te.endKey().ToString() + ")#" +
         std::to_string(te.fid().cid()) + "." + std::to_string(te.fid().cinum());
}

TEST(TabletCacheTest, HitsMissesAndBounds) {
  FakeTablets server({"g", "p"});
  TabletCache cache(&gLock, "/t/one");
  TabletEntry out;
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &out, false), 0);
  EXPECT_EQ(Range(out), "[g,p)#100.1");
  EXPECT_EQ(server.lookups(), 1);
  for (const char* k : {"g", "h", "ozzz"}) {
    ASSERT_EQ(cache.GetTabletEntry(&server, k, &out, false), 0);
    EXPECT_EQ(Range(out), "[g,p)#100.1");
  }
  EXPECT_EQ(server.lookups(), 1);
  // Below the start and at the end key: misses.
  ASSERT_EQ(cache.GetTabletEntry(&server, "f", &out, false), 0);
  EXPECT_EQ(Range(out), "[,g)#100.0");
  ASSERT_EQ(cache.GetTabletEntry(&server, "p", &out, false), 0);
  EXPECT_EQ(Range(out), "[p,)#100.2");
  EXPECT_EQ(server.lookups(), 3);
  // The unbounded last tablet holds every key from its start on.
  ASSERT_EQ(cache.GetTabletEntry(&server, "\xff\xff\xff", &out, false), 0);
  ASSERT_EQ(cache.GetTabletEntry(&server, "", &out, false), 0);
  EXPECT_EQ(Range(out), "[,g)#100.0");
  EXPECT_EQ(server.lookups(), 3);
  EXPECT_EQ(cache.NumCached(), 3);
}

TEST(TabletCacheTest, AddKeepsAnIdenticalEntryAndReplacesAChangedOne) {
  TabletCache cache(&gLock, "/t/add");
  auto make = [](const char* s, const char* e, uint32_t cid) {
    TabletEntry* te = TabletCache::AllocateTabletEntry();
    TabletDesc d;
    d.set_startkey(s);
    d.set_endkey(e);
    d.mutable_fid()->set_cid(cid);
    te->set_fields(d);
    return te;
  };
  int lru0 = TabletCache::LRUItems();
  TabletEntry* first = make("a", "m", 1);
  cache.AddTabletEntry(first);
  cache.AddTabletEntry(make("a", "m", 1));  // identical: the cached one stays
  EXPECT_EQ(TabletCache::LRUItems(), lru0 + 1);
  FakeTablets none({});
  none.set_fail(5);
  TabletEntry out;
  ASSERT_EQ(cache.GetTabletEntry(&none, "b", &out, false), 0);
  EXPECT_EQ(Range(out), "[a,m)#1.0");
  for (auto [e, cid] : {std::pair<const char*, uint32_t>{"m", 2}, {"n", 2}}) {
    cache.AddTabletEntry(make("a", e, cid));  // same start, another fid or end: replaces
    ASSERT_EQ(cache.GetTabletEntry(&none, "b", &out, false), 0);
    EXPECT_EQ(Range(out), std::string("[a,") + e + ")#2.0");
  }
  EXPECT_EQ(cache.NumCached(), 1);
  EXPECT_EQ(TabletCache::LRUItems(), lru0 + 1);
  cache.ClearTabletCache();
  EXPECT_EQ(cache.NumCached(), 0);
  EXPECT_EQ(TabletCache::LRUItems(), lru0);
  EXPECT_EQ(cache.GetTabletEntry(&none, "b", &out, false), 5);
}

TEST(TabletCacheTest, SplitInvalidationAndStaleCopies) {
  FakeTablets server({"m"});
  TabletCache cache(&gLock, "/t/split");
  TabletEntry left;
  ASSERT_EQ(cache.GetTabletEntry(&server, "b", &left, false), 0);
  EXPECT_EQ(Range(left), "[,m)#100.0");

  // The tablet splits at "f": the server says so (the caller invalidates).
  server.Resplit({"f", "m"});
  TabletEntry stale;
  stale.Copy(&left);
  TabletDesc other;
  other.set_startkey("");
  other.set_endkey("m");
  other.mutable_fid()->set_cid(999);
  TabletEntry wrongFid;
  wrongFid.set_fields(other);
  cache.InvalidateTabletEntry(&wrongFid);  // another fid: nothing happens
  TabletEntry out;
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &out, false), 0);
  EXPECT_EQ(Range(out), "[,m)#100.0");
  EXPECT_EQ(server.lookups(), 1);

  cache.InvalidateTabletEntry(&stale);
  ASSERT_EQ(cache.GetTabletEntry(&server, "b", &out, false), 0);
  EXPECT_EQ(Range(out), "[,f)#101.0");
  EXPECT_EQ(server.lookups(), 2);
  // The old entry's right part is no longer cached.
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &out, false), 0);
  EXPECT_EQ(Range(out), "[f,m)#101.1");
  EXPECT_EQ(server.lookups(), 3);
  // Invalidating with the old copy now changes nothing.
  cache.InvalidateTabletEntry(&stale);
  ASSERT_EQ(cache.GetTabletEntry(&server, "b", &out, false), 0);
  EXPECT_EQ(server.lookups(), 3);

  // A failed lookup after an invalidation: the error, and the invalid entry gone.
  cache.InvalidateTabletEntry(&out);
  server.set_fail(11);
  EXPECT_EQ(cache.GetTabletEntry(&server, "b", &out, false), 11);
  EXPECT_EQ(cache.NumCached(), 1);
}

// A lookup that answered before the tablet split, finishing after another
// thread found the tablet stale: its answer is returned but not cached, so the
// other thread's fresh lookup does not meet the old tablet again.
TEST(TabletCacheTest, ALookupOvertakenByAnInvalidationIsNotCached) {
  class SlowLookup : public TabletLookup {
   public:
    SlowLookup(FakeTablets* server, std::function<void()> during)
        : server_(server), during_(std::move(during)) {}
    int LookupTablet(const StringRef& key, TabletEntry* te, bool isIncrBL) override {
      const int rc = server_->LookupTablet(key, te, isIncrBL);
      if (during_) std::exchange(during_, nullptr)();
      return rc;
    }

   private:
    FakeTablets* server_;
    std::function<void()> during_;
  };
  FakeTablets server({"m"});
  TabletCache cache(&gLock, "/t/overtaken");
  TabletEntry stale;
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &stale, false), 0);
  cache.InvalidateTabletEntry(&stale);  // nothing valid is cached now
  TabletEntry late;
  SlowLookup slow(&server, [&] {
    server.Resplit({"f", "m"});
    cache.InvalidateTabletEntry(&stale);  // a put to the old tablet met ESTALE
  });
  ASSERT_EQ(cache.GetTabletEntry(&slow, "h", &late, false), 0);
  EXPECT_EQ(Range(late), "[,m)#100.0");  // what the server said then
  TabletEntry fresh;
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &fresh, false), 0);
  EXPECT_EQ(Range(fresh), "[f,m)#101.1");
  EXPECT_EQ(server.lookups(), 3);
  // With no invalidation during it, a lookup is cached as before.
  ASSERT_EQ(cache.GetTabletEntry(&server, "h", &fresh, false), 0);
  EXPECT_EQ(server.lookups(), 3);
}

// A split keeps the left half's fid: a copy from before it names the same
// tablet, and the server finding that fid stale makes the cached half stale.
TEST(TabletCacheTest, ACopyOfAnEarlierRangeInvalidatesTheTabletOfItsFid) {
  TabletCache cache(&gLock, "/t/samefid");
  TabletDesc d;
  d.set_startkey("");
  d.set_endkey("m");
  d.mutable_fid()->set_cid(7);
  TabletEntry before;
  before.set_fields(d);
  d.set_endkey("f");
  TabletEntry* half = TabletCache::AllocateTabletEntry();
  half->set_fields(d);
  cache.AddTabletEntry(half);
  class Counting : public TabletLookup {
   public:
    int LookupTablet(const StringRef&, TabletEntry* te, bool) override {
      n++;
      TabletDesc e;
      e.set_startkey("");
      e.set_endkey("p");
      e.mutable_fid()->set_cid(8);
      te->set_fields(e);
      return 0;
    }
    int n = 0;
  } server;
  TabletEntry out;
  ASSERT_EQ(cache.GetTabletEntry(&server, "b", &out, false), 0);
  EXPECT_EQ(server.n, 0);
  cache.InvalidateTabletEntry(&before);
  ASSERT_EQ(cache.GetTabletEntry(&server, "b", &out, false), 0);
  EXPECT_EQ(server.n, 1);
  EXPECT_EQ(Range(out), "[,p)#8.0");
}

TEST(TabletCacheTest, LeastRecentlyUsedOfAnyTableIsEvictedAt513) {
  std::vector<std::string> splits;
  char k[32];
  for (int i = 1; i < 600; i++) {
    snprintf(k, sizeof k, "k%04d", i);
    splits.push_back(k);
  }
  FakeTablets server(splits);
  int lru0 = TabletCache::LRUItems();
  ASSERT_EQ(lru0, 0);  // the other tests leave nothing behind
  TabletCache a(&gLock, "/t/a"), b(&gLock, "/t/b");
  TabletEntry out;
  auto key = [&](int i) {
    snprintf(k, sizeof k, "k%04d", i);
    return std::string(k);
  };
  for (int i = 1; i <= 256; i++) ASSERT_EQ(a.GetTabletEntry(&server, key(i), &out, false), 0);
  for (int i = 257; i <= 512; i++) ASSERT_EQ(b.GetTabletEntry(&server, key(i), &out, false), 0);
  EXPECT_EQ(TabletCache::LRUItems(), 512);
  // A hit protects the oldest entry; the 513th addition evicts the next oldest.
  ASSERT_EQ(a.GetTabletEntry(&server, key(1), &out, false), 0);
  int before = server.lookups();
  ASSERT_EQ(b.GetTabletEntry(&server, key(513), &out, false), 0);
  EXPECT_EQ(TabletCache::LRUItems(), 512);
  EXPECT_EQ(a.NumCached(), 255);
  EXPECT_EQ(b.NumCached(), 257);
  ASSERT_EQ(a.GetTabletEntry(&server, key(1), &out, false), 0);
  EXPECT_EQ(server.lookups(), before + 1);  // key 1 was still cached: only 513 looked up
  ASSERT_EQ(a.GetTabletEntry(&server, key(2), &out, false), 0);
  EXPECT_EQ(server.lookups(), before + 2);  // key 2 was the victim
  EXPECT_EQ(TabletCache::LRUItems(), 512);
}

TEST(TabletCacheTest, PeriodicFlushErrorIsReportedOnce) {
  TabletCache cache(&gLock, "/t/flush");
  EXPECT_EQ(cache.check_and_clear_periodic_flush(), 0);
  cache.set_periodic_flush_failed(5);
  EXPECT_EQ(cache.check_and_clear_periodic_flush(), 5);
  EXPECT_EQ(cache.check_and_clear_periodic_flush(), 0);
}

TEST(TabletCacheTest, PartitionKeysAreCopiedWithTheEntry) {
  FakeTablets server({"m"});
  TabletCache cache(&gLock, "/t/part");
  TabletEntry out;
  ASSERT_EQ(cache.GetTabletEntry(&server, "p", &out, true), 0);
  ASSERT_EQ(out.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(out.getPartitionStartKeys()[0].ToString(), "m1");
  EXPECT_EQ(out.getPartnMax("m0").ToString(), "m1");
  EXPECT_EQ(out.getPartnMax("m15").ToString(), "m2");
  EXPECT_EQ(out.getPartnMax("z").ToString(), "");   // the last tablet's end key
  EXPECT_EQ(out.getPartnMax("a").ToString(), "m");  // below the tablet: its start key
  // An entry with partition keys serves every lookup.
  ASSERT_EQ(cache.GetTabletEntry(&server, "q", &out, false), 0);
  EXPECT_EQ(out.getPartitionStartKeysIdx(), 2);
  ASSERT_EQ(cache.GetTabletEntry(&server, "r", &out, true), 0);
  EXPECT_EQ(server.lookups(), 1);

  // One cached without them (a put, get or scan looked it up): a lookup that
  // needs them asks once, and the entry with them replaces it.
  ASSERT_EQ(cache.GetTabletEntry(&server, "c", &out, false), 0);
  EXPECT_EQ(out.getPartitionStartKeysIdx(), 0);
  ASSERT_EQ(cache.GetTabletEntry(&server, "d", &out, true), 0);
  EXPECT_EQ(out.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(out.getPartitionStartKeys()[0].ToString(), "1");
  EXPECT_EQ(server.lookups(), 3);
  ASSERT_EQ(cache.GetTabletEntry(&server, "e", &out, true), 0);
  EXPECT_EQ(out.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(server.lookups(), 3);
  EXPECT_EQ(cache.NumCached(), 2);
}

// The partition search against a linear scan, for random partition lists and
// keys in ascending and in random order.
TEST(TabletEntryTest, PartitionSearchMatchesALinearScan) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 200; iter++) {
    std::vector<std::string> keys;
    for (int n = 1 + rng() % 12; n > 0; n--) keys.push_back(std::to_string(100 + rng() % 800));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string start = rng() % 3 == 0 ? "" : "1";
    std::string end = rng() % 3 == 0 ? "" : "95";
    TabletDesc d;
    d.set_startkey(start);
    d.set_endkey(end);
    TabletEntry te;
    te.set_fields(d);
    te.setNumPartitions(static_cast<int>(keys.size()));
    for (auto& k : keys) ASSERT_TRUE(te.addPartitionStartKeys(k));
    EXPECT_FALSE(te.addPartitionStartKeys("999"));
    std::vector<std::string> probes;
    for (int n = 0; n < 60; n++) probes.push_back(std::to_string(rng() % 1000));
    probes.push_back("");
    if (iter % 2 == 0) std::sort(probes.begin(), probes.end());
    for (const std::string& p : probes) {
      std::string want;
      bool found = false;
      for (size_t i = 0; i < keys.size() && !found; i++) {
        std::string lower = i == 0 ? start : keys[i - 1];
        if ((i == 0 && lower.empty()) || p >= lower) {
          if (p < keys[i]) {
            want = keys[i];
            found = true;
          }
        }
      }
      if (!found) want = (!start.empty() && p < start) ? start : end;
      ASSERT_EQ(te.getPartnMax(p).ToString(), want) << iter << " " << p;
    }
  }
  TabletEntry none;
  EXPECT_TRUE(none.getPartnMax("x").empty());
}

// Threads getting, invalidating, adding and clearing over more tablets than
// the LRU holds; run under ThreadSanitizer too.
TEST(TabletCacheTest, ConcurrentUseKeepsTheInvariants) {
  std::vector<std::string> splits;
  for (int i = 1; i < 300; i++) splits.push_back("s" + std::to_string(1000 + i));
  std::vector<std::unique_ptr<FakeTablets>> servers;
  std::vector<std::unique_ptr<TabletCache>> caches;
  pthread_mutex_t locks[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_MUTEX_INITIALIZER};
  for (int t = 0; t < 4; t++) {
    servers.push_back(std::make_unique<FakeTablets>(splits));
    caches.push_back(std::make_unique<TabletCache>(&locks[t % 3], "/t/c"));
  }
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 6; th++) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th);
      TabletEntry out;
      for (int i = 0; i < 3000; i++) {
        int t = static_cast<int>(rng() % 4);
        std::string key = "s" + std::to_string(1000 + rng() % 300);
        switch (rng() % 10) {
          case 0:
            caches[t]->InvalidateTabletEntry(&out);
            break;
          case 1:
            if (rng() % 20 == 0) caches[t]->ClearTabletCache();
            break;
          case 2:
            if (rng() % 50 == 0) servers[t]->Resplit(splits);
            break;
          default:
            if (caches[t]->GetTabletEntry(servers[t].get(), key, &out, rng() % 5 == 0) != 0 ||
                !StringRef(key).InRange(out.startKey(), out.endKey())) {
              errors++;
            }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(TabletCache::LRUItems(), TabletCache::kLRULimit);
  int cached = 0;
  for (auto& c : caches) cached += c->NumCached();
  EXPECT_EQ(cached, TabletCache::LRUItems());
  caches.clear();
  EXPECT_EQ(TabletCache::LRUItems(), 0);
}

TEST(TabletLookupReplyTest, DescriptorAndPartitionKeys) {
  TabletLookupResponse resp;
  TabletEntry te;
  EXPECT_EQ(FillTabletFromLookupReply(resp, &te), EIO);  // no descriptor: nothing to cache
  EXPECT_TRUE(te.startKey().empty());
  TabletDesc* d = resp.add_desc();
  d->set_startkey("b");
  d->mutable_fid()->set_cid(4);
  resp.add_desc()->set_startkey("x");
  ASSERT_EQ(FillTabletFromLookupReply(resp, &te), 0);
  EXPECT_EQ(Range(te), "[b,)#4.0");
  // A range that holds no key is refused, the entry kept as it was.
  for (const char* end : {"b", "a", "\x01"}) {
    d->set_endkey(end);
    EXPECT_EQ(FillTabletFromLookupReply(resp, &te), EIO) << end;
    EXPECT_EQ(Range(te), "[b,)#4.0");
  }
  d->set_endkey(std::string("b\0", 2));  // one key past the start
  ASSERT_EQ(FillTabletFromLookupReply(resp, &te), 0);

  GetPartitionSplitsResponse parts;
  FillPartitionsFromReply(parts, &te);
  EXPECT_EQ(te.getPartitionStartKeysIdx(), 0);  // no splits: an empty array
  EXPECT_NE(te.getPartitionStartKeys(), nullptr);
  parts.add_startkeys("c");
  parts.add_startkeys("d");
  FillPartitionsFromReply(parts, &te);
  ASSERT_EQ(te.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(te.getPartitionStartKeys()[1].ToString(), "d");
}

}  // namespace
}  // namespace velk::fs
