// Inode and InodeTab: every client keeps one table of the files, directories
// and tables of its cluster that are open or whose attributes it caches, named
// by their primary fid.
//
// An Inode is an open object (holders keep a counted reference; the
// write-behind state of write_buffer.h and the table client's state live in it)
// and an attribute-cache entry (recorded with or without a reference; fresh for
// 2 seconds after the last touching update, but for the file a process writes,
// whose own attributes stay while it is open). The table holds 4097 buckets and
// up to 12288 inodes, reuses unreferenced ones in least-recently-used order,
// and allocates beyond the limit only when every inode is referenced. Inodes
// are never freed before the table is.
//
// Thread safety: one mutex per table guards the table and each inode's links,
// counts, attributes and lastTouched_. The attribute accessors of Inode take it;
// the write-behind members are guarded by the file's flush-wait lock
// (write_queue.h). The inode table's mutex may be taken while the path cache's
// is held, never the other way round, and is never held during an RPC.
//
// Inode's write-behind operations are implemented in write_buffer.cc.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/file_attr.h"
#include "client/hole_cache.h"
#include "proto/common.pb.h"

namespace velk::fs {

class InodeTab;
class Inode;
class VelClient;
class VelClntWriteBuffer;
class WriteBufferClient;

// The table client's state of an inode. The inode table only resets it (when a
// table inode leaves the hash table) and destroys it.
class InodeTableState {
 public:
  virtual ~InodeTableState() = default;
  virtual void Reset() = 0;
};

// What Inode::FlushPutBuffers runs (set by the table layer): sends the table's
// buffered puts, waits for them and returns 0 or the first error they met.
using TableCloseFlush = int (*)(VelClient* client, Inode* table);
void SetTableCloseFlush(TableCloseFlush fn);
TableCloseFlush GetTableCloseFlush();

class Inode {
 public:
  Inode() = default;
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  const FidMsg& primaryFid() const { return primaryFid_; }

  // Sends this table's buffered puts and waits until none is in flight; 0 or
  // the pending background-flush error (cleared). 0 for an inode without puts.
  int FlushPutBuffers(VelClient* client);

  // Attributes, read under the table's lock.
  VelClntFileAttr Attrs() const;
  uint64_t FileSize() const;
  // Whether the inode still describes a live file (it leaves the table when
  // the file is found removed or replaced).
  bool IsValid() const;
  // This process has written the file (its cached size is its own).
  bool WrittenHere() const;
  // The cached attributes were given (or confirmed) by the servers less than
  // InodeTab::kFreshSeconds ago, on the clock of common/clock.h.
  bool AttrsFresh() const;
  // A count that moves whenever the servers give (or confirm) the cached
  // attributes: a reply asked while it still holds its value is newer than
  // them.
  uint64_t AttrsTaken() const;
  uint64_t ChunkSize() const;
  std::string Name() const;
  // canCompress and compressorType of the cached attributes.
  void CompressionInfo(bool* canCompress, uint8_t* compressorType) const;

  // Number of pieces the block-location functions cut the byte range into
  // (one per chunk touched, the first 64 KiB counting as a piece of its own
  // when usePrimaryFid); 0 for a start beyond the end of a non-empty file.
  uint64_t NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const;

  // Drops the table client's state (tablet cache, schema); called by the table
  // under its lock whenever a table inode leaves the hash table.
  void ResetTable();
  bool IsTable() const;

  // A count that moves whenever the file's bytes or attributes may have
  // changed through this process: a buffered write begins or ends, the
  // cached attributes are replaced by different ones, an attribute change or
  // truncation is sent, the inode is dropped. Bytes read before a load that
  // still sees the same value may be served later (read-ahead).
  uint64_t DataGeneration() const { return dataGen_.load(std::memory_order_acquire); }
  void DataChanged() { dataGen_.fetch_add(1, std::memory_order_acq_rel); }

