// The clock seam: the manual clock records sleeps and moves time; the system
// clock is restored when the scope ends.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velk::fs {
namespace {

TEST(ClockTest, ManualClockRecordsSleepsAndMovesTime) {
  ManualClock clock(5000);
  {
    ScopedClock scoped(&clock);
    EXPECT_EQ(CurrentClock(), &clock);
    EXPECT_EQ(NowSecs(), 5);
    SleepSecs(3);
    SleepMs(250);
    EXPECT_EQ(NowMs(), 8250);
    clock.AdvanceSecs(2);
    EXPECT_EQ(NowMs(), 10250);
    std::thread t([] { SleepMs(1); });
    t.join();
    EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{3000, 250, 1}));
    int seen = 0;
    clock.SetOnSleep([&](int64_t ms) { seen += static_cast<int>(ms); });
    SleepMs(7);
    EXPECT_EQ(seen, 7);
  }
  EXPECT_EQ(CurrentClock(), SystemClock());
  int64_t before = NowMs();
  SleepMs(20);
  EXPECT_GE(NowMs() - before, 20);
}

}  // namespace
}  // namespace velk::fs
