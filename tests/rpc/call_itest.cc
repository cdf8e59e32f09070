// Blocking calls from this process to the RPC test server in another process:
// replies with data, many threads, time-outs, a killed server, refused
// connections, rejects and closed connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpcthr.h"
#include "security/security.h"
#include "tests/rpc/echo.pb.h"
#include "testutil/child_process.h"

using namespace velk::fs;
using Clock = std::chrono::steady_clock;

namespace {

// Every test here drives RpcThr::SendRequest or a static RpcBinding call against a server process
// of its own, then checks the error code and where the reply bytes ended up. The RPC runtime is
// started once for the suite, while SetUp starts the server and looks up the binding that Echo and
// Ping send through. The time-out and busy-wait settings are static, so a change made in one test
// reaches the next unless it is set again. A closing Ping shows that the same binding still
// carries calls after a failure.
constexpr uint16_t kEcho = 9100;

// gtest builds a new fixture object for each test, so the server, port and binding are fresh,
// while whatever SetUpTestSuite started stays up between tests.
class Calls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcServer::SetListenAddress(INADDR_LOOPBACK);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  }
  void SetUp() override {
    // Some tests shorten this value and one leaves it at 2 seconds; setting it here keeps that
    // from reaching the next test.
    RpcBinding::SetTimeoutSeconds(5);
    port_ = server_.Start({VELK_RPC_TEST_SERVER, "0"});
    ASSERT_GT(port_, 0);
    binding_ = BindingTo(port_);
  }
  // Address and port are in host byte order, which is why INADDR_LOOPBACK goes in without htonl.
  // Asking again for the same address yields the same pointer, so callers must not treat the
  // result as a private object.
  static RpcBinding* BindingTo(int port) {
    uint32_t ip = INADDR_LOOPBACK;
    return RpcBinding::GetBindingTo(1, &ip, static_cast<uint16_t>(port),
                                    RpcBinding::ListenPort.load(), 0, false, nullptr, ServerKey,
                                    true, false);
  }
  // The defaults describe a call with no data in either direction, so a test names only what it
  // varies. The result is passed on untouched: 0, an errno value such as EPROTO, or the code of a
  // reject.
  int Echo(const test::EchoRequest& req, test::EchoResponse* resp, uint16_t proc = test::EchoProc,
           int inLen = 0, iovec* in = nullptr, int outLen = 0, iovec* out = nullptr,
           RpcIovSetupCallback cb = nullptr, void* arg = nullptr) {
    return RpcThr::SendRequest(binding_, kEcho, proc, &req, inLen, in, resp, outLen, out, cb, arg);
  }
  // A call that succeeds with the wrong payload gives -1, so it cannot pass for 0 or for the
  // ECONNREFUSED that one test expects.
  int Ping() {
    test::EchoRequest req;
    req.set_payload("ping");
    test::EchoResponse resp;
    int e = Echo(req, &resp);
    if (e == 0 && resp.payload() != "ping") return -1;
    return e;
  }
  velk::testutil::ChildProcess server_;
  int port_ = 0;
  RpcBinding* binding_ = nullptr;
};

TEST_F(Calls, ReplyAndDataGoIntoTheCallersBuffers) {
  std::string data(5000, '\0');
  // As 31 is odd, the low byte runs through 256 different values before it repeats. The buffers
  // split at 1000, which is 232 modulo 256, so bytes put back at the wrong side of the split would
  // not match.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
  iovec in[2] = {{data.data(), 1000}, {data.data() + 1000, 4000}};
  std::string back(5000, '\0');
  iovec out{back.data(), back.size()};
  test::EchoRequest req;
  req.set_payload("hello");
  req.set_echodata(true);
  test::EchoResponse resp;
  ASSERT_EQ(Echo(req, &resp, test::EchoProc, 2, in, 1, &out), 0);
  EXPECT_EQ(resp.payload(), "hello");
  EXPECT_EQ(resp.requestdatalen(), 5000u);
  EXPECT_EQ(back, data);
  // The same binding again: the call reuses the connection.
  EXPECT_EQ(Ping(), 0);
}

// The receive list lives inside the object, so it must outlive the call that got it as the
// callback argument.
struct ThreeBuffers {
  char b[3][4096];
  iovec v[3];
  static void Setup(void* arg, int dataLen, int* iovlen, iovec** iov) {
    auto* t = static_cast<ThreeBuffers*>(arg);
    EXPECT_EQ(dataLen, 10000);
    // Offers 3 * 4096 = 12288 bytes for 10000, more than needed, so that the trimming of the last
    // entry can be checked after the call.
    for (int i = 0; i < 3; i++) t->v[i] = {t->b[i], sizeof t->b[i]};
    *iovlen = 3;
    *iov = t->v;
  }
};

