#include "table/put_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "client/client_init.h"
#include "client/identity.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "common/clock.h"
#include "common/trace.h"
#include "runtime/assert.h"
#include "table/schema_cache.h"

namespace velk::fs {

namespace {

constexpr const char* kFile = "put_path.cc";

// The identity a row is put with: null for the process's own identity, else
// creds filled with the calling thread's user.
const CredentialsMsg* CallerIdentity(VelClient* client, std::optional<CredentialsMsg>* creds) {
  if (ThreadLocalUser() == nullptr) return nullptr;
  creds->emplace();
  client->AddCredentials(&**creds);
  return &**creds;
}

bool SameIdentity(const DbClntPutBuffer& pb, bool pbProcess, const CredentialsMsg& pbCreds,
                  const CredentialsMsg* caller) {
  (void)pb;
  if (caller == nullptr) return pbProcess;
  if (pbProcess) return false;
  if (caller->uid() != pbCreds.uid() || caller->gids_size() != pbCreds.gids_size()) return false;
  for (int i = 0; i < caller->gids_size(); i++) {
    if (caller->gids(i) != pbCreds.gids(i)) return false;
  }
  return true;
}

// Takes m, trying a short while before sleeping: the put path holds the
// table's lock for a few hundred nanoseconds per row, far less than a sleep and
// a wake-up cost, so putting threads that sleep at once queue up behind each
// other's wake-ups.
void LockSpinning(std::mutex& m) {
  constexpr int kSpins = 200;
  for (int i = 0; i < kSpins; i++) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  m.lock();
}

// Whether the ranges [start, end) of two tablets (empty end: unbounded) share a key.
bool RangesMeet(const TabletEntry& a, const TabletEntry& b) {
  const bool aEndsAfterB = a.endKey().empty() || b.startKey().cmp(a.endKey()) < 0;
  const bool bEndsAfterA = b.endKey().empty() || a.startKey().cmp(b.endKey()) < 0;
  return aEndsAfterB && bEndsAfterA;
}

bool RangeHolds(const TabletEntry& t, const StringRef& key) {
  return t.startKey().cmp(key) <= 0 && (t.endKey().empty() || key.cmp(t.endKey()) < 0);
}

}  // namespace

TablePuts::TablePuts(Inode* inode, TabletCache* cache, TabletLookup* lookup, PutRowSource* source,
                     const char* name)
    : inode_(inode), cache_(cache), lookup_(lookup), source_(source) {
  VELK_ASSERT(inode != nullptr, kFile);
  std::snprintf(name_, sizeof(name_), "%s", name == nullptr ? "" : name);
}

TablePuts::~TablePuts() {
  // The buffers still open belong to some client; send them with it.
  for (;;) {
    VelClient* c = nullptr;
    {
      std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
      for (Shard& sh : shards_) {
        StringRef s;
        DbClntPutBuffer* pb = nullptr;
        if (sh.map.First(&s, &pb)) {
          c = pb->client_;
          break;
        }
      }
    }
    if (c == nullptr) break;
    FlushPutBuffers(c);
  }
  {
    std::unique_lock<std::mutex> lk(GetFWLock(inode_).m);
    while (inode_->pbufCount_ > 0) {
      inode_->pbufWaiters_++;
      GetFWLock(inode_).c.wait(lk);
      inode_->pbufWaiters_--;
    }
  }
  while (flusherRefs_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

uint64_t TablePuts::schemaVersion() const {
  if (schemaCache_ != nullptr) return schemaCache_->schemaVersion();
  return schemaVersion_.load(std::memory_order_acquire);
}

bool TablePuts::ReplaceSource(PutRowSource* source) {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  if (source_.load(std::memory_order_relaxed) == source) return true;
  for (const Shard& sh : shards_) {
    if (!sh.map.Empty()) return false;
  }
  if (inode_->pbufCount_ != 0) return false;
  source_.store(source, std::memory_order_release);
  return true;
}

int TablePuts::ShardOfKey(const StringRef& key) {
  // Eight bytes at a time, each word mixed in by a multiply; every byte counts,
  // so keys that differ only in their last digits spread over the shards.
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = n * kMul;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return static_cast<int>(h >> 60) & (kShards - 1);
}

uint64_t TablePuts::OpenBytes() const {
  uint64_t n = 0;
  for (const Shard& sh : shards_) n += sh.unflushed.load(std::memory_order_relaxed);
  return n;
}

void TablePuts::AddOpen(Shard& sh, uint64_t n) {
  sh.unflushed.store(sh.unflushed.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void TablePuts::SubOpen(Shard& sh, uint64_t n) {
  const uint64_t v = sh.unflushed.load(std::memory_order_relaxed);
  sh.unflushed.store(v - std::min(v, n), std::memory_order_relaxed);
}

uint64_t TablePuts::unflushedPutBytes() const {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  return OpenBytes();
}
uint64_t TablePuts::flushedPutBytes() const {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  return flushedPutBytes_;
}
int TablePuts::numOpenBuffers() const {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  int n = 0;
  for (const Shard& sh : shards_) n += sh.map.Size();
  return n;
}
int TablePuts::numInFlight() const {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  return static_cast<int>(inode_->pbufCount_);
}

int TablePuts::PutRow(VelClient* client, RowInfo* row, size_t rowSize,
                      DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs) {
  if (rowSize > kMaxPutRowSize) {
    char key[64];
    DumpPrintableString(row->key.data(), row->key.size(), key, sizeof(key));
    VELK_GTRACE_AT(FileId::TablePutPath, Client, Err,
                   "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld", name_,
                   key, static_cast<unsigned long>(rowSize), 2147483647LL);
    return E2BIG;
  }
  // A row announced with no bytes would be dropped by AddRow while the caller
  // counts it as taken: it counts as one byte (its pages grow as needed).
  if (rowSize == 0) rowSize = 1;
  if (AddToOpenBuffers(client, row, &rowSize, 1, waiter, pbufs) == 1) return 0;
  return PutRowTheLongWay(client, row, rowSize, waiter, pbufs);
}

int TablePuts::PutRowTheLongWay(VelClient* client, RowInfo* row, size_t rowSize,
                                DbClntPutBufferWaiter* waiter,
                                std::vector<DbClntPutBuffer*>* pbufs) {
  DbClntPutBuffer* pb = GetPutBuffer(client, row->key, rowSize, waiter, pbufs);
  if (pb == nullptr) return EIO;
  if (cache_->check_and_clear_periodic_flush() != 0) {
    Shard& sh = ShardOf(pb);
    pb->Unlock();
    // The row is refused: it no longer counts as open bytes.
    std::lock_guard<std::mutex> sl(sh.m);
    SubOpen(sh, rowSize);
    return EIO;
  }
  pb->AddRow(row, rowSize);
  pb->Unlock();
  return 0;
}

int TablePuts::PutRows(VelClient* client, RowInfo* rows, const size_t* sizes, int n,
                       DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                       int* taken) {
  int i = 0;
  while (i < n) {
    i += AddToOpenBuffers(client, rows + i, sizes + i, n - i, waiter, pbufs);
    if (i == n) break;
    const int rc = PutRow(client, &rows[i], sizes[i], waiter, pbufs);
    if (rc != 0) {
      *taken = i;
      return rc;
    }
    i++;
  }
  *taken = n;
  return 0;
}

int TablePuts::AddToOpenBuffers(VelClient* client, RowInfo* rows, const size_t* sizes, int n,
                                DbClntPutBufferWaiter* waiter,
                                std::vector<DbClntPutBuffer*>* pbufs) {
  // The common case under the lock of each row's shard: each row's tablet has
  // an open buffer of the caller's identity with room in the shard of its key.
  // A buffer's lock_ is taken inside it, where only the rows of its shard
  // compete for it. The first row that needs more (no buffer, a full one, a
  // pending background failure, a size out of bounds, a buffer a waiter has
  // not counted yet) ends the run and goes the long way. Consecutive rows of
  // one shard share one hold of its lock, let go every kRun rows so that a
  // long batch does not keep other callers out.
  constexpr int kRun = 64;
  if (cache_->periodic_flush_pending()) return 0;
  std::optional<CredentialsMsg> callerCreds;
  const CredentialsMsg* caller = CallerIdentity(client, &callerCreds);
  std::unique_lock<std::mutex> lk;
  int held = -1;  // the shard whose lock lk holds
  int inRun = 0;
  for (int done = 0; done < n; done++) {
    RowInfo* row = &rows[done];
    size_t rowSize = sizes[done];
    if (rowSize > kMaxPutRowSize) return done;
    if (rowSize == 0) rowSize = 1;
    const int shard = ShardOfKey(row->key);
    if (shard != held || inRun == kRun) {
      if (lk.owns_lock()) lk.unlock();
      Shard& next = shards_[shard];
      LockSpinning(next.m);
      lk = std::unique_lock<std::mutex>(next.m, std::adopt_lock);
      held = shard;
      inRun = 0;
    }
    inRun++;
    Shard& sh = shards_[shard];
    DbClntPutBuffer** found = sh.map.Lookup(row->key);
    if (found == nullptr) return done;
    DbClntPutBuffer* pb = *found;
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (pb->flushed_ || pb->shouldFlush(rowSize) ||
        !SameIdentity(*pb, pb->processIdentity_, pb->creds_, caller)) {
      return done;
    }
    if (pbufs != nullptr) {
      // A waiter's count is the flush-wait lock's: a buffer it does not count
      // yet goes the long way.
      if (waiter != nullptr && std::find(pbufs->rbegin(), pbufs->rend(), pb) == pbufs->rend()) {
        return done;
      }
      InsertPbufIntoVec(pbufs, pb, waiter);
    }
    AddOpen(sh, rowSize);
    pb->AddRow(row, rowSize);
  }
  return n;
}

int TablePuts::PutRowMut(VelClient* client, const StringRef& key, std::deque<RowInfo>* rows,
                         std::deque<int>* sizes, DbClntPutBufferWaiter* waiter,
                         std::vector<DbClntPutBuffer*>* pbufs, size_t totBytes) {
  VELK_ASSERT(rows->size() == sizes->size(), kFile);
  DbClntPutBuffer* pb = GetPutBuffer(client, key, totBytes, waiter, pbufs);
  if (pb == nullptr) {
    VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                   " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld", name_,
                   static_cast<long long>(totBytes), static_cast<long long>(ENOMEM));
    return ENOMEM;
  }
  if (cache_->check_and_clear_periodic_flush() != 0) {
    Shard& sh = ShardOf(pb);
    pb->Unlock();
    std::lock_guard<std::mutex> sl(sh.m);
    SubOpen(sh, totBytes);
    return EIO;
  }
  VELK_ASSERT(!pb->flushed_, kFile);
  while (!rows->empty()) {
    pb->AddRow(&rows->front(), static_cast<size_t>(std::max(sizes->front(), 1)));
    rows->pop_front();
    sizes->pop_front();
  }
  pb->Unlock();
  return 0;
}

DbClntPutBuffer* TablePuts::GetPutBuffer(VelClient* client, const StringRef& key, size_t rowSize,
                                         DbClntPutBufferWaiter* waiter,
                                         std::vector<DbClntPutBuffer*>* pbufs) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::optional<CredentialsMsg> callerCreds;
  const CredentialsMsg* caller = CallerIdentity(client, &callerCreds);
  const int shard = ShardOfKey(key);
  Shard& sh = shards_[shard];
  bool mustWait = false;
  LockSpinning(fwl.m);
  std::unique_lock<std::mutex> lk(fwl.m, std::adopt_lock);
  std::unique_lock<std::mutex> sl(sh.m);
  DbClntPutBuffer* pb = SearchPutBuffer(client, sh, key, rowSize, caller, &mustWait);
  if (pb == nullptr) {
    sl.unlock();
    CheckMemoryLimits(client, &mustWait);
    if (flushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD && inode_->pbufCount_ > 0) {
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", name_,
                     static_cast<unsigned long long>(flushedPutBytes_),
                     static_cast<unsigned long long>(PUT_BUFFER_MEMORY_THRESHOLD),
                     static_cast<long long>(inode_->pbufCount_));
      inode_->memFullWaiters_++;
      memFullCv_.wait(lk, [&] {
        return flushedPutBytes_ <= PUT_BUFFER_MEMORY_THRESHOLD || inode_->pbufCount_ == 0;
      });
      inode_->memFullWaiters_--;
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", name_,
                     static_cast<unsigned long long>(flushedPutBytes_),
                     static_cast<unsigned long long>(PUT_BUFFER_MEMORY_THRESHOLD),
                     static_cast<long long>(inode_->pbufCount_));
    }
    lk.unlock();
    if (mustWait) {
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     "Table %s, Waiting for background threads. Too many pending requests.", name_);
      g_WriteQueue.Wait();
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     "Table %s, Done waiting for background threads.", name_);
      mustWait = false;
    }
    DbClntPutBuffer* fresh = CreatePutBuffer(client, key, caller);
    if (fresh == nullptr) {
      char k[64];
      DumpPrintableString(key.data(), key.size(), k, sizeof(k));
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Err,
                     "Failed to create put buffer -- table: %s, key %s", name_, k);
      return nullptr;
    }
    lk.lock();
    sl.lock();
    pb = SearchPutBuffer(client, sh, key, rowSize, caller, &mustWait);
    if (pb != nullptr) {
      // Another thread opened this range meanwhile: keep its buffer. Never two
      // buffers' locks at once: the spare goes back with the kept one's lock
      // released; an open buffer changes only under the table's lock, held here.
      pb->Unlock();
      fresh->Lock();
      fresh->Reset();
      fresh->pbRef_ = 0;
      fresh->InternalFree();
      fresh->Unlock();
      pb->Lock();
    } else {
      pb = fresh;
      // The new buffer is in no list yet: the others are handed off before it
      // is locked, so no buffer lock is taken while another is held.
      HandOffOverlapping(client, sh, pb->tablet_.startKey(), pb->tablet_.endKey(), &mustWait);
      pb->Lock();
      pb->valid_ = true;
      pb->shard_ = shard;
      const bool in = sh.map.Insert(pb->tablet_.startKey(), pb->tablet_.endKey(), pb);
      VELK_ASSERT(in, kFile);
      DbClntPutBuffer::AddToGlobalList(client, pb);
    }
  }
  AddOpen(sh, rowSize);
  if (pbufs != nullptr) InsertPbufIntoVec(pbufs, pb, waiter);
  sl.unlock();
  lk.unlock();
  return pb;
}

