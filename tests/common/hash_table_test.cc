#include "common/hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace velk::fs {
namespace {

uint64_t IntHash(int key) { return static_cast<uint64_t>(static_cast<int64_t>(key)); }
bool eqint(int a, int b) { return a == b; }
uint64_t StrHash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s != '\0'; s++) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}
bool eqstr(const char* a, const char* b) { return strcmp(a, b) == 0; }

using IntTable = HashTable<int, int*>;

// Random inserts (duplicates included), removals and lookups against a model in
// which every key holds a stack of values, newest on top.
TEST(HashTable, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(11);
  std::vector<int> values(4000);
  for (uint32_t buckets : {1u, 7u, 513u}) {
    IntTable t(buckets, IntHash, eqint);
    std::map<int, std::vector<int*>> model;
    for (int i = 0; i < 4000; i++) {
      int key = static_cast<int>(rng() % 61) - 30;  // negative keys too
      switch (rng() % 3) {
        case 0:
          ASSERT_TRUE(t.Insert(key, &values[i]));
          model[key].push_back(&values[i]);
          break;
        case 1:
          t.Remove(key);
          if (!model[key].empty()) model[key].pop_back();
          break;
        default: {
          int* want = model[key].empty() ? nullptr : model[key].back();
          ASSERT_EQ(t.Lookup(key), want) << "key " << key;
        }
      }
    }
    for (int key = -31; key <= 31; key++) {
      int* want = model[key].empty() ? nullptr : model[key].back();
      EXPECT_EQ(t.Lookup(key), want) << "key " << key << " buckets " << buckets;
    }
  }
}

TEST(HashTable, DuplicateHidesOlderUntilRemoved) {
  int first = 1, second = 2;
  IntTable t(513, IntHash, eqint);
  t.Insert(5, &first);
  t.Insert(5, &second);
  EXPECT_EQ(t.Lookup(5), &second);
  t.Remove(5);
  EXPECT_EQ(t.Lookup(5), &first);
  t.Remove(5);
  EXPECT_EQ(t.Lookup(5), nullptr);
  t.Remove(5);  // absent: nothing happens
  t.Remove(518);
  EXPECT_EQ(t.Lookup(5), nullptr);
}

TEST(HashTable, RemovingAnAbsentKeyKeepsItsChainMates) {
  int a = 1, b = 2;
  IntTable t(1, IntHash, eqint);  // one chain for every key
  t.Insert(1, &a);
  t.Insert(2, &b);
  t.Remove(3);
  EXPECT_EQ(t.Lookup(1), &a);
  EXPECT_EQ(t.Lookup(2), &b);
  t.Remove(1);  // the tail of the chain
  EXPECT_EQ(t.Lookup(2), &b);
  EXPECT_EQ(t.Lookup(1), nullptr);
}

TEST(HashTable, NegativeKeyHashesToAValidBucket) {
  IntTable t(513, IntHash, eqint);
  for (int key : {-1, -513, -1000000, INT32_MIN}) {
    EXPECT_LT(t.Hash(key), 513u);
    EXPECT_EQ(t.Hash(key), static_cast<uint32_t>(static_cast<uint64_t>(int64_t{key}) % 513));
  }
  int v = 0;
  t.Insert(INT32_MIN, &v);
  EXPECT_EQ(t.Lookup(INT32_MIN), &v);
}

TEST(HashTable, ZeroBucketsStillWorks) {
  IntTable t(0, IntHash, eqint);
  EXPECT_EQ(t.NumBuckets(), 1u);
  int v = 0;
  t.Insert(3, &v);
  EXPECT_EQ(t.Lookup(3), &v);
}

// String keys compare by content, and the table neither copies nor frees them
// (or the values): after it is gone they are intact.
TEST(HashTable, StringKeysByContentAndKeysOutliveTheTable) {
  std::vector<std::string> keys = {"", "/a", "/a/b", "/a/bc"};
  std::vector<std::string> vals = {"v0", "v1", "v2", "v3"};
  {
    HashTable<const char*, std::string*> t(513, StrHash, eqstr);
    for (size_t i = 0; i < keys.size(); i++) t.Insert(keys[i].c_str(), &vals[i]);
    for (size_t i = 0; i < keys.size(); i++) {
      std::string probe = keys[i];  // a different pointer, the same bytes
      EXPECT_EQ(t.Lookup(probe.c_str()), &vals[i]);
    }
    EXPECT_EQ(t.Lookup("/a/b/"), nullptr);
  }
  EXPECT_EQ(keys[2], "/a/b");
  EXPECT_EQ(vals[3], "v3");
}

}  // namespace
}  // namespace velk::fs
