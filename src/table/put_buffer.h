// DbClntPutBuffer: the rows an application puts into one tablet of a table,
// collected until they go out in one put request. A buffer is a WriteBuffer:
// the table's put path (put_path.h) hands it to the write queue, whose flusher
// threads call FlushWrite (the put flush, put_flush.cc) and then Free.
//
// Buffers are recycled through one process-wide free list and never
// destroyed. An open buffer holds rows only; its data pages exist only while it
// is flushed: the rows' cells are encoded straight into pages of the client
// page pool through the buffer's encoder. Each row is described by a
// CompressedRow whose crc is the XOR-32 checksum of the row's bytes.
//
// The rows' cells come from a PutRowSource (the host's row encoder): the
// buffer holds RowInfo records {key copy, the host's put object, type, cells
// the source encoded up front} and asks the source to encode each row at flush
// time and to release its object. The records are slots of the buffer that
// outlive its rows: a recycled buffer reuses them (and their strings' storage),
// so that a row costs no heap object made on the putting thread and freed on a
// flusher.
//
// One buffer takes the rows of every putting thread of its range: each thread
// writes into the sub-buffer of its slot (kPutSlots of them), so that threads
// share no lock per row. The one word they share is the fill word: the bytes
// reserved so far and two flags (closed: handed off; large: holds a row above
// the target). A slot reserves room in it a chunk at a time, with a
// compare-and-swap that also applies the flush rule, so that a row that fits
// in its slot's room touches no word another thread writes. Before a buffer
// goes out for being full the slots' unused room goes back to the word
// (TablePuts), so that the rule counts the rows held whatever the number of
// threads. A row's stamp (a counter of its key's stripe in the table) orders
// it among the rows of its key: a row put after another returned has the
// larger one. The flush sorts the rows in key and stamp order, so the request
// is sorted by key and one key's rows keep their order.
//
// Locks: a buffer's lock_ guards its references, waiters and state flags;
// while the buffer is open, sub-buffer i is guarded by the lock of slot i of
// its table (put_path.h). availMtx_ guards the free list and every client's
// open list. Order: the table's flush-wait lock, a slot's lock, lock_,
// availMtx_, the page pool's mutex. The flusher thread works on a buffer
// without lock_: in flight it is in no map and on no open list, so no row
// joins it, but it stays on its table's in-flight list. There FlushRange
// reads its range and adds waiters (under the flush-wait lock and lock_), a
// later hand-off records it in a younger buffer's list (flush-wait lock),
// and a younger buffer's flush reads its sorted rows outside any lock while
// it counts as a reader, which TablePuts::ReleaseForDone waits out.
#ifndef VELK_TABLE_PUT_BUFFER_H_
#define VELK_TABLE_PUT_BUFFER_H_

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/write_queue.h"
#include "proto/dbserver.pb.h"
#include "proto/security.pb.h"
#include "table/row_col_encoder.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class VelClient;
class TablePuts;
class DbClntPutBuffer;

// Type of an asynchronous put: its outcome goes back to the host after the
// flush (PutRowSource::Complete).
constexpr uint8_t kAsyncPutType = 1;

// One row to buffer. AddRow moves it into a slot of the buffer, which then
// owns putObj; the caller's record is left with unspecified strings whose
// storage it can fill the next row into.
struct RowInfo {
  std::string key;
  void* putObj = nullptr;  // the host's put object; the row source releases it
  uint8_t type = 0;
  // Cells a row source encoded when the row was made (its own layout), for
  // sources without a put object; empty otherwise.
  std::string cells;
  // Set by the buffer: the row's place among the buffer's rows of its key.
  uint64_t stamp = 0;
};

// Putting-thread slots of a table: each buffer has a sub-buffer per slot.
constexpr int kPutSlots = 16;

