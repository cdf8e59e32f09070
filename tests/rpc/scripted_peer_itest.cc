// Calls from this process to a peer in another process (scripted_peer.py, which
// frames by hand) that does to each call what its payload asks: a reply that
// stalls part-way, a FIN at points of a reply, a reply that comes on the
// binding's other connection after the request's own connection went, and
// pairs of calls whose order of arrival the peer checks.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/binding.h"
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

// Starts scripted_peer.py; returns its port, or 0.
int StartPeer(velk::testutil::ChildProcess* p) {
  const char* py = std::getenv("VELK_PYTHON");
  return p->Start(
      {py != nullptr ? py : "/usr/bin/python3", VELK_RPC_SOURCE_DIR "/scripted_peer.py"});
}

// The binding of the peer at 127.0.0.1 (and 127.0.0.2 with two addresses).
rpc::Binding* BindingTo(int port, int numIps) {
  uint32_t ips[2] = {INADDR_LOOPBACK, INADDR_LOOPBACK + 1};
  rpc::Peer p;
  p.ips = ips;
  p.numIps = numIps;
  p.port = static_cast<uint16_t>(port);
  return rpc::GetBinding(p);
}

int Echo(rpc::Binding* b, const std::string& payload, std::string* back = nullptr,
         uint16_t flags = 0) {
  test::EchoRequest req;
  req.set_payload(payload);
  test::EchoResponse resp;
  int e = rpc::Call(b, kEcho, static_cast<uint16_t>(test::EchoProc | flags), req, &resp);
  if (back != nullptr) *back = e == 0 ? resp.payload() : "";
  return e;
}

// Until the binding has no connection left (the peer closed it), up to 5 s.
void AwaitDisconnect(rpc::Binding* b) {
  for (int i = 0; i < 5000 && b->State() != RpcBinding::Disconnect; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class ScriptedPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcServer::SetListenAddress(INADDR_LOOPBACK);
    ASSERT_GT(rpc::Start(0, nullptr, 0), 0);
  }
  void SetUp() override { rpc::SetCallTimeoutSeconds(20); }
  void TearDown() override { rpc::SetCallTimeoutSeconds(20); }
};

// One started call and what it owns.
struct Started {
  test::EchoRequest req;
  test::EchoResponse resp;
  rpc::PendingCall* h = nullptr;
  void Start(rpc::Binding* b, const std::string& payload, uint16_t flags = 0) {
    req.set_payload(payload);
    h = rpc::StartCall(b, kEcho, static_cast<uint16_t>(test::EchoProc | flags), req, &resp);
  }
};

