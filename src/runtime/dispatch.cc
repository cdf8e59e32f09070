/*
 * Runs callbacks on per-thread queues. A post to the thread's own queue goes on an unlocked local
 * list; a post to another queue goes into the target's inbox for the sender's id, under a
 * spinlock. OnePass gathers leftovers, inboxes, due timers and the local list into one run list
 * and executes a bounded number, and Dispatch repeats it until nothing is left, then sleeps or
 * returns. The inDispatch_ flag lets posters skip the wake while the target is still going to look
 * at its inboxes.
 */
#include "runtime/dispatch.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "runtime/diag.h"

namespace velk::fs {

GlobalDispatch g_Dispatch;
DispatchThreaded g_DispThr[GlobalDispatch::CpuQ_Max];

namespace {
std::atomic<void (*)()> g_rpcWaker{nullptr};
std::atomic<uint64_t (*)(timeval*)> g_clock{nullptr};

// Fills tv and the result from one reading, so Sleep can build its absolute deadline from the same
// instant it compared in milliseconds.
uint64_t WallMillis(timeval* tv) {
  timeval t;
  gettimeofday(&t, nullptr);
  if (tv != nullptr) *tv = t;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_usec) / 1000;
}
}  // namespace

uint64_t GlobalDispatch::CurrentTimeMillis(timeval* tv) {
  auto c = g_clock.load(std::memory_order_relaxed);
  return c != nullptr ? c(tv) : WallMillis(tv);
}

void GlobalDispatch::SetRpcQueueWaker(void (*waker)()) { g_rpcWaker.store(waker); }
bool GlobalDispatch::RpcQueueServed() { return g_rpcWaker.load() != nullptr; }
void GlobalDispatch::SetClockForTest(uint64_t (*clock)(timeval*)) { g_clock.store(clock); }

namespace {
// An inbox lock is held for a few instructions; with many more posting threads
// than cores its holder may be preempted, so a waiter yields after a short spin.
void LockInbox(pthread_spinlock_t* l) {
  for (int i = 0; pthread_spin_trylock(l) != 0; i++) {
    if (i >= 64) {
      sched_yield();
      i = 0;
    }
  }
}
}  // namespace

GlobalDispatch::GlobalDispatch() {
  pthread_key_create(&cpuQKey_, nullptr);
  pthread_key_create(&dispatchIdKey_, nullptr);
}

void GlobalDispatch::SetMyCpuQid(unsigned qid) {
  pthread_setspecific(cpuQKey_, reinterpret_cast<void*>(static_cast<uintptr_t>(qid)));
}

// A thread that has not called SetMyCpuQid reads a null key and gets 0, so all such threads share
// inbox 0 of the target. That is one reason an inbox needs a lock.
unsigned GlobalDispatch::MyCpuQid() const {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pthread_getspecific(cpuQKey_)));
}

static void Fill(GlobalDispatchWA* wa, CallbackFunc func, void* arg, int err, uint64_t id) {
  wa->cb = func;
  wa->arg = arg;
  wa->err = err;
  wa->dispatchId = id;
  wa->next = nullptr;
}

// atQid indexes g_DispThr unchecked and must be below CpuQ_Max. The result is the poster's own
// queue id, not a status.
int GlobalDispatch::ExecuteAt(unsigned atQid, CallbackFunc func, void* arg, int err,
                              uint64_t dispatchId, GlobalDispatchWA* wa, const char* file,
                              int line) {
  unsigned my = MyCpuQid();
  wa->dbgInfo.fileName = file;
  wa->dbgInfo.lineno = line;
  wa->dbgInfo.stackValid = 1;
  wa->dbgInfo.lockInfoValid = 0;
  wa->childDbgInfo.stackValid = 0;
  Fill(wa, func, arg, err, dispatchId);
  g_DispThr[atQid].EventAdd(my, atQid, wa, wa);
  return static_cast<int>(my);
}

// Queues the callback even though the target is the current thread; it runs from a later step of
// Dispatch, not inside this call.
int GlobalDispatch::Execute(CallbackFunc func, void* arg, int err, uint64_t dispatchId,
                            GlobalDispatchWA* wa) {
  unsigned my = MyCpuQid();
  return ExecuteAt(my, func, arg, err, dispatchId, wa);
}

// Expects entries already filled in and linked from h to t; the whole chain costs one lock and at
// most one wake.
int GlobalDispatch::ExecuteBatch(unsigned atQid, GlobalDispatchWA* h, GlobalDispatchWA* t) {
  unsigned my = MyCpuQid();
  g_DispThr[atQid].EventAdd(my, atQid, h, t);
  return static_cast<int>(my);
}