// Where the buffered rows' cells come from.
class PutRowSource {
 public:
  virtual ~PutRowSource() = default;
  // Makes the calling flusher thread able to read put objects (once per thread;
  // *env is kept by the write queue from one buffer to the next).
  virtual void AttachThread(JNIEnv** /*env*/) {}
  // Encodes the row's families through enc and records them in cr (families,
  // and for a row delete isDelete and timestamp); *bytesCopied counts the
  // bytes written so far (it moves as enc writes). 0 or an error (positive).
  virtual int ParseRow(JNIEnv* env, RowInfo* row, CompressedRow* cr, RowColEncoder* enc,
                       const size_t* bytesCopied) = 0;
  // Releases the row's put object (every row is released once, whatever the
  // outcome of its flush).
  virtual void ReleaseRow(JNIEnv* env, RowInfo* row) = 0;
  // Reports the flush result to the asynchronous rows of one buffer, in key
  // order; called once per flushed buffer that holds such rows.
  virtual void Complete(JNIEnv* env, const std::vector<RowInfo*>& asyncRows, int result) = 0;
};

// A caller's wait for a number of buffers to finish (guarded by the table's
// flush-wait lock, on whose mutex cv is waited).
struct DbClntPutBufferWaiter {
  std::condition_variable cv;
  int count = 0;
};
struct DbClntPutBufferWaiterList {
  DbClntPutBufferWaiter* waiter = nullptr;
  DbClntPutBufferWaiterList* next = nullptr;
};

// The XOR-32 row checksum: the XOR of the little-endian 32-bit words of a byte
// range whose first byte takes byte lane `off` mod 4; a last partial word is
// padded with zero bytes; 0 for an empty range.
struct XorCrc32 {
  static uint32_t ComputeUnalign(const uint8_t* b, int off, int len);
};
// The checksum of the bytes from (startIov, startOff) up to, not including,
// (endIov, endOff) of the page list iovs; lanes continue across pages.
uint32_t ComputeCRC(int startIov, size_t startOff, int endIov, size_t endOff, const iovec* iovs,
                    int niov);

class DbClntPutBuffer final : public WriteBuffer {
 public:
  static constexpr int kDefaultPageSize = 8192;
  static constexpr int kMaxPages = 0xfffff;

  // The head of the free list (reset), or a new buffer.
  static DbClntPutBuffer* AllocatePutBuffer();

  int FlushWrite(JNIEnv** env) override;
  // Drops one reference (the write queue's, after FlushWrite) and returns the
  // buffer to the free list once none is left.
  void Free() override;
  // Returns the buffer to the free list when no reference is left; lock_ held.
  void InternalFree();
  // Releases rows (through the row source, with env when the caller has
  // one) and pages and clears every field but the references.
  void Reset(JNIEnv* env = nullptr);
  // The part of Reset that needs no lock once the flush is over: releases the
  // rows' put objects and returns the pages (the rows' keys stay until the
  // reset). Only the flush uses them while the buffer is in flight, so the
  // flush calls this before it takes the table's lock.
  void ReleaseRowsAndPages(JNIEnv* env);
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Adds a row of rowSize announced bytes (nothing for a null row or size 0)
  // to sub-buffer 0, whatever the flush rule says: moves it into a slot, its
  // put object included (row->putObj becomes null). For a buffer no table
  // holds.
  void AddRow(RowInfo* row, size_t rowSize);
  // Whether the buffer must be sent before a row of `needed` bytes joins it.
  bool shouldFlush(size_t needed) const;
  // shouldFlush for a row of the given slot, whose unused reservation does
  // not count.
  bool shouldFlushFor(int slot, size_t needed) const;
  // Reserves room for rows of `add` announced bytes whose flush rule asks
  // `needed` (large: one of them is larger than the target) in the
  // sub-buffer of `slot`, whose lock the caller holds: false, and nothing
  // taken, when the buffer is closed or must be sent first. A slot takes room
  // from the fill word a chunk at a time and gives back what it left unused
  // when it takes the next, so that a row of a slot with room left touches no
  // word another thread writes.
  bool Reserve(int slot, size_t needed, size_t add, bool large);
  // Gives the room the sub-buffer of `slot` reserved and did not use back to
  // the fill word (the slot's lock held); the bytes given back.
  uint64_t GiveBackRoom(int slot);
  // Whether the fill word counts more than the rows held (room reserved and
  // not used yet).
  bool HoldsUnusedRoom() const;
  // Adds a row of rowSize bytes that reserved its room to the sub-buffer of
  // `slot` (its lock held); stamp orders it among the rows of its key.
  void AddReservedRow(int slot, RowInfo* row, size_t rowSize, uint64_t stamp);
  // Closes the fill word: no row reserves bytes any more.
  void Close() { fill_.fetch_or(kClosed, std::memory_order_relaxed); }
  // Collects the rows of the sub-buffers into rows(), in key and stamp order
  // (the flush, once the buffer is handed off).
  void GatherRows();
  // Whether the two buffers share a key, both gathered.
  static bool KeysMayMeet(const DbClntPutBuffer& a, const DbClntPutBuffer& b);

