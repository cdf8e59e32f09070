// The time-out wheel keeps every call within one turn of 300 s, and the
// per-try time-out setting is bounded the same way.
#include <gtest/gtest.h>

#include "rpc/binding.h"

using velk::fs::RpcBinding;
using velk::fs::RpcWorkArea;

namespace {

TEST(Wheel, TimeOutsAboveThreeHundredSecondsAreClamped) {
  RpcWorkArea a, b;
  a.timeoutSeconds_ = 1000;
  b.timeoutSeconds_ = 9;
  RpcBinding::RememberWA(&a, false);
  RpcBinding::RememberWA(&b, false);
  EXPECT_EQ(a.timeoutEra_, RpcBinding::CurrentEra() + 300);
  EXPECT_EQ(b.timeoutEra_, RpcBinding::CurrentEra() + 9);
  EXPECT_TRUE(a.wasRemembered_);
  RpcWorkArea c;
  RpcBinding::RememberWA(&c, true);  // never times out: not on the wheel
  EXPECT_FALSE(c.wasRemembered_);
  RpcBinding::ForgetWA(&a);
  RpcBinding::ForgetWA(&b);
  EXPECT_FALSE(a.wasRemembered_);
  RpcBinding::SetTimeoutSeconds(904);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 300);
  RpcBinding::SetTimeoutSeconds(99);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 99);
}

}  // namespace
