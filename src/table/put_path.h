// TablePuts: the put path of one open table. Each tablet range that receives
// rows has one open put buffer (put_buffer.h) in a range map; full, old, forced
// or memory-bound buffers are handed to the write queue and stay on the
// table's in-flight list until their flush ends (MarkPutBufferClean). Two
// bounds hold per table: open bytes above PUT_BUFFER_MEMORY_THRESHOLD send the
// largest open buffer, and in-flight bytes above it block callers that need a
// new buffer until flushes complete. Callers can wait for the buffers their
// rows went to (waiters), for everything (FlushPutBuffers) or for the range of
// one key (FlushRange).
//
// A failed background flush is recorded in the table's tablet cache; the next
// PutRow, PutRowMut or FlushPutBuffers reports it (5, or its code) and clears
// it. Rows join an open buffer only when they are put with the identity that
// created it; another identity sends the buffer and starts a new one.
//
// A tablet range has one open buffer, in the table's range map. Its rows come
// from every putting thread: a thread keeps to one slot (its own while there
// are no more putting threads than slots) and writes into the buffer's
// sub-buffer of its slot, so rows from different threads meet on no common
// lock; they reserve their bytes, in put order, in the buffer's fill word
// (put_buffer.h). A slot keeps its own map of the open buffers its threads put
// into, a subset of the table's. Handing a buffer off closes its fill word
// first and then takes every attached slot's lock, so a put either is in the
// buffer or, once the hand-off has begun, goes to the next buffer of the
// range. Across hand-offs the order of one key holds as well: the requests of
// a buffer handed off while an older buffer of an overlapping range is in
// flight wait, once both have their rows sorted, until that one is clean if
// the two share a key (WaitForOlder); buffers of different keys travel side by
// side. A buffer whose requests are over lets its bytes and its younger
// buffers go before its done() runs (ReleaseForDone), so that done() may put
// and flush; it leaves the in-flight list once done() has returned.
//
// Locks: the table's flush-wait lock (GetFWLock of its inode) guards the
// table's map, the in-flight list and counters, every wait, and every change
// of the slots' maps; a slot's lock guards its map (changed under both) and
// the sub-buffers of its slot. Order: flush-wait lock, a slot's lock, a
// buffer's lock_. Several slots' locks are held at once only under the
// flush-wait lock, taken in slot order (the flush rule's check of the rows
// held). A row that joins an open buffer its slot knows takes the slot's
// lock, and the buffer's lock_ as well when the call first records the
// buffer for FlushSpecificPutBuffers. The tablet cache's table lock (its
// pending background-flush error) is taken under a slot's lock and takes
// none of these. No lock is held across a tablet lookup, an RPC or the
// write queue's wait. The owner keeps the object alive while any of its
// buffers is open or in flight (the destructor flushes and waits).
//
// The periodic flusher (PeriodicFlusher, one thread per client) hands the
// client's oldest open buffer to the write queue once it is at least
// PUT_BUFFER_PERIODIC_FLUSH_INTERVAL seconds old, at most one per interval.
#ifndef VELK_TABLE_PUT_PATH_H_
#define VELK_TABLE_PUT_PATH_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/inode.h"
#include "common/range_map.h"
#include "common/string_ref.h"
#include "table/put_buffer.h"
#include "table/tablet_cache.h"

namespace velk::fs {

class VelClient;
class SchemaCache;

constexpr size_t kMaxPutRowSize = 2147483646;

class TablePuts {
 public:
  // inode, cache, lookup and source outlive this object; name is copied (63
  // bytes) for traces.
  TablePuts(Inode* inode, TabletCache* cache, TabletLookup* lookup, PutRowSource* source,
            const char* name);
  // Sends every open buffer and waits for all flushes of this table.
  ~TablePuts();
  TablePuts(const TablePuts&) = delete;
  TablePuts& operator=(const TablePuts&) = delete;