int GlobalDispatch::SaveCpuQidAndExecuteAt(unsigned atQid, unsigned* savedQid, CallbackFunc func,
                                           void* arg, int err, uint64_t dispatchId,
                                           GlobalDispatchWA* wa) {
  // The id is stored before the post because the callback may already be running on the other
  // thread, and reading it, before this call returns.
  unsigned my = MyCpuQid();
  *savedQid = my;
  Fill(wa, func, arg, err, dispatchId);
  g_DispThr[atQid].EventAdd(my, atQid, wa, wa);
  return static_cast<int>(my);
}

void GlobalDispatch::AddTimed(uint64_t delayMs, CallbackFunc func, void* arg, int err,
                              uint64_t dispatchId, GlobalDispatchWA* wa) {
  Fill(wa, func, arg, err, dispatchId);
  g_DispThr[MyCpuQid()].AddTimed(wa, delayMs);
}

bool GlobalDispatch::TimeTillFirstEvent(timeval* sleep, timeval* now) {
  return g_DispThr[MyCpuQid()].TimeTillFirstEvent(sleep, now);
}

bool GlobalDispatch::Dispatch(bool forever) {
  unsigned my = MyCpuQid();
  return g_DispThr[my].Dispatch(my, forever);
}

void GlobalDispatch::MarkInDispatch() { g_DispThr[MyCpuQid()].MarkInDispatch(); }

int GlobalDispatch::GetDispatchHistory(unsigned qid, CallbackFunc* list, int listSz) {
  if (qid >= CpuQ_Max) return 0;
  return g_DispThr[qid].GetHistory(list, listSz);
}

void GlobalDispatch::AddThreadListWithCurTime(GlobalDispatchWA* first) {
  while (first != nullptr) {
    // AddTimed relinks the entry, so its successor is read first. Each entry waits its full
    // dispatchAfter again, counted from now.
    GlobalDispatchWA* n = first->next;
    g_Dispatch.AddTimed(first->dispatchAfter, first->cb, first->arg, first->err, first->dispatchId,
                        first);
    first = n;
  }
}

// inlineCounters needs a slot for each id below CpuQ_Max. Calls 1 to 63 on a slot run inline and
// leave wa untouched; call 64 is posted, so a chain of completions that trigger each other returns
// to the dispatcher instead of nesting ever deeper.
void GlobalDispatch::CompleteOnQueue(unsigned atQid, CallbackFunc func, void* arg, int err,
                                     GlobalDispatchWA* wa, int* inlineCounters) {
  unsigned my = MyCpuQid();
  if (atQid != CpuQ_Rpc && atQid == my && atQid < CpuQ_Max) {
    if (++inlineCounters[atQid] % 64 != 0) {
      func(arg, err);
      return;
    }
  }
  ExecuteAt(atQid, func, arg, err, 0, wa);
}

DispatchThreaded::DispatchThreaded() {
  pthread_mutex_init(&dispMtx_, nullptr);
  pthread_cond_init(&dispCond_, nullptr);
  for (auto& q : cpuQ_) pthread_spin_init(&q.spinlk_, PTHREAD_PROCESS_PRIVATE);
}

void DispatchThreaded::EventAdd(unsigned myQid, unsigned atQid, GlobalDispatchWA* h,
                                GlobalDispatchWA* t) {
  t->next = nullptr;
  // The local list has no lock, so this branch relies on the caller being the thread that
  // dispatches the queue.
  if (myQid == atQid) {
    if (tail_ != nullptr) {
      tail_->next = h;
    } else {
      head_ = h;
    }
    tail_ = t;
    return;
  }
  CpuQ& q = cpuQ_[myQid];
  LockInbox(&q.spinlk_);
  // Read under the inbox lock, to pair with the last scan in OnePass, which clears the flag under
  // the same lock. Either that scan finds this entry or this read sees false and wakes the queue.
  bool busy = inDispatch_.load();
  bool hadEntries = q.head_ != nullptr;
  if (q.tail_ != nullptr) {
    q.tail_->next = h;
  } else {
    q.head_ = h;
  }
  q.tail_ = t;
  pthread_spin_unlock(&q.spinlk_);
  // An inbox that already had entries needs no second wake: whoever filled it has woken the queue
  // or found it busy.
  if (hadEntries || busy) return;
  Wake(atQid);
}

void DispatchThreaded::Wake(unsigned atQid) {
  if (atQid == GlobalDispatch::CpuQ_Rpc) {
    auto w = g_rpcWaker.load();
    if (w != nullptr) {
      w();
      return;
    }
  }
  // poked_ records the wake even when the thread is not waiting yet; Sleep tests it before
  // blocking, so a signal sent in between is not lost.
  pthread_mutex_lock(&dispMtx_);
  if (!poked_) {
    poked_ = true;
    pthread_cond_signal(&dispCond_);
  }
  pthread_mutex_unlock(&dispMtx_);
}