// A reply that stalls in its message, of a call without a time-out, does not
// keep the connection from the time-out of the call behind it: that time-out
// closes the stream, the stalled call ends with it, and the next call is
// answered on a new connection.
TEST_F(ScriptedPeer, AStalledReplyOfACallWithoutTimeOutGivesWayToTheNextTimeOut) {
  struct Case {
    const char* name;
    int msgLen;
  };
  const Case cases[] = {
      {"cut in a small message, read whole", 200},
      {"cut in a large message, whose header is read first", 8000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    velk::testutil::ChildProcess peer;
    int port = StartPeer(&peer);
    ASSERT_GT(port, 0);
    rpc::Binding* b = BindingTo(port, 1);
    rpc::SetCallTimeoutSeconds(2);
    ASSERT_EQ(Echo(b, "hello"), 0);
    Started stalled;
    stalled.Start(b, "stall " + std::to_string(tc.msgLen), rpc::kNoTimeout);
    std::atomic<bool> done{false};
    std::atomic<int> stalledErr{-1};
    std::thread waiter([&] {
      stalledErr = rpc::Wait(stalled.h);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    EXPECT_EQ(Echo(b, "behind"), ETIMEDOUT);  // the stream is stuck in the stalled frame
    EXPECT_GE(MsSince(t0), 1500);
    std::string back;
    t0 = Clock::now();
    EXPECT_EQ(Echo(b, "next", &back), 0);
    EXPECT_EQ(back, "next");
    EXPECT_LT(MsSince(t0), 1500);
    for (int i = 0; i < 100 && !done.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done.load()) << "the stalled call still waits";
    peer.Kill();  // ends the stalled call if it still waits
    waiter.join();
    EXPECT_EQ(stalledErr.load(), ETIMEDOUT);
  }
}

// A request whose connection is lost while the binding keeps another one ends
// by its reply, which may come on that other connection, or else by its
// time-out; a call without a time-out, or one whose binding keeps no other
// connection, fails at once with the connection's error.
TEST_F(ScriptedPeer, ARequestOfALostConnectionEndsByItsReplyOnAnotherConnection) {
  struct Case {
    const char* name;
    int numIps;
    const char* payload;
    uint16_t flags;
    int timeout;
    int want;
    int64_t minMs, maxMs;
  };
  const Case cases[] = {
      {"two addresses, answered on the other connection", 2, "other", 0, 20, 0, 250, 5000},
      {"two addresses, never answered", 2, "drop", 0, 3, ETIMEDOUT, 2000, 6000},
      {"two addresses, a call without a time-out", 2, "drop", rpc::kNoTimeout, 3, ECONNRESET, 0,
       1500},
      {"one address", 1, "other", 0, 20, ECONNRESET, 0, 1500},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    velk::testutil::ChildProcess peer;
    int port = StartPeer(&peer);
    ASSERT_GT(port, 0);
    rpc::Binding* b = BindingTo(port, tc.numIps);
    // Every connection of the binding is up.
    std::string n;
    for (int i = 0; i < 250 && n != std::to_string(tc.numIps); i++) {
      ASSERT_EQ(Echo(b, "conns", &n), 0);
      if (n != std::to_string(tc.numIps))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(n, std::to_string(tc.numIps));
    rpc::SetCallTimeoutSeconds(tc.timeout);
    std::string back;
    auto t0 = Clock::now();
    EXPECT_EQ(Echo(b, tc.payload, &back, tc.flags), tc.want);
    int64_t ms = MsSince(t0);
    EXPECT_GE(ms, tc.minMs);
    EXPECT_LT(ms, tc.maxMs);
    if (tc.want == 0) {
      EXPECT_EQ(back, tc.payload);
    }
    rpc::SetCallTimeoutSeconds(20);
    EXPECT_EQ(Echo(b, "after", &back), 0);  // the binding goes on
    EXPECT_EQ(back, "after");
  }
}

// Calls started back to back on a binding that is still connecting go out in
// the order they were started: each round the binding connects anew (the peer
// closes the connection after the round's calls), and each thread starts a pair
// of calls; the peer checks that the first of each pair came first.
TEST_F(ScriptedPeer, CallsStartedOnAConnectingBindingGoOutInStartOrder) {
  struct Case {
    const char* name;
    int threads;
    int rounds;
  };
  const Case cases[] = {
      {"one thread, 1000 pairs", 1, 1000},
      {"four threads, 1000 pairs", 4, 250},
  };
  velk::testutil::ChildProcess peer;
  int port = StartPeer(&peer);
  ASSERT_GT(port, 0);
  rpc::Binding* b = BindingTo(port, 1);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int generation = 0;
    // All threads meet here; the last one in waits for the binding to be
    // disconnected (the peer closed the last round's connection) first.
    auto meet = [&] {
      std::unique_lock<std::mutex> l(mu);
      int g = generation;
      if (++arrived == tc.threads) {
        AwaitDisconnect(b);
        arrived = 0;
        generation++;
        cv.notify_all();
      } else {
        cv.wait(l, [&] { return generation != g; });
      }
    };
    std::atomic<int> outOfOrder{0}, failed{0};
    const std::string perConn = std::to_string(2 * tc.threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < tc.threads; t++) {
      ts.emplace_back([&, t] {
        for (int r = 0; r < tc.rounds; r++) {
          meet();
          Started first, second;
          std::string id = std::to_string(t) + "/" + std::to_string(r);
          first.Start(b, "pair " + perConn + " " + id + "/0");
          second.Start(b, "pair " + perConn + " " + id + "/1");
          for (Started* c : {&first, &second}) {
            if (rpc::Wait(c->h) != 0 || c->resp.payload() != c->req.payload()) {
              failed++;
            } else if (c->resp.status() != 0) {
              outOfOrder++;
            }
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(failed.load(), 0);
  }
}

// A peer's FIN ends the calls waiting on the connection with ECONNRESET,
// wherever it comes in a reply; the next call connects again.
TEST_F(ScriptedPeer, APeersFinFailsTheCallWithConnectionReset) {
  struct Case {
    const char* name;
    std::string payload;
    uint32_t dataLen;
  };
  const Case cases[] = {
      {"before the reply", "fin none", 0},
      {"in the header", "fin header", 0},
      {"in a large message", "fin message " + std::string(6000, 'm'), 0},
      {"in the data", "fin data", 200000},
  };
  velk::testutil::ChildProcess peer;
  int port = StartPeer(&peer);
  ASSERT_GT(port, 0);
  rpc::Binding* b = BindingTo(port, 1);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::EchoRequest req;
    req.set_payload(tc.payload);
    req.set_replydatalen(tc.dataLen);
    test::EchoResponse resp;
    std::string buf(tc.dataLen, '\0');
    iovec out{buf.data(), buf.size()};
    rpc::CallArgs args;
    if (tc.dataLen > 0) {
      args.replyData = &out;
      args.replyDataLen = 1;
    }
    EXPECT_EQ(rpc::Call(b, kEcho, test::EchoProc, req, &resp, args), ECONNRESET);
    std::string back;
    AwaitDisconnect(b);
    EXPECT_EQ(Echo(b, "after", &back), 0);
    EXPECT_EQ(back, "after");
  }
}

}  // namespace
