// Dispatch queues and timers, the floor of every layer above. Every thread that runs an event loop
// owns one queue (a small id); work moves between threads only by posting a callback to the target
// queue. Posting never allocates: the queue entry is embedded in the poster's own work area and
// must stay valid until its callback has started. Timers are per queue and armed only by the
// queue's own thread.
#ifndef VELK_RUNTIME_DISPATCH_H_
#define VELK_RUNTIME_DISPATCH_H_

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

namespace velk::fs {

using CallbackFunc = void (*)(void* arg, int err);

struct WADebugInfo {
  uint32_t stackValid : 1;
  uint32_t lockInfoValid : 1;
  uint32_t spare : 30;
  int lineno;
  const char* fileName;
  void* lockOwner;
};

// One queue entry; on at most one list at a time.
struct GlobalDispatchWA {
  WADebugInfo dbgInfo{};
  WADebugInfo childDbgInfo{};
  GlobalDispatchWA* next = nullptr;
  CallbackFunc cb = nullptr;
  void* arg = nullptr;
  int err = 0;
  uint64_t dispatchId = 0;
  uint64_t dispatchTime = 0;   // timed entry: due time, ms since the epoch
  uint64_t dispatchAfter = 0;  // timed entry: the delay it was armed with
};

class DispatchThreaded {
 public:
  static constexpr int kDispatchHistoryMax = 8;
  DispatchThreaded();
  DispatchThreaded(const DispatchThreaded&) = delete;
  DispatchThreaded& operator=(const DispatchThreaded&) = delete;

  // Appends the chain h..t as posted from queue myQid.
  void EventAdd(unsigned myQid, unsigned atQid, GlobalDispatchWA* h, GlobalDispatchWA* t);
  bool Dispatch(unsigned myQid, bool forever);
  void AddTimed(GlobalDispatchWA* wa, uint64_t delay);
  bool TimeTillFirstEvent(timeval* sleep, timeval* now);
  int GetHistory(CallbackFunc* list, int listSz);
  void MarkInDispatch() { inDispatch_.store(true); }
  // Whether another queue has posted work not yet taken (any thread).
  bool HasPostedWork();
  bool InDispatchForTest() const { return inDispatch_.load(); }

 private:
  struct CpuQ {
    GlobalDispatchWA* head_ = nullptr;
    GlobalDispatchWA* tail_ = nullptr;
    pthread_spinlock_t spinlk_;
  };
  bool OnePass(unsigned myQid);
  void Wake(unsigned atQid);
  void Sleep();

  pthread_mutex_t dispMtx_;
  pthread_cond_t dispCond_;
  bool poked_ = false;  // under dispMtx_
  std::atomic<bool> inDispatch_{false};
  GlobalDispatchWA* head_ = nullptr;  // local list
  GlobalDispatchWA* tail_ = nullptr;
  GlobalDispatchWA* timedHead_ = nullptr;
  uint64_t lastDispTime_ = 0;
  CallbackFunc dispatchHistory_[kDispatchHistoryMax] = {};
  int dispatchHistoryIdx_ = 0;
  int timedErrCount_ = 0;
  // Remainder of a queue-1 pass that ran its 31 entries.
  GlobalDispatchWA* runHead_ = nullptr;
  GlobalDispatchWA* runTail_ = nullptr;
  CpuQ cpuQ_[18];
};

class GlobalDispatch {
 public:
  enum CpuQid {
    CpuQ_Rpc = 1,
    CpuQ_IOMgr1 = 2,
    CpuQ_FS = 3,
    CpuQ_IOMgr = 4,
    CpuQ_DBMain = 5,
    CpuQ_DBHelper1 = 6,
    CpuQ_DBHelper2 = 7,
    CpuQ_DBHelper3 = 8,
    CpuQ_DBFlush1 = 9,
    CpuQ_DBFlush2 = 10,
    CpuQ_DBFlush3 = 11,
    CpuQ_DBFlush4 = 12,
    CpuQ_DBFlush5 = 13,
    CpuQ_DBFlush6 = 14,
    CpuQ_DBFlushMax = 14,
    CpuQ_Compress1 = 15,
    CpuQ_Compress2 = 16,
    CpuQ_Compress3 = 17,
    CpuQ_CompressMax = 17,
    CpuQ_Max = 18,
  };
  static constexpr int kMaxPerPass = 31;

  GlobalDispatch();

  void SetMyCpuQid(unsigned qid);
  unsigned MyCpuQid() const;
  int ExecuteAt(unsigned atQid, CallbackFunc func, void* arg, int err, uint64_t dispatchId,
                GlobalDispatchWA* wa, const char* file = "fs/rpc/dispatch", int line = 0);
  int Execute(CallbackFunc func, void* arg, int err, uint64_t dispatchId, GlobalDispatchWA* wa);
  int ExecuteBatch(unsigned atQid, GlobalDispatchWA* h, GlobalDispatchWA* t);
  int SaveCpuQidAndExecuteAt(unsigned atQid, unsigned* savedQid, CallbackFunc func, void* arg,
                             int err, uint64_t dispatchId, GlobalDispatchWA* wa);
  void AddTimed(uint64_t delayMs, CallbackFunc func, void* arg, int err, uint64_t dispatchId,
                GlobalDispatchWA* wa);
  bool TimeTillFirstEvent(timeval* sleep, timeval* now);
  bool Dispatch(bool forever);
  void MarkInDispatch();
  int GetDispatchHistory(unsigned qid, CallbackFunc* list, int listSz);
  static void AddThreadListWithCurTime(GlobalDispatchWA* first);
  static uint64_t CurrentTimeMillis(timeval* tv = nullptr);

  // The completion rule: inline when the target is the running thread's own queue
  // (not queue 1), except every 64th time per queue; posted otherwise.
  void CompleteOnQueue(unsigned atQid, CallbackFunc func, void* arg, int err, GlobalDispatchWA* wa,
                       int* inlineCounters);

  // How queue 1 is woken (the RPC endpoint's Poke); null falls back to the
  // queue's condition variable. This is the only hook of the RPC engine into the
  // queues: the endpoint installs it while it exists, and then serves queue 1.
  static void SetRpcQueueWaker(void (*waker)());
  // True while an RPC endpoint serves queue 1 (its waker is installed).
  static bool RpcQueueServed();
  // Test seam for the clock of the timers.
  static void SetClockForTest(uint64_t (*clock)(timeval*));

 private:
  pthread_key_t cpuQKey_;
  pthread_key_t dispatchIdKey_;
  friend class DispatchThreaded;
};

extern GlobalDispatch g_Dispatch;
extern DispatchThreaded g_DispThr[GlobalDispatch::CpuQ_Max];

}  // namespace velk::fs

#endif  // VELK_RUNTIME_DISPATCH_H_
