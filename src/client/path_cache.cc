/*
 * Maps paths to fids through two structures that change together: a hash table for lookup and a
 * doubly linked list ordered by use, from head_ to tail_. The public methods take the mutex, while
 * the private helpers take no lock and rely on the caller holding it. Creation inserts into the
 * table first, then links at the head, counts, and evicts from the tail. Removed entries go to a
 * free list chained through next_ for reuse, and the destructor deletes both lists.
 */
#include "client/path_cache.h"

#include <cstring>

#include "client/inode.h"
#include "common/clock.h"

namespace velk::fs {

uint64_t MurmurHash64A(const void* key, int len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
  const auto* data = static_cast<const unsigned char*>(key);
  int nblocks = len / 8;
  for (int i = 0; i < nblocks; i++) {
    uint64_t k;
    // memcpy allows a key at any alignment to be read as 64-bit words.
    std::memcpy(&k, data + 8 * i, 8);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + 8 * nblocks;
  // Entry is at the highest leftover byte and falls through to the lowest: 11 bytes give one
  // block, then cases 3, 2 and 1. A multiple of 8 skips the switch, including its multiplication.
  switch (len & 7) {
    case 7:
      h ^= static_cast<uint64_t>(tail[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= static_cast<uint64_t>(tail[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= static_cast<uint64_t>(tail[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= static_cast<uint64_t>(tail[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= static_cast<uint64_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint64_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(tail[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

uint64_t NameHash(const char* name) {
  uint64_t h = MurmurHash64A(name, static_cast<int>(std::strlen(name)), 0x7fffffff);
  // For example, 0x1122334455667788 becomes 0x9922334455667700, since 0x11 ^ 0x88 is 0x99.
  uint64_t r = (h & ~0xffull) ^ (h << 56);
  return r == 0 ? 1 : r;
}

bool eqstr(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

FidCache::~FidCache() {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  FidEntry* f = head_;
  while (f != nullptr) {
    FidEntry* next = f->next_;
    delete f;
    f = next;
  }
  head_ = tail_ = nullptr;
  while (availFidEntries_ != nullptr) {
    FidEntry* next = availFidEntries_->next_;
    delete availFidEntries_;
    availFidEntries_ = next;
  }
  fidtable_.reset();
}

void FidCache::Init(InodeTab* itab, bool dontCache) {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  dontCache_ = dontCache;
  // No table exists in this mode, so each operation must test dontCache_ before using fidtable_.
  if (dontCache) return;
  itab_ = itab;
  fidtable_ = std::make_unique<HashTable<const char*, FidEntry*>>(kBuckets, &NameHash, &eqstr);
  head_ = tail_ = nullptr;
  lruItems_ = 0;
}

int32_t FidCache::size() const {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  return lruItems_;
}

bool FidCache::Fresh(const FidEntry* f, uint64_t now) {
  // An entry touched at second 100 is fresh through 102 and stale at 103.
  return now < f->lastTouched_ + kFreshSeconds;
}

FidCache::FidEntry* FidCache::AllocFidEntry() {
  if (availFidEntries_ != nullptr) {
    FidEntry* f = availFidEntries_;
    availFidEntries_ = f->next_;
    f->next_ = f->prev_ = nullptr;
    return f;
  }
  return new FidEntry;
}

void FidCache::FreeFidEntry(FidEntry* f) {
  f->path_.clear();
  // Asks the string to give up its buffer, so idle entries need not hold path memory.
  f->path_.shrink_to_fit();
  f->prev_ = nullptr;
  f->next_ = availFidEntries_;
  availFidEntries_ = f;
}

void FidCache::LinkHead(FidEntry* f) {
  f->prev_ = nullptr;
  f->next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = f;
  } else {
    tail_ = f;
  }
  head_ = f;
}

// f must be on the list: a null neighbour is taken to mean an end, so an unlinked entry would wipe
// head_ and tail_.
void FidCache::Unlink(FidEntry* f) {
  if (f->prev_ != nullptr) {
    f->prev_->next_ = f->next_;
  } else {
    head_ = f->next_;
  }
  if (f->next_ != nullptr) {
    f->next_->prev_ = f->prev_;
  } else {
    tail_ = f->prev_;
  }
  f->next_ = f->prev_ = nullptr;
}

void FidCache::DelFidCacheEntry(FidEntry* f, FidMsg* fid) {
  Unlink(f);
  lruItems_--;
  if (fid != nullptr) *fid = f->fid_;
  // Must precede FreeFidEntry, which clears the path used here as the key.
  fidtable_->Remove(f->path_.c_str());
  FreeFidEntry(f);
}

void FidCache::UpdateLRU() {
  // Runs after the new entry is counted: the 513th insertion evicts the tail, leaving 512.
  if (lruItems_ >= kLRUlimit && tail_ != nullptr) DelFidCacheEntry(tail_, nullptr);
}

bool FidCache::GetFidFromCache(const char* path, FidMsg* fid) {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  if (dontCache_) return false;
  FidEntry* f = fidtable_->Lookup(path);
  if (f == nullptr) return false;
  uint64_t now = static_cast<uint64_t>(NowSecs());
  if (!Fresh(f, now)) {
    DelFidCacheEntry(f, nullptr);
    return false;
  }
  f->lastTouched_ = now;
  Unlink(f);
  LinkHead(f);
  *fid = f->fid_;
  return true;
}

void FidCache::CreateFidCacheEntry(const char* path, const FidMsg* fid) {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  if (dontCache_) return;
  uint64_t now = static_cast<uint64_t>(NowSecs());
  FidEntry* f = fidtable_->Lookup(path);
  if (f != nullptr) {
    if (Fresh(f, now)) {
      f->lastTouched_ = now;
      // A matching fresh entry keeps its place in the list; a stale one, or one with another fid,
      // is replaced below.
      if (f->fid_.cid() == fid->cid() && f->fid_.cinum() == fid->cinum() &&
          f->fid_.uniq() == fid->uniq()) {
        return;
      }
    }
    DelFidCacheEntry(f, nullptr);
  }
  f = AllocFidEntry();
  f->path_ = path;
  f->fid_ = *fid;
  f->lastTouched_ = now;
  if (!fidtable_->Insert(f->path_.c_str(), f)) {
    // Not yet linked or counted, so the entry needs no Unlink.
    FreeFidEntry(f);
    return;
  }
  LinkHead(f);
  lruItems_++;
  UpdateLRU();
}

bool FidCache::DeleteFidCacheEntry(const char* path, FidMsg* fid) {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  if (dontCache_) return false;
  FidEntry* f = fidtable_->Lookup(path);
  if (f == nullptr) return false;
  bool fresh = Fresh(f, static_cast<uint64_t>(NowSecs()));
  FidMsg copy;
  DelFidCacheEntry(f, &copy);
  // The local copy leaves the caller's fid untouched when the entry was stale.
  if (fresh && fid != nullptr) *fid = copy;
  return fresh;
}

void FidCache::PurgeFidCacheEntries(int numPaths, const char** paths) {
  std::lock_guard<std::mutex> lk(fidcacheMutex_);
  if (dontCache_) return;
  FidEntry* f = head_;
  while (f != nullptr) {
    // Saved first because deletion reuses next_ for the free list.
    FidEntry* next = f->next_;
    for (int i = 0; i < numPaths; i++) {
      size_t n = std::strlen(paths[i]);
      // A cached path shorter than the prefix compares unequal.
      if (f->path_.compare(0, n, paths[i], n) == 0) {
        FidMsg fid;
        DelFidCacheEntry(f, &fid);
        if (itab_ != nullptr) itab_->Invalidate(&fid, false);
        // The entry is now on the free list with its path cleared, so it must not be tested
        // against further prefixes.
        break;
      }
    }
    f = next;
  }
}

}  // namespace velk::fs
