// BulkLoader: the producer side (AppendRow, the flush-pending list), the
// workers (writing spills, batching imports), the saved error, and the import
// passes with their retries, refreshes, rewrites and splits.
#include "table/bulk_loader.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "client/backoff.h"
#include "common/common_records.h"
#include "common/errors.h"
#include "common/trace.h"
#include "rpc/client.h"
#include "table/spill/spill_data_iterator.h"

namespace velk::fs {

namespace {

std::atomic<uint32_t> gQueueSize{kBulkLoadDefaultQueueSize};
std::atomic<uint32_t> gFlags{0};

constexpr int kBulkLoadCallTimeoutSeconds = 300;
constexpr uint64_t kSlowImportMillis = 60000;
constexpr uint64_t kPerfPrintMillis = 1000;
constexpr uint32_t kSplitValueBufSize = 4096;
// The import status that asks for the spill to be split (or rewritten).
constexpr int kSplitNeeded = 77;

// Holds a printable form of a key for a trace call. As a temporary it lives until the end of the
// full expression, so its buf may be passed as an argument there but must not be kept.
struct Printable {
  explicit Printable(const StringRef& k) {
    DumpPrintableString(k.empty() ? nullptr : k.data(), k.size(), buf, sizeof buf);
  }
  char buf[64];
};

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations.
uint64_t NowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

unsigned long long ThreadHandle() { return static_cast<unsigned long long>(pthread_self()); }

int DefaultStarter(pthread_t* tid, void* (*fn)(void*), void* arg) {
  return pthread_create(tid, nullptr, fn, arg);
}

class Lock {
 public:
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Frees the spill's memory before the object itself. Null is accepted, which lets callers pass a
// spill that may not exist, such as one half of a split.
void DeleteSpill(BulkLoadSpill* s) {
  if (s == nullptr) return;
  s->ReleaseMem();
  delete s;
}

}  // namespace

// Zero or a negative value leaves a setting as it is. The two settings are judged separately: a
// refused size returns EINVAL, yet valid flags in the same call are still stored.
int SetBulkLoadSettings(int64_t blQueueSizeMB, int64_t blFlags) {
  int rc = 0;
  if (blQueueSizeMB > 0) {
    // The size in bytes must fit the 32-bit setting.
    if (blQueueSizeMB >= 4096) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Bulkload queue size %lld MiB is too large, keeping %llu bytes",
                     static_cast<long long>(blQueueSizeMB),
                     static_cast<unsigned long long>(gQueueSize.load()));
      rc = EINVAL;
    } else {
      gQueueSize.store(static_cast<uint32_t>(static_cast<uint64_t>(blQueueSizeMB) << 20));
    }
  }
  if (blFlags > 0) {
    if (blFlags > static_cast<int64_t>(UINT32_MAX)) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Bulkload flags %lld out of range", static_cast<long long>(blFlags));
      rc = EINVAL;
    } else {
      gFlags.store(static_cast<uint32_t>(blFlags));
    }
  }
  return rc;
}

uint32_t BulkLoadQueueSize() { return gQueueSize.load(); }
uint32_t BulkLoadFlags() { return gFlags.load(); }

// A full load uses fixed sizes, with q choosing only between two thread counts. An incremental
// load derives both the list length and the thread count from q.
BulkLoadSizes BulkLoadSizesFor(bool incremental, uint32_t q) {
  BulkLoadSizes s;
  if (!incremental) {
    s.flushSize = MaxSpillSize;
    s.numSpillsToLoad = FullBulkLoadSpillsPerRPC;
    s.maxFlushPendingListSize = FullBulkLoadListSize;
    s.numWorkerThreads =
        q != 0 ? NumWorkerThreadsForIncrementalBulkLoad : NumWorkerThreadsForFullBulkLoad;
    return s;
  }
  s.flushSize = MaxSortedBucketSize;
  s.numSpillsToLoad = IncrBulkLoadSpillsPerRPC;
  // Both divisions round down, so a small q gives n = 0 and the defaults below are used. Were the
  // bucket size 10 and the division 2, q = 65 would give 65 / 10 = 6, then 6 / 2 = 3 spills and 3
  // threads.
  const uint32_t n = q / MaxSortedBucketSize / BulkLoadQueSendDivision;
  s.maxFlushPendingListSize = (n == 0 || q == 0) ? IncrBulkLoadListSize : n;
  s.numWorkerThreads = (n == 0 || q == 0) ? NumWorkerThreadsForIncrementalBulkLoad : n;
  // The thread table has MaxNumWorkerThreads entries.
  if (s.numWorkerThreads > MaxNumWorkerThreads) s.numWorkerThreads = MaxNumWorkerThreads;
  return s;
}

// ---- SpillList ----

void SpillList::Append(BulkLoadSpill* s) {
  s->next_ = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = s;
  } else {
    tail_->next_ = s;
    tail_ = s;
  }
  count_++;
}

void SpillList::AddToFront(BulkLoadSpill* s) {
  s->next_ = head_;
  head_ = s;
  if (tail_ == nullptr) tail_ = s;
  count_++;
}

BulkLoadSpill* SpillList::Remove() {
  BulkLoadSpill* s = head_;
  if (s == nullptr) return nullptr;
  head_ = s->next_;
  // Taking the last spill must clear tail_ too, or the next Append would link behind a spill that
  // has left the list.
  if (head_ == nullptr) tail_ = nullptr;
  s->next_ = nullptr;
  count_--;
  return s;
}

// Splices the other list in front without changing its order: moving [a, b] onto [c, d] gives [a,
// b, c, d] and leaves the other list empty. If this list was empty, its tail becomes the other's.
void SpillList::MoveListToFront(SpillList* other) {
  if (other->head_ == nullptr) return;
  other->tail_->next_ = head_;
  if (tail_ == nullptr) tail_ = other->tail_;
  head_ = other->head_;
  count_ += other->count_;
  other->Reset();
}

