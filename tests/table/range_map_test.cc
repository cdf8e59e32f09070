#include "common/range_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace velk::fs {
namespace {

struct Less {
  bool operator()(const std::string& a, const std::string& b) const {
    return StringRef(a).cmp(StringRef(b)) < 0;
  }
};

// The model: start -> (end, value). A key belongs to the range with the
// greatest start at or below it, when it lies before that range's end (an
// empty end is open); keys compare as unsigned bytes, as the map's do.
struct Model {
  std::map<std::string, std::pair<std::string, int>, Less> m;
  const int* Lookup(const std::string& key) const {
    auto it = m.upper_bound(key);
    if (it == m.begin()) return nullptr;
    --it;
    const std::string& end = it->second.first;
    if (!end.empty() && !Less()(key, end)) return nullptr;
    return &it->second.second;
  }
};

TEST(RangeMapTest, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(21);
  const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  auto key = [&] {
    std::string k;
    for (size_t n = rng() % 4; n > 0; n--) k.push_back(alphabet[rng() % sizeof alphabet]);
    return k;
  };
  // End keys must outlive their ranges: keep every one ever used.
  std::vector<std::unique_ptr<std::string>> ends;
  RangeMap<int> rm;
  Model model;
  for (int i = 0; i < 20000; i++) {
    std::string a = key();
    switch (rng() % 4) {
      case 0: {
        ends.push_back(std::make_unique<std::string>(rng() % 3 == 0 ? "" : key()));
        const std::string& end = *ends.back();
        bool fresh = model.m.find(a) == model.m.end();
        ASSERT_EQ(rm.Insert(a, end, i), fresh);
        if (fresh) model.m[a] = {end, i};
        break;
      }
      case 1: {
        // Remove by the range at or below `a`, with its own end or another.
        auto it = model.m.upper_bound(a);
        std::string end = key();
        bool want = false;
        if (it != model.m.begin()) {
          --it;
          if (rng() % 2 == 0) end = it->second.first;
          want = it->second.first == end;
        }
        ASSERT_EQ(rm.Remove(a, end), want);
        if (want) model.m.erase(it);
        break;
      }
      default: {
        const int* want = model.Lookup(a);
        int* got = rm.Lookup(a);
        ASSERT_EQ(got == nullptr, want == nullptr) << i;
        if (got != nullptr) {
          ASSERT_EQ(*got, *want);
        }
        int* exact = rm.Find(a);
        auto it = model.m.find(a);
        ASSERT_EQ(exact == nullptr, it == model.m.end());
      }
    }
    ASSERT_EQ(rm.Size(), static_cast<int>(model.m.size()));
  }
  std::vector<std::string> walk;
  rm.ForEach([&](const StringRef& s, const StringRef&, int) { walk.push_back(s.ToString()); });
  std::vector<std::string> want;
  for (auto& kv : model.m) want.push_back(kv.first);
  EXPECT_EQ(walk, want);
}

TEST(RangeMapTest, BoundsOfOneRange) {
  RangeMap<int> rm;
  std::string end = "m";
  ASSERT_TRUE(rm.Insert("c", end, 1));
  ASSERT_TRUE(rm.Insert("m", StringRef(), 2));  // unbounded
  EXPECT_EQ(rm.Lookup("b"), nullptr);
  EXPECT_EQ(*rm.Lookup("c"), 1);
  EXPECT_EQ(*rm.Lookup("lzz"), 1);
  EXPECT_EQ(*rm.Lookup("m"), 2);
  EXPECT_EQ(*rm.Lookup("\xff\xff"), 2);
  EXPECT_FALSE(rm.Remove("c", "n"));
  EXPECT_TRUE(rm.Remove("d", "m"));  // the range at or below "d" ends at "m"
  EXPECT_EQ(rm.Lookup("c"), nullptr);
}

}  // namespace
}  // namespace velk::fs
