// Calls on the endpoint's own binding, served in the process without a socket:
// message and data both ways, rejects, unknown programs, raw replies, replies
// carried in a data buffer, flattening limits; and the rpc counters, with one
// call to this process's own port over loopback for the socket path.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpcthr.h"
#include "tests/rpc/echo.pb.h"

using namespace velk::fs;

namespace {

constexpr uint16_t kLocalEcho = 9200;
constexpr uint16_t kReplyInBufferProc = 7;  // no reply message: the buffer holds it
constexpr uint16_t kBadBufferProc = 8;      // no reply message: the buffer is garbage

class LocalEcho : public RpcProgram {
 public:
  LocalEcho() : RpcProgram(kLocalEcho) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    test::EchoRequest req;
    if (!req.ParsePartialFromArray(msg, static_cast<int>(len))) {
      RpcThr::RejectCall(b, ctx);
      return;
    }
    if (proc == test::RejectProc) {
      RpcThr::RejectCall(b, ctx);
      return;
    }
    if (proc == test::DropProc) {
      RpcThr::ReleaseRequest(b, ctx);
      return;
    }
    if (proc == kReplyInBufferProc || proc == kBadBufferProc) {
      test::EchoResponse r;
      r.set_status(7);
      r.set_payload(req.payload());
      std::string bytes =
          proc == kBadBufferProc ? std::string("\xff\xff", 2) : r.SerializeAsString();
      iovec o{bytes.data(), bytes.size()};
      int err = RpcThr::SendReply(b, ctx, nullptr, 1, &o);
      if (proc == kBadBufferProc) badBufferReplyErr = err;
      lastReplyErr = err;
      return;
    }
    uint32_t dataLen = RpcBinding::GetGetdataLen(ctx);
    std::vector<uint8_t> data(dataLen);
    int err = 0;
    if (dataLen > 0) {
      // Odd-sized buffers, so the copy crosses element boundaries on both sides.
      std::vector<iovec> iov;
      for (uint32_t off = 0; off < dataLen; off += 1000) {
        iov.push_back({data.data() + off, dataLen - off < 1000 ? dataLen - off : 1000});
      }
      err = RpcThr::GetData(b, ctx, static_cast<int>(iov.size()), iov.data());
    }
    test::EchoResponse resp;
    resp.set_status(err);
    resp.set_payload(req.payload());
    resp.set_requestdatalen(dataLen);
    uint32_t x = 0;
    for (uint8_t c : data) x ^= c;
    resp.set_requestdataxor(x);
    std::vector<uint8_t> out(req.replydatalen());
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    iovec o[2] = {{out.data(), out.size() / 2},
                  {out.data() + out.size() / 2, out.size() - out.size() / 2}};
    lastReplyErr = RpcThr::SendReply(b, ctx, &resp, out.empty() ? 0 : 2, o);
  }
  static inline std::atomic<int> lastReplyErr{0};
  // Only the bad-buffer reply's result: an earlier call's reply may still finish
  // after it and change lastReplyErr.
  static inline std::atomic<int> badBufferReplyErr{1};
};

class LocalCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcServer::SetListenAddress(INADDR_LOOPBACK);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 4), 0);
    RpcThr::ExportProgram(new LocalEcho());
  }
  static RpcBinding* Self() { return g_Server.load()->LocalBinding(); }
  static int Call(uint16_t proc, const test::EchoRequest& req, test::EchoResponse* resp,
                  int inLen = 0, iovec* in = nullptr, int outLen = 0, iovec* out = nullptr,
                  uint16_t prog = kLocalEcho) {
    return RpcThr::SendRequest(Self(), prog, proc, &req, inLen, in, resp, outLen, out, nullptr,
                               nullptr);
  }
};