void FreeSpillList(SpillList* list) {
  while (BulkLoadSpill* s = list->Remove()) DeleteSpill(s);
}

// ---- BulkLoader ----

BulkLoader::BulkLoader(ThreadStarter starter) : starter_(starter ? starter : DefaultStarter) {
  pthread_mutex_init(&lock_, nullptr);
  pthread_mutex_init(&statsMu_, nullptr);
  pthread_cond_init(&flushPendingListEmptyCV_, nullptr);
  pthread_cond_init(&flushPendingListFullCV_, nullptr);
}

BulkLoader::~BulkLoader() {
  // A loader destroyed without FinishBulkLoad still stops its workers.
  if (numWorkerThreads_ > 0) {
    // The saved error makes the workers leave their loops without finishing the queued spills;
    // ReleaseMem frees those once the threads are joined. An error saved earlier is kept.
    UpdateSavedError(ECANCELED);
    StopWorkers(numWorkerThreads_);
  }
  ReleaseMem();
  pthread_cond_destroy(&flushPendingListFullCV_);
  pthread_cond_destroy(&flushPendingListEmptyCV_);
  pthread_mutex_destroy(&statsMu_);
  pthread_mutex_destroy(&lock_);
}

// Wraps the opened table in an adapter that the loader owns, then runs the common Init. The check
// is made first so that a repeated call does not replace an adapter that running workers use.
int BulkLoader::Init(VelClient* client, Inode* table) {
  {
    Lock l(&lock_);
    if (isInited_) return EINVAL;
  }
  ownedTable_ = std::make_unique<InodeBulkLoadTable>(client, table);
  // The block above has released lock_ by now, which is needed because this Init locks it again.
  return Init(ownedTable_.get());
}

// Prepares everything the workers read (sizes, table, credentials, schema) and starts them last.
// The table stays the caller's in this form and must outlive the workers. Failures to get the
// attributes or the schema are reported as EINVAL, whatever the cause.
int BulkLoader::Init(BulkLoadTable* table) {
  {
    Lock l(&lock_);
    if (isInited_) return EINVAL;
    rpc::SetCallTimeoutSeconds(kBulkLoadCallTimeoutSeconds);
    // Set under the same lock as the test, so of two concurrent calls one gets EINVAL.
    isInited_ = true;
    gotFirstSpill_ = false;
  }
  perfStatsEnabled_ = (BulkLoadFlags() & BLflagsPerfStatsEnabled) != 0;
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                 "Initializing the bulkloader client");
  TableAttr attr;
  if (table->GetTableAttr(&attr) != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu",
                   VELK_FID_ARGS(table->fid()));
    return EINVAL;
  }
  // A table that is not in bulk load mode gets the incremental path: sorted buckets sent one per
  // request, instead of spills sent in batches.
  isIncrBulkLoad_ = !attr.bulkload();
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug, "Incremental BulkLoad is %s",
                 isIncrBulkLoad_ ? "enabled" : "disabled");
  sizes_ = BulkLoadSizesFor(isIncrBulkLoad_, BulkLoadQueueSize());
  VELK_GTRACE_AT(
      FileId::TableBulkLoader, BulkLoadClient, Info,
      "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d "
      "numSpillperRPC=%d numThrd=%d\n",
      static_cast<int>(sizes_.flushSize), static_cast<int>(sizes_.maxFlushPendingListSize),
      static_cast<int>(sizes_.numSpillsToLoad), static_cast<int>(sizes_.numWorkerThreads));
  table_ = table;
  table->AddCredentials(&creds_);
  if (table->GetSchema(&schemaFamilyIds_, &schemaVersion_) != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "Get Table schema failed for Bulk Load setup.%llu.%llu.%llu",
                   VELK_FID_ARGS(table->fid()));
    return EINVAL;
  }
  // This has to be cleared before the first thread starts, since a worker that finds it set with
  // empty lists exits at once.
  isEndCalled_ = false;
  ResetPerfStats();
  for (uint32_t i = 0; i < sizes_.numWorkerThreads; i++) {
    int err = starter_(&workerTid_[i], &BulkLoader::WorkerThread, this);
    if (err != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Failed to create bulkloader importsegment thread with error %d", err);
      // The workers already started must not outlive the loader.
      UpdateSavedError(static_cast<uint32_t>(err));
      StopWorkers(i);
      return err;
    }
    Lock l(&lock_);
    // Counted after each successful start, so the number covers exactly the threads that can be
    // joined.
    numWorkerThreads_ = i + 1;
  }
  return 0;
}

// Sets the end flag and wakes the waiters under the lock, then joins the first n threads. Workers
// finish queued work first unless an error is saved, so callers wanting a quick stop save one
// beforehand. Must be called without lock_.
void BulkLoader::StopWorkers(uint32_t n) {
  {
    Lock l(&lock_);
    isEndCalled_ = true;
    pthread_cond_broadcast(&flushPendingListEmptyCV_);
    pthread_cond_broadcast(&flushPendingListFullCV_);
  }
  // Joining happens without lock_, because a worker needs that lock to see the flag and leave.
  for (uint32_t i = 0; i < n; i++) pthread_join(workerTid_[i], nullptr);
  Lock l(&lock_);
  numWorkerThreads_ = 0;
}

