// Calls from this process to a hand-written peer on a real socket that answers
// with broken or false replies: a reply cut inside its header or message, a
// reply for a call id never sent, a second reply for a call already done, and
// a reply whose data run past what the caller took. Each must end in a clean
// error or the right reply, and a cut stream must give way to a new one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proto/rpcheader.pb.h"
#include "rpc/rpcthr.h"
#include "tests/rpc/echo.pb.h"

using namespace velk::fs;

namespace {

constexpr uint16_t kEcho = 9100;

bool ReadExact(int s, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = read(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int s, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t r = write(s, b.data() + off, b.size() - off);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

uint8_t Xor(const std::string& b) {
  uint8_t x = 0;
  for (char c : b) x ^= static_cast<uint8_t>(c);
  return x;
}

// A plain frame: BE32 length of the rest, BE16 header length, LE24 message
// length, XOR of the header, XOR of the message, header, message, data.
std::string Frame(const RpcHeader& h, const std::string& msg, const std::string& data = "") {
  std::string hdr = h.SerializeAsString();
  std::string f;
  uint32_t total = static_cast<uint32_t>(7 + hdr.size() + msg.size() + data.size());
  for (int i = 3; i >= 0; i--) f.push_back(static_cast<char>(total >> (8 * i)));
  f.push_back(static_cast<char>(hdr.size() >> 8));
  f.push_back(static_cast<char>(hdr.size()));
  for (int i = 0; i < 3; i++) f.push_back(static_cast<char>(msg.size() >> (8 * i)));
  f.push_back(static_cast<char>(Xor(hdr)));
  f.push_back(static_cast<char>(Xor(msg)));
  return f + hdr + msg + data;
}

// One request as the peer read it.
struct Request {
  RpcHeader hdr;
  test::EchoRequest msg;
};

bool ReadRequest(int s, Request* r) {
  uint8_t len[4];
  if (!ReadExact(s, len, 4)) return false;
  uint32_t total =
      (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  std::string rest(total, '\0');
  if (total < 7 || !ReadExact(s, rest.data(), total)) return false;
  auto* p = reinterpret_cast<const uint8_t*>(rest.data());
  uint32_t hlen = (uint32_t{p[0]} << 8) | p[1];
  uint32_t mlen = p[2] | (uint32_t{p[3]} << 8) | (uint32_t{p[4]} << 16);
  if (7 + hlen + mlen > total) return false;
  return r->hdr.ParseFromArray(p + 7, static_cast<int>(hlen)) &&
         r->msg.ParsePartialFromArray(p + 7 + hlen, static_cast<int>(mlen));
}

// The reply header of a request: the same call, epoch and sequence.
RpcHeader ReplyHeader(const Request& r) {
  RpcHeader h = r.hdr;
  h.set_request(false);
  h.clear_port();
  h.clear_ipaddr();
  return h;
}

std::string EchoReply(const std::string& payload) {
  test::EchoResponse m;
  m.set_status(0);
  m.set_payload(payload);
  return m.SerializeAsString();
}

// A listening socket whose connections a test script serves in a thread.
class Peer {
 public:
  using Script = std::function<void(Peer*)>;
  explicit Peer(Script script) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 8);
    thread_ = std::thread([this, script] { script(this); });
  }
  ~Peer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    for (int s : conns_) close(s);
    close(listen_);
  }
  // The next connection (within 10 s), or -1.
  int Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    int s = accept(listen_, nullptr, nullptr);
    if (s >= 0) conns_.push_back(s);
    return s;
  }
  // True when the client closed s within 10 s.
  static bool ClosedByClient(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(s, &c, 1) == 0;
  }
  uint16_t port() const { return port_; }
  std::atomic<bool> closedSeen{false};

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
  std::thread thread_;
};

class HostileReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcServer::SetListenAddress(INADDR_LOOPBACK);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 0), 0);
  }
  void SetUp() override { RpcBinding::SetTimeoutSeconds(2); }
  void TearDown() override { RpcBinding::SetTimeoutSeconds(30); }
  static RpcBinding* BindingTo(uint16_t port) {
    uint32_t ip = INADDR_LOOPBACK;
    return RpcBinding::GetBindingTo(1, &ip, port, RpcBinding::ListenPort.load(), 0, false, nullptr,
                                    ServerKey, true, false);
  }
  static int Echo(RpcBinding* b, const std::string& payload, test::EchoResponse* resp,
                  int outLen = 0, iovec* out = nullptr) {
    test::EchoRequest req;
    req.set_payload(payload);
    return RpcThr::SendRequest(b, kEcho, test::EchoProc, &req, 0, nullptr, resp, outLen, out,
                               nullptr, nullptr);
  }
};