DbClntPutBuffer* TablePuts::SearchPutBuffer(VelClient* client, Shard& sh, const StringRef& key,
                                            size_t rowSize, const CredentialsMsg* creds,
                                            bool* mustWait) {
  DbClntPutBuffer** found = sh.map.Lookup(key);
  if (found == nullptr) return nullptr;
  DbClntPutBuffer* pb = *found;
  pb->Lock();
  if (pb->flushed_) {
    pb->Unlock();
    return nullptr;
  }
  if (pb->shouldFlush(rowSize) || !SameIdentity(*pb, pb->processIdentity_, pb->creds_, creds)) {
    FlushPutBuffer(client, pb, mustWait, false);
    pb->Unlock();
    return nullptr;
  }
  return pb;
}

void TablePuts::CheckMemoryLimits(VelClient* client, bool* mustWait) {
  if (OpenBytes() <= PUT_BUFFER_MEMORY_THRESHOLD) return;
  // The largest open buffer, the first of equal sizes in shard and key order.
  // Membership holds still under the flush-wait lock; sizes are read as they are.
  DbClntPutBuffer* victim = nullptr;
  for (Shard& s : shards_) {
    s.map.ForEach([&](const StringRef&, const StringRef&, DbClntPutBuffer* pb) {
      if (victim == nullptr || pb->bytesUsed_ > victim->bytesUsed_) victim = pb;
    });
  }
  if (victim == nullptr) return;
  std::lock_guard<std::mutex> sl(ShardOf(victim).m);
  std::lock_guard<std::mutex> bl(victim->lock_);
  FlushPutBuffer(client, victim, mustWait, false);
}

