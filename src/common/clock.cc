#include "common/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace velk::fs {

namespace {

std::atomic<const ClockHooks*> g_clockHooks{nullptr};

uint64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

void SetClockHooks(const ClockHooks* hooks) { g_clockHooks.store(hooks); }

uint64_t ClockNowMs() {
  const ClockHooks* h = g_clockHooks.load();
  return h != nullptr && h->nowMs != nullptr ? h->nowMs(h->arg) : Read(CLOCK_REALTIME);
}

uint64_t ClockNowSecs() { return ClockNowMs() / 1000; }

uint64_t ClockMonotonicMs() {
  const ClockHooks* h = g_clockHooks.load();
  return h != nullptr && h->monotonicMs != nullptr ? h->monotonicMs(h->arg) : Read(CLOCK_MONOTONIC);
}

void ClockSleepMs(uint64_t ms) {
  const ClockHooks* h = g_clockHooks.load();
  if (h != nullptr && h->sleepMs != nullptr) {
    h->sleepMs(h->arg, ms);
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace velk::fs