  // Truncations of the file this process has sent and not yet seen
  // answered, and a count that moves when one begins and when it ends. While
  // one is in flight the file may be cut at the servers at any moment, so a
  // read cannot take its cached end for the file's.
  uint32_t TruncationsInFlight() const { return truncsInFlight_.load(std::memory_order_acquire); }
  uint64_t TruncationGeneration() const { return truncGen_.load(std::memory_order_acquire); }
  void BeginTruncation() {
    truncsInFlight_.fetch_add(1, std::memory_order_acq_rel);
    truncGen_.fetch_add(1, std::memory_order_acq_rel);
  }
  void EndTruncation() {
    truncGen_.fetch_add(1, std::memory_order_acq_rel);
    truncsInFlight_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // --- write-behind (write_buffer.cc) ---

  // Adds one cluster (at most 64 KiB) of data to the file's write buffers.
  // `offsetInPrimary` is the file offset of its first byte, `filelet` the fid
  // that holds it and `clusterOff` the offset inside that fid; the first
  // vectors of iov (each at most 8 KiB, at most 16 of them) add up to
  // `clusterLen`; `lenLeft` is how much of the caller's data for this fid
  // follows. The last four arguments impose the compression choice when
  // useInCompressType. Returns 0, the file's kept background error (negative),
  // or -EINVAL for a vector layout that cannot be packed.
  int AddClusterToBuffer(WriteBufferClient* client, uint64_t offsetInPrimary, const FidMsg* filelet,
                         int niov, const iovec* iov, uint64_t clusterOff, int clusterLen,
                         int lenLeft, bool useInCompressType, bool canCompress,
                         uint8_t compressorType, bool markCompressFailed);

  // Sends the open buffer (all of it when flushToPos is 0, else only when its
  // last byte lies below flushToPos; a buffer another writer is packing goes
  // out once packed by the same rule) and, with `wait`, sends it on this
  // thread and waits until every buffer of the file that existed when the
  // flush began and starts below flushToPos (all when 0) is written, except an
  // open one that reaches flushToPos. With `wait` the result is the file's
  // kept background error when there is one, else the inline send's result;
  // without, 0.
  int FlushBuffers(WriteBufferClient* client, uint64_t flushToPos, bool wait);
  // Before a read of file offsets [start, end): writes out and waits for
  // every buffer of the file that existed when the flush began and starts
  // below end: open, being packed, waiting to be listed or in flight, also an
  // open buffer that reaches past end (which FlushBuffers(client, end, true)
  // would leave open). The result of the flush, as FlushBuffers with `wait`.
  int FlushBuffersForRead(WriteBufferClient* client, uint64_t start, uint64_t end);

  // The first error of a background write (negative), 0 when none.
  int32_t WriteError() const { return wbufErr_.load(std::memory_order_acquire); }

  // Flush-list operations; the first two require the file's flush-wait lock,
  // MarkBufferClean takes it. CheckOverlapAndFlush waits (the lock released
  // meanwhile) until no buffer in flight and no older staged buffer overlaps
  // the staged buffer wb.
  void CheckOverlapAndFlush(std::unique_lock<std::mutex>& lk, VelClntWriteBuffer* wb);
  void AddBufferToFlushList(VelClntWriteBuffer* wb);
  void MarkBufferClean(VelClntWriteBuffer* wb);

 private:
  friend class InodeTab;
  friend class VelClntWriteBuffer;

  // Sends the staged buffer wb off under the flush-wait lock: waits out the
  // earlier buffers that overlap it, moves it from the staged list to the
  // flight list, and queues it; with inlineSend it sends it on this thread, the
  // lock released meanwhile, and returns the send's result (else 0).
  // *mustWait gets the queue's verdict.
  int SendOffLocked(std::unique_lock<std::mutex>& lk, WriteBufferClient* client,
                    VelClntWriteBuffer* wb, bool inlineSend, bool* mustWait);
  // The flush of FlushBuffers and FlushBuffersForRead: buffers that start
  // below limit; open ones only when they end at or below it, unless reaching.
  int FlushBelow(WriteBufferClient* client, uint64_t limit, bool reaching, bool wait);
  void WaitOn(std::unique_lock<std::mutex>& lk, VelClntWriteBuffer* target);
  // Staged list: a new buffer joins as the newest; one that leaves releases
  // its waiters (they look again).
  void Stage(VelClntWriteBuffer* wb);
  void Unstage(VelClntWriteBuffer* wb);
  static void WakeWaiters(VelClntWriteBuffer* wb);
  // keepHoles: the record held this fid last, and nothing of the file
  // changed through this process since it left the hash table.
  void ResetForFid(const FidMsg& fid, bool keepHoles);

  // Guarded by the table's mutex.
  FidMsg primaryFid_;
  VelClntFileAttr fattr_;
  Inode* hashNext_ = nullptr;
  Inode* lruPrev_ = nullptr;
  Inode* lruNext_ = nullptr;
  uint32_t ref_ = 0;
  bool valid_ = false;
  bool inlru_ = false;
  bool writtenHere_ = false;  // this process wrote the file (it keeps its own size)
  uint64_t lastTouched_ = 0;
  int64_t touchedMs_ = 0;   // lastTouched_ in milliseconds
  uint64_t droppedAt_ = 0;  // the table's loneChanges_ when it left the hash table
  uint64_t touches_ = 0;    // times the attributes were given or confirmed
  InodeTab* itab_ = nullptr;

  // Guarded by the file's flush-wait lock: the open buffer (also staged), the
  // staged buffers from the oldest, the flight list, the last ticket given.
  VelClntWriteBuffer* wbuf_ = nullptr;
  VelClntWriteBuffer* wStagedOld_ = nullptr;
  VelClntWriteBuffer* wStagedNew_ = nullptr;
  VelClntWriteBuffer* wMin_ = nullptr;
  VelClntWriteBuffer* wMax_ = nullptr;
  uint64_t wbufTicket_ = 0;
  uint32_t wbufCount_ = 0;
  uint32_t wbufWaiters_ = 0;
  std::atomic<int32_t> wbufErr_{0};
  std::atomic<uint64_t> dataGen_{0};
  std::atomic<uint32_t> truncsInFlight_{0};
  std::atomic<uint64_t> truncGen_{0};

 public:
  // The holes the file's chunk maps gave its reads (its own lock).
  HoleCache holes;
  // The table client's state and counters (guarded by its own locks).
  std::unique_ptr<InodeTableState> tableState_;
  uint32_t pbufCount_ = 0;
  uint32_t pbufWaiters_ = 0;
  uint32_t memFullWaiters_ = 0;
};

class InodeTab {
 public:
  static constexpr uint32_t kITabSz = 4097;
  static constexpr int32_t kLruSz = 12288;
  static constexpr uint64_t kFreshSeconds = 2;

