/*
 * Serves time through a process-wide pointer that SetClock can swap. The real clock asks the
 * system, while ManualClock keeps its time and a record of requested sleeps under mu_ and returns
 * from SleepMs without blocking. The pointer does not own its clock, so an installed one must
 * outlive its use.
 */
#include "common/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace velk::fs {
namespace {

class RealClock : public Clock {
 public:
  int64_t NowMs() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  int64_t NowSecs() override {
    // Second-grained expiry needs no more than the coarse clock (one tick).
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  }
  void SleepMs(int64_t ms) override {
    if (ms <= 0) return;
    // 1500 ms become 1 second and 500000000 nanoseconds.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // Receives the time left when a signal interrupts the sleep, so the loop resumes instead of
    // returning early.
    timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
};

RealClock g_realClock;
std::atomic<Clock*> g_clock{&g_realClock};

}  // namespace

Clock* SystemClock() { return &g_realClock; }
Clock* CurrentClock() { return g_clock.load(std::memory_order_acquire); }
void SetClock(Clock* c) {
  g_clock.store(c != nullptr ? c : &g_realClock, std::memory_order_release);
}

int64_t ManualClock::NowMs() {
  std::lock_guard<std::mutex> g(mu_);
  return nowMs_;
}

void ManualClock::SleepMs(int64_t ms) {
  std::function<void(int64_t)> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(ms);
    // Copied so the callback runs without mu_ and may call this clock's methods. It still sees the
    // time before the sleep, which is added afterwards.
    fn = onSleep_;
  }
  if (fn) fn(ms);
  std::lock_guard<std::mutex> g(mu_);
  // Zero and negative sleeps are recorded but do not move the time.
  if (ms > 0) nowMs_ += ms;
}

void ManualClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  nowMs_ += ms;
}

std::vector<int64_t> ManualClock::Sleeps() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleeps_;
}

std::vector<int64_t> ManualClock::SleepSecs() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int64_t> out;
  out.reserve(sleeps_.size());
  // Division drops the fraction: 1999 ms count as 1 second.
  for (int64_t ms : sleeps_) out.push_back(ms / 1000);
  return out;
}

void ManualClock::ClearSleeps() {
  std::lock_guard<std::mutex> g(mu_);
  sleeps_.clear();
}

void ManualClock::SetOnSleep(std::function<void(int64_t)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  onSleep_ = std::move(fn);
}

}  // namespace velk::fs
