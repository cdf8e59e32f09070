/*
 * Keeps, for each table, a map from key ranges to tablets, filled from the server on a miss, and
 * bounds the total over all tables with one shared LRU list. A lookup hands out a copy, so callers
 * hold no pointer into the cache. Each map is guarded by its table lock; the LRU list, the free
 * list and the used marks of the entries are guarded by a process-wide mutex, which is taken
 * inside a table lock and not the other way round. Eviction starts from the shared list and
 * therefore has to let go of that mutex before it locks the victim's table. Background flush
 * errors are also parked here for the next operation.
 */
#include "table/tablet_cache.h"

#include <sched.h>

#include <cassert>
#include <cstring>

#include "common/trace.h"
#include "runtime/mutex.h"

namespace velk::fs {

// Freed entries, linked through next_. The LRU list uses the same field, so an entry can be in one
// of the two lists at a time.
TabletEntry* TabletCache::availTabletEntries_ = nullptr;
TabletEntry* TabletCache::tabletsLRUHead_ = nullptr;
TabletEntry* TabletCache::tabletsLRUTail_ = nullptr;
// Changed under gTabletMtx_, but atomic because LRUItems and the first test in UpdateLRU read it
// without the mutex.
std::atomic<int> TabletCache::lruItems_{0};
pthread_mutex_t TabletCache::gTabletMtx_ = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Holds a key's printable form for a trace call. As a temporary it lives until the end of the full
// expression, so its buf stays valid during the call.
struct Printable {
  explicit Printable(const StringRef& k) {
    DumpPrintableString(k.empty() ? nullptr : k.data(), k.size(), buf, sizeof buf);
  }
  char buf[64];
};

}  // namespace

TabletCache::TabletCache(pthread_mutex_t* tableLock, const char* tableName)
    : tableLock_(tableLock) {
  snprintf(name_, sizeof name_, "%s", tableName != nullptr ? tableName : "");
}

TabletCache::~TabletCache() {
  ClearTabletCache();
  // An eviction that picked an entry of this table before the clear finishes
  // under the table lock and then lets go; no new one can pick this table.
  while (pendingEvictions_.load(std::memory_order_acquire) != 0) sched_yield();
}

int TabletCache::NumCached() const {
  PthreadMutexLock l(tableLock_);
  return tabletmap_.Size();
}

int TabletCache::LRUItems() { return lruItems_.load(std::memory_order_relaxed); }

int TabletCache::GetTabletEntry(TabletLookup* lookup, const StringRef& key, TabletEntry* out,
                                bool isIncrBL) {
  Printable pk(key);
  {
    PthreadMutexLock l(tableLock_);
    TabletEntry** hit = tabletmap_.Lookup(key);
    TabletEntry* te = hit != nullptr ? *hit : nullptr;
    // An incremental bulk load needs the tablet's partition keys, which a
    // lookup for a put, get or scan does not ask for.
    const bool lacksPartitions = isIncrBL && te != nullptr && te->getPartitionStartKeysIdx() == 0;
    if (te != nullptr && te->is_valid() && !lacksPartitions) {
      VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                     "TabletCache GetTablet HIT VALID search table %s, key %s TE[%s,%s]", name_,
                     pk.buf, Printable(te->startKey()).buf, Printable(te->endKey()).buf);
      {
        // The entry is moved to the head as the most recently used. An eviction may have unlinked
        // it a moment ago and be waiting for the table lock; the removal then does nothing, the
        // entry is linked again, and the eviction still takes it out afterwards.
        PthreadMutexLock g(&gTabletMtx_);
        RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
        AddToHead(&tabletsLRUHead_, &tabletsLRUTail_, te);
      }
      // Copied while the table lock is held, since the entry may be recycled as soon as it is
      // released.
      out->Copy(te);
      return 0;
    }
    if (te != nullptr) {
      if (te->is_valid()) {
        VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                       "TabletCache GetTablet HIT WITHOUT PARTITIONS search table %s, key %s "
                       "TE[%s,%s]",
                       name_, pk.buf, Printable(te->startKey()).buf, Printable(te->endKey()).buf);
      } else {
        VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                       "TabletCache GetTablet HIT INVALID search table %s, key %s TE[%s,%s]", name_,
                       pk.buf, Printable(te->startKey()).buf, Printable(te->endKey()).buf);
      }
      // An entry that is invalid or lacks the partition keys is dropped before the server is
      // asked, so a failed lookup leaves no unusable range behind.
      tabletmap_.Remove(te->startKey(), te->endKey());
      RecycleTabletEntry(te);
    } else {
      VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                     "TabletCache GetTablet MISS search table %s, key %s", name_, pk.buf);
    }
  }
  // From here no lock is held, so a slow lookup does not stop other threads. The new entry is in
  // no map or list yet and belongs to this thread. Two threads may miss on the same key and both
  // ask; AddTabletEntry settles which entry stays.
  TabletEntry* te = AllocateTabletEntry();
  int err = lookup->LookupTablet(key, te, isIncrBL);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Err,
                   "Failed to lookup tablet for table %s, key %s", name_, pk.buf);
    RecycleTabletEntry(te);
    return err;
  }
  // The copy has to be made before the entry is added: AddTabletEntry may free it as a duplicate,
  // and once it is in the map another thread may evict it.
  out->Copy(te);
  AddTabletEntry(te);
  return 0;
}