// Adds the row to the current spill, or hands that spill to the workers and starts a new one for
// the tablet holding the key. Keys must be strictly ascending over the whole load. Once an error
// is saved, rows are dropped with a 0 return and FinishBulkLoad reports the error.
int BulkLoader::AppendRow(const BulkLoadRow* brow) {
  if (GetSavedError() != 0) return 0;
  if (!isInited_ || table_ == nullptr) return EINVAL;
  // Rows must name families of the schema, each at most once a row.
  bool bad = brow->nFam < 0 || brow->nFam > kBulkLoadRowMaxFamilies;
  // Testing bad in the loop condition keeps a count above the array's 64 entries from being used
  // as an index.
  for (int i = 0; !bad && i < brow->nFam; i++) {
    const BulkLoadRow::FamilyInfo& f = brow->famInfos[i];
    bool known = false;
    for (int id : schemaFamilyIds_) known = known || id == f.id;
    // With schema ids 1 and 2, a row naming 1 twice passes the schema test for its second entry
    // but matches j = 0 here, so known turns false and the row is refused.
    for (int j = 0; j < i; j++) known = known && brow->famInfos[j].id != f.id;
    bad = !known || f.len < 0 || static_cast<size_t>(f.len) > f.data.size();
  }
  if (bad) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "received a row with families outside the schema for table %s", table_->name());
    UpdateSavedError(EINVAL);
    return EINVAL;
  }
  BulkLoadSpill* handOff = nullptr;
  int err = 0;
  pthread_mutex_lock(&lock_);
  // An equal key is refused as well as a smaller one. The separate flag, rather than a test for an
  // empty string, lets the first row of a load have an empty key.
  if (hasPrevRowKey_ && brow->key.cmp(StringRef(prevRowKey_)) <= 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "received out-of-order rows for table %s", table_->name());
    // UpdateSavedError takes lock_ itself, so it has to be released before that call.
    pthread_mutex_unlock(&lock_);
    UpdateSavedError(EINVAL);
    return EINVAL;
  }
  prevRowKey_.assign(brow->key.data() == nullptr ? "" : brow->key.data(), brow->key.size());
  hasPrevRowKey_ = true;
  if (currentSpill_ != nullptr) {
    // The size is tested before the row is added, so a spill at exactly flushSize still takes one
    // more row and may end up larger than the limit.
    if (currentSpill_->Size() <= sizes_.flushSize && currentSpill_->IsKeyInSpill(brow->key)) {
      err = currentSpill_->AppendRow(brow);
      pthread_mutex_unlock(&lock_);
      if (err != 0) UpdateSavedError(static_cast<uint32_t>(err));
      return err;
    }
    // The full spill is only set aside here. Queueing it takes lock_ and may wait for room, so
    // that is done after the unlock below.
    handOff = currentSpill_;
    currentSpill_ = nullptr;
  }
  TabletEntry te;
  err = table_->GetTabletEntry(brow->key, isIncrBulkLoad_, &te);
  // An incremental load needs the tablet's partition start keys, which is why they were asked for
  // in the lookup; a tablet without them ends the load with EINVAL.
  if (err == 0 && isIncrBulkLoad_ && te.getPartitionStartKeysIdx() == 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "Invalid setup of destination table %s for incremental bulk load.",
                   table_->name());
    err = EINVAL;
  }
  if (err != 0) {
    pthread_mutex_unlock(&lock_);
    // The spill set aside is on no list at this point, so it must be freed here or it would leak.
    DeleteSpill(handOff);
    UpdateSavedError(static_cast<uint32_t>(err));
    return err;
  }
  currentSpill_ = new BulkLoadSpill(this, &te, brow->key);
  if (!gotFirstSpill_) {
    // The mark goes to the first spill of the load and to no later one; SplitSpill passes it on if
    // that spill is divided.
    currentSpill_->SetIsFirstSpill(true);
    gotFirstSpill_ = true;
  }
  currentSpill_->AppendRow(brow);
  pthread_mutex_unlock(&lock_);
  if (handOff != nullptr) AppendToFlushPendingList(handOff);
  return 0;
}

// Takes ownership of s: it is queued, or freed when an error is saved. Waiting while the list is
// full slows the producer to the pace of the workers and bounds the spills held in memory. Must be
// called without lock_.
void BulkLoader::AppendToFlushPendingList(BulkLoadSpill* s) {
  Lock l(&lock_);
  // Rechecked after each wake-up, because the wait may return without cause and an error also
  // wakes it. A saved error ends the wait, as workers that have stopped would make no more room.
  while (flushPendingList_.Count() >= sizes_.maxFlushPendingListSize && svderr_.load() == 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                   "WorkerThread %llu waiting because flushpending list is full", ThreadHandle());
    pthread_cond_wait(&flushPendingListFullCV_, &lock_);
  }
  if (svderr_.load() == 0) {
    flushPendingList_.Append(s);
    pthread_cond_signal(&flushPendingListEmptyCV_);
    return;
  }
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                 "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
                 VELK_FID_ARGS(s->GetSpillFid()), svderr_.load());
  DeleteSpill(s);
}

void* BulkLoader::WorkerThread(void* arg) {
  static_cast<BulkLoader*>(arg)->WorkerThread();
  return nullptr;
}