DbClntPutBuffer* TablePuts::CreatePutBuffer(VelClient* client, const StringRef& key,
                                            const CredentialsMsg* creds) {
  DbClntPutBuffer* pb = DbClntPutBuffer::AllocatePutBuffer();
  TabletEntry tablet;
  const int rc = cache_->GetTabletEntry(lookup_, key, &tablet, false);
  // Filled under its lock: a periodic flusher that chose this buffer in an
  // earlier life may be looking at it.
  std::lock_guard<std::mutex> g(pb->lock_);
  pb->table_ = this;
  pb->source_ = source_.load(std::memory_order_acquire);
  pb->client_ = client;
  pb->pbRef_ = 1;
  if (creds != nullptr) {
    pb->creds_ = *creds;
    pb->processIdentity_ = false;
  } else {
    client->AddCredentials(&pb->creds_);
    pb->processIdentity_ = true;
  }
  if (rc == 0) pb->tablet_.Copy(&tablet);
  if (rc != 0) {
    VELK_GTRACE_AT(FileId::TablePutPath, Client, Err,
                   " CreatePutBuffer: table: %s, %llu.%llu.%llufailed to get tablet entry rc %lld",
                   name_, static_cast<unsigned long long>(inode_->primaryFid().cid()),
                   static_cast<unsigned long long>(inode_->primaryFid().cinum()),
                   static_cast<unsigned long long>(inode_->primaryFid().uniq()),
                   static_cast<long long>(rc));
    pb->Reset();  // still under the lock taken above
    pb->pbRef_ = 0;
    pb->InternalFree();
    return nullptr;
  }
  pb->ctime_ = NowSecs();
  return pb;
}

