// The RPC endpoint: construction, programs, listening, subnets, advertised
// addresses, the wake-up, and the table of receive contexts.
#include "rpc/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/admin.h"
#include "rpc/rpc_stats.h"
#include "rpc/secure_program.h"
#include "rpc/session_keys.h"
#include "security/security.h"

namespace velk::fs {

// The process's current server: set by the constructor, cleared by the destructor, and null in
// between, so readers have to test it.
std::atomic<RpcServer*> g_Server{nullptr};
int RpcServer::numInlineNewCalls[GlobalDispatch::CpuQ_Max];
static std::atomic<uint32_t> g_listenAddress{INADDR_ANY};

// Takes host byte order, which Listen converts. Sockets that already listen keep their address.
void RpcServer::SetListenAddress(uint32_t hostOrderIp) { g_listenAddress.store(hostOrderIp); }

void RpcProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t,
                                void*) {
  // A program without its own handler must have a dispatch function; refuse the
  // call rather than leave the peer waiting.
  binding->RejectCall(ctx);
}

// Looks the server up on each call instead of capturing it, so a wake-up without a server does
// nothing.
static void PokeRpcQueue() {
  RpcServer* s = g_Server.load(std::memory_order_acquire);
  if (s != nullptr) s->Poke();
}

// The order matters: the subnets are parsed before the interfaces are filtered by them, and the
// wake-up descriptor exists before g_Server and the queue waker make Poke reachable.
RpcServer::RpcServer(bool separateRpcThread, const char* clusterName)
    : RpcProgram(0, RejectUnknownPrograms), separateRpcThread_(separateRpcThread) {
  // Marks the slots as unused with -1, since 0 is a valid descriptor.
  for (int& s : socks_) s = -1;
  RpcBinding::QoxSlabInit();
  if (const char* t = std::getenv("VELK_RPCTRACE")) {
    // Keeps the low 14 bits only: a setting of 16385 (0x4001) becomes 1.
    trace_.store(static_cast<int>(std::strtol(t, nullptr, 10)) & 0x3FFF);
  }
  InstallSecureTransport();
  RpcBinding::partOfSecureCluster.store(
      clusterName != nullptr && Security::GetSecurityInstance()->IsSecurityEnabled(clusterName));
  if (const char* r = std::getenv("VELK_SESSION_KEY_RENEWAL_SECS")) {
    SessionKeys::SetRenewalTimeSecs(static_cast<int>(std::strtol(r, nullptr, 10)));
  }
  if (const char* sn = std::getenv("VELK_SUBNETS")) {
    // Parsed from a copy: the environment stays as it was.
    ExtractSubnets(sn, subnetPrefix_, subnetShift_, MaxSubnets);
    if (trace_.load() > 0) {
      for (int i = 0; i < MaxSubnets && subnetPrefix_[i] != 0; i++) {
        VELK_TRACE(RPC, Err, "SUBNET: prefix %x, shift %d\n", subnetPrefix_[i], subnetShift_[i]);
      }
    }
  }
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) {
    VELK_TRACE(RPC, Err, "getifaddrs: %s\n", std::strerror(errno));
  } else {
    // Collects IPv4 addresses of interfaces that are up, in the system's order, until MaxIps are
    // found. Further addresses are left out.
    for (ifaddrs* i = ifa; i != nullptr && numIps_ < RpcBinding::MaxIps; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_name != nullptr && std::strstr(i->ifa_name, ":~m") != nullptr) continue;
      uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      // Loopback addresses are kept even when the subnet list does not cover them;
      // GetLocalIpAddresses filters them out again.
      if (IpInAllowedSubnets(ip) || (ip >> 24) == 127) ip_[numIps_++] = ip;
    }
    freeifaddrs(ifa);
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Only the low 32 bits remain. For example, 1000 seconds and 250 microseconds give 100250.
  RpcBinding::RpcBindingEpoch.store(static_cast<uint32_t>(tv.tv_sec * 100 + tv.tv_usec));
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) VELK_TRACE(RPC, Err, "epoll create: %s\n", std::strerror(errno));
  epollAcceptFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollAcceptFd_ < 0) VELK_TRACE(RPC, Err, "epoll accept create: %s\n", std::strerror(errno));
  // The wake-up of the loop: an eventfd in the loop's epoll set.
  wakeupFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  // Level-triggered, so the loop keeps seeing the event until ClearPoke has read the counter.
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint32_t>(wakeupFd_);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeupFd_, &ev) != 0)
    VELK_TRACE(RPC, Err, "epoll-ctl-add wakeup: %s\n", std::strerror(errno));
  g_Server.store(this, std::memory_order_release);
  GlobalDispatch::SetRpcQueueWaker(PokeRpcQueue);
  admin_ = new RpcAdminServer();
  ExportProgram(admin_, GlobalDispatch::CpuQ_Rpc);
  secure_ = new SecureServer(getuid());
  ExportProgram(secure_, GlobalDispatch::CpuQ_Rpc);
}