  InodeTab();
  // Frees the inodes; an unreferenced one must have no open write buffer, and
  // one still referenced is left to its holders.
  ~InodeTab();
  InodeTab(const InodeTab&) = delete;
  InodeTab& operator=(const InodeTab&) = delete;

  // Finds or creates the inode of fid. Attributes are taken from attrMsg, else
  // from fattr, when the inode was created or when !updateIfCreated; `touch`
  // then restarts its freshness. With getRef one reference is taken; else an
  // unreferenced inode becomes the most recently used. Never null.
  Inode* CreateOrUpdate(const FidMsg* fid, const VelClntFileAttr* fattr, const AttrMsg* attrMsg,
                        bool getRef, bool touch, bool updateIfCreated);
  // True (and a copy of the attributes when fattr is not null) when the fid's
  // inode is present and fresh (touched within kFreshSeconds), or open and
  // written by this process. A stale unreferenced one is dropped; a stale open
  // one stays, for the caller to refresh (TakeServerAttrs).
  //
  // Attributes of a file another process changes are thus at most
  // kFreshSeconds old once asked for, open or not; bytes read ahead are held
  // to the same bound (read_ahead.h).
  bool FillFattrFromInodeCache(const FidMsg* fid, VelClntFileAttr* fattr);
  // Drops the fid's inode from the hash table when unreferenced, or when force.
  void Invalidate(const FidMsg* fid, bool force);
  // Moves the data generation of the fid's inode, when there is one.
  void MarkDataChanged(const FidMsg& fid);
  // A truncation of the fid's file is sent: moves the data generation and
  // begins the truncation on its inode, which it returns (null when the table
  // holds none) for EndTruncation once the answer is in.
  Inode* MarkTruncationBegun(const FidMsg& fid);
  // Drops one reference; the last one also drops the cached attributes.
  void Release(Inode* inode);
  // Takes attributes the servers gave for the fid's file now (a getattr) into
  // its inode: every field present, but the size and block count of a file
  // this process writes; restarts the inode's freshness. A changed size, mtime,
  // chunk size or mode moves its data generation. False when the table holds
  // no inode of the fid. `held`, an inode of the same fid that a caller holds
  // (an open handle's, which may have left the table meanwhile), takes them
  // too.
  bool TakeServerAttrs(const FidMsg& fid, const AttrMsg& attr, Inode* held = nullptr);
  // True when attr cannot be the fid's file's attributes: the file, written
  // by this process past its first 64 KiB, has chunks, whose size never
  // changes, and attr gives another one. TakeServerAttrs keeps nothing of
  // such attributes.
  bool RefusesChunkSize(const FidMsg& fid, const AttrMsg& attr);
  // Raises the cached file size to `end` when it is larger (buffered writes).
  void RaiseFileSize(Inode* inode, uint64_t end);
  // Takes the attributes a write reply carries, except its size, block count
  // and type (the writer keeps its own size) and an mtime older than the
  // cached one; restarts the inode's freshness.
  void TakeWriteReplyAttrs(Inode* inode, const AttrMsg& attr);

  int32_t numInodes() const;
  static uint32_t Bucket(const FidMsg& fid);

 private:
  friend class Inode;
  Inode* FindLocked(const FidMsg& fid) const;
  void TakeServerAttrsLocked(Inode* inode, const AttrMsg& attr);
  void RemoveFromHashLocked(Inode* inode);
  void LruPop(Inode* inode);
  void LruPushHead(Inode* inode);
  void LruPushTail(Inode* inode);
  Inode* LruPopHead();
  void DropFromHashLocked(Inode* inode);
  static void Touch(Inode* inode);
  bool ChunkSizeFixedLocked(const Inode* inode, const AttrMsg& attr) const;

  mutable std::mutex itabMtx_;
  // Changes of files sent while the table held no inode of them (a
  // truncation by name, say): a record made anew keeps the holes its file's
  // reads found only while this has not moved since the record left.
  uint64_t loneChanges_ = 0;
  int32_t numInodes_ = 0;
  Inode* lruHead_ = nullptr;
  Inode* lruTail_ = nullptr;
  Inode* itab_[kITabSz] = {};
  std::vector<std::unique_ptr<Inode>> all_;  // every inode made, for the destructor
};

}  // namespace velk::fs