TEST_F(LocalCalls, SelfBindingIsLocalAndServesMessageAndDataBothWays) {
  ASSERT_NE(Self(), nullptr);
  EXPECT_EQ(Self()->State(), RpcBinding::Local);
  const uint64_t local0 = RpcCounter(&RpcStats::localCallsRecd);
  const uint64_t made0 = RpcCounter(&RpcStats::callsMade);
  const uint64_t sent0 = RpcCounter(&RpcStats::bytesSent);
  // Sizes around the context's 1536-byte buffer and across several buffers.
  for (uint32_t n : {0u, 1u, 1536u, 1537u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n);
    uint32_t x = 0;
    for (uint32_t i = 0; i < n; i++) x ^= (in[i] = static_cast<uint8_t>(i * 13 + 1));
    // The request data in three pieces.
    iovec inv[3] = {
        {in.data(), n / 3}, {in.data() + n / 3, n / 3}, {in.data() + 2 * (n / 3), n - 2 * (n / 3)}};
    test::EchoRequest req;
    req.set_payload(std::string(n, 'p'));
    req.set_replydatalen(n);
    test::EchoResponse resp;
    std::vector<uint8_t> out(n + 5, 0xEE);
    iovec ov[2] = {{out.data(), 777 < n ? 777 : n},
                   {out.data() + (777 < n ? 777 : n), out.size() - (777 < n ? 777 : n)}};
    ASSERT_EQ(Call(test::EchoProc, req, &resp, 3, inv, 2, ov), 0);
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.payload(), std::string(n, 'p'));
    EXPECT_EQ(resp.requestdatalen(), n);
    EXPECT_EQ(resp.requestdataxor(), x);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(out[i], static_cast<uint8_t>(i * 7 + 3)) << i;
    EXPECT_EQ(out[n], 0xEE);  // nothing beyond the data
  }
  EXPECT_EQ(RpcCounter(&RpcStats::localCallsRecd) - local0, 5u);
  // Nothing went over a socket.
  EXPECT_EQ(RpcCounter(&RpcStats::callsMade), made0);
  EXPECT_EQ(RpcCounter(&RpcStats::bytesSent), sent0);
}

TEST_F(LocalCalls, ErrorsOfTheLocalPath) {
  test::EchoRequest req;
  req.set_payload("x");
  test::EchoResponse resp;
  EXPECT_EQ(Call(1, req, &resp, 0, nullptr, 0, nullptr, 9999), 38) << "unknown program";
  EXPECT_EQ(Call(test::RejectProc, req, &resp), 38) << "rejected";
  EXPECT_EQ(Call(test::DropProc, req, &resp), 110) << "released without an answer";
  // A request that cannot be serialized (a required field missing) fails the call.
  test::EchoResponse unserializable;
  EXPECT_EQ(RpcThr::SendRequest(Self(), kLocalEcho, 1, &unserializable, 0, nullptr, &resp, 0,
                                nullptr, nullptr, nullptr),
            38);
  // Reply data the caller has no buffers for: surplus dropped, 71.
  req.set_replydatalen(100);
  std::vector<uint8_t> small(10);
  iovec ov{small.data(), small.size()};
  EXPECT_EQ(Call(test::EchoProc, req, &resp, 0, nullptr, 1, &ov), 71);
  // A reply carried in a data buffer is parsed into the caller's message; one
  // that does not parse gives -2 to both sides.
  test::EchoResponse r2;
  EXPECT_EQ(Call(kReplyInBufferProc, req, &r2), 0);
  EXPECT_EQ(r2.status(), 7);
  EXPECT_EQ(r2.payload(), "x");
  EXPECT_EQ(Call(kBadBufferProc, req, &r2), -2);
  // The replier learns it right after the caller.
  for (int i = 0; i < 400 && LocalEcho::badBufferReplyErr.load() != -2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(LocalEcho::badBufferReplyErr.load(), -2);
  // The endpoint goes on serving.
  req.set_replydatalen(0);
  EXPECT_EQ(Call(test::EchoProc, req, &resp), 0);
}

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int err = -1000;
  bool done = false;
  std::string raw;
  static void Done(void* arg, int err) {
    auto* w = static_cast<Waiter*>(arg);
    std::lock_guard<std::mutex> g(w->m);
    w->err = err;
    w->done = true;
    w->cv.notify_one();
  }
  static void Raw(int len, const void* bytes, void* arg) {
    static_cast<Waiter*>(arg)->raw.assign(static_cast<const char*>(bytes), len);
  }
  int Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(10), [&] { return done; });
    return done ? err : -1000;
  }
};

TEST_F(LocalCalls, CallWithoutReplyMessageGetsTheSerializedReply) {
  Waiter w;
  RpcWorkArea wa;
  wa.rawReplyCB = Waiter::Raw;
  wa.rawReplyCBArg = &w;
  test::EchoRequest req;
  req.set_payload("raw");
  Self()->SendRequest(kLocalEcho, test::EchoProc, &req, -1, nullptr, 0, nullptr, 5, nullptr,
                      nullptr, Waiter::Done, &w, &wa);
  ASSERT_EQ(w.Wait(), 0);
  test::EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(w.raw));
  EXPECT_EQ(resp.payload(), "raw");
}