void TablePuts::HandOffOverlapping(VelClient* client, Shard& sh, const StringRef& start,
                                   const StringRef& end, bool* mustWait) {
  std::vector<DbClntPutBuffer*> hidden;
  sh.map.ForEach([&](const StringRef& s, const StringRef& e, DbClntPutBuffer* pb) {
    const bool endsAfterStart = e.empty() || start.cmp(e) < 0;
    const bool startsBeforeEnd = end.empty() || s.cmp(end) < 0;
    if (endsAfterStart && startsBeforeEnd) hidden.push_back(pb);
  });
  for (DbClntPutBuffer* pb : hidden) {
    pb->Lock();
    FlushPutBuffer(client, pb, mustWait, false);
    pb->Unlock();
  }
}

int TablePuts::FlushPutBuffer(VelClient* client, DbClntPutBuffer* pb, bool* mustWait,
                              bool periodicFlush) {
  if (!pb->valid_ || pb->flushed_) return 0;
  Shard& sh = ShardOf(pb);
  DbClntPutBuffer** at = sh.map.Find(pb->tablet_.startKey());
  if (at != nullptr && *at == pb) sh.map.Remove(pb->tablet_.startKey(), pb->tablet_.endKey());
  DbClntPutBuffer::RemoveFromGlobalList(pb->client_ != nullptr ? pb->client_ : client, pb);
  DbClntPutBuffer::AppendToList(&pbFlushHead_, &pbFlushTail_, pb);
  inode_->pbufCount_++;
  SubOpen(sh, pb->bytesUsed_);
  flushedPutBytes_ += pb->bytesUsed_;
  // Flagged before it is queued: a flusher may take it at once.
  pb->flushed_ = true;
  // The rows of a key all go to its shard, so an older buffer of the shard
  // whose range meets this one's may hold rows of the same keys: this one is
  // sent only once every such buffer is clean (MarkPutBufferClean queues it).
  // Buffers of other shards hold other keys and go out beside it.
  int older = 0;
  for (DbClntPutBuffer* o = pbFlushHead_; o != pb; o = o->next_) {
    if (o->shard_ == pb->shard_ && RangesMeet(o->tablet_, pb->tablet_)) {
      o->younger_.push_back(pb);
      older++;
    }
  }
  if (older > 0) {
    pb->olderInFlight_ = older;
    pb->client_ = client;
    VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                   "FlushPutBuffer: table %s, putBuf %p waits for %lld older buffers", name_,
                   static_cast<void*>(pb), static_cast<long long>(older));
    return 0;
  }
  return pb->EnqueueFlush(client, mustWait, periodicFlush);
}

