// Background writing: a WriteBuffer is a unit of work that a pool of flusher
// threads sends (file write buffers, table put buffers). Producers put ready
// buffers on one process-wide first-in first-out queue, g_WriteQueue; a flusher
// takes the oldest, calls FlushWrite and then Free on it. The queue counts as
// full above 1000 buffers: Enq then tells the producer to Wait (after it has
// released its own locks) until a flusher has taken one.
//
// Also here: the two lock tables the write-behind code of files and tables
// shares (fwlTab, 97 rows of mutex + condition hashed by a file's primary fid;
// tableLocks, 7 mutexes) and NumWBufToWaitBehind, the number of write buffers a
// file may have before its writer waits.
//
// Thread safety: all operations may be called from any thread. The queue's
// mutex is never held while a buffer is flushed, and no other lock is taken
// under it; a producer may hold its fwlTab row while calling Enq, never Wait.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

namespace velk::fs {

class FidMsg;
class Inode;

class WriteBuffer {
 public:
  // Sends the buffer's data, on a flusher thread or inline on a caller's thread.
  // `env` is the flusher thread's slot for its Java environment (null until the
  // buffer code attaches the thread; kept from one buffer to the next). The
  // queue ignores the result.
  virtual int FlushWrite(JNIEnv** env) = 0;
  // Gives the buffer back to its owner; called after FlushWrite.
  virtual void Free() = 0;

  WriteBuffer* nextbuf_ = nullptr;  // owned by the queue while queued

 protected:
  ~WriteBuffer() = default;
};

class WriteQueue {
 public:
  static constexpr int kQueueLimit = 1000;
  static constexpr size_t kFlusherStackSize = 131072;

  WriteQueue() = default;
  // Lets the flushers empty the queue, then stops and joins them. The
  // process-wide queue is never destroyed.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Starts numThreads flusher threads with 128 KiB stacks (default attributes
  // when the stack size cannot be set) and, for the process-wide queue, sets
  // NumWBufToWaitBehind from the page pool. Returns how many threads started;
  // a failed start makes the pool smaller.
  int Init(int numThreads);
  // Starts one flusher when none runs; for producers (the table put buffers)
  // that cannot send inline. True when a flusher runs afterwards.
  bool EnsureFlusher();

  // Appends a buffer and wakes a flusher. True when, counting this buffer, more
  // than 1000 are queued: the caller should Wait once it holds no lock.
  bool Enq(WriteBuffer* wbuf);
  // Blocks while more than 1000 buffers are queued.
  void Wait();

  // Flusher threads running. With none, nothing queued is ever sent: the file
  // write buffers then send inline.
  int NumFlushers() const { return numFlushers_.load(std::memory_order_acquire); }
  int NumQueued() const;

  static void* Flusher(void* queue);

 private:
  bool WaitForWork(WriteBuffer** wb);
  int StartLocked(int numThreads);  // under startMtx_

  mutable std::mutex qMtx_;
  std::condition_variable qCond_;      // a buffer was queued (or the queue stops)
  std::condition_variable qfullCond_;  // the queue shrank to the limit
  int threadAvail_ = 0;                // flushers waiting for work
  int numQueued_ = 0;
  int qfullWaiters_ = 0;
  bool stopping_ = false;
  WriteBuffer* qHead_ = nullptr;
  WriteBuffer* qTail_ = nullptr;
  std::mutex startMtx_;  // threads_ and the starting of flushers
  std::vector<pthread_t> threads_;
  std::atomic<int> numFlushers_{0};
};

// The process-wide queue (never destroyed).
extern WriteQueue& g_WriteQueue;

struct FlushWaitLock {
  std::mutex m;
  std::condition_variable c;
};

constexpr int kFwlTabSize = 97;
constexpr int kTableLocksSize = 7;

// The lock tables (never destroyed): fwlTab[kFwlTabSize], tableLocks[kTableLocksSize].
extern FlushWaitLock* const fwlTab;
extern pthread_mutex_t tableLocks[kTableLocksSize];  // the tables' locks (GetTBLock)

// Row of a file: ((cid << 4) + uniq + cinum) mod 97 over its primary fid, the
// sum taken as an unsigned 32-bit number.
uint32_t FWLockIndex(const FidMsg& primaryFid);
FlushWaitLock& GetFWLock(const Inode* inode);

// Writers wait while their file has more write buffers than this (160 before
// the queue's Init; then the pool's pages / 18, with 0 or more than 500 -> 500).
extern std::atomic<uint32_t> NumWBufToWaitBehind;
uint32_t WBufToWaitBehindForPages(int numPages);

}  // namespace velk::fs
