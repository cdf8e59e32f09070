/*
 * Gives time through one atomic function pointer, loaded once per call so that the pointer tested
 * is also the one called.
 */
#include "client/cache_clock.h"

#include <atomic>
#include <ctime>

namespace velk::fs {
namespace {
std::atomic<uint64_t (*)()> g_testClock{nullptr};
}

uint64_t CacheNowSeconds() {
  auto f = g_testClock.load(std::memory_order_acquire);
  if (f != nullptr) return f();
  return static_cast<uint64_t>(std::time(nullptr));
}

void SetCacheClockForTest(uint64_t (*nowSeconds)()) {
  g_testClock.store(nowSeconds, std::memory_order_release);
}

}  // namespace velk::fs
