// Calls that overlap, through the engine's face (StartCall / Wait / WaitAll),
// against RPC test servers in other processes: many calls in flight on one
// connection, replies out of order, a time-out among answered calls, and a
// server that dies failing exactly the calls that were on its connection.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.h"
#include "rpc/server.h"
#include "tests/rpc/echo.pb.h"
#include "testutil/child_process.h"

using namespace velk::fs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEcho = 9100;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One echo call and everything it owns while in flight.
struct EchoCall {
  test::EchoRequest req;
  test::EchoResponse resp;
  std::string data;  // request data, echoed back
  std::string back;  // reply data
  iovec in{};
  iovec out{};
  rpc::PendingCall* h = nullptr;

  // A call with its own payload and data (len bytes of a pattern of `seed`).
  void Start(rpc::Binding* b, const std::string& payload, size_t len, uint32_t delayMs,
             uint16_t proc = test::EchoProc) {
    req.set_payload(payload);
    req.set_delayms(delayMs);
    req.set_echodata(len > 0);
    data.resize(len);
    size_t seed = std::hash<std::string>()(payload);
    for (size_t i = 0; i < len; i++) data[i] = static_cast<char>(seed + i * 17 + (i >> 8));
    back.assign(len, '\0');
    in = {data.data(), len};
    out = {back.data(), len};
    rpc::CallArgs args;
    if (len > 0) {
      args.reqData = &in;
      args.reqDataLen = 1;
      args.replyData = &out;
      args.replyDataLen = 1;
    }
    h = rpc::StartCall(b, kEcho, proc, req, &resp, args);
  }
  // Whether the reply is this call's own.
  bool Answered() const { return resp.payload() == req.payload() && back == data; }
};

class Overlap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcServer::SetListenAddress(INADDR_LOOPBACK);
    ASSERT_GT(rpc::Start(0, nullptr, 0), 0);
  }
  void SetUp() override {
    rpc::SetCallTimeoutSeconds(5);
    port_ = server_.Start({VELK_RPC_TEST_SERVER, "0"});
    ASSERT_GT(port_, 0);
    binding_ = BindingTo(port_);
  }
  void TearDown() override { rpc::SetCallTimeoutSeconds(5); }
  static rpc::Binding* BindingTo(int port) {
    uint32_t ip = INADDR_LOOPBACK;
    rpc::Peer p;
    p.ips = &ip;
    p.numIps = 1;
    p.port = static_cast<uint16_t>(port);
    return rpc::GetBinding(p);
  }
  int Ping(rpc::Binding* b) {
    EchoCall c;
    c.Start(b, "ping", 0, 0);
    int e = rpc::Wait(c.h);
    return e != 0 ? e : (c.Answered() ? 0 : -1);
  }
  velk::testutil::ChildProcess server_;
  int port_ = 0;
  rpc::Binding* binding_ = nullptr;
};

TEST_F(Overlap, ManyInFlightEachGetsItsOwnReplyAndData) {
  // The first call is answered last; sizes from none to more than a socket
  // buffer take, so replies interleave with requests still going out.
  constexpr int kCalls = 48;
  std::vector<EchoCall> calls(kCalls);
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    size_t len = i % 4 == 0 ? 0 : static_cast<size_t>(i) * 4099;
    calls[i].Start(binding_, "call " + std::to_string(i), len, i == 0 ? 1500 : (i % 5) * 20);
  }
  // The later calls complete while the first is still unanswered.
  for (int i = kCalls - 1; i >= 1; i--) {
    ASSERT_EQ(rpc::Wait(calls[i].h), 0) << i;
    EXPECT_TRUE(calls[i].Answered()) << i;
  }
  EXPECT_LT(MsSince(t0), 1300);
  ASSERT_EQ(rpc::Wait(calls[0].h), 0);
  EXPECT_TRUE(calls[0].Answered());
  EXPECT_GE(MsSince(t0), 1400);
}

