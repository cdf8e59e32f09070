/*
 * Producers link buffers into a list under qMtx_, and flusher threads unlink the oldest, then
 * flush and free it after the mutex is released. Two conditions share that mutex: qCond_ wakes
 * flushers for work or shutdown, qfullCond_ wakes producers held back by the limit. Shutdown sets
 * stopping_, lets the flushers drain the list and joins them.
 */
#include "client/write_queue.h"

#include <sched.h>

#include "client/inode.h"
#include "client/shmem.h"

namespace velk::fs {

// Allocated and never deleted, so no static destructor takes a mutex or condition away from a
// thread still running at process exit.
WriteQueue& g_WriteQueue = *new WriteQueue;
FlushWaitLock* const fwlTab = new FlushWaitLock[kFwlTabSize];
pthread_mutex_t tableLocks[kTableLocksSize] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                               PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                               PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                               PTHREAD_MUTEX_INITIALIZER};
std::atomic<uint32_t> NumWBufToWaitBehind{160};

uint32_t FWLockIndex(const FidMsg& fid) {
  // With cid 2, uniq 100 and cinum 5 the sum is 32 + 100 + 5 = 137, which gives row 40. Different
  // files can share a row.
  uint32_t sum = (fid.cid() << 4) + fid.uniq() + fid.cinum();
  return sum % kFwlTabSize;
}

FlushWaitLock& GetFWLock(const Inode* inode) { return fwlTab[FWLockIndex(inode->primaryFid())]; }

uint32_t WBufToWaitBehindForPages(int numPages) {
  int n = numPages / 18;
  // 1800 pages give 100. Fewer than 18 pages give 0 and so 500, as do 9018 pages, whose quotient
  // is 501.
  if (n <= 0 || n > 500) return 500;
  return static_cast<uint32_t>(n);
}

WriteQueue::~WriteQueue() {
  {
    // Set under qMtx_ so that a flusher cannot test the old value and then go to sleep after the
    // notification has passed.
    std::lock_guard<std::mutex> lk(qMtx_);
    stopping_ = true;
  }
  qCond_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

int WriteQueue::Init(int numThreads) {
  std::lock_guard<std::mutex> g(startMtx_);
  return StartLocked(numThreads);
}

int WriteQueue::StartLocked(int numThreads) {
  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr && pthread_attr_setstacksize(&attr, kFlusherStackSize) != 0) {
    pthread_attr_destroy(&attr);
    haveAttr = false;
  }
  int started = 0;
  for (int i = 0; i < numThreads; i++) {
    pthread_t t;
    if (pthread_create(&t, haveAttr ? &attr : nullptr, &WriteQueue::Flusher, this) == 0) {
      threads_.push_back(t);
      started++;
    }
  }
  if (haveAttr) pthread_attr_destroy(&attr);
  numFlushers_.fetch_add(started, std::memory_order_acq_rel);
  if (this == &g_WriteQueue) {
    NumWBufToWaitBehind.store(WBufToWaitBehindForPages(shmem.numPages()),
                              std::memory_order_release);
  }
  return started;
}

bool WriteQueue::EnsureFlusher() {
  if (NumFlushers() > 0) return true;
  std::lock_guard<std::mutex> g(startMtx_);
  // The count is read again under startMtx_, so two producers that both saw zero do not each start
  // a thread. Init would lock startMtx_ a second time, hence StartLocked.
  return NumFlushers() > 0 || StartLocked(1) > 0;
}

bool WriteQueue::Enq(WriteBuffer* wbuf) {
  std::unique_lock<std::mutex> lk(qMtx_);
  wbuf->nextbuf_ = nullptr;
  if (qHead_ == nullptr) {
    qHead_ = qTail_ = wbuf;
  } else {
    qTail_->nextbuf_ = wbuf;
    qTail_ = wbuf;
  }
  numQueued_++;
  bool mustWait = numQueued_ > kQueueLimit;
  // Without an idle flusher no signal is needed, since a busy one tests qHead_ before it sleeps.
  // The mutex is released before yielding so the woken flusher can take it; from then on wbuf may
  // already be freed.
  if (threadAvail_ > 0) {
    qCond_.notify_one();
    lk.unlock();
    sched_yield();
  }
  return mustWait;
}

void WriteQueue::Wait() {
  std::unique_lock<std::mutex> lk(qMtx_);
  qfullWaiters_++;
  // The predicate is tested before blocking, so a queue that drained between Enq and Wait does not
  // hold the producer.
  qfullCond_.wait(lk, [this] { return numQueued_ <= kQueueLimit; });
  qfullWaiters_--;
}

int WriteQueue::NumQueued() const {
  std::lock_guard<std::mutex> lk(qMtx_);
  return numQueued_;
}

bool WriteQueue::WaitForWork(WriteBuffer** wb) {
  std::unique_lock<std::mutex> lk(qMtx_);
  threadAvail_++;
  qCond_.wait(lk, [this] { return qHead_ != nullptr || stopping_; });
  threadAvail_--;
  if (qHead_ == nullptr) return false;  // stopping, and nothing left
  *wb = qHead_;
  // qTail_ goes stale when the last buffer leaves; Enq tests only qHead_ and then resets both.
  qHead_ = qHead_->nextbuf_;
  numQueued_--;
  // Producers wait only above the limit: wake them when the queue comes down
  // to it, not on every buffer taken.
  if (numQueued_ == kQueueLimit && qfullWaiters_ > 0) qfullCond_.notify_all();
  return true;
}

void* WriteQueue::Flusher(void* queue) {
  auto* q = static_cast<WriteQueue*>(queue);
  JNIEnv* env = nullptr;
  WriteBuffer* wb = nullptr;
  while (q->WaitForWork(&wb)) {
    wb->FlushWrite(&env);
    wb->Free();
  }
  q->numFlushers_.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

}  // namespace velk::fs
