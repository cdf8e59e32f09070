// The receive path fed with arbitrary bytes over a real loopback connection: it
// must cut frames or close the connection cleanly, never crash or leak. The
// first byte picks the plain or the secure frame layout; with its bit 1 set the
// connection is first given three calls waiting for their replies (call ids
// 1000..1002, epoch 0x5eed0001, sequence numbers 500..502), so that replies
// reach the reply half: matched, parsed into the call's message, and their
// data read into a buffer of exactly the size the receiver asks for. Each call
// completes at most once and its data read at most once, after its reply; a
// call that completes without error was answered by a frame of the input (its
// epoch and call id are in it), its message is whole, and its data are bytes
// the input carried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/trace.h"
#include "proto/fileserver.pb.h"
#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/server.h"
#include "rpc/workarea.h"

using namespace velk::fs;

namespace {
int g_listen = -1;
uint16_t g_port = 0;
RpcServer* g_srv = nullptr;

// What a frame may change for the frames after it (the trace and admin
// programs set trace levels, the trace buffer's mode and size), as it was
// before the first input: put back before each input, so that one input
// never changes how the next one runs.
struct Settings {
  int rpcTrace = 0;
  uint8_t levels[Module::Total] = {};
  uint8_t mode = 0;
  uint32_t size = 0;
};
Settings g_start;

void SaveSettings() {
  g_start.rpcTrace = g_srv->TraceLevel();
  for (int m = 0; m < Module::Total; m++) g_start.levels[m] = ModuleInfo[m].level.load();
  g_start.mode = GT.Buffer(0)->mode();
  g_start.size = GT.Buffer(0)->size();
}

void RestoreSettings() {
  g_srv->SetTraceLevel(g_start.rpcTrace);
  for (int m = 0; m < Module::Total; m++) ModuleInfo[m].level.store(g_start.levels[m]);
  if (GT.Buffer(0)->mode() != g_start.mode) GT.SetMode(g_start.mode);
  if (GT.Buffer(0)->size() != g_start.size) GT.Resize(g_start.size);
}

void Setup() {
  if (g_srv != nullptr) {
    RestoreSettings();
    return;
  }
  // A write to a connection the receive path closed must fail, not kill us.
  signal(SIGPIPE, SIG_IGN);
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
  SaveSettings();
}

bool Open(int sock) { return fcntl(sock, F_GETFD) != -1; }

uint16_t LocalPort(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Connects c to the listener. A connect interrupted by a signal (libFuzzer's
// timer) goes on in the background: wait for it to finish.
bool Connect(int c) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(g_port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return false;
  pollfd p{c, POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, 5000);
  } while (r < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  return r == 1 && getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Accepts the server side of c: a connection left in the backlog by an earlier
// input (its client already gone) is closed and skipped.
int AcceptPeerOf(int c) {
  uint16_t want = LocalPort(c);
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int s = accept(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
    if (s < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ntohs(a.sin_port) == want) return s;
    close(s);
  }
}
constexpr uint32_t kEpoch = 0x5eed0001;
constexpr uint32_t kFirstCall = 1000;
constexpr uint64_t kFirstSeq = 500;
constexpr int kCalls = 3;

// One call waiting for its reply, and the read of the reply's data.
struct Pending {
  RpcWorkArea call;
  RpcWorkArea data;
  ReadFileResponse resp;
  std::vector<uint8_t> buf;
  iovec iov{};
  RpcBinding* binding = nullptr;
  int replies = 0;    // completions of the call
  int err = 0;        // the last completion's error
  int dataReads = 0;  // completions of the read of its data
  int dataErr = 0;
};
Pending* g_pending = nullptr;

void DataRead(void* arg, int err) {
  auto* p = static_cast<Pending*>(arg);
  p->dataReads++;
  p->dataErr = err;
}

// The caller's side of a completed call: data go into a buffer of at most 4 KiB,
// the size the receiver gave (what does not fit is the RPC layer's to discard).
void Replied(void* arg, int err) {
  auto* p = static_cast<Pending*>(arg);
  p->replies++;
  p->err = err;
  RpcWorkArea& w = p->call;
  if (err != 0 || w.moreToRead == 0 || w.context == nullptr) return;
  p->buf.assign(w.moreToRead < 4096 ? w.moreToRead : 4096, 0);
  p->iov = {p->buf.data(), p->buf.size()};
  RpcCallContext* ctx = w.context;
  w.context = nullptr;
  p->binding->GetData(ctx, 1, &p->iov, DataRead, p, &p->data);
}

void AddCalls(int sock) {
  if (g_pending == nullptr) g_pending = new Pending[kCalls];
  RpcConnection* c = RpcBinding::CreateAnon(sock, RpcBinding::GetPeerIp(sock), 0, false);
  RpcBinding* b = c->binding_;
  b->epoch_ = kEpoch;
  for (int i = 0; i < kCalls; i++) {
    Pending& p = g_pending[i];
    p.resp.Clear();
    p.buf.clear();
    p.replies = p.dataReads = 0;
    p.err = p.dataErr = 0;
    p.binding = b;
    RpcWorkArea& w = p.call;
    w.callId = kFirstCall + static_cast<uint32_t>(i);
    w.callEpoch = kEpoch;
    w.seqNo = kFirstSeq + static_cast<uint64_t>(i);
    w.connId = 0;
    w.callBinding = b;
    w.conn = c;
    w.context = nullptr;
    w.moreToRead = 0;
    // The last call takes the reply without a message of its own.
    w.replyMsg = i + 1 < kCalls ? &p.resp : nullptr;
    w.rawReplyCB = nullptr;
    w.doneCB_ = Replied;
    w.cbarg_ = &p;
    w.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    w.state_ = RpcWorkArea::WaitingForReply;
    RpcBinding::SaveCallWA(&w);
  }
}

bool Contains(const uint8_t* data, size_t size, const void* what, size_t n) {
  return n == 0 || memmem(data, size, what, n) != nullptr;
}

// What the calls saw must be what the input sent them.
void CheckCalls(const uint8_t* data, size_t size) {
  if (g_pending == nullptr) return;
  for (int i = 0; i < kCalls; i++) {
    const Pending& p = g_pending[i];
    if (p.replies > 1 || p.dataReads > 1) __builtin_trap();
    if (p.dataReads > 0 && p.replies == 0) __builtin_trap();
    if (p.replies == 0 || p.err != 0) continue;
    const uint32_t epoch = kEpoch;
    uint8_t id[2] = {static_cast<uint8_t>(0x80 | ((kFirstCall + i) & 0x7f)),
                     static_cast<uint8_t>((kFirstCall + i) >> 7)};
    if (!Contains(data, size, &epoch, sizeof epoch) || !Contains(data, size, id, sizeof id)) {
      __builtin_trap();
    }
    if (i + 1 < kCalls && !p.resp.IsInitialized()) __builtin_trap();
    if (p.dataReads > 0 && p.dataErr == 0 && !Contains(data, size, p.buf.data(), p.buf.size())) {
      __builtin_trap();
    }
  }
}

// Calls no reply completed leave the call table before the next input.
void DropCalls() {
  if (g_pending == nullptr) return;
  for (int i = 0; i < kCalls; i++) {
    RpcBinding::RemoveCallWA(&g_pending[i].call);
    g_pending[i].call.state_ = RpcWorkArea::Invalid;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0) return 0;
  RpcBinding::partOfSecureCluster.store((data[0] & 1) != 0);
  const bool withCalls = (data[0] & 2) != 0 && (data[0] & 1) == 0;
  data++;
  size--;
  if (size > 65536) size = 65536;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (!Connect(c)) {
    close(c);
    return 0;
  }
  int s = AcceptPeerOf(c);
  if (s < 0) {
    close(c);
    return 0;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  if (withCalls) AddCalls(s);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(c, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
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
      conn->CloseConnection(ECONNRESET, false);
    } else {
      g_srv->RemoveContextForSocket(s);
      close(s);
    }
  }
  while (g_Dispatch.Dispatch(true)) {
  }
  if (withCalls) {
    CheckCalls(data, size);
    DropCalls();
  }
  close(c);
  return 0;
}