  // Pages: AllocIovs fills nsiov_ pages of pbufPageSize_ bytes; FreeIovs(from)
  // returns pages from .. nsiov_-1. AddBytes copies at the write cursor, adding
  // pages when the announced sizes fell short (false once the page list would
  // pass kMaxPages or no memory is left: the flush then fails).
  void AllocIovs();
  void FreeIovs(int from);
  bool AddBytes(const char* input, size_t len);

  // Encodes the gathered rows (GatherRows) into pages and fills
  // putReq's compressedRows. 0, or the row source's error, or EIO when the
  // encoded bytes could not be placed.
  int PreparePutRequest(PutRequest* putReq, JNIEnv* env);
  // Sends the buffer (put_flush.cc); 0 or the flush's error.
  int FlushPut(VelClient* client, bool periodicFlush, JNIEnv* env);

  // The client's open list (guarded by availMtx_).
  static void AddToGlobalList(VelClient* client, DbClntPutBuffer* pb);
  static void RemoveFromGlobalList(VelClient* client, DbClntPutBuffer* pb);
  // The client's oldest open buffer with its creation time and table, read
  // under availMtx_, the table counted as in use by a periodic flusher (the
  // caller ends that with TablePuts::flusherRefs_); false when it has none.
  static bool OldestOpen(VelClient* client, DbClntPutBuffer** pb, int64_t* ctime,
                         TablePuts** table);

  // Queues the buffer; *mustWait: the queue holds more than its limit.
  int EnqueueFlush(VelClient* client, bool* mustWait, bool periodicFlush);

  // Read-only views for the put path and tests.
  // The announced bytes of the rows held.
  size_t bytesUsed() const;
  size_t bytesCopied() const { return bytesCopied_; }
  // Rows held (a buffer no thread adds to).
  int totalRows() const;
  bool hasLargeRow() const { return (fill_.load(std::memory_order_relaxed) & kLarge) != 0; }
  bool isFree() const { return isFree_ != 0; }
  bool valid() const { return valid_; }
  bool flushed() const { return flushed_; }
  int pageSize() const { return pbufPageSize_; }
  int numPages() const { return nsiov_; }
  const iovec* pages() const { return sendIov_.data(); }
  int pbRef() const { return pbRef_; }
  void AddRef() { pbRef_++; }
  const TabletEntry& tablet() const { return tablet_; }
  const std::vector<RowInfo*>& rows() const { return rowInfoVec_; }
  uint32_t flushError() const { return flushError_; }