// Each round writes up to a batch of queued spills, then imports up to a batch of written ones.
// lock_ is held for the lists and counters and dropped around file writes and imports. The loop
// ends when an error is saved, or when the end is called and both lists are empty.
void BulkLoader::WorkerThread() {
  const uint32_t batch = sizes_.numSpillsToLoad;
  pthread_mutex_lock(&lock_);
  while (svderr_.load() == 0) {
    if (isEndCalled_) {
      if (flushPendingList_.Count() == 0 && loadPendingList_.Count() == 0) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                       "WorkerThread %llu, exiting as there is no work and end is called",
                       ThreadHandle());
        pthread_mutex_unlock(&lock_);
        return;
      }
    } else {
      // Sleeps while there is nothing to write and the written spills are better left to gather.
      // With a batch of 4, 2 written spills and 1 active pass it waits; when that pass ends,
      // numActiveRpcs_ is 0 and the 2 are sent as they are.
      while (svderr_.load() == 0 && !isEndCalled_ && flushPendingList_.Count() == 0 &&
             loadPendingList_.Count() < batch &&
             (numActiveRpcs_ != 0 || loadPendingList_.Count() == 0)) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                       "WorkerThread %llu, waiting..., numActiveRpcs %u", ThreadHandle(),
                       numActiveRpcs_);
        pthread_cond_wait(&flushPendingListEmptyCV_, &lock_);
      }
      // Leaves with lock_ still held, as the code after the loop expects.
      if (svderr_.load() != 0) break;
    }
    // Writing. Each spill's writes start without waiting; once the next one
    // is written, they are waited for (the import's flush then finds the file
    // closed) and the spill joins the load-pending list. So the file client
    // holds the copies of two spills of this worker at most, not of a batch.
    // The last spill written joins the list at once; its wait is the import's.
    BulkLoadSpill* held = nullptr;
    for (uint32_t i = 0; i < batch && svderr_.load() == 0; i++) {
      BulkLoadSpill* s = flushPendingList_.Remove();
      // One place in the list has come free, which the producer may be waiting for.
      pthread_cond_signal(&flushPendingListFullCV_);
      if (s == nullptr) break;
      // Writing can take long, and the producer and the other workers need lock_ meanwhile. The
      // spill is on no list now, so this worker alone holds it.
      pthread_mutex_unlock(&lock_);
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                     "Thread %llu, writing spill to spill file %llu.%llu.%llu", ThreadHandle(),
                     VELK_FID_ARGS(s->GetSpillFid()));
      uint32_t err = static_cast<uint32_t>(s->WriteToFile());
      if (err != 0) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                       "Failed to write spillfile for table %s, with error %s(%lld) for "
                       "spillfid %llu.%llu.%llu",
                       table_->name(), STRERROR(static_cast<int32_t>(err)),
                       static_cast<long long>(err), VELK_FID_ARGS(s->GetSpillFid()));
        // The failed spill belongs to no list and is freed here. The held one goes back on the
        // load-pending list, from where ReleaseMem frees it after the join. This path returns
        // without lock_, unlike the end of the loop.
        DeleteSpill(s);
        UpdateSavedError(err);
        if (held != nullptr) {
          pthread_mutex_lock(&lock_);
          loadPendingList_.Append(held);
          pthread_mutex_unlock(&lock_);
        }
        return;
      }
      // A failed close is kept in the spill and met by the import's flush.
      if (held != nullptr) (void)held->WaitForWrites();
      pthread_mutex_lock(&lock_);
      if (held != nullptr) loadPendingList_.Append(held);
      held = s;
    }
    if (held != nullptr) loadPendingList_.Append(held);
    // More spills may join this batch while another pass runs.
    if (loadPendingList_.Count() < batch && !isEndCalled_ && numActiveRpcs_ != 0) continue;
    SpillList own;
    // Moving the batch to a private list under lock_ gives this worker sole ownership, so the
    // import can run unlocked.
    while (own.Count() < batch) {
      BulkLoadSpill* s = loadPendingList_.Remove();
      if (s == nullptr) break;
      own.Append(s);
    }
    // Happens when the worker was woken by the end call with both lists empty; the next round then
    // takes the exit above.
    if (own.Count() == 0) continue;
    // Raised before the unlock, so other workers see this pass as active and let small batches
    // grow in the meantime.
    numActiveRpcs_++;
    pthread_mutex_unlock(&lock_);
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                   "Thread %llu, loading the import segment list, segment count %u", ThreadHandle(),
                   own.Count());
    ImportSpillsFromList(&own);
    PrintPerfStats();
    pthread_mutex_lock(&lock_);
    numActiveRpcs_--;
    // A worker that waits for this pass to end may now take the batch.
    pthread_cond_broadcast(&flushPendingListEmptyCV_);
  }
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                 "WorkerThread %llu, exiting as error is set %u", ThreadHandle(), svderr_.load());
  pthread_mutex_unlock(&lock_);
}

// Queues the last spill, lets the workers drain both lists, joins them and frees what an error
// left behind. Returns the first error saved during the load, or 0. The producer must have stopped
// calling AppendRow.
uint32_t BulkLoader::FinishBulkLoad() {
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info, "Finish bulkload is called ...");
  BulkLoadSpill* last = nullptr;
  {
    Lock l(&lock_);
    last = currentSpill_;
    currentSpill_ = nullptr;
  }
  if (last != nullptr) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                   "Last spill startkey=[%s] endkey=[%s] tablet %llu.%llu.%llu spillfid "
                   "%llu.%llu.%llu",
                   Printable(last->FirstKey()).buf, Printable(last->LastKey()).buf,
                   VELK_FID_ARGS(last->GetTabletFid()), VELK_FID_ARGS(last->GetSpillFid()));
    // This comes before the end flag is set. In the other order the workers could find both lists
    // empty and exit, leaving the last spill without anyone to load it.
    AppendToFlushPendingList(last);
  }
  uint32_t n = 0;
  {
    Lock l(&lock_);
    isEndCalled_ = true;
    pthread_cond_broadcast(&flushPendingListEmptyCV_);
    n = numWorkerThreads_;
  }
  // Joined without lock_, which the workers need to finish. After this no other worker touches the
  // lists.
  for (uint32_t i = 0; i < n; i++) pthread_join(workerTid_[i], nullptr);
  {
    Lock l(&lock_);
    numWorkerThreads_ = 0;
  }
  const uint32_t err = svderr_.load();
  // Without an Init that got as far as setting the table there is no name to print.
  const char* name = table_ != nullptr ? table_->name() : "";
  if (err == EOPNOTSUPP) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "Bulkload operation for table %s failed with error %u. This is most likely "
                   "because table is not put in the bulkload mode. Retry the operation after "
                   "putting the table in bulkload mode",
                   name, err);
  }
  ReleaseMem();
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                   "finish bulk load for table_ %s failed with error %u", name, err);
  } else {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                   "Successfully completed the bulk load for table %s", name);
  }
  GT.Dump(true);
  return err;
}

