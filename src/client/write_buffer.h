// File write buffers. A file's writes collect in its open VelClntWriteBuffer,
// which packs 64 KiB clusters straight into the layout of one write request:
// blocks of at most 8 KiB, compressed where allowed (full aligned blocks at
// offset 64 KiB and beyond in their fid, unless the caller imposes a choice),
// each with its block checksum, in sixteen 8 KiB pages from the shared-memory
// pool (all sixteen, or heap pages instead). A buffer that is full, or that the
// next cluster does not continue, is sent off: it joins the file's list of
// buffers in flight (sorted by offset, never overlapping) and goes to the write
// queue, whose flushers send it through WriteBufferClient::DoWriteRPC. With no
// flusher running it is sent inline.
//
// Order of overlapping writes: every buffer gets a ticket of its file when it
// is opened, and is staged (the open buffer, one being packed, one waiting to
// be listed) until it joins the flight list. A buffer is continued only while
// it is the file's newest; one that is not once its cluster is packed is sent
// off. A buffer is listed only when no buffer in flight and no older staged
// buffer overlaps it: of two writes to one byte, the one that returned last is
// the one that stays, and a flush finds every buffer of a returned write,
// staged or in flight.
//
// Writers of a file are throttled on its count of buffers. The first failed
// background write is kept in the inode: every later write and every waiting
// flush of the file returns it. One stale-fid reply per buffer is repaired by
// refetching the chunk's fid.
//
// Thread safety: a file's flush-wait lock (GetFWLock) guards its open buffer,
// its staged and flush lists, its counters, every buffer's ticket, range,
// stage state and waiters. Packing and sending run without it; a buffer being
// packed belongs to the one thread that took it. No lock is held during a send
// or while waiting for the queue.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/write_queue.h"
#include "proto/fileserver.pb.h"
#include "proto/security.pb.h"

namespace velk::fs {

class Fidmap;
class FidmapSource;
class Inode;
class Shmem;

// What the write buffers need of the file client.
class WriteBufferClient {
 public:
  // Sends one built write request whose data are the niov entries of iov;
  // allPagesFromShm: every page is the shared-memory pool's. 0, -1 when no
  // server is known, or the positive error of the reply (a negative result
  // counts as its absolute value).
  virtual int DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allPagesFromShm, int niov,
                         iovec* iov) = 0;
  // The calling thread's identity into creds; 0 or an error (the write goes on).
  virtual int AddCredentials(CredentialsMsg* creds) = 0;
  // Heap pages of 8 KiB, when the shared-memory pool has not sixteen free.
  virtual void AllocRegIov(iovec* iov, int numIov) = 0;
  virtual void FreeRegIov(iovec* iov, int numIov) = 0;
  // The chunk fid map and its fill source, for the one refetch after a stale fid.
  virtual Fidmap* ChunkFidMap() = 0;
  virtual FidmapSource* ChunkFidSource() = 0;

  // The client uses the new write procedures: the file's compression type goes
  // into the request.
  virtual bool UseMCProc() { return false; }
  // Small writes are gathered (the process's write aggregation).
  virtual bool AggregateWrites() { return true; }
  // When the process may act for other users: makes the sending thread act as
  // creds until RestoreThreadUser; false when nothing was switched.
  virtual bool SwitchThreadUser(const CredentialsMsg& /*creds*/) { return false; }
  virtual void RestoreThreadUser() {}
  virtual Shmem* SharedPool();
  virtual WriteQueue* Queue() { return &g_WriteQueue; }

 protected:
  ~WriteBufferClient() = default;
};

struct VelClntBufferWaiter {
  VelClntBufferWaiter* next = nullptr;
  std::condition_variable cv;
  bool ready = false;
};

class VelClntWriteBuffer final : public WriteBuffer {
 public:
  static constexpr int kClusterSize = 65536;
  static constexpr int kBlockSize = 8192;
  static constexpr int kNumPages = 16;
  static constexpr int kMaxSendIov = 64;
  static constexpr uint32_t kMaxWriteRequestLen = 524288;
  static constexpr int kMaxWireLen = 131072;

