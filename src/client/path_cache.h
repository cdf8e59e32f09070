// FidCache: a client's small cache from path strings to fids, so that a path
// used again within a few seconds resolves without path-walk requests. An
// entry not used for 3 seconds is dropped (each hit restarts its window); at
// most 512 entries are kept, the least recently used going first. Removing or
// renaming a path purges every cached path that begins with it and drops the
// cached attributes of those fids from the inode table. With dontCache the
// cache is inert: gets and deletes report false, creates and purges do nothing.
//
// Thread safety: one mutex guards the cache; every operation holds it
// throughout. Purges call into the inode table while holding it (that order
// only). Paths and fids are copied in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/hash_table.h"
#include "proto/common.pb.h"

namespace velk::fs {

class InodeTab;

// The path hash: MurmurHash64A of the bytes with seed 0x7fffffff, its lowest
// byte folded into the top byte (the lowest byte becomes 0); never 0.
uint64_t NameHash(const char* name);
// MurmurHash64A (64-bit, multiplier 0xc6a4a7935bd1e995, shift 47).
uint64_t MurmurHash64A(const void* key, int len, uint64_t seed);
bool eqstr(const char* a, const char* b);

class FidCache {
 public:
  static constexpr int32_t kLRUlimit = 513;  // the cache keeps at most kLRUlimit - 1
  static constexpr uint32_t kBuckets = 513;
  static constexpr uint64_t kFreshSeconds = 3;

  FidCache() = default;
  ~FidCache();
  FidCache(const FidCache&) = delete;
  FidCache& operator=(const FidCache&) = delete;

  // itab: the client's inode table, whose cached attributes purges drop (may be null).
  void Init(InodeTab* itab, bool dontCache);

  // A fresh entry gives its fid and becomes the most recently used, fresh for
  // 3 more seconds; a stale one is deleted.
  bool GetFidFromCache(const char* path, FidMsg* fid);
  // Records path -> fid (a fresh entry with the same fid is only touched).
  void CreateFidCacheEntry(const char* path, const FidMsg* fid);
  // Deletes the path's entry; true (and its fid) when it was fresh.
  bool DeleteFidCacheEntry(const char* path, FidMsg* fid);
  // Deletes every entry whose path begins with one of the strings (byte for
  // byte: "/a/b" also matches "/a/bc") and invalidates the fids' inodes.
  void PurgeFidCacheEntries(int numPaths, const char** paths);

  int32_t size() const;

 private:
  struct FidEntry {
    FidMsg fid_;
    FidEntry* next_ = nullptr;  // towards the least recently used end; free-list link
    FidEntry* prev_ = nullptr;  // towards the most recently used end
    std::string path_;
    uint64_t lastTouched_ = 0;
  };

  FidEntry* AllocFidEntry();
  void FreeFidEntry(FidEntry* f);
  void DelFidCacheEntry(FidEntry* f, FidMsg* fid);
  void LinkHead(FidEntry* f);
  void Unlink(FidEntry* f);
  void UpdateLRU();
  static bool Fresh(const FidEntry* f, uint64_t now);

  mutable std::mutex fidcacheMutex_;
  FidEntry* head_ = nullptr;  // most recently used
  FidEntry* tail_ = nullptr;  // least recently used
  FidEntry* availFidEntries_ = nullptr;
  int32_t lruItems_ = 0;
  bool dontCache_ = true;  // inert until Init
  std::unique_ptr<HashTable<const char*, FidEntry*>> fidtable_;
  InodeTab* itab_ = nullptr;
};

}  // namespace velk::fs