// Runs after the workers are joined, so no spill freed here is still being written or imported.
// The lists and pointers are left empty, so the destructor may call it again after FinishBulkLoad.
void BulkLoader::ReleaseMem() {
  Lock l(&lock_);
  FreeSpillList(&flushPendingList_);
  FreeSpillList(&loadPendingList_);
  DeleteSpill(currentSpill_);
  currentSpill_ = nullptr;
  prevRowKey_.clear();
  prevRowKey_.shrink_to_fit();
  hasPrevRowKey_ = false;
}

// Keeps the first error and ignores later ones, so the result names the original failure and not
// its consequences. It takes lock_, so callers must not hold it.
void BulkLoader::UpdateSavedError(uint32_t err) {
  Lock l(&lock_);
  if (err == 0 || svderr_.load() != 0) return;
  svderr_.store(err, std::memory_order_release);
  // Both sides may be asleep: workers waiting for spills and the producer waiting for room. Saving
  // the error under lock_ means neither can test it and then miss this wake-up.
  pthread_cond_broadcast(&flushPendingListEmptyCV_);
  pthread_cond_broadcast(&flushPendingListFullCV_);
}

// ---- statistics ----

void BulkLoader::ResetPerfStats() {
  Lock l(&statsMu_);
  stats_ = PerfStats();
  lastPrintTimeMillis_ = NowMillis();
}

// Adds a set of increments to two sums under one lock: stats_, which starts again after a print,
// and totals_, which keeps running for TotalStats.
void BulkLoader::AddStats(const PerfStats& d) {
  Lock l(&statsMu_);
  for (PerfStats* p : {&stats_, &totals_}) {
    p->numCreates += d.numCreates;
    p->numImportRpcs += d.numImportRpcs;
    p->numImportSpills += d.numImportSpills;
    p->totalCreateTimeMillis += d.totalCreateTimeMillis;
    p->totalImportRpcTimeMillis += d.totalImportRpcTimeMillis;
    p->totalImportDataSize += d.totalImportDataSize;
    p->numRetries += d.numRetries;
  }
}

void BulkLoader::AddCreate(uint64_t millis) {
  PerfStats d;
  d.numCreates = 1;
  d.totalCreateTimeMillis = millis;
  AddStats(d);
}

BulkLoader::PerfStats BulkLoader::TotalStats() {
  Lock l(&statsMu_);
  return totals_;
}

void BulkLoader::PrintPerfStats() {
  if (!perfStatsEnabled_) return;
  PerfStats s;
  {
    Lock l(&statsMu_);
    // Prints are more than 1000 ms apart, counted from the last reset; a call after 400 ms returns
    // here and its numbers stay in stats_ for a later print.
    if (NowMillis() - lastPrintTimeMillis_ <= kPerfPrintMillis) return;
    s = stats_;
  }
  auto avg = [](uint64_t total, uint64_t n) -> unsigned long long {
    // No creates or imports in the interval gives 0 instead of a division by zero. The result
    // rounds down, so 7 ms over 2 calls prints 3.
    return n == 0 ? 0 : static_cast<unsigned long long>(total / n);
  };
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                 "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), "
                 "numspills %llu, numretriess %llu, totaldatasize %llu",
                 static_cast<unsigned long long>(s.numCreates),
                 avg(s.totalCreateTimeMillis, s.numCreates),
                 static_cast<unsigned long long>(s.numImportRpcs),
                 avg(s.totalImportRpcTimeMillis, s.numImportRpcs),
                 static_cast<unsigned long long>(s.numImportSpills),
                 static_cast<unsigned long long>(s.numRetries),
                 static_cast<unsigned long long>(s.totalImportDataSize));
  // ResetPerfStats takes statsMu_ itself, so the copy above is made in a block that releases it
  // first.
  ResetPerfStats();
}

// ---- imports ----

void BulkLoader::InitImportReq(BulkLoadSpill* s, ImportSegmentRequest* segmentReq,
                               ImportSegmentResponse* segmentResp, ImportBucketRequest* bucketReq,
                               ImportBucketResponse* bucketResp) {
  if (isIncrBulkLoad_) {
    bucketReq->Clear();
    bucketResp->Clear();
    *bucketReq->mutable_tablet() = s->GetTabletFid();
    *bucketReq->mutable_creds() = creds_;
    bucketReq->set_schemaversion(schemaVersion_);
    *bucketReq->mutable_bucketfid() = s->GetSpillFid();
  } else {
    segmentReq->Clear();
    segmentResp->Clear();
    *segmentReq->mutable_tablet() = s->GetTabletFid();
    *segmentReq->mutable_creds() = creds_;
    segmentReq->set_schemaversion(schemaVersion_);
  }
}

void BulkLoader::AddImportInfo(BulkLoadSpill* s, ImportSegmentRequest* segmentReq,
                               ImportBucketRequest* bucketReq) {
  if (isIncrBulkLoad_) {
    s->AddBucketImportInfo(bucketReq);
  } else {
    s->AddSpillImportInfo(segmentReq->add_segments());
  }
}

int BulkLoader::SendImportRequest(const FidMsg& tablet, ImportSegmentRequest* segmentReq,
                                  ImportSegmentResponse* segmentResp,
                                  ImportBucketRequest* bucketReq,
                                  ImportBucketResponse* bucketResp) {
  return isIncrBulkLoad_ ? table_->ImportBucket(tablet, bucketReq, bucketResp)
                         : table_->ImportSegments(tablet, segmentReq, segmentResp);
}