  // From the class free list, or a new empty buffer.
  static VelClntWriteBuffer* Allocate();
  void Free() override;
  // Returns the pages to their pool and clears the request, counters and links.
  void Reset();

  // Packs one cluster; true when the buffer must now be sent.
  bool AddCluster(WriteBufferClient* client, Inode* inode, uint64_t offsetInPrimary,
                  const FidMsg* filelet, int niov, const iovec* inIOV, uint64_t off, int len,
                  int lenLeft, bool useInCompressType, bool inCanCompress, uint8_t inCompressorType,
                  bool inMarkCompressFailed);
  // Must the buffer be sent before a cluster at (filelet, off) of `len` bytes
  // in `nblocks` vectors, written with `creds`, is added?
  bool FlushRequired(const Inode* inode, const FidMsg* filelet, uint64_t off, int len, int nblocks,
                     const CredentialsMsg& creds) const;
  // Gives back unused pages, then queues the buffer (*mustWait: the queue's
  // verdict) or, with doInline, sends it on this thread and returns the result.
  int EnqueueFlush(WriteBufferClient* client, bool* mustWait, bool doInline);
  int FlushWrite(JNIEnv** env) override;
  int FlushWriteBuffer(WriteBufferClient* client);

  // The block-compression step: compresses `in` into at most two vectors of
  // `out`, the first advanced by outPos. 0 with the compressed length and its
  // checksum, non-zero when the block does not fit or does not shrink.
  static int Compress(uint32_t compressorType, const uint8_t* in, int inLen, const iovec* out,
                      int nOut, int outPos, uint16_t* retLen, uint32_t* crc);

  bool IsEmpty() const { return wirelen_ == 0; }
  uint64_t startPos() const { return offsetInPrimary_; }
  // Last byte.
  uint64_t endPos() const { return offsetInPrimary_ + writeReq_.count() - 1; }
  const WriteFileRequest& request() const { return writeReq_; }
  int wirelen() const { return wirelen_; }
  int numPages() const { return ncompressiov_; }
  bool pagesFromShm() const { return compressedPagesFromShm_; }

 private:
  friend class Inode;
  VelClntWriteBuffer() = default;
  ~VelClntWriteBuffer() = default;

  bool PackCluster(const iovec* inIOV, uint64_t off, int len, bool canCompress, bool compressFailed,
                   uint32_t compressorType, int firstSendIov);
  bool AppendSendIov(uint8_t* base, int size, int firstSendIov);
  void ReturnPages(int from);

  VelClntWriteBuffer* wNext_ = nullptr;  // in flight, higher offset
  VelClntWriteBuffer* wPrev_ = nullptr;  // in flight, lower offset
  // While staged (under the file's flush-wait lock): the list in ticket order,
  // the ticket, the file bytes [lo_, hi_) with the cluster being packed, and
  // whether a thread packs it and whether it goes out once packed.
  VelClntWriteBuffer* sNext_ = nullptr;  // staged, newer
  VelClntWriteBuffer* sPrev_ = nullptr;  // staged, older
  uint64_t ticket_ = 0;
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  bool packing_ = false;
  bool seal_ = false;
  CredentialsMsg creds_;
  Inode* inode_ = nullptr;
  uint64_t offsetInPrimary_ = 0;
  WriteFileRequest writeReq_;
  iovec compressIOV_[kNumPages] = {};
  int ncompressiov_ = 0;
  int ctotal_ = 0;
  iovec sendIOV_[kMaxSendIov] = {};
  int nsendiov_ = 0;
  int wirelen_ = 0;
  bool hasUncompressedData_ = false;
  bool compressedPagesFromShm_ = true;
  Shmem* shm_ = nullptr;                    // the pool of the shared-memory pages
  WriteBufferClient* pageOwner_ = nullptr;  // the client whose heap pages it holds
  WriteBufferClient* client_ = nullptr;
  VelClntWriteBuffer* next_ = nullptr;  // free-list link
  VelClntBufferWaiter* waiters_ = nullptr;
};

}  // namespace velk::fs