RpcServer::~RpcServer() {
  // The waker goes first, so that the queue no longer reaches for a server whose descriptors are
  // about to be closed.
  GlobalDispatch::SetRpcQueueWaker(nullptr);
  RpcServer* self = this;
  // Clears the pointer only if it still names this server; another one that has replaced it stays.
  g_Server.compare_exchange_strong(self, nullptr);
  for (int& s : socks_) {
    if (s >= 0) close(s);
    s = -1;
  }
  if (sockONC_.load() >= 0) close(sockONC_.exchange(-1));
  delete[] whitelistPrefix_;
  delete[] whitelistShift_;
  if (wakeupFd_ >= 0) close(wakeupFd_);
  if (epollFd_ >= 0) close(epollFd_);
  if (epollAcceptFd_ >= 0) close(epollAcceptFd_);
  // The two built-in programs are owned here. Other exported programs are not deleted.
  delete admin_;
  delete secure_;
}

// Puts the program at the front of its hash chain. The mutex orders writers only, as LookupProgram
// reads without it; so cpuQ_ and next_ are set before the release store makes the program visible.
// A program exported later under the same number is found first and hides the earlier one.
bool RpcServer::ExportProgram(RpcProgram* prog, int queue) {
  VELK_ASSERT(prog->programId_ != RpcBinding::ReservedProgramId, "fs/rpc/rpcserver");
  std::lock_guard<std::mutex> g(pokeMtx_);
  prog->cpuQ_ = queue;
  auto& head = programs_[prog->programId_ % ProgramTabSize];
  prog->next_ = head.load();
  head.store(prog, std::memory_order_release);
  return true;
}

RpcProgram* RpcServer::LookupProgram(uint32_t programId) {
  for (RpcProgram* p = programs_[programId % ProgramTabSize].load(std::memory_order_acquire);
       p != nullptr; p = p->next_) {
    if (p->programId_ == programId) return p;
  }
  return nullptr;
}

// The program number is the upper half of program_proc: 262209537 is program 4001, procedure 1.
void RpcServer::RejectUnknownPrograms(RpcBinding* binding, RpcCallContext* ctx) {
  if (RpcTraceLevel() > 0) {
    VELK_TRACE(RPC, Err, "unrecognized program invoked: program %d, procedure %d\n",
               ctx->hdr.program_proc() >> 16, ctx->procedureId);
  }
  binding->RejectCall(ctx);
}

// Opens a listening socket and returns its port, or a negative errno. The server's fields are set
// only after listen has succeeded, so a failed attempt leaves the slot free.
int RpcServer::Listen(uint16_t port, bool onc, int slot) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    // Saved at once, because tracing and close may change errno.
    int e = errno;
    VELK_TRACE(RPC, Err, "socket: error %d\n", e);
    return -e;
  }
  int one = 1;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(g_listenAddress.load());
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    VELK_TRACE(RPC, Err, "bind: error %d\n", e);
    close(s);
    return -e;
  }
  // With port 0 the kernel picks a port at bind, so the real number is read back for the caller.
  if (port == 0) {
    socklen_t len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int e = errno;
      VELK_TRACE(RPC, Err, "getsockname: error %d\n", e);
      close(s);
      return -e;
    }
    port = ntohs(a.sin_port);
  }
  if (listen(s, 3000) != 0) {
    int e = errno;
    VELK_TRACE(RPC, Err, "listen: error %d\n", e);
    close(s);
    return -e;
  }
  if (!onc) {
    socks_[slot] = s;
    ports_[slot] = port;
    uint16_t zero = 0;
    // Succeeds only while ListenPort is 0, so the first port to listen stays there.
    RpcBinding::ListenPort.compare_exchange_strong(zero, port);
  } else {
    sockONC_.store(s);
    // Stored after the socket with release order: a reader that acquires the port also sees its
    // socket.
    portONC_.store(port, std::memory_order_release);
  }
  AddSocketToListen(s);
  return port;
}

int RpcServer::ListenOn(uint16_t port, bool wellKnownServer) {
  // Each successful call uses up a slot. A failed Listen does not advance numPorts_, so its slot
  // is used again.
  if (numPorts_ >= MaxPorts) return -7;
  if (trace_.load() > 0) {
    for (int i = 0; i < numIps_; i++) {
      VELK_TRACE(RPC, Err, "Using IP %s\n", IpPort(ip_[i], port).c_str());
    }
  }
  int r = Listen(port, false, numPorts_);
  if (r > 0) {
    numPorts_++;
    // The endpoint's binding to itself: its calls are served in the process.
    uint16_t p = wellKnownServer ? static_cast<uint16_t>(r) : port;
    RpcBinding* self =
        RpcBinding::GetBindingTo(numIps_, ip_, p, p, 0, false, nullptr, ServerKey, false, false);
    self->doNotTimeout_ = 1;
    self->allowImpersonation_ = 1;
    // The binding is marked Local before localBinding_ publishes it, so a reader that acquires the
    // pointer finds it ready.
    self->connectState_.store(RpcBinding::Local);
    localBinding_.store(self, std::memory_order_release);
  }
  return r;
}