// A bucket reply covers one spill, so index has no meaning there. For segments it is checked
// against the reply's length, which may be shorter than the request.
bool BulkLoader::RespHasSplitKey(const ImportSegmentResponse& segmentResp,
                                 const ImportBucketResponse& bucketResp, int index) const {
  if (isIncrBulkLoad_) return bucketResp.has_splitkey();
  return index < segmentResp.segments_size() && segmentResp.segments(index).has_splitkey();
}

std::string BulkLoader::GetRespSplitKey(const ImportSegmentResponse& segmentResp,
                                        const ImportBucketResponse& bucketResp, int index) const {
  if (isIncrBulkLoad_) return bucketResp.splitkey();
  // Has no range check of its own; call it only after RespHasSplitKey returned true for the same
  // index.
  return segmentResp.segments(index).splitkey();
}

// Takes over the spills of the list and repeats passes until none is left or an error stops the
// load. Both lists are empty on return.
void BulkLoader::ImportSpillsFromList(SpillList* spillList) {
  SpillList retry;
  uint32_t err = 0;
  while (spillList->Count() > 0 && err == 0 && GetSavedError() == 0) {
    err = ImportPass(spillList, &retry);
    // Spills to retry go in front of the ones not yet sent, which keeps neighbours together for
    // ImportPass. It is done after a failed pass too, where the lists are then freed.
    spillList->MoveListToFront(&retry);
  }
  if (err != 0) UpdateSavedError(err);
  FreeSpillList(spillList);
  FreeSpillList(&retry);
}

// Sends one request for the leading spills of input and sorts out the answer. A full load takes
// the run of spills sharing the first one's tablet: tablets A, A, B give a request with two spills
// and leave B for the next pass. Returns 0 or the error that ends the load.
uint32_t BulkLoader::ImportPass(SpillList* input, SpillList* retry) {
  ImportSegmentRequest segReq;
  ImportSegmentResponse segResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;
  SpillList sent;
  uint64_t dataSize = 0;
  // The caller guarantees a non-empty list, so the result is used without a null test.
  BulkLoadSpill* s = input->Remove();
  InitImportReq(s, &segReq, &segResp, &bucketReq, &bucketResp);
  // A copy, because the spill it comes from may be deleted or moved to another tablet before the
  // pass ends.
  const FidMsg tablet = s->GetTabletFid();
  uint32_t err = 0;
  for (;;) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                   "Adding spill startkey=[%s] endkey=[%s] tablet %llu.%llu.%llu spillfid "
                   "%llu.%llu.%llu",
                   Printable(s->FirstKey()).buf, Printable(s->LastKey()).buf,
                   VELK_FID_ARGS(s->GetTabletFid()), VELK_FID_ARGS(s->GetSpillFid()));
    // Added to sent before the flush, so that freeing sent on a failed flush covers this spill as
    // well.
    sent.Append(s);
    AddImportInfo(s, &segReq, &bucketReq);
    // The server reads the file when it imports, so the writes have to be complete before the
    // request goes out. An error from an earlier close comes up here too.
    if ((err = static_cast<uint32_t>(s->FlushFile())) != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
                     "%llu.%llu.%llu",
                     table_->name(), STRERROR(static_cast<int32_t>(err)),
                     static_cast<long long>(err), VELK_FID_ARGS(s->GetSpillFid()));
      FreeSpillList(&sent);
      return err;
    }
    dataSize += s->Size();
    if (isIncrBulkLoad_) break;
    BulkLoadSpill* next = input->Peek();
    if (next == nullptr || !SameFid(next->GetTabletFid(), tablet)) break;
    s = input->Remove();
  }
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                 "Sending the import %s req for table %s, to tablet %llu.%llu.%llu",
                 isIncrBulkLoad_ ? "bucket" : "segment", table_->name(), VELK_FID_ARGS(tablet));
  // Kept apart because sent shrinks while the statuses are handled, and the replies are checked
  // against the original number.
  const uint32_t numSent = sent.Count();
  const uint64_t t0 = NowMillis();
  const int e = SendImportRequest(tablet, &segReq, &segResp, &bucketReq, &bucketResp);
  const uint64_t took = NowMillis() - t0;
  PerfStats d;
  d.numImportRpcs = 1;
  d.totalImportRpcTimeMillis = took;
  d.numImportSpills = numSent;
  d.totalImportDataSize = dataSize;
  AddStats(d);
  if (took > kSlowImportMillis) {
    BulkLoadSpill* f = sent.Peek();
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                   "Import segment/bucket req took longer time to complete, tablet "
                   "startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu,  "
                   "took %llu (ms), numelem in req %u, err %u",
                   Printable(f->FirstKey()).buf, Printable(f->LastKey()).buf, VELK_FID_ARGS(tablet),
                   VELK_FID_ARGS(f->GetSpillFid()), static_cast<unsigned long long>(took), numSent,
                   static_cast<uint32_t>(e));
  }

  // One status per spill, in request order.
  std::vector<int> statuses;
  uint32_t endErr = 0;
  if (!isIncrBulkLoad_) {
    int all = 0;
    if (e != 0 && e != ESTALE) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "import segment req for table %s, failed error %s(%lld) to tablet "
                     "%llu.%llu.%llu",
                     table_->name(), STRERROR(e), static_cast<long long>(e), VELK_FID_ARGS(tablet));
      FreeSpillList(&sent);
      return static_cast<uint32_t>(e);
    }
    if (e == ESTALE) {
      all = ESTALE;
    } else if (segResp.status() != 0) {
      all = ServerStatus(segResp.status());
      if (all != ESTALE) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                       "import segment req for table %s, failed error %s(%lld) to tablet "
                       "%llu.%llu.%llu",
                       table_->name(), STRERROR(all), static_cast<long long>(all),
                       VELK_FID_ARGS(tablet));
        FreeSpillList(&sent);
        return static_cast<uint32_t>(all);
      }
    }
    const int listed = segResp.segments_size();
    // The smaller count guards both ways. With 3 spills sent and 2 statuses listed, two are
    // handled, the third is freed below and the pass returns EIO; extra entries in a longer reply
    // are ignored.
    const int n = listed < static_cast<int>(numSent) ? listed : static_cast<int>(numSent);
    for (int i = 0; i < n; i++)
      statuses.push_back(all != 0 ? all : ServerStatus(segResp.segments(i).status()));
    if (all == ESTALE) {
      endErr = ESTALE;
    } else if (listed < static_cast<int>(numSent)) {
      // The spills without a status would be lost: the load fails.
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "import segment reply for table %s lists %lld statuses for %lld segments, "
                     "tablet %llu.%llu.%llu",
                     table_->name(), static_cast<long long>(listed),
                     static_cast<long long>(numSent), VELK_FID_ARGS(tablet));
      endErr = EIO;
    }
  } else {
    int st = 0;
    if (e == 0) {
      st = ServerStatus(bucketResp.status());
    } else if (e == ERANGE || e == kSplitNeeded || e == ESTALE) {
      st = e;
      if (bucketResp.status() != 0 && bucketResp.status() != e) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                       "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                       static_cast<long long>(e), static_cast<long long>(bucketResp.status()),
                       VELK_FID_ARGS(sent.Peek()->GetSpillFid()));
      }
    } else {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "import bucket req for table %s, failed error %s(%lld) to tablet "
                     "%llu.%llu.%llu spill %llu.%llu.%llu",
                     table_->name(), STRERROR(e), static_cast<long long>(e), VELK_FID_ARGS(tablet),
                     VELK_FID_ARGS(sent.Peek()->GetSpillFid()));
      FreeSpillList(&sent);
      return static_cast<uint32_t>(e);
    }
    statuses.push_back(st);
  }
  for (size_t i = 0; i < statuses.size(); i++) {
    // sent and statuses share the request's order, so the front spill matches status i.
    // HandleSpillStatus takes ownership, and on an error just the spills still in sent need
    // freeing.
    BulkLoadSpill* sp = sent.Remove();
    err = HandleSpillStatus(sp, statuses[i], segResp, bucketResp, static_cast<int>(i), retry);
    if (err != 0) {
      FreeSpillList(&sent);
      return err;
    }
  }
  FreeSpillList(&sent);
  return endErr;
}

