// The path-to-fid cache: the hash against MurmurHash64A's published check value
// and independently computed vectors, sliding freshness on the test clock, the
// limit, prefix purges with their inode invalidation, and concurrent use.
#include "client/path_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/inode.h"
#include "common/clock.h"

namespace velk::fs {
namespace {

// uniq is fixed, so two of these fids differ only by cid and cinum.
FidMsg Fid(uint32_t cid, uint32_t cinum) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(1);
  return f;
}

TEST(NameHashTest, MurmurHash64AMatchesItsPublishedVerificationValue) {
  // SMHasher's check: hash keys {}, {0}, {0,1}, ... with seeds 256, 255, ...,
  // then hash the 256 results with seed 0; the low 32 bits are 0x1F0D3804.
  uint8_t key[256];
  uint64_t hashes[256];
  for (int i = 0; i < 256; i++) {
    key[i] = static_cast<uint8_t>(i);
    // Byte i is written now but first counts in the next round, since only the first i bytes are
    // hashed; round 0 hashes an empty key with seed 256.
    hashes[i] = MurmurHash64A(key, i, 256 - i);
  }
  uint64_t v = MurmurHash64A(hashes, sizeof(hashes), 0);
  EXPECT_EQ(static_cast<uint32_t>(v), 0x1F0D3804u);
}

TEST(NameHashTest, PathVectors) {
  // Computed with an independent transcription of the algorithm.
  struct Case {
    const char* path;
    // The name column is the murmur column with its lowest byte XORed into the highest and then
    // cleared. For "/a", 0x7a ^ 0xfa = 0x80, so 0x7a...22fa becomes 0x80...2200.
    uint64_t murmur, name;
    uint32_t bucket;
  } cases[] = {
      {"", 0xe7444d37242fd8e3ull, 0x04444d37242fd800ull, 254},
      {"/a", 0x7ae8b5a32d0b22faull, 0x80e8b5a32d0b2200ull, 356},
      {"/v/dir", 0x71bf5dd68db2a232ull, 0x43bf5dd68db2a200ull, 59},
      {"/velk/c1/user/alice/file.txt", 0xd274be1639001b4cull, 0x9e74be1639001b00ull, 288},
  };
  for (const Case& c : cases) {
    // The murmur column holds for seed 0x7fffffff only; another seed gives other values for the
    // same paths.
    EXPECT_EQ(MurmurHash64A(c.path, static_cast<int>(std::strlen(c.path)), 0x7fffffff), c.murmur)
        << c.path;
    EXPECT_EQ(NameHash(c.path), c.name) << c.path;
    EXPECT_EQ(NameHash(c.path) % FidCache::kBuckets, c.bucket) << c.path;
  }
}

// Gives each test a fresh cache tied to its own inode table, with time that moves only when the
// test advances it. The clock is declared before the ScopedClock that points to it, so it is also
// destroyed after it.
class FidCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_.Init(&itab_, false); }
  // A hit is not a passive check: it renews the entry's freshness and makes it the most recently
  // used. On a miss, out receives whatever the lookup left in a fresh FidMsg.
  bool Has(const char* path, FidMsg* out = nullptr) {
    FidMsg f;
    bool r = cache_.GetFidFromCache(path, &f);
    if (out != nullptr) *out = f;
    return r;
  }

  ManualClock clock_{5000 * 1000};  // the caches read whole seconds
  ScopedClock useClock_{&clock_};
  InodeTab itab_;
  FidCache cache_;
};

TEST_F(FidCacheTest, FreshnessSlidesWithEachUse) {
  FidMsg f = Fid(1, 2);
  cache_.CreateFidCacheEntry("/a/b", &f);
  clock_.AdvanceSecs(2);
  FidMsg got;
  ASSERT_TRUE(Has("/a/b", &got));
  EXPECT_EQ(got.cinum(), 2u);
  clock_.AdvanceSecs(2);  // 4 s after creation, 2 s after the last use
  EXPECT_TRUE(Has("/a/b"));
  // The last use was at 4 s, so the entry is now 3 s old. An age of 2 s still passes and 3 s does
  // not.
  clock_.AdvanceSecs(3);
  EXPECT_FALSE(Has("/a/b"));
  // The failed lookup also removed the stale entry; nothing else ran that could have.
  EXPECT_EQ(cache_.size(), 0);
  // An entry from the free list is fresh for 3 s from its own creation.
  cache_.CreateFidCacheEntry("/c", &f);
  clock_.AdvanceSecs(2);
  EXPECT_TRUE(Has("/c"));
}

TEST_F(FidCacheTest, CreateKeepsTheSameFidAndReplacesAnother) {
  FidMsg f = Fid(1, 2), g = Fid(1, 3);
  cache_.CreateFidCacheEntry("/x", &f);
  // The same path with the same fid adds no second entry; a different fid, below, takes over the
  // one entry, so a path has a single answer.
  cache_.CreateFidCacheEntry("/x", &f);
  EXPECT_EQ(cache_.size(), 1);
  cache_.CreateFidCacheEntry("/x", &g);
  EXPECT_EQ(cache_.size(), 1);
  FidMsg got;
  ASSERT_TRUE(Has("/x", &got));
  EXPECT_EQ(got.cinum(), 3u);

  // Deleting a fresh entry returns its fid through the second argument; a repeat finds nothing and
  // returns false.
  EXPECT_TRUE(cache_.DeleteFidCacheEntry("/x", &got));
  EXPECT_EQ(got.cinum(), 3u);
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/x", &got));
  cache_.CreateFidCacheEntry("/y", &f);
  clock_.AdvanceSecs(3);
  EXPECT_FALSE(cache_.DeleteFidCacheEntry("/y", &got));  // stale: deleted, not reported
  EXPECT_EQ(cache_.size(), 0);
}

