/*
 * Keeps the process-wide clock in one atomic pointer, which ClientClock loads and SetClientClock
 * swaps in a single step.
 */
#include "client/fc_clock.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace velk::fs {
namespace {

class RealClock : public FcClock {
 public:
  int64_t NowSeconds() override { return static_cast<int64_t>(time(nullptr)); }
  void SleepSeconds(int seconds) override {
    if (seconds > 0) sleep(static_cast<unsigned>(seconds));
  }
};

RealClock realClock;
std::atomic<FcClock*> current{&realClock};

}  // namespace

FcClock& ClientClock() { return *current.load(std::memory_order_acquire); }

FcClock* SetClientClock(FcClock* c) {
  FcClock* prev = current.exchange(c ? c : &realClock, std::memory_order_acq_rel);
  // Null stands for the real clock both ways, so passing this result back restores the earlier
  // clock.
  return prev == &realClock ? nullptr : prev;
}

}  // namespace velk::fs