void DispatchThreaded::AddTimed(GlobalDispatchWA* wa, uint64_t delay) {
  wa->dispatchAfter = delay;
  wa->dispatchTime = GlobalDispatch::CurrentTimeMillis() + delay;
  // Keeps the list ordered by due time; passing entries with an equal time makes them run in the
  // order they were armed.
  GlobalDispatchWA** pp = &timedHead_;
  while (*pp != nullptr && (*pp)->dispatchTime <= wa->dispatchTime) pp = &(*pp)->next;
  wa->next = *pp;
  *pp = wa;
}

bool DispatchThreaded::TimeTillFirstEvent(timeval* sleep, timeval* now) {
  if (timedHead_ == nullptr) return false;
  timeval tv;
  uint64_t ms = GlobalDispatch::CurrentTimeMillis(&tv);
  if (now != nullptr) *now = tv;
  if (timedHead_->dispatchTime > ms) {
    uint64_t d = timedHead_->dispatchTime - ms;
    sleep->tv_sec = static_cast<time_t>(d / 1000);
    sleep->tv_usec = static_cast<suseconds_t>((d % 1000) * 1000);
  } else {
    // Reports 1 ms rather than 0 for a due timer, because OnePass runs it only once the clock is
    // past its due time.
    sleep->tv_sec = 0;
    sleep->tv_usec = 1000;
  }
  return true;
}

// The write index points at the oldest slot, so the list comes out oldest first. Slots not yet
// used are skipped.
int DispatchThreaded::GetHistory(CallbackFunc* list, int listSz) {
  int n = 0;
  for (int i = 0; i < kDispatchHistoryMax && n < listSz; i++) {
    CallbackFunc f = dispatchHistory_[(dispatchHistoryIdx_ + i) % kDispatchHistoryMax];
    if (f != nullptr) list[n++] = f;
  }
  return n;
}

// One pass: inboxes, due timers, local list; at most 31 callbacks.
bool DispatchThreaded::OnePass(unsigned myQid) {
  GlobalDispatchWA* rh = runHead_;
  GlobalDispatchWA* rt = runTail_;
  runHead_ = runTail_ = nullptr;
  auto append = [&](GlobalDispatchWA* h, GlobalDispatchWA* t) {
    if (h == nullptr) return;
    if (rt != nullptr) {
      rt->next = h;
    } else {
      rh = h;
    }
    rt = t;
  };
  for (auto& q : cpuQ_) {
    LockInbox(&q.spinlk_);
    GlobalDispatchWA* h = q.head_;
    if (h == nullptr) {
      pthread_spin_unlock(&q.spinlk_);
      continue;
    }
    GlobalDispatchWA* t = q.tail_;
    q.head_ = q.tail_ = nullptr;
    // Set before the lock is released, so later posters see a busy queue and do not wake it.
    inDispatch_.store(true);
    pthread_spin_unlock(&q.spinlk_);
    append(h, t);
  }
  if (timedHead_ != nullptr) {
    uint64_t now = GlobalDispatch::CurrentTimeMillis();
    // The clock went back by more than 5 s, and the old due times would be too far off. With a
    // last time of 100000, a reading of 94999 re-arms the timers with their full delays; 95000
    // does not.
    if (lastDispTime_ > 5000 && now + 5000 < lastDispTime_) {
      GlobalDispatchWA* l = timedHead_;
      timedHead_ = nullptr;
      while (l != nullptr) {
        GlobalDispatchWA* n = l->next;
        AddTimed(l, l->dispatchAfter);
        l = n;
      }
    }
    lastDispTime_ = now;
    // The strict comparison prevents early firing, since milliseconds are truncated. Armed at 10.9
    // ms with a delay of 5, a timer is due at 15 and runs when the clock reads 16, at least 5 ms
    // later.
    while (timedHead_ != nullptr && timedHead_->dispatchTime < now) {
      GlobalDispatchWA* e = timedHead_;
      timedHead_ = e->next;
      e->next = nullptr;
      append(e, e);
    }
  }
  if (head_ != nullptr) {
    append(head_, tail_);
    head_ = tail_ = nullptr;
  }
  if (rh != nullptr) {
    inDispatch_.store(true);
    int ran = 0;
    while (rh != nullptr && ran < GlobalDispatch::kMaxPerPass) {
      GlobalDispatchWA* e = rh;
      // The entry is unlinked before its callback, which may free or repost the work area that
      // contains it.
      rh = e->next;
      if (rh == nullptr) rt = nullptr;
      pthread_setspecific(g_Dispatch.dispatchIdKey_,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(e->dispatchId)));
      dispatchHistory_[dispatchHistoryIdx_] = e->cb;
      dispatchHistoryIdx_ = (dispatchHistoryIdx_ + 1) % kDispatchHistoryMax;
      e->next = nullptr;
      e->cb(e->arg, e->err);
      ran++;
      if (rh == nullptr && head_ != nullptr && myQid == GlobalDispatch::CpuQ_Rpc) {
        // What queue 1 posted to itself (a program answering a request it was
        // handed) runs in this pass, within the same bound.
        rh = head_;
        rt = tail_;
        head_ = tail_ = nullptr;
      }
    }
    if (rh != nullptr) {
      if (myQid == GlobalDispatch::CpuQ_Rpc) {
        // Put back in front of inbox 0, so it runs before later posts of threads
        // without a queue.
        CpuQ& q = cpuQ_[0];
        LockInbox(&q.spinlk_);
        rt->next = q.head_;
        if (q.head_ == nullptr) q.tail_ = rt;
        q.head_ = rh;
        pthread_spin_unlock(&q.spinlk_);
      } else {
        // The remainder stays with the owning thread and heads the next pass, ahead of newer
        // posts.
        runHead_ = rh;
        runTail_ = rt;
      }
      inDispatch_.store(true);
      return true;
    }
  }
  // Callbacks posted to their own queue; another pass is needed before sleeping.
  if (head_ != nullptr) {
    inDispatch_.store(true);
    return true;
  }
  // Last scan: after it, a post either lands in a seen inbox or wakes us.
  bool pending = false;
  for (auto& q : cpuQ_) {
    LockInbox(&q.spinlk_);
    pending = q.head_ != nullptr;
    inDispatch_.store(pending);
    pthread_spin_unlock(&q.spinlk_);
    if (pending) break;
  }
  return pending;
}

