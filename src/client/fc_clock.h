// The file client's clock and sleep: every back-off sleep and every clock read
// of the retry, impersonation and root-refresh paths goes through here, so a
// test can replace both and check the sleeps without waiting.
#pragma once

#include <cstdint>

namespace velk::fs {

class FcClock {
 public:
  virtual ~FcClock() = default;
  virtual int64_t NowSeconds() = 0;  // wall clock, seconds since the epoch
  virtual void SleepSeconds(int seconds) = 0;
};

FcClock& ClientClock();
// Installs c (null: the real clock) for the whole process; returns the previous one.
FcClock* SetClientClock(FcClock* c);

}  // namespace velk::fs
