// A flood of short inbound connections, each delivering one frame and going
// away, driven through the receive path on this thread: the bindings they
// leave are bounded in number and in the memory they keep.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "proto/rpcheader.pb.h"
#include "rpc/binding.h"
#include "rpc/server.h"

using namespace velk::fs;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A reply frame for no call: it makes the connection an anonymous binding.
std::string StrayReply() {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(4242);
  h.set_program_proc((9100u << 16) | 1);
  h.set_sequence(1);
  h.set_callid(77);
  h.set_request(false);
  std::string hdr = h.SerializeAsString();
  uint8_t x = 0;
  for (char c : hdr) x ^= static_cast<uint8_t>(c);
  std::string f;
  uint32_t total = static_cast<uint32_t>(7 + hdr.size());
  for (int i = 3; i >= 0; i--) f.push_back(static_cast<char>(total >> (8 * i)));
  f.push_back(static_cast<char>(hdr.size() >> 8));
  f.push_back(static_cast<char>(hdr.size()));
  f.append(3, '\0');
  f.push_back(static_cast<char>(x));
  f.push_back('\0');
  return f + hdr;
}

TEST(AnonFlood, ClosedInboundBindingsAreCappedAndKeepNoBuffers) {
  signal(SIGPIPE, SIG_IGN);
  g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  auto* srv = new RpcServer(false, nullptr);
  RpcBinding::RpcSlabInit();
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(listen(l, 64), 0);
  const std::string frame = StrayReply();

  auto flood = [&](int n) {
    for (int i = 0; i < n; i++) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      int s = accept(l, nullptr, nullptr);
      ASSERT_GE(s, 0);
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      ASSERT_EQ(write(c, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      shutdown(c, SHUT_WR);
      bool closed = false;
      for (int round = 0; round < 100 && !closed; round++) {
        closed = srv->DataArrived(s, 0) < 0;
        while (g_Dispatch.Dispatch(true)) {
        }
      }
      ASSERT_TRUE(closed) << "connection " << i;
      close(c);
    }
  };
  // Warm up past the cap, then a flood four times the cap must not grow the
  // process by more than a fraction of what its bindings would hold.
  flood(RpcBinding::kMaxIdleAnon + 100);
  EXPECT_EQ(RpcBinding::IdleAnonCount(), RpcBinding::kMaxIdleAnon);
  const long before = RssKb();
  flood(4 * RpcBinding::kMaxIdleAnon);
  const long grown = RssKb() - before;
  EXPECT_EQ(RpcBinding::IdleAnonCount(), RpcBinding::kMaxIdleAnon);
  // AddressSanitizer keeps freed memory in quarantine: there only the count holds.
  if (!kAsan) {
    EXPECT_LT(grown, 4096) << "kB for " << 4 * RpcBinding::kMaxIdleAnon << " connections";
  }
  close(l);
}

}  // namespace
