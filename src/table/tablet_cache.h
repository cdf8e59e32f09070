// TabletCache: the cached tablets of one open table, a RangeMap from key ranges
// to TabletEntry, filled on demand through a TabletLookup (the tablet lookup
// request). All entries of all tables of the process share one free list and
// one LRU list of at most 512 entries; entries are recycled, never freed.
// Callers never keep a pointer into the cache: GetTabletEntry gives a copy,
// and a copy is what InvalidateTabletEntry takes back.
//
// The table lock (given at construction, shared with the table's schema
// cache) guards the map, the entries' valid flags and the background-flush
// error; the process-wide tablet mutex guards the free list, the LRU and the
// entries' links. Lock order: the table lock, then the tablet mutex. No lock
// is held during a lookup. Thread-safe.
#ifndef VELK_TABLE_TABLET_CACHE_H_
#define VELK_TABLE_TABLET_CACHE_H_

#include <pthread.h>

#include <atomic>
#include <string>

#include "common/range_map.h"
#include "common/string_ref.h"
#include "table/tablet_entry.h"

namespace velk::fs {

// Fills a fresh entry with the tablet that holds key (and its partition keys
// when isIncrBL); 0 or the lookup's error.
class TabletLookup {
 public:
  virtual ~TabletLookup() = default;
  virtual int LookupTablet(const StringRef& key, TabletEntry* te, bool isIncrBL) = 0;
};

class TabletCache {
 public:
  static constexpr int kLRULimit = 512;

  // tableLock outlives the cache; tableName is copied (63 bytes) for traces.
  TabletCache(pthread_mutex_t* tableLock, const char* tableName);
  // Clears the cache and waits until no eviction still refers to it.
  ~TabletCache();
  TabletCache(const TabletCache&) = delete;
  TabletCache& operator=(const TabletCache&) = delete;

  // 0 with *out a copy of the tablet that holds key, or the lookup's error.
  int GetTabletEntry(TabletLookup* lookup, const StringRef& key, TabletEntry* out, bool isIncrBL);
  // Caches a newly allocated entry filled by a lookup, or releases it when an
  // identical one is cached already.
  void AddTabletEntry(TabletEntry* te);
  // Marks the cached entry invalid if it still describes the tablet of copy.
  void InvalidateTabletEntry(const TabletEntry* copy);
  // Removes te from this table's map (when it is still there) and recycles it.
  void RemoveTabletEntry(TabletEntry* te);
  void ClearTabletCache();
  int NumCached() const;

  void set_periodic_flush_failed(int err);
  // The error of a failed background flush, once; 0 when none.
  int check_and_clear_periodic_flush();
  // Whether a background failure waits to be reported (no lock taken).
  bool periodic_flush_pending() const {
    return periodicFlushPending_.load(std::memory_order_acquire) != 0;
  }

  // Process-wide free list and LRU.
  static TabletEntry* AllocateTabletEntry();
  static void RecycleTabletEntry(TabletEntry* te);
  static void UpdateLRU();
  static int LRUItems();

 private:
  // Called with the tablet mutex held.
  static void FreeTabletEntry(TabletEntry* te);
  static void AddToHead(TabletEntry** head, TabletEntry** tail, TabletEntry* te);
  static void RemoveFromLRU(TabletEntry** head, TabletEntry** tail, TabletEntry* te);
  // Removes te only if it is still the entry this map holds at its start key.
  void RemoveIfCached(TabletEntry* te);
  // AddTabletEntry for a lookup that began when invalidations_ was gen: when a
  // tablet has been invalidated since, the answer may predate that change, so
  // it is released instead of cached (a thread that just found a tablet stale
  // must not find the old tablet again through another thread's late insert).
  void AddLookedUpEntry(TabletEntry* te, uint64_t gen);

  pthread_mutex_t* tableLock_;
  char name_[64];
  RangeMap<TabletEntry*> tabletmap_;
  int periodicFlushError_ = 0;
  // Counts invalidations and clears (under the table lock).
  uint64_t invalidations_ = 0;
  std::atomic<int> periodicFlushPending_{0};
  // Evictions that chose a victim of this table and have not finished yet.
  std::atomic<int> pendingEvictions_{0};

  static TabletEntry* availTabletEntries_;
  static TabletEntry* tabletsLRUHead_;
  static TabletEntry* tabletsLRUTail_;
  static std::atomic<int> lruItems_;
  static pthread_mutex_t gTabletMtx_;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLET_CACHE_H_