// A reply that stops inside its header, or inside its message (one read
// whole into the frame buffer, or one too large for it, whose header is read
// first), times the call out and closes the stream; the next call connects
// again and succeeds.
TEST_F(HostileReplies, AReplyCutPartWayClosesTheStreamAndTheNextCallReconnects) {
  struct Case {
    const char* name;
    size_t msgLen;
    bool inMessage;  // else cut in the header
  };
  const Case cases[] = {
      {"cut in the header", 200, false},
      {"cut in the message", 200, true},
      {"cut in a large message", 8000, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer peer([tc](Peer* p) {
      int s = p->Accept();
      Request r;
      if (s < 0 || !ReadRequest(s, &r)) return;
      std::string f = Frame(ReplyHeader(r), EchoReply(std::string(tc.msgLen, 'x')));
      const size_t headerEnd = 11 + ReplyHeader(r).ByteSizeLong();
      WriteAll(s, f.substr(0, tc.inMessage ? headerEnd + tc.msgLen / 2 : 14));
      p->closedSeen = Peer::ClosedByClient(s);
      int t = p->Accept();
      if (t < 0 || !ReadRequest(t, &r)) return;
      WriteAll(t, Frame(ReplyHeader(r), EchoReply(r.msg.payload())));
    });
    RpcBinding* b = BindingTo(peer.port());
    test::EchoResponse resp;
    EXPECT_EQ(Echo(b, "first", &resp), ETIMEDOUT);
    resp.Clear();
    EXPECT_EQ(Echo(b, "second", &resp), 0);
    EXPECT_EQ(resp.payload(), "second");
    EXPECT_TRUE(peer.closedSeen.load());
  }
}

// A call that times out while another call's reply has stopped part-way on
// the same connection leaves the stream alone: the stalled reply belongs to a
// call still waiting, and when its bytes come again that call completes.
TEST_F(HostileReplies, ATimeOutLeavesAnotherCallsStalledReplyAlone) {
  Peer peer([](Peer* p) {
    int s = p->Accept();
    Request waiting, silent;
    if (s < 0 || !ReadRequest(s, &waiting) || !ReadRequest(s, &silent)) return;
    // The two requests may go out in either order.
    if (waiting.msg.payload() != "waiting") std::swap(waiting, silent);
    std::string f = Frame(ReplyHeader(waiting), EchoReply(std::string(8000, 'w')));
    WriteAll(s, f.substr(0, f.size() / 2));
    // Longer than the silent call's time-out (1 s, fired within 2 s).
    pollfd q{s, POLLIN, 0};
    p->closedSeen = poll(&q, 1, 3500) == 1;
    WriteAll(s, f.substr(f.size() / 2));
  });
  RpcBinding* b = BindingTo(peer.port());
  // A started request is read until its call ends: one message each.
  test::EchoRequest waitingReq, silentReq;
  waitingReq.set_payload("waiting");
  silentReq.set_payload("silent");
  test::EchoResponse waitingResp, silentResp;
  RpcBinding::SetTimeoutSeconds(20);
  RpcThrWorkArea* w = RpcThr::StartRequest(b, kEcho, test::EchoProc, &waitingReq, 0, nullptr,
                                           &waitingResp, 0, nullptr, nullptr, nullptr);
  RpcBinding::SetTimeoutSeconds(1);
  RpcThrWorkArea* t = RpcThr::StartRequest(b, kEcho, test::EchoProc, &silentReq, 0, nullptr,
                                           &silentResp, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(RpcThr::WaitRequest(t), ETIMEDOUT);
  EXPECT_EQ(RpcThr::WaitRequest(w), 0);
  EXPECT_TRUE(waitingResp.payload() == std::string(8000, 'w'));
  EXPECT_FALSE(peer.closedSeen.load());
}

// Replies that match no call waiting for them complete nothing: one for a
// call id never sent, one from an earlier epoch, and a second reply of a call
// already answered. The call then gets its own reply.
TEST_F(HostileReplies, RepliesForNoWaitingCallAreDropped) {
  Peer peer([](Peer* p) {
    int s = p->Accept();
    Request r;
    if (s < 0 || !ReadRequest(s, &r)) return;
    RpcHeader never = ReplyHeader(r);
    never.set_callid(r.hdr.callid() + 100000);
    RpcHeader stale = ReplyHeader(r);
    stale.set_epoch(r.hdr.epoch() + 7);
    WriteAll(s, Frame(never, EchoReply("never sent"), std::string(3000, 'n')) +
                    Frame(stale, EchoReply("stale")) +
                    Frame(ReplyHeader(r), EchoReply(r.msg.payload())));
    Request first = r;
    if (!ReadRequest(s, &r)) return;
    // The first call's reply once more, with data, ahead of the second's.
    WriteAll(s, Frame(ReplyHeader(first), EchoReply("again"), std::string(100, 'a')) +
                    Frame(ReplyHeader(r), EchoReply(r.msg.payload())));
    if (!ReadRequest(s, &r)) return;
    WriteAll(s, Frame(ReplyHeader(r), EchoReply(r.msg.payload())));
  });
  RpcBinding* b = BindingTo(peer.port());
  for (const char* payload : {"one", "two", "three"}) {
    test::EchoResponse resp;
    ASSERT_EQ(Echo(b, payload, &resp), 0) << payload;
    EXPECT_EQ(resp.payload(), payload);
  }
}

// Data beyond the buffers the caller gave fail the call (EPROTO) without a
// byte written past them; the stream goes on.
TEST_F(HostileReplies, DataPastTheCallersBuffersFailTheCallOnly) {
  Peer peer([](Peer* p) {
    int s = p->Accept();
    Request r;
    if (s < 0 || !ReadRequest(s, &r)) return;
    WriteAll(s, Frame(ReplyHeader(r), EchoReply("long"), std::string(6000, 'd')));
    if (!ReadRequest(s, &r)) return;
    WriteAll(s, Frame(ReplyHeader(r), EchoReply(r.msg.payload()), "abcd"));
  });
  RpcBinding* b = BindingTo(peer.port());
  std::string buf(4096 + 64, 'G');
  iovec out{buf.data(), 4096};
  test::EchoResponse resp;
  EXPECT_EQ(Echo(b, "long", &resp, 1, &out), EPROTO);
  EXPECT_EQ(buf.substr(0, 4096), std::string(4096, 'd'));
  EXPECT_EQ(buf.substr(4096), std::string(64, 'G'));
  out = {buf.data(), 4};
  resp.Clear();
  EXPECT_EQ(Echo(b, "after", &resp, 1, &out), 0);
  EXPECT_EQ(resp.payload(), "after");
  EXPECT_EQ(buf.substr(0, 4), "abcd");
}

}  // namespace