TEST_F(Calls, BufferFunctionChoosesBuffersAfterTheReplyMessage) {
  ThreeBuffers t;
  test::EchoRequest req;
  req.set_replydatalen(10000);
  test::EchoResponse resp;
  ASSERT_EQ(Echo(req, &resp, test::EchoProc, 0, nullptr, 0, nullptr, ThreeBuffers::Setup, &t), 0);
  // The list is cut in place to the length of the data: 10000 - 2 * 4096 = 1808.
  EXPECT_EQ(t.v[2].iov_len, 1808u);
  for (int i = 0; i < 10000; i++) {
    // Byte 5000, for example, lies in buffer 1 at offset 904. Both sides are reduced to 8 bits
    // because the pattern wraps.
    ASSERT_EQ(static_cast<uint8_t>(t.b[i / 4096][i % 4096]), static_cast<uint8_t>(i * 7 + 3)) << i;
  }
}

TEST_F(Calls, DataBeyondTheBuffersFailTheCallAndTheStreamGoesOn) {
  test::EchoRequest req;
  req.set_replydatalen(10000);
  test::EchoResponse resp;
  char small[4096];
  iovec out{small, sizeof small};
  EXPECT_EQ(Echo(req, &resp, test::EchoProc, 0, nullptr, 1, &out), EPROTO);
  // What fits is stored even though the call fails: byte 100 is 703 modulo 256 = 191.
  EXPECT_EQ(static_cast<uint8_t>(small[100]), static_cast<uint8_t>(100 * 7 + 3));
  EXPECT_EQ(Echo(req, &resp), EPROTO);  // data and no buffers at all
  // The 5904 bytes that found no room must have been taken off the stream, or this reply would be
  // read from the middle of old data.
  EXPECT_EQ(Ping(), 0);
}

TEST_F(Calls, ACallWithoutReplyMessageStillGetsTheReplyData) {
  test::EchoRequest req;
  req.set_replydatalen(5000);
  std::string back(5000, '\0');
  iovec out{back.data(), back.size()};
  ASSERT_EQ(RpcThr::SendRequest(binding_, kEcho, test::EchoProc, &req, 0, nullptr, nullptr, 1, &out,
                                nullptr, nullptr),
            0);
  for (size_t i = 0; i < back.size(); i++) {
    ASSERT_EQ(static_cast<uint8_t>(back[i]), static_cast<uint8_t>(i * 7 + 3)) << i;
  }
  // Nowhere to put them: the call fails and the stream goes on.
  EXPECT_EQ(RpcThr::SendRequest(binding_, kEcho, test::EchoProc, &req, 0, nullptr, nullptr, 0,
                                nullptr, nullptr, nullptr),
            EPROTO);
  EXPECT_EQ(Ping(), 0);
}

TEST_F(Calls, ManyLargeRequestBuffersAreWrittenInPieces) {
  // More buffers than the work area's own output list holds, and more bytes
  // than the socket takes at once: the list is written in several pieces.
  constexpr int kBufs = 48;
  // 48 buffers of 262144 bytes make 12 MiB; the server answers with only their length and XOR.
  constexpr size_t kLen = 256 * 1024;
  std::vector<std::string> bufs(kBufs);
  std::vector<iovec> in(kBufs);
  uint32_t x = 0;
  for (int i = 0; i < kBufs; i++) {
    bufs[i].assign(kLen, static_cast<char>(i * 13 + 1));
    // An even number of equal bytes XORs to 0, so a uniform buffer would add nothing to the sum.
    // With one byte changed, buffer 0 contributes 0x01 ^ 0x55 = 0x54.
    bufs[i][i] = static_cast<char>(0x55);
    in[i] = {bufs[i].data(), kLen};
    for (char c : bufs[i]) x ^= static_cast<uint8_t>(c);
  }
  // The list is not rebuilt for the second round, so partial writes that altered the caller's
  // entries would show up as a wrong length.
  for (int round = 0; round < 2; round++) {
    test::EchoRequest req;
    req.set_payload("big");
    test::EchoResponse resp;
    ASSERT_EQ(Echo(req, &resp, test::EchoProc, kBufs, in.data()), 0) << round;
    EXPECT_EQ(resp.requestdatalen(), kBufs * kLen);
    EXPECT_EQ(resp.requestdataxor(), x);
  }
  EXPECT_EQ(Ping(), 0);
}