// Takes ownership of s: it is deleted when imported or failed, put on retry, or replaced by two
// halves there. A return of 0 means the load goes on, not that the spill was imported.
uint32_t BulkLoader::HandleSpillStatus(BulkLoadSpill* s, int status,
                                       const ImportSegmentResponse& segResp,
                                       const ImportBucketResponse& bucketResp, int index,
                                       SpillList* retry) {
  if (status == 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Debug,
                   "Imported spill startkey=[%s] endkey=[%s] tablet %llu.%llu.%llu spillfid "
                   "%llu.%llu.%llu",
                   Printable(s->FirstKey()).buf, Printable(s->LastKey()).buf,
                   VELK_FID_ARGS(s->GetTabletFid()), VELK_FID_ARGS(s->GetSpillFid()));
    DeleteSpill(s);
    return 0;
  }
  if (status == ERANGE || status == ESTALE || status == kSplitNeeded) {
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                   "Retrying the spill after refreshing the tablet startkey=[%s] endkey=[%s] "
                   "tablet %llu.%llu.%llu spillfid %llu.%llu.%llu status %lld",
                   Printable(s->FirstKey()).buf, Printable(s->LastKey()).buf,
                   VELK_FID_ARGS(s->GetTabletFid()), VELK_FID_ARGS(s->GetSpillFid()),
                   static_cast<long long>(status));
  }
  PerfStats retried;
  retried.numRetries = 1;
  if (status == ERANGE || status == ESTALE) {
    // An ERANGE answer refreshes the spill's tablet, while ESTALE goes through the spill's own
    // stale check. The file is kept as written in both cases and the next pass sends it again.
    int rc = status == ERANGE ? s->RefreshTablet() : s->CheckStale();
    if (rc != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu tablet "
                     "%llu.%llu.%llu status %lld",
                     static_cast<long long>(rc), VELK_FID_ARGS(s->GetSpillFid()),
                     VELK_FID_ARGS(s->GetTabletFid()), static_cast<long long>(status));
      DeleteSpill(s);
      return static_cast<uint32_t>(rc);
    }
    retry->Append(s);
    AddStats(retried);
    return 0;
  }
  if (status == kSplitNeeded) {
    // Refreshed before the spill is rewritten or split, so that what follows works with the
    // current tablet.
    int rc = s->RefreshTablet();
    if (rc != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "RefreshTablet ret error%lld spill%llu.%llu.%llu tablet %llu.%llu.%llu",
                     static_cast<long long>(rc), VELK_FID_ARGS(s->GetSpillFid()),
                     VELK_FID_ARGS(s->GetTabletFid()));
      DeleteSpill(s);
      return static_cast<uint32_t>(rc);
    }
    // With no key to split at, the spill is written again as a whole and retried.
    if (!RespHasSplitKey(segResp, bucketResp, index)) {
      rc = s->ReWriteToFile();
      if (rc != 0) {
        DeleteSpill(s);
        return static_cast<uint32_t>(rc);
      }
      retry->Append(s);
      AddStats(retried);
      return 0;
    }
    // The string has to stay alive here, since the StringRef passed to SplitSpill only points into
    // it.
    const std::string key = GetRespSplitKey(segResp, bucketResp, index);
    VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Info,
                   "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu "
                   "spillfid %llu.%llu.%llu",
                   Printable(StringRef(key)).buf, VELK_FID_ARGS(s->GetTabletFid()),
                   VELK_FID_ARGS(s->GetSpillFid()));
    BulkLoadSpill* lower = nullptr;
    BulkLoadSpill* upper = nullptr;
    uint32_t serr = SplitSpill(StringRef(key), s, &lower, &upper);
    // SplitSpill leaves its source to the caller, so s is freed whether the split worked or not.
    DeleteSpill(s);
    if (serr != 0) return serr;
    // A split key outside the spill leaves one half empty: only the others go on.
    for (BulkLoadSpill* half : {lower, upper}) {
      if (half == nullptr) continue;
      // Both halves join retry before either is written. If a write fails, they are already on a
      // list that ImportSpillsFromList frees, and the lower half stays ahead of the upper one.
      retry->Append(half);
    }
    for (BulkLoadSpill* half : {lower, upper}) {
      if (half == nullptr) continue;
      // The next pass only flushes files, so new halves must have been written by then.
      rc = half->WriteToFile();
      if (rc != 0) {
        VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                       "Failed to write to fill for spill %llu.%llu.%llu, tablet fid "
                       "%llu.%llu.%llu error %u",
                       VELK_FID_ARGS(half->GetSpillFid()), VELK_FID_ARGS(half->GetTabletFid()),
                       static_cast<uint32_t>(rc));
        return static_cast<uint32_t>(rc);
      }
    }
    return 0;
  }
  VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                 "Import segment/bucket failed startkey=[%s] endkey=[%s] tablet %llu.%llu.%llu "
                 "spillfid %llu.%llu.%llu status %lld",
                 Printable(s->FirstKey()).buf, Printable(s->LastKey()).buf,
                 VELK_FID_ARGS(s->GetTabletFid()), VELK_FID_ARGS(s->GetSpillFid()),
                 static_cast<long long>(status));
  DeleteSpill(s);
  return static_cast<uint32_t>(status);
}