TEST(FlattenMsgIntoContext, LimitsAndLayout) {
  struct Case {
    const char* what;
    int msgBytes;  // -1: no message
    int dataBytes;
    bool unserializable;
    int want;
    RpcCallContext::States state;
  } cases[] = {
      {"small message", 10, 0, false, 0, RpcCallContext::HaveRequest},
      {"message with data", 10, 5000, false, 0, RpcCallContext::WaitingForDataRead},
      {"message above the buffer", 3000, 0, false, 0, RpcCallContext::HaveRequest},
      {"message too large", 0xFFFFFF, 0, false, -3, RpcCallContext::Init},
      {"required field missing", 0, 0, true, -2, RpcCallContext::Init},
      {"data as the message", -1, 2000, false, 0, RpcCallContext::HaveRequest},
      {"data as the message too large", -1, 0x1000000, false, -4, RpcCallContext::Init},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::EchoRequest req;
    test::EchoResponse bad;
    if (c.msgBytes > 0) req.set_payload(std::string(static_cast<size_t>(c.msgBytes), 'm'));
    const google::protobuf::MessageLite* msg = nullptr;
    if (c.unserializable) {
      msg = &bad;
    } else if (c.msgBytes >= 0) {
      msg = &req;
    }
    std::vector<uint8_t> data(static_cast<size_t>(c.dataBytes));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    iovec v[2] = {{data.data(), data.size() / 2},
                  {data.data() + data.size() / 2, data.size() - data.size() / 2}};
    RpcCallContext* ctx = RpcCallContext::Allocate(-1);
    EXPECT_EQ(RpcServer::FlattenMsgIntoContext(ctx, msg, 2, v), c.want);
    if (c.want == 0) {
      EXPECT_EQ(ctx->state, c.state);
      std::string m(reinterpret_cast<char*>(ctx->decryptedMsg), ctx->decryptedMsgLen);
      if (msg != nullptr) {
        EXPECT_EQ(m, req.SerializeAsString());
        EXPECT_EQ(ctx->dataLen, data.size());
      } else {
        EXPECT_EQ(m, std::string(data.begin(), data.end()));
        EXPECT_EQ(ctx->dataLen, 0u);
      }
    }
    ctx->Free();
  }
}

TEST_F(LocalCalls, CountersOfACallOverTheSocketAndOfPokes) {
  // A binding to this process's own port that is not the self-binding: the
  // call leaves through the socket and comes back in.
  uint32_t ip = INADDR_LOOPBACK;
  uint16_t port = RpcBinding::ListenPort.load();
  RpcBinding* b =
      RpcBinding::GetBindingTo(1, &ip, port, port, 0, false, nullptr, ServerKey, true, false);
  ASSERT_NE(b, Self());
  test::EchoRequest req;
  req.set_payload("over the wire");
  test::EchoResponse resp;
  // A first call sets the connection up, so the second one is counted alone.
  ASSERT_EQ(RpcThr::SendRequest(b, kLocalEcho, test::EchoProc, &req, 0, nullptr, &resp, 0, nullptr,
                                nullptr, nullptr),
            0);
  const uint64_t made = RpcCounter(&RpcStats::callsMade), recd = RpcCounter(&RpcStats::callsRecd);
  const uint64_t sent = RpcCounter(&RpcStats::bytesSent), in = RpcCounter(&RpcStats::bytesRecd);
  const uint64_t local = RpcCounter(&RpcStats::localCallsRecd);
  ASSERT_EQ(RpcThr::SendRequest(b, kLocalEcho, test::EchoProc, &req, 0, nullptr, &resp, 0, nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(resp.payload(), "over the wire");
  EXPECT_EQ(RpcCounter(&RpcStats::callsMade) - made, 1u);
  EXPECT_EQ(RpcCounter(&RpcStats::callsRecd) - recd, 1u);
  EXPECT_EQ(RpcCounter(&RpcStats::localCallsRecd), local);
  // Two frames went out and came in: each received frame counts its bytes
  // after the 11-byte prefix plus 13, two more than its size on the wire.
  const uint64_t sentNow = RpcCounter(&RpcStats::bytesSent) - sent;
  EXPECT_GT(sentNow, 2u * 11);
  EXPECT_EQ(RpcCounter(&RpcStats::bytesRecd) - in, sentNow + 4);
  // A poke is counted once it is made; one under way is not repeated.
  const uint64_t pokes = RpcCounter(&RpcStats::pokes);
  for (int i = 0; i < 200 && RpcCounter(&RpcStats::pokes) == pokes; i++) {
    g_Server.load()->Poke();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(RpcCounter(&RpcStats::pokes), pokes);
}

}  // namespace