void TabletCache::AddTabletEntry(TabletEntry* te) {
  {
    PthreadMutexLock l(tableLock_);
    TabletEntry** found = tabletmap_.Lookup(te->startKey());
    TabletEntry* old = found != nullptr ? *found : nullptr;
    if (old != nullptr) {
      VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                     "TabletCache AddTablet tablename=%s, Old TE[%s,%s]", name_,
                     Printable(old->startKey()).buf, Printable(old->endKey()).buf);
      // The same tablet stays cached, unless only the new entry has its
      // partition keys.
      if (old->SameTablet(*te) &&
          (te->getPartitionStartKeysIdx() == 0 || old->getPartitionStartKeysIdx() > 0)) {
        // The new entry is the duplicate and is freed; the caller already has its copy. With
        // partition index 0 in the new entry the old one stays, while with 3 in the new and 0 in
        // the old the old one is replaced below.
        PthreadMutexLock g(&gTabletMtx_);
        FreeTabletEntry(te);
        return;
      }
      tabletmap_.Remove(old->startKey(), old->endKey());
      RecycleTabletEntry(old);
    }
    // A stale range may still start at this key when the one holding the key
    // started below it; that one is replaced too so that the insert can land.
    TabletEntry** same = tabletmap_.Find(te->startKey());
    if (same != nullptr) {
      TabletEntry* stale = *same;
      tabletmap_.Remove(stale->startKey(), stale->endKey());
      RecycleTabletEntry(stale);
    }
    te->set_valid();
    // If the range still cannot be inserted, the tablet simply stays uncached: the entry was not
    // linked yet, so it can go straight to the free list.
    if (!tabletmap_.Insert(te->startKey(), te->endKey(), te)) {
      PthreadMutexLock g(&gTabletMtx_);
      FreeTabletEntry(te);
      return;
    }
    VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                   "TabletCache AddTablet tablename=%s, TE[%s,%s]", name_,
                   Printable(te->startKey()).buf, Printable(te->endKey()).buf);
    PthreadMutexLock g(&gTabletMtx_);
    // The owner is set under the same mutex as the linking, because UpdateLRU reads it from the
    // list's tail to learn whose lock to take.
    te->set_table(this);
    RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
    AddToHead(&tabletsLRUHead_, &tabletsLRUTail_, te);
  }
  // Called after both locks are released: the victim may belong to another table, whose lock could
  // even be the same mutex as this table's.
  UpdateLRU();
}

