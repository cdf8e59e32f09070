// RangeMap<T>: key ranges [start key, end key) to values, over RBTree. Each tree
// node is keyed by a range's start key (the tree keeps its own copy) and holds
// a heap RangeMapValue {end key, value}. The end key is a view of the caller's
// bytes, not a copy: they must stay alive and unchanged while the range is in
// the map. An empty end key is unbounded. Keys compare as unsigned bytes, the
// shorter of two equal prefixes first. Ranges are not checked for overlap: a
// lookup takes the range with the greatest start key not above the key.
// No lock: the owner serialises access. Values are never freed by the map.
#ifndef VELK_COMMON_RANGE_MAP_H_
#define VELK_COMMON_RANGE_MAP_H_

#include "common/rbtree.h"
#include "common/string_ref.h"

namespace velk::fs {

template <typename T>
class RangeMap {
 public:
  struct RangeMapValue {
    StringRef endKey;
    T value;
  };

  RangeMap() = default;
  ~RangeMap() {
    for (;;) {
      StringRef min = tree_.Min();
      void* v = tree_.Get(min);
      if (v == nullptr) break;
      delete static_cast<RangeMapValue*>(v);
      tree_.Remove(min);
    }
  }
  RangeMap(const RangeMap&) = delete;
  RangeMap& operator=(const RangeMap&) = delete;

  // Adds [start, end) -> value; false (nothing changed) when a range with the
  // start key `start` is already in the map, or without memory.
  bool Insert(const StringRef& start, const StringRef& end, const T& value) {
    if (tree_.Get(start) != nullptr) return false;
    RangeMapValue* rv = new RangeMapValue{end, value};
    void** slot = tree_.GetOrInsert(start);
    if (slot == nullptr) {
      delete rv;
      return false;
    }
    *slot = rv;
    nElem_++;
    return true;
  }

  // The value of the range that holds key: the range with the greatest start
  // key not above key, when its end is empty or above key; else null.
  T* Lookup(const StringRef& key) const {
    StringRef k = key;
    auto* rv = static_cast<RangeMapValue*>(tree_.PGet(&k));
    if (rv == nullptr) return nullptr;
    if (!rv->endKey.empty() && key.cmp(rv->endKey) >= 0) return nullptr;
    return &rv->value;
  }

  // The value of the range whose start key is exactly `start`, or null.
  T* Find(const StringRef& start) const {
    auto* rv = static_cast<RangeMapValue*>(tree_.Get(start));
    return rv == nullptr ? nullptr : &rv->value;
  }

  // Removes the range with the greatest start key not above `start` when its
  // end key equals `end` (same length and bytes); whether it did.
  bool Remove(const StringRef& start, const StringRef& end) {
    StringRef k = start;
    auto* rv = static_cast<RangeMapValue*>(tree_.PGet(&k));
    if (rv == nullptr || !rv->endKey.equals(end)) return false;
    delete rv;
    tree_.Remove(k);
    nElem_--;
    return true;
  }

  int Size() const { return nElem_; }
  bool Empty() const { return nElem_ == 0; }

  // In-order walk from the smallest start key: fn(start, end, value&). The map
  // must not change during the walk.
  template <typename F>
  void ForEach(F fn) const {
    RBTree::RBTreeIterator it(&tree_);
    for (it.MinSeek(); it.IsValid(); it.Next()) {
      auto* rv = static_cast<RangeMapValue*>(it.Value());
      fn(it.Key(), rv->endKey, rv->value);
    }
  }

  // The smallest range: its start key copy (valid until it is removed) and
  // value; false when the map is empty.
  bool First(StringRef* start, T* value) const {
    if (nElem_ == 0) return false;
    StringRef min = tree_.Min();
    auto* rv = static_cast<RangeMapValue*>(tree_.Get(min));
    if (rv == nullptr) return false;
    *start = min;
    *value = rv->value;
    return true;
  }

 private:
  int nElem_ = 0;
  RBTree tree_;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_RANGE_MAP_H_