 private:
  friend class TablePuts;
  friend struct PutFlushAccess;
  DbClntPutBuffer();
  ~DbClntPutBuffer() = default;
  void Init();
  static void AppendToList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pb);
  static void RemoveFromList(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* pb);
  // Appends one page; false at kMaxPages.
  bool GrowPages();
  // The flush rule over a fill word.
  bool FlushRule(uint64_t word, size_t needed) const;

  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  static constexpr uint64_t kLarge = uint64_t{1} << 62;
  static constexpr uint64_t kBytes = kLarge - 1;

  // Room a slot takes from the fill word at a time.
  static constexpr uint64_t kChunk = 4096;
  // A row with its key's first 16 bytes: what the flush sorts (sortRows_),
  // and what a younger buffer walks beside its own.
  struct SortRow {
    uint64_t head;  // key bytes 0-7, big-endian, zero-padded
    uint64_t next;  // key bytes 8-15
    RowInfo* row;
    // <0, 0, >0 as a's key is below, equal to or above b's.
    static int Cmp(const SortRow& a, const SortRow& b);
  };
  // The rows one slot's threads put.
  struct SubBuffer {
    std::deque<RowInfo> rows;  // rows [0, n) are held; grows to the most held, kept on reset
    // Rows [0, n) with their keys' first bytes, taken as they join (while the
    // key is at hand) for the flush's sort.
    std::vector<SortRow> sorts;
    size_t n = 0;
    bool hasAsync = false;
    bool hasLarge = false;
    // Announced bytes of the rows held, and room reserved and not used yet
    // (written under the slot's lock, read by any thread).
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> left{0};
  };
  // The sub-buffer of slot, made when missing (by TablePuts::Attach, under the
  // flush-wait lock and the slot's lock, while the buffer is in a table).
  SubBuffer* Sub(int slot);

  int isFree_ = 0;
  CredentialsMsg creds_;
  bool processIdentity_ = true;  // creds_ are the process's own identity
  TablePuts* table_ = nullptr;
  // The slots whose maps hold it while open (the table's flush-wait lock).
  uint32_t attached_ = 0;
  // In flight (the table's flush-wait lock): the older buffers in flight of
  // an overlapping range when it was handed off, each with the number of its
  // own hand-off and whether it shares a key with this one (known once both
  // have their rows sorted). An entry whose buffer no longer carries that
  // number has stored its rows. A buffer's requests wait until no older one
  // that shares a key is left (TablePuts::WaitForOlder). Only the buffer's
  // own flush changes the list once it is handed off.
  struct Older {
    DbClntPutBuffer* pb;
    uint64_t flight;
    bool meets;
  };
  std::vector<Older> older_;
  // The number of its hand-off, unique in the process, while its requests
  // may still be sent; 0 once they are over (ReleaseForDone). Read by the
  // younger buffers of its table (under its flush-wait lock) even after it
  // went back to the pool.
  std::atomic<uint64_t> flight_{0};
  // Its rows are gathered and sorted (rows() and sortRows_ stay as they are
  // until the reset).
  bool sorted_ = false;
  // The buffer's rows, sorted (GatherRows).
  std::vector<SortRow> sortRows_;
  // Younger buffers reading its rows outside the flush-wait lock.
  int readers_ = 0;
  // Its requests are over and its done() runs or is about to
  // (TablePuts::ReleaseForDone): its bytes no longer count in flight and no
  // younger buffer waits for it (the flush-wait lock).
  bool released_ = false;
  PutRowSource* source_ = nullptr;
  // Made when a slot first puts into the buffer, kept on reset.
  std::unique_ptr<SubBuffer> subs_[kPutSlots];
  std::vector<RowInfo*> rowInfoVec_;  // the rows of the flush, sorted (GatherRows)
  RowColEncoder rowEncoder_;
  std::vector<iovec> sendIov_;
  int nsiov_ = 0;
  bool flushed_ = false;
  bool valid_ = false;
  bool hasAsyncRequest_ = false;
  bool overflow_ = false;  // AddBytes could not place bytes
  uint32_t flushError_ = 0;
  int currentIov_ = 0;
  size_t currentOffset_ = 0;
  // The fill word (bytes announced, kClosed, kLarge), on a cache line of its
  // own: every putting thread of the range writes it.
  alignas(64) std::atomic<uint64_t> fill_{0};
  alignas(64) size_t bytesCopied_ = 0;
  size_t bytesAlloced_ = 0;
  int pbufPageSize_ = kDefaultPageSize;
  VelClient* client_ = nullptr;
  TabletEntry tablet_;
  int64_t ctime_ = 0;
  DbClntPutBuffer* next_ = nullptr;
  DbClntPutBuffer* prev_ = nullptr;
  DbClntPutBufferWaiterList* waiters_ = nullptr;
  std::mutex lock_;
  int pbRef_ = 0;

  static DbClntPutBuffer* avail_;
  static std::mutex availMtx_;
};

// Encoder output callback: AddBytes on the buffer given as arg.
void CopyFinalBytes(void* arg, const char* data, size_t len);

}  // namespace velk::fs

#endif  // VELK_TABLE_PUT_BUFFER_H_