void TabletCache::UpdateLRU() {
  // A cheap test without the mutex for the usual case; it is repeated under the mutex because
  // another thread may have evicted in between. Each call evicts at most one entry.
  if (lruItems_.load(std::memory_order_relaxed) <= kLRULimit) return;
  TabletEntry* victim = nullptr;
  TabletCache* table = nullptr;
  {
    PthreadMutexLock g(&gTabletMtx_);
    if (lruItems_.load(std::memory_order_relaxed) <= kLRULimit || tabletsLRUTail_ == nullptr) {
      return;
    }
    victim = tabletsLRUTail_;
    const FidMsg& f = victim->fid();
    VELK_GTRACE_AT(
        FileId::TableTabletCache, Tabletcache, Debug,
        "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
        "%llu.%llu.%llu",
        static_cast<unsigned long long>(lruItems_.load()),
        static_cast<unsigned long long>(kLRULimit + 1), static_cast<unsigned long long>(f.cid()),
        static_cast<unsigned long long>(f.cinum()), static_cast<unsigned long long>(f.uniq()));
    // Unlinked at once, so that no other thread picks the same victim while this one waits for the
    // table lock.
    RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, victim);
    table = victim->table();
    if (table == nullptr) {
      // Not in any map (cannot happen for a linked entry): just recycle it.
      FreeTabletEntry(victim);
      return;
    }
    // Counted before the mutex is released. The victim is still in its table's map, so the
    // destructor's clear needs this mutex to recycle it and afterwards is certain to see the
    // count.
    table->pendingEvictions_.fetch_add(1, std::memory_order_acq_rel);
  }
  table->RemoveIfCached(victim);
  // The last access to that table; once the count is 0 its destructor may return.
  table->pendingEvictions_.fetch_sub(1, std::memory_order_acq_rel);
}

void TabletCache::RemoveIfCached(TabletEntry* te) {
  PthreadMutexLock l(tableLock_);
  // Between the unlinking and now another thread may have removed, recycled
  // and even reused the entry: act only on the very entry this map still holds.
  bool ours;
  {
    // The used mark and the owner change under this mutex. When the entry proves to be this
    // table's, the table lock already held keeps it in place for the rest of the method.
    PthreadMutexLock g(&gTabletMtx_);
    ours = te->is_used() && te->table() == this;
  }
  if (!ours) return;
  TabletEntry** at = tabletmap_.Find(te->startKey());
  // Comparing pointers guards against a different entry that now starts at the same key.
  if (at == nullptr || *at != te) return;
  tabletmap_.Remove(te->startKey(), te->endKey());
  RecycleTabletEntry(te);
}

// Takes the cached entry itself; a copy from GetTabletEntry has another address and would remove
// nothing.
void TabletCache::RemoveTabletEntry(TabletEntry* te) { RemoveIfCached(te); }

void TabletCache::InvalidateTabletEntry(const TabletEntry* copy) {
  PthreadMutexLock l(tableLock_);
  // The caller usually holds a copy, so the cached entry is found through its start key.
  TabletEntry** found = tabletmap_.Lookup(copy->startKey());
  TabletEntry* te = found != nullptr ? *found : nullptr;
  if (te == nullptr || !te->is_valid()) return;
  // If the range has since been replaced by a different tablet, that newer entry stays valid.
  if (te != copy && !te->SameTablet(*copy)) return;
  const FidMsg& f = te->fid();
  VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                 "TabletCache invalidate name %s %llu.%llu.%llu %p\n", name_,
                 static_cast<unsigned long long>(f.cid()),
                 static_cast<unsigned long long>(f.cinum()),
                 static_cast<unsigned long long>(f.uniq()), static_cast<void*>(te));
  // The entry is just marked and stays in the map; the next GetTabletEntry for a key in its range
  // drops it and asks the server again.
  te->set_invalid();
}

void TabletCache::ClearTabletCache() {
  VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug, "TabletCache clear %s", name_);
  PthreadMutexLock l(tableLock_);
  // The turns are limited to the size at the start, so the loop ends even if a removal should fail
  // to shrink the map.
  for (int n = tabletmap_.Size(); n > 0; n--) {
    StringRef start;
    TabletEntry* te = nullptr;
    if (!tabletmap_.First(&start, &te)) break;
    // Has to precede the recycling, which resets the entry whose keys are needed here.
    tabletmap_.Remove(te->startKey(), te->endKey());
    const FidMsg& f = te->fid();
    VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug,
                   "TabletCache removing name %s %llu.%llu.%llu %p\n", name_,
                   static_cast<unsigned long long>(f.cid()),
                   static_cast<unsigned long long>(f.cinum()),
                   static_cast<unsigned long long>(f.uniq()), static_cast<void*>(te));
    RecycleTabletEntry(te);
  }
}