int TablePuts::FlushPutBufferWithLocks(VelClient* client, DbClntPutBuffer* pb, bool* mustWait,
                                       bool periodicFlush) {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  // The buffer may have been sent, cleaned and reused since it was chosen.
  // Once it is an open buffer of this table under the flush-wait lock it
  // stays one while that lock is held; its shard's lock comes before its own.
  auto isOpenHere = [&] {
    return pb->table_ == this && pb->client_ == client && pb->valid_ && !pb->flushed_;
  };
  int shard = 0;
  {
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (!isOpenHere()) return 0;
    shard = pb->shard_;
  }
  std::string start;
  int rc = 0;
  {
    std::lock_guard<std::mutex> sl(shards_[shard].m);
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (!isOpenHere()) return 0;
    start.assign(pb->tablet_.startKey().data(), pb->tablet_.startKey().size());
    rc = FlushPutBuffer(client, pb, mustWait, periodicFlush);
  }
  if (!periodicFlush) return rc;
  const int64_t now = NowSecs();
  for (int i = 0; i < kShards; i++) {
    if (i == shard) continue;
    Shard& sh = shards_[i];
    std::lock_guard<std::mutex> sl(sh.m);
    DbClntPutBuffer** at = sh.map.Find(StringRef(start));
    if (at == nullptr) continue;
    DbClntPutBuffer* other = *at;
    std::lock_guard<std::mutex> bl(other->lock_);
    if (other->client_ == client && now - other->ctime_ >= PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) {
      FlushPutBuffer(client, other, mustWait, periodicFlush);
    }
  }
  return rc;
}