TEST_F(Overlap, WaitAllGivesEachCallsResult) {
  std::vector<EchoCall> calls(6);
  std::vector<rpc::PendingCall*> hs;
  for (int i = 0; i < 6; i++) {
    calls[i].Start(binding_, std::string(static_cast<size_t>(i) + 1, 'x'), 1000,
                   static_cast<uint32_t>(60 - i * 10),
                   static_cast<uint16_t>(i == 2 || i == 4 ? test::RejectProc : test::EchoProc));
    hs.push_back(calls[i].h);
  }
  int errs[6];
  EXPECT_EQ(rpc::WaitAll(hs.data(), 6, errs), ENOSYS);
  for (int i = 0; i < 6; i++) {
    if (i == 2 || i == 4) {
      EXPECT_EQ(errs[i], ENOSYS) << i;
    } else {
      EXPECT_EQ(errs[i], 0) << i;
      EXPECT_TRUE(calls[i].Answered()) << i;
    }
  }
}

TEST_F(Overlap, OneTimesOutWhileTheOthersAnswer) {
  rpc::SetCallTimeoutSeconds(1);
  auto t0 = Clock::now();
  EchoCall silent;
  silent.Start(binding_, "silent", 0, 0, test::DropProc);
  std::vector<EchoCall> calls(10);
  for (int i = 0; i < 10; i++) {
    calls[i].Start(binding_, "answered " + std::to_string(i), 3000, static_cast<uint32_t>(i * 30));
  }
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(rpc::Wait(calls[i].h), 0) << i;
    EXPECT_TRUE(calls[i].Answered()) << i;
  }
  EXPECT_LT(MsSince(t0), 900);
  EXPECT_EQ(rpc::Wait(silent.h), ETIMEDOUT);
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_EQ(Ping(binding_), 0);  // the connection goes on
}

// A call that times out while large replies of other calls are arriving on its
// connection leaves them alone: they complete. The peer (another process)
// writes each 1 MiB reply in pieces over about 160 ms, so the stream is in the
// middle of a reply whenever the time-out fires; the call that times out is
// never answered.
TEST_F(Overlap, ATimeOutLeavesTheRepliesThatAreArrivingAlone) {
  velk::testutil::ChildProcess peer;
  const char* py = std::getenv("VELK_PYTHON");
  int port =
      peer.Start({py != nullptr ? py : "/usr/bin/python3", VELK_RPC_SOURCE_DIR "/slow_peer.py"});
  ASSERT_GT(port, 0);
  rpc::Binding* b = BindingTo(port);
  rpc::SetCallTimeoutSeconds(1);
  EchoCall silent;
  silent.Start(b, "silent", 0, 0);
  rpc::SetCallTimeoutSeconds(30);
  constexpr int kCalls = 16;
  std::vector<EchoCall> calls(kCalls);
  for (int i = 0; i < kCalls; i++) {
    std::string payload(1 << 20, static_cast<char>('a' + i));
    payload += std::to_string(i);
    calls[i].Start(b, payload, 0, 0);
  }
  EXPECT_EQ(rpc::Wait(silent.h), ETIMEDOUT);
  for (int i = 0; i < kCalls; i++) {
    EXPECT_EQ(rpc::Wait(calls[i].h), 0) << i;
    EXPECT_TRUE(calls[i].Answered()) << i;
  }
}

