// The clock seam: the real clock by default, a test's hooks once installed.
#include "common/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <vector>

namespace velk::fs {
namespace {

TEST(Clock, RealClockByDefault) {
  const time_t before = time(nullptr);
  const uint64_t now = ClockNowSecs();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(time(nullptr)));
  const uint64_t t0 = ClockMonotonicMs();
  ClockSleepMs(2);
  EXPECT_GE(ClockMonotonicMs() - t0, 2u);
}

TEST(Clock, HooksRecordSleepsAndMoveTime) {
  struct Fake {
    uint64_t now = 5000;
    std::vector<uint64_t> sleeps;
  } fake;
  ClockHooks hooks;
  hooks.arg = &fake;
  hooks.nowMs = [](void* a) { return static_cast<Fake*>(a)->now; };
  hooks.sleepMs = [](void* a, uint64_t ms) {
    auto* f = static_cast<Fake*>(a);
    f->sleeps.push_back(ms);
    f->now += ms;
  };
  SetClockHooks(&hooks);
  ClockSleepMs(1000);
  ClockSleepMs(90000);
  EXPECT_EQ(fake.sleeps, (std::vector<uint64_t>{1000, 90000}));
  EXPECT_EQ(ClockNowMs(), 96000u);
  EXPECT_EQ(ClockNowSecs(), 96u);
  // A hook left out keeps the real clock for that function.
  EXPECT_GT(ClockMonotonicMs(), 0u);
  SetClockHooks(nullptr);
  EXPECT_GT(ClockNowSecs(), 1700000000u);
}

}  // namespace
}  // namespace velk::fs