TEST_F(Calls, SixtyFourThreadsAtOnce) {
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 64; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; i++) {
        // Thread 3 in round 7 sends "3:7" and 700 bytes of value 3, so a reply handed to the wrong
        // caller is noticed. Round 0 has no data and passes a buffer count of 0.
        std::string p = std::to_string(t) + ":" + std::to_string(i);
        std::string data(static_cast<size_t>(i * 100), static_cast<char>(t));
        iovec in{data.data(), data.size()};
        std::string back(data.size(), '\0');
        iovec out{back.data(), back.size()};
        test::EchoRequest req;
        req.set_payload(p);
        req.set_echodata(true);
        test::EchoResponse resp;
        int e = RpcThr::SendRequest(binding_, kEcho, test::EchoProc, &req, data.empty() ? 0 : 1,
                                    &in, &resp, data.empty() ? 0 : 1, &out, nullptr, nullptr);
        if (e != 0 || resp.payload() != p || back != data) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// CPU time of this process (all its threads) used while `idle` runs.
template <typename F>
double CpuMsDuring(F&& idle) {
  // User and system time are added because a polling loop uses both; the result is in
  // milliseconds.
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  };
  double before = cpu();
  idle();
  return cpu() - before;
}

TEST_F(Calls, TheLoopDoesNotSpinWhenNothingComesBack) {
  // Fast calls first, so that the loop has reason to spin between them.
  for (int i = 0; i < 300; i++) ASSERT_EQ(Ping(), 0);
  // Idle: nothing under way.
  EXPECT_LT(CpuMsDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }), 100);
  // A call whose answer does not come: the spinning stops after a few tries.
  RpcBinding::SetTimeoutSeconds(2);
  int err = 0;
  std::thread silent([&] {
    test::EchoRequest req;
    test::EchoResponse resp;
    err = Echo(req, &resp, test::DropProc);
  });
  // Lets the request go out first. Together with the 700 ms measured next this makes 800 ms, well
  // inside the 2-second time-out, so the call is still pending throughout.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One thread spinning all the time would use about 700 ms, seven times the limit.
  EXPECT_LT(CpuMsDuring([] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }), 100);
  silent.join();
  EXPECT_EQ(err, ETIMEDOUT);
  // Without the busy-wait, calls go on as before.
  RpcServer::SetBusyWaitMicros(0);
  for (int i = 0; i < 20; i++) EXPECT_EQ(Ping(), 0);
  // The setting is static and would otherwise stay at 0 for the tests that follow.
  RpcServer::SetBusyWaitMicros(50);
}

TEST_F(Calls, ASilentServerTimesOut) {
  RpcBinding::SetTimeoutSeconds(1);
  test::EchoRequest req;
  test::EchoResponse resp;
  auto t0 = Clock::now();
  EXPECT_EQ(Echo(req, &resp, test::DropProc), ETIMEDOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 2500);
  // The call gives up after 1 second and the sleep below adds 1.6, so 2.6 seconds have passed when
  // Ping runs and the reply delayed by 2.5 has already come in.
  req.set_delayms(2500);
  EXPECT_EQ(Echo(req, &resp), ETIMEDOUT);
  RpcBinding::SetTimeoutSeconds(5);
  // The late reply finds no call and is dropped; the binding goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(Ping(), 0);
}