// Copies the rows below splitKey into one new spill and the rest into another. Keys a, c, f split
// at d give [a, c] and [f]. A row equal to the key goes to the upper half; a key at or below a
// leaves the lower half null, one above f the upper. The source is not changed or freed.
uint32_t BulkLoader::SplitSpill(const StringRef& splitKey, BulkLoadSpill* srcSpill,
                                BulkLoadSpill** dstSpill1, BulkLoadSpill** dstSpill2) {
  *dstSpill1 = nullptr;
  *dstSpill2 = nullptr;
  uint32_t bufLen = kSplitValueBufSize;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(bufLen));
  if (buf == nullptr) return ENOMEM;
  Spill* src = srcSpill->GetSpill();
  const IdxEntry* e = src->GetFirstEntry();
  uint32_t err = 0;
  auto newSpill = [&](const StringRef& key, BulkLoadSpill** out) -> uint32_t {
    TabletEntry te;
    // Looked up by the half's own first key, as the halves may belong to different tablets. An
    // incremental load asks for the partition start keys again, as AppendRow does.
    int rc = table_->GetTabletEntry(key, isIncrBulkLoad_, &te);
    if (rc != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoader, BulkLoadClient, Err,
                     "Failed to get the tablet entry for table %s, err %u", table_->name(),
                     static_cast<uint32_t>(rc));
      return static_cast<uint32_t>(rc);
    }
    *out = new BulkLoadSpill(this, &te, key);
    return 0;
  };
  auto copy = [&](BulkLoadSpill* dst) -> uint32_t {
    SpillKeyFamilyDataIterator it;
    // buf and bufLen are passed by address and shared by the rows, so the free at the end must use
    // the variable's current value and not an earlier copy of the pointer.
    if (!it.SetSpillIdxEntry(src, e, &buf, &bufLen)) return EIO;
    dst->CopyRow(e->key, &it);
    return 0;
  };
  // The entries are in key order, so the first one not below splitKey ends the lower half, and the
  // next loop goes on from that same entry.
  for (; err == 0 && e != nullptr && e->key.cmp(splitKey) < 0; e = e->next) {
    if (*dstSpill1 == nullptr) err = newSpill(e->key, dstSpill1);
    if (err == 0) err = copy(*dstSpill1);
  }
  if (err == 0 && *dstSpill1 != nullptr)
    (*dstSpill1)->UpdateTimeRangeInfo(srcSpill->GetFamilyRanges());
  if (err == 0 && e != nullptr) {
    err = newSpill(e->key, dstSpill2);
    for (; err == 0 && e != nullptr; e = e->next) err = copy(*dstSpill2);
    // Each half is given the time ranges of the whole source. They cover its cells but may be
    // wider than the half needs.
    if (err == 0) (*dstSpill2)->UpdateTimeRangeInfo(srcSpill->GetFamilyRanges());
  }
  std::free(buf);
  if (err != 0) {
    // Either pointer may be null here, which DeleteSpill accepts. Both outputs are then cleared,
    // so the caller gets two halves' worth of result or none on an error.
    DeleteSpill(*dstSpill1);
    DeleteSpill(*dstSpill2);
    *dstSpill1 = *dstSpill2 = nullptr;
    return err;
  }
  // The mark moves to the half with the smallest key: the lower one, or the upper when no row lies
  // below the split key. A source with at least one row gives at least one half, which this relies
  // on.
  if (srcSpill->IsFirstSpill()) {
    (*dstSpill1 != nullptr ? *dstSpill1 : *dstSpill2)->SetIsFirstSpill(true);
  }
  return 0;
}

}  // namespace velk::fs
