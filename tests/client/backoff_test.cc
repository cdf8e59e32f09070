// Back-off rules and error texts, slept on the manual clock.
#include "client/backoff.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client/cldb_client.h"
#include "common/clock.h"

namespace velk::fs {
namespace {

// With a hard mount CldbBackoff sleeps one second per try up to 90, while the decreasing variant
// goes 15, 5, 3 and stays at 3. A soft mount sleeps 1 second whatever the try count.
TEST(BackoffTest, SleepSchedules) {
  struct {
    int (*fn)(int32_t, bool);
    int tries;
    bool hard;
    int64_t secs;
  } cases[] = {
      {CldbBackoff, 1, true, 1},
      {CldbBackoff, 9, true, 9},
      {CldbBackoff, 90, true, 90},
      {CldbBackoff, 500, true, 90},
      {CldbBackoff, 500, false, 1},
      {CldbBackoffDecreasing, 1, true, 15},
      {CldbBackoffDecreasing, 2, true, 5},
      {CldbBackoffDecreasing, 3, true, 3},
      {CldbBackoffDecreasing, 10, true, 3},
      {CldbBackoffDecreasing, 11, true, 3},
      {CldbBackoffDecreasing, 1, false, 1},
      {CldbBackoffDecreasing, 7, false, 1},
  };
  for (auto& k : cases) {
    // A fresh clock per row keeps earlier sleeps out of the list compared below.
    ManualClock clock;
    ScopedClock scoped(&clock);
    EXPECT_EQ(k.fn(k.tries, k.hard), k.secs);
    // The return value is in seconds but Sleeps() is in milliseconds. The one-element list also
    // proves that the function slept exactly once.
    EXPECT_EQ(clock.Sleeps(), std::vector<int64_t>{k.secs * 1000})
        << k.tries << (k.hard ? " hard" : " soft");
  }
  ManualClock clock;
  ScopedClock scoped(&clock);
  // With a false first argument the 40 tries don't count, even on a hard mount.
  EXPECT_EQ(CldbFastBackoff(false, 40, true), 1);
  EXPECT_EQ(CldbFastBackoff(true, 40, true), 40);
  EXPECT_EQ(CldbFastBackoff(true, 40, false), 1);
  EXPECT_EQ(clock.SleepSecs(), (std::vector<int64_t>{1, 40, 1}));
}

TEST(BackoffTest, ErrorTexts) {
  EXPECT_STREQ(STRERROR(0), "Success");
  EXPECT_STREQ(STRERROR(116), "Stale File handle");
  // The sign is ignored, so callers may pass an error in either convention.
  EXPECT_STREQ(STRERROR(-116), "Stale File handle");
  EXPECT_STREQ(STRERROR(136), "Path has symlinks to another cluster");
  EXPECT_STREQ(STRERROR(20020), "No ticket to communicate with the server");
  EXPECT_STREQ(STRERROR(-20021), "Invalid ticket used to communicate with the server");
  EXPECT_STREQ(STRERROR(2), strerror(2));
  EXPECT_STREQ(STRERROR(-110), strerror(110));
  // INT32_MIN has no positive counterpart in 32 bits, so it can't simply be negated like the
  // others.
  EXPECT_STREQ(STRERROR(INT32_MIN), "Unknown error");
  EXPECT_STREQ(STRERROR(99999), "Unknown error");
}

}  // namespace
}  // namespace velk::fs
