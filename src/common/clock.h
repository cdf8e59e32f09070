// The process's clock and sleep as the retry, back-off and expiry paths see
// them: one seam, by default the real clock (wall time from CLOCK_REALTIME,
// elapsed time from CLOCK_MONOTONIC) and the real sleep. A test installs hooks
// of its own to record the sleeps of a back-off schedule and to move time
// forward without waiting.
//
// Every function may be called from any thread. SetClockHooks swaps the hooks
// atomically; the caller keeps the hooks it installed alive until it installs
// others (or null, which restores the real clock).
#pragma once

#include <cstdint>

namespace velk::fs {

struct ClockHooks {
  // Milliseconds since the epoch.
  uint64_t (*nowMs)(void* arg) = nullptr;
  // Milliseconds from an arbitrary start, never going back.
  uint64_t (*monotonicMs)(void* arg) = nullptr;
  // Waits ms milliseconds.
  void (*sleepMs)(void* arg, uint64_t ms) = nullptr;
  void* arg = nullptr;
};

// Installs the hooks; a null member keeps the real clock for that function.
void SetClockHooks(const ClockHooks* hooks);

uint64_t ClockNowMs();
uint64_t ClockNowSecs();
uint64_t ClockMonotonicMs();
void ClockSleepMs(uint64_t ms);

}  // namespace velk::fs
