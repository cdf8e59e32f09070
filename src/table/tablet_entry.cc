/*
 * Keeps a tablet's key range and partition keys in memory the entry owns, and finds the upper
 * bound of the partition that holds a key. set_fields sets the range, setNumPartitions makes room
 * and addPartitionStartKeys fills that room in order. getPartnMax starts at the partition it found
 * last and stores the new position, so a plain lookup also changes the entry.
 */
#include "table/tablet_entry.h"

namespace velk::fs {

TabletEntry::~TabletEntry() { Reset(); }

void TabletEntry::FreePartitions() {
  for (int i = 0; i < curIdx_; i++) partitionStartKeys_[i].ReleaseMem();
  delete[] partitionStartKeys_;
  partitionStartKeys_ = nullptr;
  curIdx_ = 0;
  hintIdx_ = 0;
  partitionRoom_ = 0;
}

void TabletEntry::Reset() {
  startKey_.ReleaseMem();
  endKey_.ReleaseMem();
  table_ = nullptr;
  lru_ = used_ = valid_ = false;
  prev_ = next_ = nullptr;
  FreePartitions();
}

void TabletEntry::Copy(const TabletEntry* src) {
  Reset();
  fid_ = src->fid_;
  startKey_.CopyMem(src->startKey_);
  endKey_.CopyMem(src->endKey_);
  if (src->partitionStartKeys_ != nullptr) {
    partitionStartKeys_ = new StringRef[src->curIdx_ > 0 ? src->curIdx_ : 1];
    // Room for just the copied keys: appending more needs setNumPartitions first, which drops
    // them.
    partitionRoom_ = src->curIdx_;
    for (int i = 0; i < src->curIdx_; i++) {
      partitionStartKeys_[i].CopyMem(src->partitionStartKeys_[i]);
    }
    curIdx_ = src->curIdx_;
    hintIdx_ = src->hintIdx_;
  }
}

void TabletEntry::setNumPartitions(int n) {
  FreePartitions();
  if (n < 0) n = 0;
  partitionStartKeys_ = new StringRef[n > 0 ? n : 1];
  partitionRoom_ = n;
}

bool TabletEntry::addPartitionStartKeys(const std::string& key) {
  if (curIdx_ >= partitionRoom_) return false;
  partitionStartKeys_[curIdx_].CopyMem(StringRef(key));
  curIdx_++;
  return true;
}

void TabletEntry::set_fields(const TabletDesc& d) {
  startKey_.ReleaseMem();
  endKey_.ReleaseMem();
  startKey_.CopyMem(StringRef(d.startkey()));
  endKey_.CopyMem(StringRef(d.endkey()));
  fid_ = d.fid();
}

bool TabletEntry::SameTablet(const TabletEntry& o) const {
  return startKey_.equals(o.startKey_) && endKey_.equals(o.endKey_) && fid_.cid() == o.fid_.cid() &&
         fid_.cinum() == o.fid_.cinum() && fid_.uniq() == o.fid_.uniq();
}

// Partition i runs from key i - 1, or the tablet's start for i = 0, up to but not including key i;
// an empty key i means no upper bound. With keys g, p, empty, the key h is in partition 1.
bool TabletEntry::InPartition(int i, const StringRef& key) const {
  const StringRef& upper = partitionStartKeys_[i];
  if (!upper.empty() && key.cmp(upper) >= 0) return false;
  if (i == 0) return startKey_.empty() || key.cmp(startKey_) >= 0;
  const StringRef& lower = partitionStartKeys_[i - 1];
  return !lower.empty() && key.cmp(lower) >= 0;
}

StringRef TabletEntry::getPartnMax(const StringRef& key) {
  if (curIdx_ == 0) return StringRef();
  if (hintIdx_ < 0 || hintIdx_ >= curIdx_) hintIdx_ = 0;
  const StringRef& atHint = partitionStartKeys_[hintIdx_];
  int i;
  // With keys g, p, empty and hint 0, h is not below g, so the search goes up and returns p,
  // leaving the hint at 1.
  if (atHint.empty() || key.cmp(atHint) < 0) {
    for (i = hintIdx_; i >= 0 && !InPartition(i, key); i--) {
    }
    if (i < 0) {
      hintIdx_ = 0;
      return startKey_;
    }
  } else {
    for (i = hintIdx_ + 1; i < curIdx_ && !InPartition(i, key); i++) {
    }
    if (i >= curIdx_) {
      hintIdx_ = curIdx_ - 1;
      return endKey_;
    }
  }
  hintIdx_ = i;
  return partitionStartKeys_[i];
}

}  // namespace velk::fs