// Looks at the inboxes alone; timers, the local list and leftovers do not count.
bool DispatchThreaded::HasPostedWork() {
  for (auto& q : cpuQ_) {
    // A busy inbox is being posted to: that is work.
    if (pthread_spin_trylock(&q.spinlk_) != 0) return true;
    bool any = q.head_ != nullptr;
    pthread_spin_unlock(&q.spinlk_);
    if (any) return true;
  }
  return false;
}

void DispatchThreaded::Sleep() {
  pthread_mutex_lock(&dispMtx_);
  if (timedHead_ != nullptr) {
    timeval tv;
    uint64_t now = GlobalDispatch::CurrentTimeMillis(&tv);
    uint64_t d = timedHead_->dispatchTime > now ? timedHead_->dispatchTime - now : 1;
    timespec abs;
    // The added 999 us rounds the deadline up past the due millisecond. At 1000.4 ms with a timer
    // due at 1003, usec is 400 + 3000 + 999 = 4399, so the clock reads 1004 on waking and the
    // strict test in OnePass passes.
    uint64_t usec = static_cast<uint64_t>(tv.tv_usec) + d * 1000 + 999;
    abs.tv_sec = tv.tv_sec + static_cast<time_t>(usec / 1000000);
    abs.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
    while (!poked_) {
      int rc = pthread_cond_timedwait(&dispCond_, &dispMtx_, &abs);
      if (rc == ETIMEDOUT) break;
      if (rc != 0) {
        // Prints one line per 10001 errors, so a wait that keeps failing does not flood the
        // output.
        if (timedErrCount_ == 0) {
          DiagPrint("****dispThr: timedwait error: %d, absTime %ld, %ld\n", rc,
                    static_cast<long>(abs.tv_sec), abs.tv_nsec);
        }
        if (++timedErrCount_ > 10000) timedErrCount_ = 0;
      }
    }
  } else {
    while (!poked_) pthread_cond_wait(&dispCond_, &dispMtx_);
  }
  // Consumes the wake under the mutex; posts that arrived together share one wake.
  poked_ = false;
  pthread_mutex_unlock(&dispMtx_);
}

bool DispatchThreaded::Dispatch(unsigned myQid, bool forever) {
  // Queue 1 gets a single pass here and does not sleep: its caller does the waiting, and true
  // tells it to call again. With forever false it is drained like the others.
  if (myQid == GlobalDispatch::CpuQ_Rpc && forever) return OnePass(myQid);
  for (;;) {
    while (OnePass(myQid)) {
    }
    if (!forever) return false;
    Sleep();
  }
}

}  // namespace velk::fs