  // Adds one row of rowSize announced bytes; on 0 the buffer holds its
  // contents and put object (row->putObj is then null, its strings are left
  // for the caller to reuse), else it stays the caller's. 7 for a row of 2147483647 bytes or more,
  // 5 when no buffer could be had or a background flush of the table has failed. With pbufs, the
  // buffer is recorded there (and counted in waiter) for FlushSpecificPutBuffers.
  int PutRow(VelClient* client, RowInfo* row, size_t rowSize, DbClntPutBufferWaiter* waiter,
             std::vector<DbClntPutBuffer*>* pbufs);
  // PutRow for rows[0..n) in order, taking the table's lock once for a run of
  // rows: 0 with *taken = n, or the error of row *taken (rows before it are
  // buffered, it and the rest stay the caller's).
  int PutRows(VelClient* client, RowInfo* rows, const size_t* sizes, int n,
              DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs, int* taken);
  // Adds all rows of one row mutation (rows of key) to one buffer; rows and
  // sizes (equal lengths) are emptied on 0 and left to the caller otherwise.
  // 12 when no buffer could be had, 5 for a failed background flush.
  int PutRowMut(VelClient* client, const StringRef& key, std::deque<RowInfo>* rows,
                std::deque<int>* sizes, DbClntPutBufferWaiter* waiter,
                std::vector<DbClntPutBuffer*>* pbufs, size_t totBytes);
  // The open buffer of key's tablet with room for rowSize bytes, known to the
  // calling thread's slot (MySlot), whose lock is held on return; null when
  // none could be had. Rows reserve their bytes in it before they join.
  DbClntPutBuffer* GetPutBuffer(VelClient* client, const StringRef& key, size_t rowSize,
                                DbClntPutBufferWaiter* waiter,
                                std::vector<DbClntPutBuffer*>* pbufs);
  // The calling thread's slot index.
  static int MySlot();
  // Releases the slot lock GetPutBuffer returned with.
  void UnlockSlot(int slot) { slots_[slot].m.unlock(); }

  // Hands one buffer to the write queue when it is still an open buffer of
  // this table and client (taking the locks itself).
  int FlushPutBufferWithLocks(VelClient* client, DbClntPutBuffer* pb, bool* mustWait,
                              bool periodicFlush);
  // Sends every open buffer, waits until none is in flight (from a done():
  // see RunningDone), and returns and clears the pending background-flush
  // error (0 when none).
  int FlushPutBuffers(VelClient* client);
  // Ends a multi-row put over the buffers recorded in pbufs: sends them; when
  // blocking waits for them and returns the first flush error, else returns
  // the first hand-off error. Empties pbufs.
  int FlushSpecificPutBuffers(VelClient* client, std::vector<DbClntPutBuffer*>* pbufs,
                              DbClntPutBufferWaiter* waiter, bool shouldBlock);
  // Sends the open buffer that covers key and waits for every in-flight buffer
  // whose range covers key (from a done(): see RunningDone); 0.
  int FlushRange(VelClient* client, const StringRef& key);
  // Waits until waiter's count is 0 or less (nothing for null).
  void WaitBehind(DbClntPutBufferWaiter* waiter);
  // Called by the flush once its requests are over, before its done() runs:
  // pb's bytes leave the in-flight count and no younger buffer waits for it
  // any more, so that done() may put rows that need a new buffer. pb stays in
  // flight (FlushPutBuffers and FlushRange wait for it) until
  // MarkPutBufferClean.
  void ReleaseForDone(DbClntPutBuffer* pb);
  // Ends a flush (called by the flush last, once its done() has returned).
  void MarkPutBufferClean(DbClntPutBuffer* pb, JNIEnv* env);
  // While one lives, the calling thread runs a buffer's done(): a
  // FlushPutBuffers or FlushRange it calls waits for the buffers whose
  // requests are not over yet, each until its done() returns, but not for a
  // done() already running (its own among them).
  class RunningDone {
   public:
    RunningDone();
    ~RunningDone();
    RunningDone(const RunningDone&) = delete;
    RunningDone& operator=(const RunningDone&) = delete;
  };
  // Called by the flush once pb's rows are sorted (GatherRows): waits until
  // no older buffer in flight shares a key with pb, so that a key's rows are
  // stored in the order they were put. Buffers whose keys differ go out side
  // by side.
  void WaitForOlder(DbClntPutBuffer* pb);

  // What the flush needs of the table.
  Inode* inode() const { return inode_; }
  TabletCache* cache() const { return cache_; }
  TabletLookup* lookup() const { return lookup_; }
  PutRowSource* source() const { return source_.load(std::memory_order_acquire); }
  // Gives new buffers another row source; only while no buffer of this table
  // is open or in flight (false, and nothing changed, otherwise). Callers of
  // one table put with one row source at a time.
  bool ReplaceSource(PutRowSource* source);
  const char* name() const { return name_; }
  // The schema version sent with puts: the schema cache's when one is set
  // (it outlives this object), else the last set_schemaVersion.
  uint64_t schemaVersion() const;
  void set_schemaVersion(uint64_t v) { schemaVersion_.store(v, std::memory_order_release); }
  void set_schemaCache(const SchemaCache* schema) { schemaCache_ = schema; }
  // Called after a flush whose reply said the schema version is old.
  void SetSchemaRefresh(std::function<void()> fn) { schemaRefresh_ = std::move(fn); }
  void RefreshSchema() {
    if (schemaRefresh_) schemaRefresh_();
  }

