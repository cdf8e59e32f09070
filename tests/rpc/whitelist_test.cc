// The white list of the accept path and the ONC accept subnets: parsing and the
// check, on an endpoint that is built but never started.
#include <gtest/gtest.h>

#include "rpc/server.h"

using namespace velk::fs;

namespace {

uint32_t Ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

TEST(WhiteList, LoopbackAlwaysAndOnlyTheListedSubnets) {
  RpcServer server(true, nullptr);
  // Without a white list every peer is admitted.
  EXPECT_TRUE(server.InWhiteList(Ip(8, 8, 8, 8)));
  server.InitWhiteList("10.10.0.0/16,192.168.1.0/24");
  struct {
    uint32_t ip;
    bool admitted;
  } cases[] = {
      {Ip(127, 0, 0, 1), true},    {Ip(127, 255, 1, 2), true},
      {Ip(10, 10, 3, 4), true},    {Ip(10, 11, 0, 1), false},
      {Ip(192, 168, 1, 77), true}, {Ip(192, 168, 2, 1), false},
      {Ip(8, 8, 8, 8), false},     {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server.InWhiteList(c.ip), c.admitted) << std::hex << c.ip;
  // Empty or null lists leave loopback alone; an entry with a bad length ends the list.
  server.InitWhiteList(nullptr);
  EXPECT_TRUE(server.InWhiteList(Ip(127, 0, 0, 1)));
  EXPECT_FALSE(server.InWhiteList(Ip(10, 10, 3, 4)));
  server.InitWhiteList("10.10.0.0/16,11.0.0.0/33,12.0.0.0/8");
  EXPECT_TRUE(server.InWhiteList(Ip(10, 10, 0, 9)));
  EXPECT_FALSE(server.InWhiteList(Ip(12, 1, 1, 1)));
}

TEST(WhiteList, OncAcceptSubnetsReachTheLoopsCopyOnce) {
  RpcServer server(true, nullptr);
  int calls = 0, lastErr = -1;
  struct Arg {
    int* calls;
    int* err;
  } arg{&calls, &lastErr};
  auto cb = [](void* a, int err) {
    auto* p = static_cast<Arg*>(a);
    ++*p->calls;
    *p->err = err;
  };
  uint32_t prefix[RpcServer::MaxSubnets] = {};
  uint8_t shift[RpcServer::MaxSubnets] = {};
  // Nothing set: the copy stays empty, which admits everybody.
  server.TakeAcceptSubnets(prefix, shift);
  EXPECT_EQ(prefix[0], 0u);
  server.AcceptONCRequestsOnlyFrom(nullptr, cb, &arg, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lastErr, 0);
  server.TakeAcceptSubnets(prefix, shift);
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(127, 9, 9, 9), prefix, shift, RpcServer::MaxSubnets));
  EXPECT_FALSE(RpcServer::IpInGivenSubnets(Ip(10, 0, 0, 1), prefix, shift, RpcServer::MaxSubnets));
  server.AcceptONCRequestsOnlyFrom("10.0.0.0/8", cb, &arg, nullptr);
  server.TakeAcceptSubnets(prefix, shift);
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(10, 0, 0, 1), prefix, shift, RpcServer::MaxSubnets));
  // Taken once per change.
  prefix[0] = 0;
  server.TakeAcceptSubnets(prefix, shift);
  EXPECT_EQ(prefix[0], 0u);
}

}  // namespace
