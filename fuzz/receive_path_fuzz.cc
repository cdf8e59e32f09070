// The receive path fed with arbitrary bytes over a real loopback connection: it
// must cut frames or close the connection cleanly, never crash or leak. The
// first byte picks the plain or the secure frame layout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "rpc/binding.h"
#include "rpc/server.h"

using namespace velk::fs;

namespace {
int g_listen = -1;
uint16_t g_port = 0;
RpcServer* g_srv = nullptr;

void Setup() {
  if (g_srv != nullptr) return;
  g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  g_srv = new RpcServer(false, nullptr);
  RpcBinding::RpcSlabInit();
  g_listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
  g_port = ntohs(a.sin_port);
  listen(g_listen, 16);
}

bool Open(int sock) { return fcntl(sock, F_GETFD) != -1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0) return 0;
  RpcBinding::partOfSecureCluster.store((data[0] & 1) != 0);
  data++;
  size--;
  if (size > 65536) size = 65536;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(g_port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return 0;
  }
  int s = accept(g_listen, nullptr, nullptr);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(c, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(c, SHUT_WR);
  // Read, run what the frames posted (replies, rejects), read again.
  for (int round = 0; round < 64; round++) {
    if (g_srv->DataArrived(s, 0) < 0) break;
    while (g_Dispatch.Dispatch(true)) {
    }
    if (!Open(s) || RpcBinding::LookupConnection(s) == nullptr) {
      if (!Open(s)) break;
    }
  }
  while (g_Dispatch.Dispatch(true)) {
  }
  if (Open(s)) {
    if (RpcConnection* conn = RpcBinding::LookupConnection(s)) {
      conn->CloseConnection(104, false);
    } else {
      g_srv->RemoveContextForSocket(s);
      close(s);
    }
  }
  while (g_Dispatch.Dispatch(true)) {
  }
  close(c);
  return 0;
}
