/*
 * Runs RBTree through random and hand-picked operations and compares each result with a std::map
 * or a literal. The RBTreeModes tests run twice, once with a heap tree and once with a tree built
 * on an Arena, because memory accounting after a removal differs between the two. Keys enter as
 * StringRef views over local strings, and values are small integers cast to pointers. CheckShape
 * reads the node links directly, so it can catch a broken balance that lookups alone would not
 * reveal.
 */
#include "common/rbtree.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velk::fs {
namespace {

// Pointer plus size, not a C string, so zero bytes inside a key count. The view borrows the bytes
// of s, which must outlive it.
StringRef Ref(const std::string& s) { return StringRef(s.data(), s.size()); }
// The pointer is only compared, never dereferenced. Val(0) equals nullptr, which is why stored
// values start at 1 wherever a hit must differ from a miss.
void* Val(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Red-black shape: parent links agree, no red node has a red child, every path
// has the same number of black nodes, and in-order keys strictly ascend.
int CheckSubtree(const RBNode* n, const RBNode* parent, std::vector<std::string>* order) {
  // An empty subtree counts as one black node, so a red leaf returns 1 and a black leaf returns 2.
  if (n == nullptr) return 1;
  EXPECT_EQ(n->entry.rbe_parent, parent);
  if (n->entry.rbe_color == kRBRed) {
    EXPECT_TRUE(n->entry.rbe_left == nullptr || n->entry.rbe_left->entry.rbe_color == kRBBlack);
    EXPECT_TRUE(n->entry.rbe_right == nullptr || n->entry.rbe_right->entry.rbe_color == kRBBlack);
  }
  int lh = CheckSubtree(n->entry.rbe_left, n, order);
  order->push_back(n->key.ToString());
  int rh = CheckSubtree(n->entry.rbe_right, n, order);
  // Comparing the two sides at every node is enough to cover all root-to-leaf paths. A mismatch is
  // recorded and the walk goes on with the left height.
  EXPECT_EQ(lh, rh);
  return lh + (n->entry.rbe_color == kRBBlack ? 1 : 0);
}

void CheckShape(const RBTree& t) {
  const RBNode* root = static_cast<const RBType*>(t.Head())->rbh_root;
  if (root != nullptr) {
    EXPECT_EQ(root->entry.rbe_color, kRBBlack);
  }
  std::vector<std::string> order;
  CheckSubtree(root, nullptr, &order);
  // Requiring a result strictly below zero between neighbours also rules out duplicate keys.
  for (size_t i = 1; i < order.size(); i++) EXPECT_LT(Ref(order[i - 1]).cmp(Ref(order[i])), 0);
}

class RBTreeModes : public ::testing::TestWithParam<bool> {
 protected:
  RBTreeModes() : tree_(GetParam() ? new RBTree(&arena_) : new RBTree()) {}
  bool arena() const { return GetParam(); }
  // Declared before tree_, so it is destroyed after it: an arena tree holds this object's address
  // for its whole life.
  Arena arena_;
  std::unique_ptr<RBTree> tree_;
};

// Keys from a tiny alphabet (with the empty key and the bytes 0x00, 0x7f, 0x80,
// 0xff) so that collisions, prefixes and signedness all come up; every lookup is
// checked against std::map with the same order.
TEST_P(RBTreeModes, MatchesStdMapUnderRandomOperations) {
  // The model must sort with the tree's own comparison, or lower_bound and upper_bound would name
  // different neighbours than NGet and PGet.
  auto less = [](const std::string& a, const std::string& b) { return Ref(a).cmp(Ref(b)) < 0; };
  std::map<std::string, uintptr_t, decltype(less)> model(less);
  std::mt19937 rng(GetParam() ? 3 : 5);
  const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  auto randomKey = [&] {
    std::string k;
    // Lengths run from 0 to 4 over 6 bytes, giving 1 + 6 + 36 + 216 + 1296 = 1555 possible keys,
    // so 20000 steps meet existing keys often.
    for (size_t n = rng() % 5; n > 0; n--) k.push_back(alphabet[rng() % sizeof(alphabet)]);
    return k;
  };
  RBTree& t = *tree_;
  size_t heapUsage = 0;
  for (int i = 1; i <= 20000; i++) {
    std::string k = randomKey();
    StringRef key = Ref(k);
    switch (rng() % 6) {
      case 0: {  // Put: an existing key keeps its value
        size_t before = t.GetMemUsage();
        t.Put(key, Val(i));
        // Like Put, emplace leaves an existing value alone. A new entry is charged its key length
        // plus 56: "ab" adds 58, the empty key 56.
        if (model.emplace(k, i).second) {
          heapUsage += k.size() + 56;
          EXPECT_EQ(t.GetMemUsage(), before + k.size() + 56);
        } else {
          EXPECT_EQ(t.GetMemUsage(), before);
        }
        break;
      }
      case 1: {  // GetOrInsert, then set the value through the slot
        void** slot = t.GetOrInsert(key);
        ASSERT_NE(slot, nullptr);
        // A slot that was just created must read as null, which is what the 0 stands for; an
        // existing one must still show its earlier value.
        auto [it, inserted] = model.emplace(k, 0);
        if (inserted) heapUsage += k.size() + 56;
        ASSERT_EQ(*slot, Val(it->second));
        *slot = Val(i);
        it->second = i;
        break;
      }
      case 2: {
        size_t before = t.GetMemUsage();
        t.Remove(key);
        // An arena tree's usage does not drop on removal, so the running total is reduced, and
        // compared at the end, for the heap tree only.
        if (model.erase(k) == 1 && !arena()) heapUsage -= k.size() + 56;
        if (arena()) {
          EXPECT_EQ(t.GetMemUsage(), before);
        }
        break;
      }
      case 3: {
        auto it = model.find(k);
        ASSERT_EQ(t.Get(key), it == model.end() ? nullptr : Val(it->second));
        break;
      }
      case 4: {  // ceiling
        // NGet overwrites its argument with the key it found, so it gets a copy. On a miss the
        // copy must still point at the original bytes.
        StringRef probe = key;
        void* v = t.NGet(&probe);
        auto it = model.lower_bound(k);
        if (it == model.end()) {
          ASSERT_EQ(v, nullptr);
          ASSERT_EQ(probe.data(), key.data());
        } else {
          ASSERT_EQ(v, Val(it->second));
          ASSERT_EQ(probe.ToString(), it->first);
        }
        break;
      }
      default: {  // floor
        StringRef probe = key;
        void* v = t.PGet(&probe);
        // upper_bound is the first key greater than k, so one step back gives the greatest key not
        // above it; begin() means there is none.
        auto it = model.upper_bound(k);
        if (it == model.begin()) {
          ASSERT_EQ(v, nullptr);
          ASSERT_EQ(probe.data(), key.data());
        } else {
          --it;
          ASSERT_EQ(v, Val(it->second));
          ASSERT_EQ(probe.ToString(), it->first);
        }
      }
    }
    // The check visits every node, so it runs only ten times, at steps 2000, 4000 and so on up to
    // 20000.
    if (i % 2000 == 0) CheckShape(t);
  }
  if (!arena()) {
    EXPECT_EQ(t.GetMemUsage(), heapUsage);
  }

  // Both directions of the iterator give the model's order.
  RBTree::RBTreeIterator it(&t);
  std::vector<std::string> forward, backward;
  for (it.MinSeek(); it.IsValid(); it.Next()) {
    forward.push_back(it.Key().ToString());
    EXPECT_EQ(it.Value(), Val(model[it.Key().ToString()]));
  }
  for (it.MaxSeek(); it.IsValid(); it.Prev()) backward.push_back(it.Key().ToString());
  std::vector<std::string> want;
  for (const auto& [k, v] : model) want.push_back(k);
  EXPECT_EQ(forward, want);
  EXPECT_EQ(backward, std::vector<std::string>(want.rbegin(), want.rend()));
  EXPECT_EQ(t.Min().ToString(), want.empty() ? "" : want.front());
}

// The caller may remove the key it has just stepped past; every other key is
// removed that way while walking the tree.
TEST_P(RBTreeModes, RemoveBehindTheIteratorWhileIterating) {
  RBTree& t = *tree_;
  std::vector<std::string> keys;
  // 7919 shares no factor with 1000, so the 200 keys are distinct: 0, 919, 838 and so on. They
  // sort as text, not as numbers.
  for (int i = 0; i < 200; i++) keys.push_back(std::to_string(i * 7919 % 1000));
  for (size_t i = 0; i < keys.size(); i++) {
    StringRef k = Ref(keys[i]);
    t.Put(k, Val(i + 1));
  }
  RBTree::RBTreeIterator it(&t);
  bool drop = true;
  std::vector<std::string> kept;
  for (it.MinSeek(); it.IsValid(); drop = !drop) {
    // Copied because the key's bytes belong to the tree and may go with the node. Next must run
    // before Remove, while the iterator's node still exists.
    std::string current = it.Key().ToString();
    it.Next();
    if (drop)
      t.Remove(Ref(current));
    else
      kept.push_back(current);
  }
  CheckShape(t);
  std::vector<std::string> left;
  for (it.MinSeek(); it.IsValid(); it.Next()) left.push_back(it.Key().ToString());
  EXPECT_EQ(left, kept);
  // drop starts true and flips on each pass, so the 1st, 3rd, 5th key and so on go and 100 of the
  // 200 stay.
  EXPECT_EQ(left.size(), 100u);
}

TEST_P(RBTreeModes, CeilingAndFloorAroundShortKeys) {
  RBTree& t = *tree_;
  std::string a = "a", ab = "ab", b = "b";
  StringRef ka = Ref(a), kab = Ref(ab), kb = Ref(b);
  t.Put(ka, Val(1));
  t.Put(kab, Val(2));
  t.Put(kb, Val(3));
  struct Case {
    std::string probe;
    void* ceiling;
    std::string ceilingKey;
    void* floor;
    std::string floorKey;
  } cases[] = {
      {"aa", Val(2), "ab", Val(1), "a"},
      {std::string(1, '\0'), Val(1), "a", nullptr, ""},
      {"c", nullptr, "", Val(3), "b"},
      {"ab", Val(2), "ab", Val(2), "ab"},  // an existing key finds itself
      {"", Val(1), "a", nullptr, ""},
  };
  // When no neighbour is expected, the key column is ignored and the probe must come back
  // unchanged: "c" has no ceiling and stays "c", while its floor is "b".
  for (const Case& c : cases) {
    StringRef up = Ref(c.probe), down = Ref(c.probe);
    EXPECT_EQ(t.NGet(&up), c.ceiling) << c.probe;
    EXPECT_EQ(up.ToString(), c.ceiling ? c.ceilingKey : c.probe);
    EXPECT_EQ(t.PGet(&down), c.floor) << c.probe;
    EXPECT_EQ(down.ToString(), c.floor ? c.floorKey : c.probe);
  }
  StringRef ceil = Ref(ab);
  t.NGet(&ceil);
  EXPECT_NE(ceil.data(), ab.data());  // the tree's own copy
  EXPECT_EQ(t.NGet(nullptr), nullptr);
  EXPECT_EQ(t.PGet(nullptr), nullptr);

  RBTree::RBTreeIterator it(&t);
  it.NSeek(Ref("aa"));
  ASSERT_TRUE(it.IsValid());
  EXPECT_EQ(it.Key().ToString(), "ab");
  // Seek wants an exact match. "aa" is absent, so the iterator becomes invalid even though NSeek
  // had just placed it on "ab".
  it.Seek(Ref("aa"));
  EXPECT_FALSE(it.IsValid());
  it.Begin(kb);
  EXPECT_EQ(it.Value(), Val(3));
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(it.Next(), nullptr);  // an invalid iterator stays invalid
  EXPECT_EQ(it.Prev(), nullptr);
  EXPECT_EQ(it.Key().size(), 0u);
  EXPECT_EQ(it.Value(), nullptr);
}

TEST_P(RBTreeModes, EmptyKeyIsAKeyAndSortsFirst) {
  RBTree& t = *tree_;
  EXPECT_EQ(t.Min().size(), 0u);
  // A null data pointer marks the empty tree here; the size alone could not tell it from a tree
  // whose smallest key is empty.
  EXPECT_EQ(t.Min().data(), nullptr);
  RBTree::RBTreeIterator it(&t);
  it.MinSeek();
  EXPECT_FALSE(it.IsValid());
  it.MaxSeek();
  EXPECT_FALSE(it.IsValid());

  std::string z = "z", nul(1, '\0');
  StringRef kz = Ref(z), knul = Ref(nul), empty;
  t.Put(kz, Val(1));
  t.Put(knul, Val(2));
  t.Put(empty, Val(3));
  EXPECT_EQ(t.Get(empty), Val(3));
  // Three entries at 56 each, plus key lengths 1, 1 and 0, make 170.
  EXPECT_EQ(t.GetMemUsage(), 3 * 56u + 2);
  std::vector<void*> order;
  for (it.MinSeek(); it.IsValid(); it.Next()) order.push_back(it.Value());
  EXPECT_EQ(order, (std::vector<void*>{Val(3), Val(2), Val(1)}));
  t.Remove(empty);
  EXPECT_EQ(t.Get(empty), nullptr);
  EXPECT_EQ(t.Min().ToString(), nul);
}

TEST_P(RBTreeModes, PutOfAnExistingKeyChangesNothing) {
  RBTree& t = *tree_;
  std::string k = "key";
  StringRef key = Ref(k);
  t.Put(key, Val(1));
  size_t used = t.GetMemUsage();
  // Shows that a duplicate Put takes nothing from the arena. The heap tree never touches arena_,
  // so there the comparison holds trivially.
  size_t arenaUsed = arena_.MemoryUsage();
  t.Put(key, Val(2));
  EXPECT_EQ(t.Get(key), Val(1));
  EXPECT_EQ(t.GetMemUsage(), used);
  EXPECT_EQ(arena_.MemoryUsage(), arenaUsed);
  t.Remove(Ref("absent"));
  EXPECT_EQ(t.GetMemUsage(), used);
  t.Remove(key);
  // The heap tree returns the full 3 + 56 = 59 bytes and ends at zero.
  EXPECT_EQ(t.GetMemUsage(), arena() ? used : 0u);
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, RBTreeModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Arena" : "Heap"; });

// A heap tree destroyed with keys in it frees them (the sanitizer build would
// report a leak otherwise).
TEST(RBTree, HeapTreeFreesWhatIsLeft) {
  RBTree t;
  for (int i = 0; i < 100; i++) {
    // k dies at the end of each pass, so the tree has to keep its own copy of the key bytes.
    std::string k = std::to_string(i);
    StringRef key = Ref(k);
    t.Put(key, nullptr);
  }
}

}  // namespace
}  // namespace velk::fs
