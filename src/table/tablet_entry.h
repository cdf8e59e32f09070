// TabletEntry: one tablet of a table, {fid, start key, end key (empty:
// unbounded), partition split keys}. The tablet cache owns the entries it
// caches and links them into the process-wide free list and LRU; every other
// holder keeps a plain copy (Copy), which owns its own key bytes.
#ifndef VELK_TABLE_TABLET_ENTRY_H_
#define VELK_TABLE_TABLET_ENTRY_H_

#include <string>

#include "common/string_ref.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"

namespace velk::fs {

class TabletCache;

class TabletEntry {
 public:
  TabletEntry() = default;
  ~TabletEntry();
  TabletEntry(const TabletEntry&) = delete;
  TabletEntry& operator=(const TabletEntry&) = delete;

  // Frees the keys and partitions and clears the flags and links.
  void Reset();
  // Reset, then a deep copy of src's fid, keys and partitions; flags, links and
  // owner are not copied.
  void Copy(const TabletEntry* src);

  const StringRef& startKey() const { return startKey_; }
  const StringRef& endKey() const { return endKey_; }
  const FidMsg& fid() const { return fid_; }
  void set_fid(const FidMsg& f) { fid_ = f; }
  // The table whose cache holds the entry.
  TabletCache* table() const { return table_; }
  void set_table(TabletCache* t) { table_ = t; }
  bool is_valid() const { return valid_; }
  void set_valid() { valid_ = true; }
  void set_invalid() { valid_ = false; }
  bool is_used() const { return used_; }
  void set_used() { used_ = true; }
  void set_unused() { used_ = false; }
  bool in_lru() const { return lru_; }
  void set_lru(bool on) { lru_ = on; }

  const StringRef* getPartitionStartKeys() const { return partitionStartKeys_; }
  int getPartitionStartKeysIdx() const { return curIdx_; }
  // Room for n partition keys (replacing any held).
  void setNumPartitions(int n);
  // Appends a copy of key; false when the room set by setNumPartitions is full.
  bool addPartitionStartKeys(const std::string& key);
  // Keys and fid of a lookup reply's descriptor.
  void set_fields(const TabletDesc& d);
  // Whether both describe the same tablet: start and end keys and fid.
  bool SameTablet(const TabletEntry& o) const;

  // The upper bound of the partition that holds key, as a view into this
  // entry: a partition key, the tablet's end key (last partition; empty for an
  // unbounded tablet), the tablet's start key (key below the tablet), or an
  // empty key when there are no partitions. Fastest for ascending keys.
  StringRef getPartnMax(const StringRef& key);

 private:
  friend class TabletCache;
  void FreePartitions();
  bool InPartition(int i, const StringRef& key) const;

  FidMsg fid_;
  TabletEntry* next_ = nullptr;
  TabletEntry* prev_ = nullptr;
  StringRef startKey_;
  StringRef endKey_;
  bool valid_ = false;
  bool used_ = false;
  bool lru_ = false;
  TabletCache* table_ = nullptr;
  StringRef* partitionStartKeys_ = nullptr;
  int curIdx_ = 0;
  int hintIdx_ = 0;
  int partitionRoom_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLET_ENTRY_H_