// Returns the slot, not a truth value: slot 0 is a match and -1 means no match. Unused slots hold
// -1 and are skipped.
int RpcServer::IsListenSocket(int sock) {
  for (int i = 0; i < MaxPorts; i++) {
    if (socks_[i] >= 0 && socks_[i] == sock) return i;
  }
  return -1;
}

// Wakes the loop, folding repeated calls into one write. While poked_ is set a wake-up is already
// due, so the first test avoids the lock and the system call; the second settles a race between
// callers.
void RpcServer::Poke() {
  if (poked_.load()) return;
  std::lock_guard<std::mutex> g(pokeMtx_);
  if (poked_.load()) return;
  poked_.store(true);
  CountRpc(&RpcStats::pokes);
  uint64_t one = 1;
  ssize_t n = write(wakeupFd_, &one, sizeof one);
  (void)n;  // a full counter is still readable, so the loop wakes anyway
}

// The read resets the counter to zero, and holding the mutex keeps a Poke from falling between it
// and the store. A Poke that found poked_ set wrote nothing, so the loop must look for work after
// this call, not only before it.
void RpcServer::ClearPoke() {
  std::lock_guard<std::mutex> g(pokeMtx_);
  uint64_t v;
  ssize_t n = read(wakeupFd_, &v, sizeof v);
  (void)n;
  poked_.store(false);
}

