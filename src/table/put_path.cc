#include "table/put_path.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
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

// The done() calls the thread is running (nested when a done() puts rows that
// are flushed on the same thread).
thread_local int t_runningDone = 0;

}  // namespace

TablePuts::RunningDone::RunningDone() { t_runningDone++; }
TablePuts::RunningDone::~RunningDone() { t_runningDone--; }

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
      StringRef s;
      DbClntPutBuffer* pb = nullptr;
      if (map_.First(&s, &pb)) c = pb->client_;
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
  if (!map_.Empty()) return false;
  if (inode_->pbufCount_ != 0) return false;
  source_.store(source, std::memory_order_release);
  return true;
}

uint64_t TablePuts::Stamp(const std::string& key, uint64_t n) {
  const size_t h = std::hash<std::string_view>()(key);
  return stripes_[h & (kStripes - 1)].next.fetch_add(n, std::memory_order_relaxed);
}

int TablePuts::MySlot() {
  static std::atomic<unsigned> next{0};
  thread_local int mine = -1;
  if (mine < 0) mine = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kPutSlots);
  return mine;
}

uint64_t TablePuts::OpenBytes() const {
  uint64_t n = 0;
  map_.ForEach(
      [&](const StringRef&, const StringRef&, DbClntPutBuffer* pb) { n += pb->bytesUsed(); });
  return n;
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
  return map_.Size();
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
  const int slot = MySlot();
  const bool large = rowSize > static_cast<size_t>(TARGET_PUTBUFFER_SIZE);
  for (;;) {
    DbClntPutBuffer* pb = GetPutBuffer(client, row->key, rowSize, waiter, pbufs);
    if (pb == nullptr) return EIO;
    if (cache_->check_and_clear_periodic_flush() != 0) {
      UnlockSlot(slot);
      return EIO;
    }
    const bool in = pb->Reserve(slot, rowSize, rowSize, large);
    if (in) pb->AddReservedRow(slot, row, rowSize, Stamp(row->key));
    UnlockSlot(slot);
    if (in) return 0;
    // Other threads filled it, or handed it off, since it was found.
  }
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
  // The common case under the calling thread's slot lock alone: each row's
  // tablet has an open buffer of the caller's identity that the slot knows,
  // and the row's bytes fit in it. The first row that needs more (no buffer
  // known, a full or closed one, a pending background failure, a size out of
  // bounds, a buffer a waiter has not counted yet) ends the run and goes the
  // long way. The lock is let go every kRun rows so that a long batch does
  // not keep the slot's other threads out.
  constexpr int kRun = 64;
  if (cache_->periodic_flush_pending()) return 0;
  std::optional<CredentialsMsg> callerCreds;
  const CredentialsMsg* caller = CallerIdentity(client, &callerCreds);
  const int slot = MySlot();
  Slot& sl = slots_[slot];
  const auto target = static_cast<size_t>(TARGET_PUTBUFFER_SIZE);
  int done = 0;
  while (done < n) {
    LockSpinning(sl.m);
    std::unique_lock<std::mutex> lk(sl.m, std::adopt_lock);
    const int end = std::min(n, done + kRun);
    for (; done < end; done++) {
      RowInfo* row = &rows[done];
      size_t rowSize = sizes[done];
      if (rowSize > kMaxPutRowSize) return done;
      if (rowSize == 0) rowSize = 1;
      DbClntPutBuffer** found = sl.map.Lookup(row->key);
      if (found == nullptr) return done;
      DbClntPutBuffer* pb = *found;
      if (!SameIdentity(*pb, pb->processIdentity_, pb->creds_, caller)) return done;
      const bool recorded =
          pbufs == nullptr || std::find(pbufs->rbegin(), pbufs->rend(), pb) != pbufs->rend();
      // A waiter's count is the flush-wait lock's: a buffer it does not count
      // yet goes the long way.
      if (!recorded && waiter != nullptr) return done;
      if (!pb->Reserve(slot, rowSize, rowSize, rowSize > target)) return done;
      if (!recorded) {
        std::lock_guard<std::mutex> bl(pb->lock_);
        InsertPbufIntoVec(pbufs, pb, nullptr);
      }
      pb->AddReservedRow(slot, row, rowSize, Stamp(row->key));
    }
  }
  return n;
}

