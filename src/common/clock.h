// The process's time seam. Every clock read and sleep of the retry, back-off and
// expiry paths goes through the current Clock, so that a test can put a
// ManualClock in its place and check the schedule of sleeps without waiting.
// The functions below may be called from any thread; the clock is swapped with
// SetClock (tests only, while no other thread is inside a sleep of the old one).
#ifndef VELK_COMMON_CLOCK_H_
#define VELK_COMMON_CLOCK_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace velk::fs {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the epoch.
  virtual int64_t NowMs() = 0;
  // Whole seconds of the same clock (may be read more cheaply, a few ms coarser).
  virtual int64_t NowSecs() { return NowMs() / 1000; }
  // Blocks the calling thread for ms milliseconds (nothing for ms <= 0).
  virtual void SleepMs(int64_t ms) = 0;
};

// The real clock (CLOCK_REALTIME, nanosleep resumed after signals).
Clock* SystemClock();
// The clock in use; SystemClock() unless a test set another.
Clock* CurrentClock();
// Installs c (not owned; it must outlive its use); null restores SystemClock().
void SetClock(Clock* c);

inline int64_t NowMs() { return CurrentClock()->NowMs(); }
inline int64_t NowSecs() { return CurrentClock()->NowSecs(); }
inline void SleepMs(int64_t ms) { CurrentClock()->SleepMs(ms); }
inline void SleepSecs(int64_t s) { SleepMs(s * 1000); }

// Test double: time stands still until advanced; a sleep returns at once after
// recording its length and moving the time on by it. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1700000000000) : nowMs_(startMs) {}
  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;

  void AdvanceMs(int64_t ms);
  void AdvanceSecs(int64_t s) { AdvanceMs(s * 1000); }
  // Every sleep so far, in milliseconds, in the order they began.
  std::vector<int64_t> Sleeps() const;
  std::vector<int64_t> SleepSecs() const;  // the same in whole seconds
  void ClearSleeps();
  // Called (without the clock's lock) at the start of every sleep with its
  // length, on the sleeping thread: a test can block there, or count.
  void SetOnSleep(std::function<void(int64_t ms)> fn);

 private:
  mutable std::mutex mu_;
  int64_t nowMs_;                // guarded by mu_
  std::vector<int64_t> sleeps_;  // guarded by mu_
  std::function<void(int64_t)> onSleep_;
};

// Installs a clock for the life of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) : prev_(CurrentClock()) { SetClock(c); }
  ~ScopedClock() { SetClock(prev_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* prev_;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_CLOCK_H_