TEST_F(Calls, RejectAndUnknownProgram) {
  test::EchoRequest req;
  test::EchoResponse resp;
  EXPECT_EQ(Echo(req, &resp, test::RejectProc), 38);
  EXPECT_EQ(Echo(req, &resp, 77), 38);  // unknown procedure: the echo program rejects it
  EXPECT_EQ(Ping(), 0);
  // An unknown program: the server closes the connection; the call fails at once.
  auto t0 = Clock::now();
  EXPECT_NE(
      RpcThr::SendRequest(binding_, 4242, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
      0);
  // The limit lies below the 5-second time-out, so passing means that the close ended the call.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(Ping(), 0);  // reconnects
}

TEST_F(Calls, ClosedConnectionFailsItsCallsAlsoThoseWithoutTimeOut) {
  test::EchoRequest req;
  test::EchoResponse resp;
  auto t0 = Clock::now();
  EXPECT_NE(Echo(req, &resp, test::CloseProc), 0);
  // With bit 0x8000 added to the procedure number the call must also end through the close; one
  // 2-second limit covers both calls.
  EXPECT_NE(Echo(req, &resp, test::CloseProc | 0x8000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(Ping(), 0);
}

// Reply and hang-up can arrive together, so a receive path that acted on the hang-up first would
// lose the payload. Repeating it gives the different timings a chance to occur.
TEST_F(Calls, AReplyThatComesWithTheHangUpIsRead) {
  for (int i = 0; i < 20; i++) {
    test::EchoRequest req;
    req.set_payload("last words");
    test::EchoResponse resp;
    ASSERT_EQ(Echo(req, &resp, test::ReplyCloseProc), 0) << i;
    EXPECT_EQ(resp.payload(), "last words");
    // Let the end of the stream be seen before the next call goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(Calls, ServerKilledMidCallThenBack) {
  std::atomic<int> err{-1};
  std::thread caller([&] {
    test::EchoRequest req;
    req.set_delayms(5000);
    test::EchoResponse resp;
    err = Echo(req, &resp);
  });
  // By now the request is with the server, which would hold its reply for another 4.7 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = Clock::now();
  server_.Kill();
  caller.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(err.load(), 0);
  EXPECT_EQ(Ping(), ECONNREFUSED);
  // The binding is tied to its address, so the new server has to take the old port for Ping to
  // reach it.
  ASSERT_EQ(server_.Start({VELK_RPC_TEST_SERVER, std::to_string(port_)}), port_);
  EXPECT_EQ(Ping(), 0);
}

TEST_F(Calls, ConnectionRefused) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // The bind used port 0, so the kernel picked a free one and only this call tells which.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);  // nobody listens there now
  RpcBinding* b = BindingTo(ntohs(a.sin_port));
  test::EchoRequest req;
  test::EchoResponse resp;
  EXPECT_EQ(RpcThr::SendRequest(b, kEcho, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
            ECONNREFUSED);
  // A failed connect must leave the binding able to try again and report the same error.
  EXPECT_EQ(RpcThr::SendRequest(b, kEcho, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
            ECONNREFUSED);
}

TEST_F(Calls, SameAddressGivesTheSameBindingFromAnyThread) {
  RpcBinding* seen[8];
  std::vector<std::thread> ts;
  // Each thread writes only its own slot and the joins come before the reads, so the array needs
  // no lock.
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { seen[i] = BindingTo(port_); });
  for (auto& t : ts) t.join();
  for (auto* b : seen) EXPECT_EQ(b, binding_);
}

// Carries the result of an asynchronous call from the callback's thread to the test. The start
// values -1 and 99 differ from the expected 0 and 1, so a field that was never set is noticed.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int err = -1;
  unsigned queue = 99;
  static void Cb(void* arg, int err) {
    auto* d = static_cast<Done*>(arg);
    std::lock_guard<std::mutex> g(d->m);
    d->err = err;
    d->queue = g_Dispatch.MyCpuQid();
    d->done = true;
    // Notifying under the lock keeps the waiter from returning, and its stack object from going
    // away, before notify_one is done.
    d->cv.notify_one();
  }
  // The predicate also covers a callback that ran before the wait began; false means 3 seconds
  // passed without one.
  bool Wait() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(3), [&] { return done; });
  }
};

TEST_F(Calls, BlacklistingFromAThreadWithoutQueueCompletesOnTheRpcQueue) {
  uint32_t uid = 4242;
  uint64_t when = 1234;
  Done d;
  BlacklistWA wa;
  RpcBinding::BlacklistUsersAndCloseConnections(&uid, &when, 1, false, Done::Cb, &d, &wa);
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.err, 0);
  EXPECT_EQ(d.queue, 1u);  // never queue 0, which no thread runs
  EXPECT_EQ(Security::GetSecurityInstance()->GetBlacklistTime(4242), 1234u);
  RpcBinding::RemoveFromBlacklist(&uid, 1);
  uint32_t other = 4243;
  RpcBinding::BlacklistUsersAndCloseConnections(&other, &when, 1, false);
  Done d2;
  BlacklistWA wa2;
  RpcBinding::BlacklistUsersAndCloseConnections(&other, &when, 1, false, Done::Cb, &d2, &wa2);
  ASSERT_TRUE(d2.Wait());
  // User 4242 was removed above, so its time reads 0 again.
  EXPECT_EQ(Security::GetSecurityInstance()->GetBlacklistTime(4242), 0u);
  EXPECT_EQ(Ping(), 0);  // connections without a blacklisted ticket stay
}

}  // namespace