  // Counters, for tests and statistics.
  uint64_t unflushedPutBytes() const;
  uint64_t flushedPutBytes() const;
  int numOpenBuffers() const;
  int numInFlight() const;

  // The periodic flusher's thread routine (argument: the VelClient).
  static void* PeriodicFlusher(void* client);

 private:
  // The common case of PutRow and PutRows: adds rows from the first on while
  // each joins its tablet's open buffer; the number added.
  int AddToOpenBuffers(VelClient* client, RowInfo* rows, const size_t* sizes, int n,
                       DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs);
  // PutRow once the common case did not apply.
  int PutRowTheLongWay(VelClient* client, RowInfo* row, size_t rowSize,
                       DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs);
  struct alignas(64) Slot {
    std::mutex m;
    // The open buffers the slot's threads put into, by tablet range.
    RangeMap<DbClntPutBuffer*> map;
  };
  // Bytes announced for the rows of the open buffers; the flush-wait lock held.
  uint64_t OpenBytes() const;
  // Makes pb known to slot (flush-wait lock and the slot's lock held).
  void Attach(DbClntPutBuffer* pb, int slot);
  // The open buffer of key's range when the row joins it, else null (a full
  // buffer, or one of another identity, is handed off first; the slots it
  // was known to are added to *putters). Callers hold the flush-wait lock.
  DbClntPutBuffer* SearchPutBuffer(VelClient* client, const StringRef& key, size_t rowSize,
                                   const CredentialsMsg* creds, bool* mustWait, uint32_t* putters);
  // Caller holds the flush-wait lock and no slot's lock.
  void CheckMemoryLimits(VelClient* client, bool* mustWait);
  // Caller holds the flush-wait lock only (no slot's lock, not pb's lock_).
  int FlushPutBuffer(VelClient* client, DbClntPutBuffer* pb, bool* mustWait, bool periodicFlush);
  void InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pb,
                         DbClntPutBufferWaiter* waiter);
  // Hands off open buffers that the range [start, end) would hide (the
  // flush-wait lock held).
  void HandOffOverlapping(VelClient* client, const StringRef& start, const StringRef& end,
                          bool* mustWait);
  // No lock held.
  DbClntPutBuffer* CreatePutBuffer(VelClient* client, const StringRef& key,
                                   const CredentialsMsg* creds);

  Inode* inode_;
  TabletCache* cache_;
  TabletLookup* lookup_;
  std::atomic<PutRowSource*> source_;
  char name_[64];
  std::atomic<uint64_t> schemaVersion_{0};
  const SchemaCache* schemaCache_ = nullptr;
  std::function<void()> schemaRefresh_;

  Slot slots_[kPutSlots];
  // Guarded by the flush-wait lock: the open buffers by tablet range.
  RangeMap<DbClntPutBuffer*> map_;
  DbClntPutBuffer* pbFlushHead_ = nullptr;
  DbClntPutBuffer* pbFlushTail_ = nullptr;
  uint64_t flushedPutBytes_ = 0;
  std::condition_variable memFullCv_;
  // The stamp of a row of key (n: the first of n rows of it): a counter of
  // the key's stripe, so that a row of a key put after another returned has
  // the larger stamp while rows of other keys seldom share a counter.
  uint64_t Stamp(const std::string& key, uint64_t n = 1);
  struct alignas(64) Stripe {
    std::atomic<uint64_t> next{0};
  };
  static constexpr int kStripes = 64;
  Stripe stripes_[kStripes];
  // Flushes waiting in WaitForOlder, and MarkPutBufferClean waiting for a
  // buffer's readers, wait on olderCv_ (the flush-wait lock).
  int olderWaiters_ = 0;
  std::condition_variable olderCv_;
  // Periodic flusher threads that read this table off an open list and may
  // still call FlushPutBufferWithLocks on it.
  std::atomic<int> flusherRefs_{0};

  friend class DbClntPutBuffer;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_PUT_PATH_H_
