// The clock of the client's metadata caches: whole seconds of the wall clock.
// Freshness windows of the inode table and the path cache are measured with it;
// tests replace it to step time without sleeping.
#pragma once

#include <cstdint>

namespace velk::fs {

// Seconds since the epoch (or the test clock's value).
uint64_t CacheNowSeconds();

// Replaces the clock; null restores the wall clock. Safe to call at any time.
void SetCacheClockForTest(uint64_t (*nowSeconds)());

}  // namespace velk::fs
