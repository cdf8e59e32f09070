// RBTree: an ordered map from byte-string keys (StringRef order) to untyped
// values, with exact, ceiling (NGet) and floor (PGet) lookups and a
// bidirectional iterator. Keys are unique and copied into the tree (into an
// arena when one is given, else onto the heap); values belong to the caller
// and are never freed. A tree and its iterators are not locked.
//
// Destroying a heap-mode tree frees the nodes still in it; an arena-mode tree
// frees nothing, its memory goes with the arena.
#ifndef VELK_COMMON_RBTREE_H_
#define VELK_COMMON_RBTREE_H_

#include <cstddef>

#include "common/arena.h"
#include "common/string_ref.h"

namespace velk::fs {

// An ordered map interface, so that another map could stand in for RBTree.
class GTree {
 public:
  class GTreeIterator {
   public:
    virtual void Begin(const StringRef& key) = 0;
    virtual void Seek(const StringRef& key) = 0;
    virtual void NSeek(const StringRef& key) = 0;
    virtual void MinSeek() = 0;
    virtual void MaxSeek() = 0;
    virtual void* Next() = 0;
    virtual void* Prev() = 0;
    virtual const StringRef& Key() const = 0;
    virtual void* Value() const = 0;
    virtual bool IsValid() const = 0;
    virtual ~GTreeIterator() = default;
  };

  virtual const void* Head() const = 0;
  virtual void* Get(const StringRef& key) const = 0;
  virtual void* NGet(StringRef* key) const = 0;
  virtual void* PGet(StringRef* key) const = 0;
  virtual void** GetOrInsert(const StringRef& key) = 0;
  virtual StringRef Min() const = 0;
  virtual void Put(StringRef& key, void* value) = 0;
  virtual void Remove(const StringRef& key) = 0;
  virtual ~GTree() = default;
};

enum : int { kRBBlack = 0, kRBRed = 1 };

struct RBNode {
  struct {
    RBNode* rbe_left;
    RBNode* rbe_right;
    RBNode* rbe_parent;
    int rbe_color;
  } entry;
  StringRef key;  // the tree's own copy of the key bytes
  void* value;
};
static_assert(sizeof(RBNode) == 56, "a node counts as 56 bytes");

struct RBType {
  RBNode* rbh_root = nullptr;
};

class RBTree : public GTree {
 public:
  class RBTreeIterator : public GTree::GTreeIterator {
   public:
    explicit RBTreeIterator(const RBTree* tree)
        : tree_(tree), head_(static_cast<const RBType*>(tree->Head())) {}

    // Position on the equal key, or become invalid.
    void Begin(const StringRef& key) override { Seek(key); }
    void Seek(const StringRef& key) override;
    // Position on the smallest key not below `key`, or become invalid.
    void NSeek(const StringRef& key) override;
    void MinSeek() override;
    void MaxSeek() override;
    // Move to the following / preceding key and return its value; at the end
    // return null and become invalid (also when already invalid).
    void* Next() override;
    void* Prev() override;
    // Of the current node; an invalid iterator gives an empty key and null.
    const StringRef& Key() const override;
    void* Value() const override { return treenode_ == nullptr ? nullptr : treenode_->value; }
    bool IsValid() const override { return treenode_ != nullptr; }

   private:
    [[maybe_unused]] const RBTree* tree_;
    RBNode* treenode_ = nullptr;
    const RBType* head_;
  };

  RBTree() = default;
  explicit RBTree(Arena* arena) : arena_(arena) {}
  ~RBTree() override;
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;

  // The root holder (an RBType), for iterators.
  const void* Head() const override { return &head_; }
  // The value of the equal key, or null.
  void* Get(const StringRef& key) const override;
  // The value of the smallest key not below *key, with *key set to the tree's
  // copy of that key; null with *key unchanged when there is none.
  void* NGet(StringRef* key) const override;
  // The same for the greatest key not above *key.
  void* PGet(StringRef* key) const override;
  // The address of the equal key's value, inserting the key with a null value
  // first when absent. Null only when out of memory.
  void** GetOrInsert(const StringRef& key) override;
  // The smallest key; empty when the tree is empty.
  StringRef Min() const override;
  // Inserts a copy of the key with the value; an existing key keeps its value.
  void Put(StringRef& key, void* value) override;
  // Removes the equal key, if present.
  void Remove(const StringRef& key) override;
  // Bytes counted for the nodes: key size + 56 per node (not lowered by
  // Remove in arena mode, where nothing is freed).
  size_t GetMemUsage() const { return memUsage; }

 private:
  RBNode* Find(const StringRef& key) const;
  RBNode* NewNode(const StringRef& key, void* value);
  RBNode* FindOrInsert(const StringRef& key, void* value, bool* inserted);
  void InsertNode(RBNode* parent, int side, RBNode* node);

  size_t memUsage = 0;
  Arena* arena_ = nullptr;
  RBType head_;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_RBTREE_H_