int RpcServer::ExtractSubnets(const char* text, uint32_t* prefix, uint8_t* shift, int n) {
  std::string copy(text);
  int count = 0;
  size_t pos = 0;
  while (count < n && pos <= copy.size()) {
    size_t comma = copy.find(',', pos);
    std::string entry =
        copy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t slash = entry.find('/');
    if (slash == std::string::npos || slash + 1 >= entry.size()) break;
    long len = std::strtol(entry.c_str() + slash + 1, nullptr, 10);
    if (len < 0 || len > 32) break;
    uint32_t addr = 0;
    int parts = 0;
    size_t p = 0;
    std::string a = entry.substr(0, slash);
    while (parts < 4 && p <= a.size()) {
      size_t dot = a.find('.', p);
      long v = std::strtol(a.c_str() + p, nullptr, 10);
      addr = addr * 256 + static_cast<uint32_t>(v & 0xFF);
      parts++;
      if (dot == std::string::npos) break;
      p = dot + 1;
    }
    // Fills in missing parts with zeros: 10.1 has reached 2561 after two parts, and two more
    // shifts make it 0x0A010000.
    for (; parts < 4; parts++) addr <<= 8;
    // The shift is taken modulo 32, so a length of 0 keeps the whole address.
    uint8_t sh = static_cast<uint8_t>(32 - len);
    prefix[count] = addr >> (sh % 32);
    shift[count] = sh;
    count++;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // A prefix of 0 ends the list. A full array has no such mark, so readers must also stop at n.
  if (count < n) {
    prefix[count] = 0;
    shift[count] = 0;
  }
  return count;
}

bool RpcServer::IpInGivenSubnets(uint32_t ip, const uint32_t* prefix, const uint8_t* shift, int n) {
  if (n <= 0 || prefix[0] == 0) return true;
  for (int i = 0; i < n && prefix[i] != 0; i++) {
    if ((ip >> (shift[i] % 32)) == prefix[i]) return true;
  }
  return false;
}

bool RpcServer::IpInAllowedSubnets(uint32_t ip) {
  return IpInGivenSubnets(ip, subnetPrefix_, subnetShift_, MaxSubnets);
}

bool RpcServer::IsLocalIP(uint32_t ip) {
  for (int i = 0; i < numIps_; i++) {
    if (ip_[i] == ip) return true;
  }
  return false;
}

// Leaves out 127.x addresses, which mean nothing to another host. Writes at most n entries and
// returns how many.
int RpcServer::GetLocalIpAddresses(uint32_t* out, int n) {
  int k = 0;
  for (int i = 0; i < numIps_ && k < n; i++) {
    if ((ip_[i] >> 24) == 127) continue;
    out[k++] = ip_[i];
  }
  return k;
}

// ---- receive contexts (RPC thread) ----

RpcCallContext* RpcServer::LookupOrCreateContext(int sock) {
  // Descriptors that share a remainder share a chain, so each entry's sock is compared. Creating
  // only after a failed search keeps it to one context per socket in the table.
  RpcCallContext** head = &ctxTab_[sock % ContextTabSize];
  for (RpcCallContext* c = *head; c != nullptr; c = c->next) {
    if (c->sock == sock) return c;
  }
  RpcCallContext* c = RpcCallContext::Allocate(sock);
  c->next = *head;
  *head = c;
  return c;
}

// Tells whether the socket's current frame had begun but not finished, and how much is known about
// it. lastByteEra is filled in for each context found, even when the answer is false.
bool RpcServer::FrameCutPartWay(int sock, PartWayFrame* f) const {
  for (const RpcCallContext* c = ctxTab_[sock % ContextTabSize]; c != nullptr; c = c->next) {
    if (c->sock != sock) continue;
    *f = PartWayFrame();
    f->lastByteEra = c->lastByteEra;
    switch (c->state) {
      case RpcCallContext::ReadingTotalLen:
        // No byte of the length yet means the stream stands between two frames, so nothing was
        // cut.
        return c->bytesRecd > 0;
      case RpcCallContext::HaveTotalLen:
      case RpcCallContext::ReadingWholeMsg:
      case RpcCallContext::ReadingHdrAndRequest:
      case RpcCallContext::ReadingHdr:
        return true;
      case RpcCallContext::ReadingRequest:
        // By this state the header has been read, so the call that was cut off can be named.
        f->headerKnown = true;
        f->isReply = !c->hdr.request();
        f->callId = c->hdr.callid();
        f->epoch = c->hdr.epoch();
        return true;
      case RpcCallContext::ConsumeStale:
        f->discarded = true;
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Takes the context out of the table but leaves its sock field as it is. The next lookup for that
// socket creates a fresh context.
void RpcServer::DisassociateContextFromSocket(RpcCallContext* ctx) {
  if (ctx->sock < 0) return;
  for (RpcCallContext** pp = &ctxTab_[ctx->sock % ContextTabSize]; *pp != nullptr;
       pp = &(*pp)->next) {
    if (*pp == ctx) {
      *pp = ctx->next;
      ctx->next = nullptr;
      return;
    }
  }
}

static bool InDataRead(RpcCallContext::States s) {
  return s == RpcCallContext::WaitingForDataRead || s == RpcCallContext::InitiatedDataRead ||
         s == RpcCallContext::DataReadStarted || s == RpcCallContext::ReadingData;
}

// Unlinks the socket's context and sets its sock to -1, so a later DisassociateContextFromSocket
// on it returns at once.
void RpcServer::RemoveContextForSocket(int sock) {
  if (sock < 0) return;
  for (RpcCallContext** pp = &ctxTab_[sock % ContextTabSize]; *pp != nullptr; pp = &(*pp)->next) {
    RpcCallContext* c = *pp;
    if (c->sock != sock) continue;
    *pp = c->next;
    c->next = nullptr;
    c->sock = -1;
    // A context that its receiver still holds is left to it.
    if (c->state == RpcCallContext::WaitingForDataRead || (c->isRequest && InDataRead(c->state))) {
      // Marks the failure instead of freeing, so that the holder's pointer stays valid and it can
      // see that the data will not come.
      c->state = RpcCallContext::CallFailed;
    } else {
      c->Free();
    }
    return;
  }
}

// Has the next bytes on the socket thrown away without tying up ctx. Detaching ctx first is
// essential, as the lookup would otherwise return ctx itself. For 4096 unread bytes, a new context
// in ConsumeStale counts from 0 towards 4096.
void RpcServer::DiscardData(RpcCallContext* ctx, uint32_t bytes) {
  int sock = ctx->sock;
  DisassociateContextFromSocket(ctx);
  if (bytes == 0 || sock < 0) return;
  RpcCallContext* d = LookupOrCreateContext(sock);
  d->state = RpcCallContext::ConsumeStale;
  d->dataLen = bytes;
  d->bytesRecd = 0;
}

// A header that names a port and at least one address can lead to a binding that already exists.
// Otherwise only the socket's peer address is known, and an anonymous connection is made from it.
// The result is also kept in ctx->conn.
RpcConnection* RpcServer::GetConnectionTo(RpcCallContext* ctx, int sock, uint16_t srcPort) {
  RpcConnection* c;
  if (ctx->hdr.has_port() && ctx->hdr.ipaddr_size() > 0) {
    c = RpcBinding::FindExistingOrCreateAnon(&ctx->hdr, sock, srcPort, ctx->keyType);
  } else {
    c = RpcBinding::CreateAnon(sock, RpcBinding::GetPeerIp(sock), srcPort, false);
  }
  ctx->conn = c;
  return c;
}

}  // namespace velk::fs