TEST_F(Overlap, ADeadServerFailsExactlyTheCallsOnItsConnection) {
  velk::testutil::ChildProcess other;
  int otherPort = other.Start({VELK_RPC_TEST_SERVER, "0"});
  ASSERT_GT(otherPort, 0);
  rpc::Binding* b2 = BindingTo(otherPort);
  ASSERT_EQ(Ping(binding_), 0);
  ASSERT_EQ(Ping(b2), 0);
  // Interleaved: even calls to the server that dies, odd ones to the other.
  constexpr int kCalls = 16;
  std::vector<EchoCall> calls(kCalls);
  for (int i = 0; i < kCalls; i++) {
    bool dies = i % 2 == 0;
    calls[i].Start(dies ? binding_ : b2, "c" + std::to_string(i), 2000, dies ? 4000 : 600);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  server_.Kill();
  int errs[kCalls];
  std::vector<rpc::PendingCall*> hs;
  for (auto& c : calls) hs.push_back(c.h);
  EXPECT_NE(rpc::WaitAll(hs.data(), kCalls, errs), 0);
  EXPECT_LT(MsSince(t0), 2000);
  for (int i = 0; i < kCalls; i++) {
    if (i % 2 == 0) {
      EXPECT_NE(errs[i], 0) << i;
    } else {
      EXPECT_EQ(errs[i], 0) << i;
      EXPECT_TRUE(calls[i].Answered()) << i;
    }
  }
  EXPECT_EQ(Ping(b2), 0);
  other.Stop();
}

// A connection that goes fails the calls waiting on it at once with its own
// error when the binding keeps no other connection. When it keeps one, their
// replies might still come there: they end by their time-out (here no server
// answers them, as a binding of two addresses has a server on each, the same
// port on 127.0.0.1 and 127.0.0.2), and the calls on the binding's other
// connection are answered.
TEST_F(Overlap, ALostConnectionFailsItsCallsAtOnceWhenNoOtherIsLeft) {
  struct Case {
    const char* name;
    int numIps;
    bool kill;  // the server dies; else one connection is closed by its server
  };
  const Case cases[] = {
      {"one address, server killed", 1, true},
      {"two addresses, one server killed", 2, true},
      {"one address, connection cut", 1, false},
      {"two addresses, one connection cut", 2, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int timeout = tc.numIps == 2 ? 6 : 20;
    velk::testutil::ChildProcess first, second;
    int port = first.Start({VELK_RPC_TEST_SERVER, "0"});
    ASSERT_GT(port, 0);
    uint32_t ips[2] = {INADDR_LOOPBACK, INADDR_LOOPBACK + 1};
    if (tc.numIps == 2) {
      ASSERT_EQ(second.Start({VELK_RPC_TEST_SERVER, std::to_string(port), "127.0.0.2"}), port);
    }
    rpc::Peer p;
    p.ips = ips;
    p.numIps = tc.numIps;
    p.port = static_cast<uint16_t>(port);
    rpc::Binding* b = rpc::GetBinding(p);
    // Every connection of the binding is up before the calls go out.
    for (int i = 0; i < 4; i++) ASSERT_EQ(Ping(b), 0);
    rpc::SetCallTimeoutSeconds(timeout);
    constexpr int kCalls = 12;
    std::vector<EchoCall> calls(kCalls);
    for (int i = 0; i < kCalls; i++) calls[i].Start(b, "c" + std::to_string(i), 1000, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    EchoCall cut;
    if (tc.kill) {
      first.Kill();
    } else {
      cut.Start(b, "cut", 0, 0, test::CloseProc);
    }
    int answered = 0, failed = 0;
    for (int i = 0; i < kCalls; i++) {
      int e = rpc::Wait(calls[i].h);
      if (e == 0) {
        EXPECT_TRUE(calls[i].Answered()) << i;
        answered++;
        continue;
      }
      failed++;
      if (tc.numIps == 1) {
        EXPECT_NE(e, ETIMEDOUT) << i;
      } else {
        EXPECT_EQ(e, ETIMEDOUT) << i;
      }
    }
    if (!tc.kill) {
      EXPECT_NE(rpc::Wait(cut.h), 0);
    }
    if (tc.numIps == 1) {
      // Well before the time-out: the failed calls did not wait for it.
      EXPECT_LT(MsSince(t0), (timeout - 5) * 1000);
    } else {
      EXPECT_GE(MsSince(t0), (timeout - 1) * 1000);
    }
    EXPECT_GT(failed, 0);
    if (tc.numIps == 2) {
      EXPECT_GT(answered, 0);  // those on the other connection
      EXPECT_EQ(Ping(b), 0);
    } else if (tc.kill) {
      EXPECT_EQ(answered, 0);
    } else {
      EXPECT_EQ(Ping(b), 0);  // connects again
    }
    rpc::SetCallTimeoutSeconds(5);
  }
}

TEST_F(Overlap, ThreadsEachKeepSeveralCallsInFlight) {
  constexpr int kThreads = 8, kDepth = 8, kRounds = 25;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        auto calls = std::make_unique<EchoCall[]>(kDepth);
        for (int d = 0; d < kDepth; d++) {
          calls[d].Start(binding_,
                         std::to_string(t) + "/" + std::to_string(r) + "/" + std::to_string(d),
                         static_cast<size_t>((t + r + d) % 7) * 1500, 0);
        }
        for (int d = kDepth - 1; d >= 0; d--) {
          if (rpc::Wait(calls[d].h) != 0 || !calls[d].Answered()) bad++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