int TablePuts::PutRowMut(VelClient* client, const StringRef& key, std::deque<RowInfo>* rows,
                         std::deque<int>* sizes, DbClntPutBufferWaiter* waiter,
                         std::vector<DbClntPutBuffer*>* pbufs, size_t totBytes) {
  VELK_ASSERT(rows->size() == sizes->size(), kFile);
  const int slot = MySlot();
  size_t add = 0;
  bool large = false;
  for (int s : *sizes) {
    const auto n = static_cast<size_t>(std::max(s, 1));
    add += n;
    large = large || n > static_cast<size_t>(TARGET_PUTBUFFER_SIZE);
  }
  for (;;) {
    DbClntPutBuffer* pb = GetPutBuffer(client, key, totBytes, waiter, pbufs);
    if (pb == nullptr) {
      VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                     " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld", name_,
                     static_cast<long long>(totBytes), static_cast<long long>(ENOMEM));
      return ENOMEM;
    }
    if (cache_->check_and_clear_periodic_flush() != 0) {
      UnlockSlot(slot);
      return EIO;
    }
    // One reservation for all rows: they join together or not at all, and a
    // hand-off, which takes the slot's lock, finds all of them or none.
    if (!pb->Reserve(slot, totBytes, add, large)) {
      UnlockSlot(slot);
      continue;
    }
    uint64_t stamp = Stamp(std::string(key.data(), key.size()), rows->size());
    while (!rows->empty()) {
      pb->AddReservedRow(slot, &rows->front(), static_cast<size_t>(std::max(sizes->front(), 1)),
                         stamp++);
      rows->pop_front();
      sizes->pop_front();
    }
    UnlockSlot(slot);
    return 0;
  }
}

void TablePuts::Attach(DbClntPutBuffer* pb, int slot) {
  const uint32_t bit = uint32_t{1} << slot;
  if ((pb->attached_ & bit) != 0) return;
  // Made here, under both locks, so that a reader under either finds it
  // settled.
  pb->Sub(slot);
  // Every buffer of the slot's map is open and in the table's map, whose
  // ranges do not overlap: the range is free.
  const bool in = slots_[slot].map.Insert(pb->tablet_.startKey(), pb->tablet_.endKey(), pb);
  VELK_ASSERT(in, kFile);
  pb->attached_ |= bit;
}

DbClntPutBuffer* TablePuts::GetPutBuffer(VelClient* client, const StringRef& key, size_t rowSize,
                                         DbClntPutBufferWaiter* waiter,
                                         std::vector<DbClntPutBuffer*>* pbufs) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::optional<CredentialsMsg> callerCreds;
  const CredentialsMsg* caller = CallerIdentity(client, &callerCreds);
  const int slot = MySlot();
  bool mustWait = false;
  LockSpinning(fwl.m);
  std::unique_lock<std::mutex> lk(fwl.m, std::adopt_lock);
  // The slots that put into the range's buffer this call hands off: the new
  // buffer is made known to them at once.
  uint32_t putters = 0;
  DbClntPutBuffer* pb = SearchPutBuffer(client, key, rowSize, caller, &mustWait, &putters);
  if (pb == nullptr) {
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
    pb = SearchPutBuffer(client, key, rowSize, caller, &mustWait, &putters);
    if (pb != nullptr) {
      // Another thread opened this range meanwhile: keep its buffer.
      fresh->Lock();
      fresh->Reset();
      fresh->pbRef_ = 0;
      fresh->InternalFree();
      fresh->Unlock();
    } else {
      pb = fresh;
      HandOffOverlapping(client, pb->tablet_.startKey(), pb->tablet_.endKey(), &mustWait);
      {
        std::lock_guard<std::mutex> bl(pb->lock_);
        pb->valid_ = true;
      }
      const bool in = map_.Insert(pb->tablet_.startKey(), pb->tablet_.endKey(), pb);
      VELK_ASSERT(in, kFile);
      DbClntPutBuffer::AddToGlobalList(client, pb);
      // The other threads of the old buffer find the new one in their slots'
      // maps, without a trip through the flush-wait lock each.
      for (int s = 0; s < kPutSlots; s++) {
        if (s == slot || (putters & (uint32_t{1} << s)) == 0) continue;
        std::lock_guard<std::mutex> g(slots_[s].m);
        Attach(pb, s);
      }
    }
  }
  slots_[slot].m.lock();
  Attach(pb, slot);
  if (pbufs != nullptr) {
    std::lock_guard<std::mutex> bl(pb->lock_);
    InsertPbufIntoVec(pbufs, pb, waiter);
  }
  lk.unlock();
  return pb;
}