int TablePuts::FlushPutBuffers(VelClient* client) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  std::vector<DbClntPutBuffer*> open;
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> sl(sh.m);
    open.clear();
    sh.map.ForEach(
        [&](const StringRef&, const StringRef&, DbClntPutBuffer* pb) { open.push_back(pb); });
    for (DbClntPutBuffer* pb : open) {
      bool mustWait = false;
      std::lock_guard<std::mutex> bl(pb->lock_);
      FlushPutBuffer(client, pb, &mustWait, false);
    }
  }
  if (inode_->pbufCount_ != 0) {
    inode_->pbufWaiters_++;
    fwl.c.wait(lk, [&] { return inode_->pbufCount_ == 0; });
    inode_->pbufWaiters_--;
  }
  lk.unlock();
  return cache_->check_and_clear_periodic_flush();
}

int TablePuts::FlushSpecificPutBuffers(VelClient* client, std::vector<DbClntPutBuffer*>* pbufs,
                                       DbClntPutBufferWaiter* waiter, bool shouldBlock) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  int err = 0;
  for (DbClntPutBuffer* pb : *pbufs) {
    bool mustWait = false;
    // pb is referenced, so not reused; its shard changes only under the
    // flush-wait lock.
    std::lock_guard<std::mutex> sl(ShardOf(pb).m);
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (!shouldBlock) {
      VELK_ASSERT(pb->pbRef_ > 0, kFile);
      pb->pbRef_--;
      if (pb->valid_ && !pb->flushed_) {
        const int rc = FlushPutBuffer(client, pb, &mustWait, false);
        if (err == 0) err = rc;
      } else if (!pb->valid_) {
        pb->InternalFree();
      }
    } else if (pb->valid_ && !pb->flushed_) {
      FlushPutBuffer(client, pb, &mustWait, false);
    }
  }
  if (shouldBlock) {
    if (waiter != nullptr) waiter->cv.wait(lk, [&] { return waiter->count <= 0; });
    for (DbClntPutBuffer* pb : *pbufs) {
      if (err == 0 && pb->flushError_ != 0) err = static_cast<int>(pb->flushError_);
    }
    // Free takes the buffer's lock_, never the flush-wait lock: safe here.
    for (DbClntPutBuffer* pb : *pbufs) pb->Free();
  }
  pbufs->clear();
  return err;
}

void TablePuts::InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pb,
                                  DbClntPutBufferWaiter* waiter) {
  for (auto it = pbufs->rbegin(); it != pbufs->rend(); ++it) {
    if (*it == pb) return;
  }
  pbufs->push_back(pb);
  pb->pbRef_++;
  if (waiter != nullptr) {
    waiter->count++;
    pb->waiters_ = new DbClntPutBufferWaiterList{waiter, pb->waiters_};
  }
}