TEST_F(FidCacheTest, The513thPathEvictsTheLeastRecentlyUsed) {
  // All paths share one fid, because only the path tells entries apart. The clock stands still
  // here, so an entry can leave by eviction but not by age.
  FidMsg f = Fid(2, 0);
  for (int i = 0; i < 512; i++) {
    std::string p = "/p/" + std::to_string(i);
    cache_.CreateFidCacheEntry(p.c_str(), &f);
  }
  EXPECT_EQ(cache_.size(), 512);
  EXPECT_TRUE(Has("/p/0"));  // now the most recently used; /p/1 is the oldest
  cache_.CreateFidCacheEntry("/p/new", &f);
  EXPECT_EQ(cache_.size(), 512);
  EXPECT_FALSE(Has("/p/1"));
  EXPECT_TRUE(Has("/p/0"));
  EXPECT_TRUE(Has("/p/new"));
}

// Prefixes are compared as plain text, not by path component: "/v/dir" also takes "/v/dir2", while
// the shorter "/v/di" stays. The index in paths is the cinum of each fid, which ties the attribute
// checks below to their paths.
TEST_F(FidCacheTest, PurgeRemovesEveryPathWithThePrefixAndDropsCachedAttributes) {
  const char* paths[] = {"/v/dir", "/v/dir/f", "/v/dir2", "/v/di", "/w/dir"};
  for (uint32_t i = 0; i < 5; i++) {
    FidMsg f = Fid(3, i);
    cache_.CreateFidCacheEntry(paths[i], &f);
    VelClntFileAttr a;
    itab_.CreateOrUpdate(&f, &a, nullptr, false, true, false);
  }
  FidMsg open = Fid(3, 1);
  // Holds the inode of "/v/dir/f" open until Release below. Its path entry is purged like the
  // others, but its attributes must survive while the file is in use.
  Inode* ino = itab_.CreateOrUpdate(&open, nullptr, nullptr, true, false, true);

  const char* purge[] = {"/v/dir"};
  cache_.PurgeFidCacheEntries(1, purge);
  EXPECT_FALSE(Has("/v/dir"));
  EXPECT_FALSE(Has("/v/dir/f"));
  EXPECT_FALSE(Has("/v/dir2"));
  EXPECT_TRUE(Has("/v/di"));
  EXPECT_TRUE(Has("/w/dir"));
  FidMsg f0 = Fid(3, 0), f2 = Fid(3, 2), f3 = Fid(3, 3);
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f0, nullptr));
  EXPECT_FALSE(itab_.FillFattrFromInodeCache(&f2, nullptr));
  // The path of this fid, "/v/di", did not match, so its attributes are still there.
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&f3, nullptr));
  EXPECT_TRUE(itab_.FillFattrFromInodeCache(&open, nullptr)) << "an open file stays";
  itab_.Release(ino);

  // "/nothing" matches no path and must not stop the loop; the empty prefix matches every path and
  // clears the two that were left.
  const char* all[] = {"/nothing", ""};
  cache_.PurgeFidCacheEntries(2, all);
  EXPECT_EQ(cache_.size(), 0);
}

TEST(FidCacheOffTest, DontCacheIsInert) {
  FidCache cache;
  // With caching off there is no inode table, so even a purge with the all-matching empty prefix
  // must not touch it.
  cache.Init(nullptr, true);
  FidMsg f = Fid(1, 1), got;
  cache.CreateFidCacheEntry("/a", &f);
  EXPECT_FALSE(cache.GetFidFromCache("/a", &got));
  EXPECT_FALSE(cache.DeleteFidCacheEntry("/a", &got));
  const char* purge[] = {""};
  cache.PurgeFidCacheEntries(1, purge);
  EXPECT_EQ(cache.size(), 0);
}

// The number n fixes both the path and the cinum, so a thread can check a hit without knowing what
// the others did. A miss is always allowed, since another thread may have deleted, purged or
// evicted the entry.
TEST(FidCacheStressTest, ConcurrentCreatesLookupsDeletesAndPurges) {
  InodeTab itab;
  FidCache cache;
  cache.Init(&itab, false);
  constexpr int kThreads = 8, kOps = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      // Seeding with the thread number repeats each thread's sequence of operations from run to
      // run; only the interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; i++) {
        uint32_t n = rng() % 700;  // more paths than the cache holds
        // For n = 15 the path is "/d1/f15". Each of the seven directories has 100 of the 700
        // paths, so one purge below can remove up to 100 entries.
        std::string p = "/d" + std::to_string(n % 7) + "/f" + std::to_string(n);
        FidMsg f = Fid(9, n), got;
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2:
            cache.CreateFidCacheEntry(p.c_str(), &f);
            break;
          case 3:
            cache.DeleteFidCacheEntry(p.c_str(), &got);
            break;
          case 4: {
            std::string prefix = "/d" + std::to_string(n % 7);
            const char* pp[] = {prefix.c_str()};
            cache.PurgeFidCacheEntries(1, pp);
            break;
          }
          default:
            if (cache.GetFidFromCache(p.c_str(), &got)) {
              EXPECT_EQ(got.cinum(), n);
            }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // The most entries that may remain is one less than kLRUlimit, whatever the interleaving.
  EXPECT_LE(cache.size(), FidCache::kLRUlimit - 1);
}

}  // namespace
}  // namespace velk::fs