DbClntPutBuffer* TablePuts::SearchPutBuffer(VelClient* client, const StringRef& key, size_t rowSize,
                                            const CredentialsMsg* creds, bool* mustWait,
                                            uint32_t* putters) {
  DbClntPutBuffer** found = map_.Lookup(key);
  if (found == nullptr) return nullptr;
  DbClntPutBuffer* pb = *found;
  // In the map: open, and its identity fixed. Its size only grows.
  const bool same = SameIdentity(*pb, pb->processIdentity_, pb->creds_, creds);
  if (same && pb->shouldFlushFor(MySlot(), rowSize) && pb->HoldsUnusedRoom()) {
    // The flush rule counts the rows held: the room the slots reserved and
    // did not use goes back first, with every slot that puts into the buffer
    // held still, and the rule is asked again.
    const uint32_t attached = pb->attached_;
    for (int s = 0; s < kPutSlots; s++) {
      if ((attached & (uint32_t{1} << s)) != 0) slots_[s].m.lock();
    }
    for (int s = 0; s < kPutSlots; s++) {
      if ((attached & (uint32_t{1} << s)) != 0) pb->GiveBackRoom(s);
    }
    const bool full = pb->shouldFlush(rowSize);
    for (int s = kPutSlots - 1; s >= 0; s--) {
      if ((attached & (uint32_t{1} << s)) != 0) slots_[s].m.unlock();
    }
    if (!full) return pb;
  }
  if (!same || pb->shouldFlushFor(MySlot(), rowSize)) {
    *putters |= pb->attached_;
    FlushPutBuffer(client, pb, mustWait, false);
    return nullptr;
  }
  return pb;
}