int TablePuts::FlushRange(VelClient* client, const StringRef& key) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> sl(sh.m);
    DbClntPutBuffer** at = sh.map.Lookup(key);
    if (at == nullptr) continue;
    DbClntPutBuffer* pb = *at;
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (pb->bytesUsed_ > 0) {
      bool mustWait = false;
      FlushPutBuffer(client, pb, &mustWait, false);
    }
  }
  if (inode_->pbufCount_ == 0) return 0;
  DbClntPutBufferWaiter w;
  for (DbClntPutBuffer* pb = pbFlushHead_; pb != nullptr; pb = pb->next_) {
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (!RangeHolds(pb->tablet_, key)) continue;
    w.count++;
    pb->waiters_ = new DbClntPutBufferWaiterList{&w, pb->waiters_};
  }
  w.cv.wait(lk, [&] { return w.count <= 0; });
  return 0;
}

void TablePuts::WaitBehind(DbClntPutBufferWaiter* waiter) {
  if (waiter == nullptr) return;
  std::unique_lock<std::mutex> lk(GetFWLock(inode_).m);
  waiter->cv.wait(lk, [&] { return waiter->count <= 0; });
}

void TablePuts::MarkPutBufferClean(DbClntPutBuffer* pb, JNIEnv* env) {
  // Rows and pages go back before the table's lock is taken, which the
  // putting threads and the other flushers wait for.
  pb->ReleaseRowsAndPages(env);
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  inode_->pbufCount_--;
  DbClntPutBuffer::RemoveFromList(&pbFlushHead_, &pbFlushTail_, pb);
  flushedPutBytes_ -= std::min<uint64_t>(flushedPutBytes_, pb->bytesUsed_);
  // Waiters for in-flight bytes wake only once their wait can end, not at
  // every flush that leaves the bytes above the bound.
  if (inode_->memFullWaiters_ > 0 &&
      (flushedPutBytes_ <= PUT_BUFFER_MEMORY_THRESHOLD || inode_->pbufCount_ == 0)) {
    memFullCv_.notify_all();
  }
  if (inode_->pbufWaiters_ > 0 && inode_->pbufCount_ == 0) fwl.c.notify_all();
  // Younger buffers that waited for this one go out once they wait for no
  // other. They are in flight, so no putting thread looks at them.
  for (DbClntPutBuffer* y : pb->younger_) {
    VELK_ASSERT(y->olderInFlight_ > 0, kFile);
    if (--y->olderInFlight_ == 0) {
      bool mustWait = false;  // a flusher thread does not wait for the queue
      y->EnqueueFlush(y->client_, &mustWait, false);
    }
  }
  pb->younger_.clear();
  // The waiters' counts change under the mutex they wait with, so that no
  // wake-up falls between a waiter's test and its wait.
  std::lock_guard<std::mutex> bl(pb->lock_);
  while (pb->waiters_ != nullptr) {
    DbClntPutBufferWaiterList* n = pb->waiters_;
    pb->waiters_ = n->next;
    if (--n->waiter->count <= 0) n->waiter->cv.notify_all();
    delete n;
  }
  pb->Reset(env);
}

void* TablePuts::PeriodicFlusher(void* arg) {
  auto* client = static_cast<VelClient*>(arg);
  while (!client->closeInProgress()) {
    const int64_t interval = PUT_BUFFER_PERIODIC_FLUSH_INTERVAL;
    const int64_t now = NowSecs();
    DbClntPutBuffer* pb = nullptr;
    int64_t ctime = 0;
    TablePuts* table = nullptr;
    if (DbClntPutBuffer::OldestOpen(client, &pb, &ctime, &table)) {
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld",
                     static_cast<void*>(pb), static_cast<long long>(now),
                     static_cast<long long>(ctime));
      if (now - ctime >= interval) {
        VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug, "PeriodicFlusher flushing PutBuffer %p",
                       static_cast<void*>(pb));
        bool mustWait = false;
        table->FlushPutBufferWithLocks(client, pb, &mustWait, true);
      }
      table->flusherRefs_.fetch_sub(1, std::memory_order_acq_rel);
    }
    // The interval in short naps, so that a closing client is not held up.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(interval, 1));
    while (!client->closeInProgress() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug, "PeriodicFlusher terminating");
  return nullptr;
}

}  // namespace velk::fs