void TabletCache::set_periodic_flush_failed(int err) {
  // A later error overwrites one not yet collected. The atomic copy lets the check below skip the
  // lock.
  PthreadMutexLock l(tableLock_);
  periodicFlushError_ = err;
  periodicFlushPending_.store(err, std::memory_order_release);
}

int TabletCache::check_and_clear_periodic_flush() {
  if (periodicFlushPending_.load(std::memory_order_acquire) == 0) return 0;
  PthreadMutexLock l(tableLock_);
  // Read again under the lock, because another thread may have collected the error first; this one
  // then gets 0. A stored error is thus reported to one caller.
  int err = periodicFlushError_;
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableTabletCache, Client, Err,
                   "A background flush/put failed for table %s, aborting operation", name_);
    periodicFlushError_ = 0;
    periodicFlushPending_.store(0, std::memory_order_release);
  }
  return err;
}

TabletEntry* TabletCache::AllocateTabletEntry() {
  {
    PthreadMutexLock g(&gTabletMtx_);
    TabletEntry* te = availTabletEntries_;
    if (te != nullptr) {
      // The head is taken off before Reset, while next_ still holds the link to the rest of the
      // free list.
      availTabletEntries_ = te->next_;
      assert(!te->is_used());
      te->Reset();
      te->set_used();
      return te;
    }
  }
  // Allocated with the mutex released, so other tables are not held up by the allocator.
  TabletEntry* te = new TabletEntry();
  PthreadMutexLock g(&gTabletMtx_);
  te->set_used();
  return te;
}

void TabletCache::FreeTabletEntry(TabletEntry* te) {
  // The caller holds gTabletMtx_ and has unlinked the entry from the LRU list. An entry already
  // free is left alone, since adding it twice would tie the list into a loop. Entries are kept for
  // reuse and not deleted, which is why RemoveIfCached can still inspect a victim that was
  // recycled meanwhile.
  if (!te->is_used()) return;
  te->Reset();
  te->next_ = availTabletEntries_;
  availTabletEntries_ = te;
}

void TabletCache::RecycleTabletEntry(TabletEntry* te) {
  if (te == nullptr) return;
  PthreadMutexLock g(&gTabletMtx_);
  // Unlinking comes first because freeing overwrites next_, which would cut the LRU list.
  RemoveFromLRU(&tabletsLRUHead_, &tabletsLRUTail_, te);
  FreeTabletEntry(te);
}

void TabletCache::AddToHead(TabletEntry** head, TabletEntry** tail, TabletEntry* te) {
  // The caller holds gTabletMtx_ and has unlinked the entry; linking it twice would corrupt the
  // neighbours' pointers and the count.
  assert(!te->in_lru());
  te->prev_ = nullptr;
  te->next_ = *head;
  if (*head != nullptr) {
    (*head)->prev_ = te;
  } else {
    *tail = te;
  }
  *head = te;
  te->set_lru(true);
  int n = lruItems_.fetch_add(1, std::memory_order_relaxed) + 1;
  VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug, "TabletCache LRU items = %lld",
                 static_cast<long long>(n));
}

void TabletCache::RemoveFromLRU(TabletEntry** head, TabletEntry** tail, TabletEntry* te) {
  // Makes the call harmless for an entry that was not linked yet or that an eviction has already
  // taken out, and keeps the count exact.
  if (!te->in_lru()) return;
  if (te->prev_ != nullptr) {
    te->prev_->next_ = te->next_;
  } else {
    *head = te->next_;
  }
  if (te->next_ != nullptr) {
    te->next_->prev_ = te->prev_;
  } else {
    *tail = te->prev_;
  }
  te->set_lru(false);
  // Cleared so that no stale neighbour is left when the entry is linked again or goes to the free
  // list.
  te->next_ = te->prev_ = nullptr;
  int n = lruItems_.fetch_sub(1, std::memory_order_relaxed) - 1;
  VELK_GTRACE_AT(FileId::TableTabletCache, Tabletcache, Debug, "TabletCache LRU items = %lld",
                 static_cast<long long>(n));
}

}  // namespace velk::fs