void TablePuts::CheckMemoryLimits(VelClient* client, bool* mustWait) {
  if (OpenBytes() <= PUT_BUFFER_MEMORY_THRESHOLD) return;
  // The largest open buffer, the first of equal sizes in key order.
  // Membership holds still under the flush-wait lock; sizes are read as they are.
  DbClntPutBuffer* victim = nullptr;
  size_t most = 0;
  map_.ForEach([&](const StringRef&, const StringRef&, DbClntPutBuffer* pb) {
    const size_t n = pb->bytesUsed();
    if (victim == nullptr || n > most) {
      victim = pb;
      most = n;
    }
  });
  if (victim != nullptr) FlushPutBuffer(client, victim, mustWait, false);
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

void TablePuts::HandOffOverlapping(VelClient* client, const StringRef& start, const StringRef& end,
                                   bool* mustWait) {
  std::vector<DbClntPutBuffer*> hidden;
  map_.ForEach([&](const StringRef& s, const StringRef& e, DbClntPutBuffer* pb) {
    const bool endsAfterStart = e.empty() || start.cmp(e) < 0;
    const bool startsBeforeEnd = end.empty() || s.cmp(end) < 0;
    if (endsAfterStart && startsBeforeEnd) hidden.push_back(pb);
  });
  for (DbClntPutBuffer* pb : hidden) FlushPutBuffer(client, pb, mustWait, false);
}

int TablePuts::FlushPutBuffer(VelClient* client, DbClntPutBuffer* pb, bool* mustWait,
                              bool periodicFlush) {
  if (!pb->valid_ || pb->flushed_) return 0;
  // Closed first: from here on no row joins it, in any slot. A slot's lock
  // is then taken once more to let a row that reserved its bytes finish, and
  // to take the buffer out of the slot's map.
  pb->Close();
  for (int s = 0; s < kPutSlots; s++) {
    if ((pb->attached_ & (uint32_t{1} << s)) == 0) continue;
    Slot& sl = slots_[s];
    std::lock_guard<std::mutex> g(sl.m);
    DbClntPutBuffer** at = sl.map.Find(pb->tablet_.startKey());
    if (at != nullptr && *at == pb) sl.map.Remove(pb->tablet_.startKey(), pb->tablet_.endKey());
  }
  pb->attached_ = 0;
  {
    // Flagged before it is queued: a flusher may take it at once.
    std::lock_guard<std::mutex> bl(pb->lock_);
    pb->flushed_ = true;
  }
  DbClntPutBuffer** at = map_.Find(pb->tablet_.startKey());
  if (at != nullptr && *at == pb) map_.Remove(pb->tablet_.startKey(), pb->tablet_.endKey());
  DbClntPutBuffer::RemoveFromGlobalList(pb->client_ != nullptr ? pb->client_ : client, pb);
  DbClntPutBuffer::AppendToList(&pbFlushHead_, &pbFlushTail_, pb);
  inode_->pbufCount_++;
  flushedPutBytes_ += pb->bytesUsed();
  // An older buffer in flight whose range meets this one's may hold rows of
  // the same keys: this one's requests wait for it if they do (WaitForOlder).
  // One whose requests are over (released) has stored its rows already.
  static std::atomic<uint64_t> flights{0};
  pb->flight_.store(flights.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  for (DbClntPutBuffer* o = pbFlushHead_; o != pb; o = o->next_) {
    if (!o->released_ && RangesMeet(o->tablet_, pb->tablet_)) {
      pb->older_.push_back({o, o->flight_.load(std::memory_order_relaxed), false});
    }
  }
  return pb->EnqueueFlush(client, mustWait, periodicFlush);
}

void TablePuts::WaitForOlder(DbClntPutBuffer* pb) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  pb->sorted_ = true;
  if (olderWaiters_ > 0) olderCv_.notify_all();
  std::vector<DbClntPutBuffer::Older>& older = pb->older_;
  for (;;) {
    // One pass over the older buffers: the clean ones are dropped, the sorted
    // ones not compared yet are compared outside the lock, their rows kept
    // for it (ReleaseForDone waits for readers). Only this flush changes
    // the list, so its entries stay put while the lock is let go.
    bool waitOn = false;
    for (size_t i = 0; i < older.size();) {
      DbClntPutBuffer* o = older[i].pb;
      if (o->flight_.load(std::memory_order_relaxed) != older[i].flight) {
        older[i] = older.back();
        older.pop_back();
        continue;
      }
      if (older[i].meets || !o->sorted_) {
        waitOn = true;
        i++;
        continue;
      }
      o->readers_++;
      lk.unlock();
      const bool meet = DbClntPutBuffer::KeysMayMeet(*o, *pb);
      lk.lock();
      if (--o->readers_ == 0 && olderWaiters_ > 0) olderCv_.notify_all();
      if (meet) {
        older[i].meets = true;
        waitOn = true;
        i++;
      } else {
        older[i] = older.back();
        older.pop_back();
      }
    }
    if (!waitOn) return;
    VELK_GTRACE_AT(FileId::TablePutPath, Client, Debug,
                   "WaitForOlder: table %s, putBuf %p waits for %lld older buffers", name_,
                   static_cast<void*>(pb), static_cast<long long>(older.size()));
    olderWaiters_++;
    olderCv_.wait(lk);
    olderWaiters_--;
  }
}

int TablePuts::FlushPutBufferWithLocks(VelClient* client, DbClntPutBuffer* pb, bool* mustWait,
                                       bool periodicFlush) {
  std::lock_guard<std::mutex> lk(GetFWLock(inode_).m);
  // The buffer may have been sent, cleaned and reused since it was chosen.
  // Once it is an open buffer of this table under the flush-wait lock it
  // stays one while that lock is held.
  {
    std::lock_guard<std::mutex> bl(pb->lock_);
    if (pb->table_ != this || pb->client_ != client || !pb->valid_ || pb->flushed_) return 0;
  }
  return FlushPutBuffer(client, pb, mustWait, periodicFlush);
}

int TablePuts::FlushPutBuffers(VelClient* client) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  std::vector<DbClntPutBuffer*> open;
  map_.ForEach(
      [&](const StringRef&, const StringRef&, DbClntPutBuffer* pb) { open.push_back(pb); });
  for (DbClntPutBuffer* pb : open) {
    bool mustWait = false;
    FlushPutBuffer(client, pb, &mustWait, false);
  }
  if (t_runningDone > 0) {
    // From a done(): waiting for every buffer in flight would wait for the
    // caller's own done(), and for other done() calls that may wait for it.
    // The buffers whose requests are not over are waited for, each until its
    // done() has returned; none of them waits for a done() running now.
    DbClntPutBufferWaiter w;
    for (DbClntPutBuffer* pb = pbFlushHead_; pb != nullptr; pb = pb->next_) {
      if (pb->released_) continue;
      std::lock_guard<std::mutex> bl(pb->lock_);
      w.count++;
      pb->waiters_ = new DbClntPutBufferWaiterList{&w, pb->waiters_};
    }
    w.cv.wait(lk, [&] { return w.count <= 0; });
  } else if (inode_->pbufCount_ != 0) {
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
    // pb is referenced, so not reused; it stays open or in flight while the
    // flush-wait lock is held.
    bool handOff = false;
    {
      std::lock_guard<std::mutex> bl(pb->lock_);
      if (!shouldBlock) {
        VELK_ASSERT(pb->pbRef_ > 0, kFile);
        pb->pbRef_--;
        if (pb->valid_ && !pb->flushed_) {
          handOff = true;
        } else if (!pb->valid_) {
          pb->InternalFree();
        }
      } else {
        handOff = pb->valid_ && !pb->flushed_;
      }
    }
    if (handOff) {
      const int rc = FlushPutBuffer(client, pb, &mustWait, false);
      if (!shouldBlock && err == 0) err = rc;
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
  DbClntPutBuffer** at = map_.Lookup(key);
  if (at != nullptr && (*at)->bytesUsed() > 0) {
    bool mustWait = false;
    FlushPutBuffer(client, *at, &mustWait, false);
  }
  if (inode_->pbufCount_ == 0) return 0;
  // From a done(), as FlushPutBuffers: not for a done() already running.
  const bool inDone = t_runningDone > 0;
  DbClntPutBufferWaiter w;
  for (DbClntPutBuffer* pb = pbFlushHead_; pb != nullptr; pb = pb->next_) {
    if (inDone && pb->released_) continue;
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

void TablePuts::ReleaseForDone(DbClntPutBuffer* pb) {
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  flushedPutBytes_ -= std::min<uint64_t>(flushedPutBytes_, pb->bytesUsed());
  // Waiters for in-flight bytes wake only once their wait can end, not at
  // every flush that leaves the bytes above the bound.
  if (inode_->memFullWaiters_ > 0 && flushedPutBytes_ <= PUT_BUFFER_MEMORY_THRESHOLD) {
    memFullCv_.notify_all();
  }
  // Younger buffers that compare their keys with this one's are let finish;
  // then none of them waits for it any more.
  if (pb->readers_ > 0) {
    olderWaiters_++;
    olderCv_.wait(lk, [&] { return pb->readers_ == 0; });
    olderWaiters_--;
  }
  // Its number goes: the younger buffers drop it from their lists as they
  // next look.
  pb->flight_.store(0, std::memory_order_relaxed);
  pb->older_.clear();
  pb->released_ = true;
  if (olderWaiters_ > 0) olderCv_.notify_all();
}

void TablePuts::MarkPutBufferClean(DbClntPutBuffer* pb, JNIEnv* env) {
  // Rows and pages go back before the table's lock is taken, which the
  // putting threads and the other flushers wait for.
  pb->ReleaseRowsAndPages(env);
  FlushWaitLock& fwl = GetFWLock(inode_);
  std::unique_lock<std::mutex> lk(fwl.m);
  VELK_ASSERT(pb->released_, kFile);
  inode_->pbufCount_--;
  DbClntPutBuffer::RemoveFromList(&pbFlushHead_, &pbFlushTail_, pb);
  if (inode_->memFullWaiters_ > 0 && inode_->pbufCount_ == 0) memFullCv_.notify_all();
  if (inode_->pbufWaiters_ > 0 && inode_->pbufCount_ == 0) fwl.c.notify_all();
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
