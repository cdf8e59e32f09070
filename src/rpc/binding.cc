// Bindings and connections: the tables that find them, connecting and closing,
// anonymous bindings of accepted connections, the binding pool and the listing.
#include "rpc/binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/ip_port.h"
#include "common/trace.h"
#include "proto/rpcadminserver.pb.h"
#include "proto/rpcheader.pb.h"
#include "rpc/callcontext.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"
#include "security/security.h"

namespace velk::fs {

// wkBindingMtx guards the well-known table, bindingAllocMtx the free list and its counters. The
// socket table and the queue of unusable bindings are changed without a lock of their own, so that
// work belongs on the RPC thread.
Mutex RpcBinding::wkBindingMtx;
Mutex RpcBinding::bindingAllocMtx;
std::atomic<uint32_t> RpcBinding::RpcBindingEpoch{0};
std::atomic<uint16_t> RpcBinding::ListenPort{0};
bool RpcBinding::isSecurityEnabled = false;
std::atomic<bool> RpcBinding::partOfSecureCluster{false};
Slab<ConnectionWA>* RpcBinding::availConnectionWASlab = nullptr;
Slab<ScratchSpace>* RpcBinding::availScratchSpace = nullptr;
int RpcBinding::numInlineDispatches[GlobalDispatch::CpuQ_Max];
RpcBinding* RpcBinding::availList_ = nullptr;
int RpcBinding::availCount_ = 0;
int RpcBinding::activeCount_ = 0;
RpcBinding* RpcBinding::unusableHead_ = nullptr;
int RpcBinding::unusableCount_ = 0;
RpcBinding* RpcBinding::unusableTail_ = nullptr;
RpcConnection* RpcBinding::wellKnownConnections_[BindingTabSize];
RpcConnection* RpcBinding::allConnections_[BindingTabSize];

static RpcServer* Srv() { return g_Server.load(std::memory_order_acquire); }

void RpcBinding::RpcSlabInit() {
  if (availConnectionWASlab != nullptr) return;
  availConnectionWASlab = new Slab<ConnectionWA>("RpcConnectionWA");
  availScratchSpace = new Slab<ScratchSpace>("ScratchSpace");
}

void RpcBinding::QoxSlabInit() {}

ScratchSpace* RpcBinding::AllocScratchSpace(int len) {
  if (len > ScratchSpace::SlabBufSize || availScratchSpace == nullptr) {
    auto* s = new ScratchSpace();
    s->buf = new uint8_t[len > 0 ? len : 1];
    s->sz = len > ScratchSpace::SlabBufSize ? len : ScratchSpace::SlabBufSize + 1;
    return s;
  }
  ScratchSpace* s = availScratchSpace->Allocate();
  if (s->buf == nullptr) {
    s->buf = new uint8_t[ScratchSpace::SlabBufSize];
    s->sz = ScratchSpace::SlabBufSize;
  }
  return s;
}

// The size tells where the buffer came from: AllocScratchSpace gives heap entries an sz above
// SlabBufSize, so those are deleted and the rest go back to the slab.
void RpcBinding::ReleaseScratchSpace(ScratchSpace* s) {
  if (s->sz <= ScratchSpace::SlabBufSize) {
    availScratchSpace->Free(s);
  } else {
    delete s;
  }
}

// ---- lookup and creation (any thread, under wkBindingMtx) ----

RpcBinding* RpcBinding::LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp,
                                        uint16_t listenPort) {
  // listenPort and natIp are not part of the hash, so bindings that differ only there share a
  // bucket and the full comparison separates them. AddWKConnection and SetUnusable use the same
  // formula, and it must stay equal in all three.
  for (RpcConnection* c = wellKnownConnections_[(ip + port) % BindingTabSize]; c != nullptr;
       c = c->wkNext_) {
    RpcBinding* b = c->binding_;
    if (c->ip_ == ip && b->port_ == port && b->listenPort_ == listenPort && b->natIp_ == natIp) {
      return b;
    }
  }
  return nullptr;
}

// The caller holds wkBindingMtx and has made sure that a slot is left in peer_. port_ must be set
// already, because it helps to select the bucket.
void RpcBinding::AddWKConnection(uint32_t ip) {
  int n = numIps_.load();
  RpcConnection& c = peer_[n];
  c.ip_ = ip;
  c.binding_ = this;
  c.sock_ = -1;
  c.connectState_ = Disconnect;
  c.wellKnownConnection_ = true;
  int bucket = static_cast<int>((ip + port_) % BindingTabSize);
  c.wkNext_ = wellKnownConnections_[bucket];
  wellKnownConnections_[bucket] = &c;
  // Stored last: readers such as HasConnectionTo load the count without the mutex and must find
  // the slots below it filled in.
  numIps_.store(static_cast<uint8_t>(n + 1));
}

bool RpcBinding::HasConnectionTo(uint32_t ip) const {
  int n = numIps_.load();
  for (int i = 0; i < n; i++) {
    if (peer_[i].ip_ == ip) return true;
  }
  return false;
}

RpcBinding* RpcBinding::Allocate() {
  RpcBinding* b = nullptr;
  {
    MutexLock g(bindingAllocMtx);
    if (availList_ != nullptr) {
      b = availList_;
      availList_ = b->nextFree_;
      availCount_--;
    }
    activeCount_++;
  }
  if (b == nullptr) {
    b = new RpcBinding();
  } else {
    // A recycled binding starts over; it owns nothing any more.
    b->~RpcBinding();
    new (b) RpcBinding();
  }
  for (auto& c : b->peer_) {
    c.sock_ = -1;
    c.binding_ = b;
  }
  return b;
}

// Finds or creates the binding for a set of addresses. The mutex is held from lookup to insertion,
// so two threads asking for the same new peer get one binding instead of two.
RpcBinding* RpcBinding::GetBindingTo(int count, const uint32_t* ips, uint16_t port,
                                     uint16_t listenPort, uint32_t natIp, bool isAnon,
                                     const char* clusterName, ServerKeyType keyType,
                                     bool /*copyClusterName*/, bool isSecure) {
  int n = count < MaxIps ? count : MaxIps;
  if (n < 0) n = 0;
  MutexLock g(wkBindingMtx);
  RpcBinding* b = nullptr;
  for (int i = 0; i < n && b == nullptr; i++) b = LookupWKBinding(ips[i], port, natIp, listenPort);
  if (b != nullptr) {
    if (b->anon_ == isAnon && b->numIps_.load() == n && b->keyType_ == keyType) {
      if (b->clusterName_ == nullptr && clusterName != nullptr) {
        b->clusterName_ = new std::string(clusterName);
        SessionKeys::FetchTicket(b);
      }
      return b;
    }
    b->keyType_ = keyType;
    delete b->clusterName_;
    b->clusterName_ = clusterName != nullptr ? new std::string(clusterName) : nullptr;
    SessionKeys::FetchTicket(b);
    // The address set can grow but does not shrink here. With one address known and two requested,
    // the loop adds the second; an address that already leads to a binding is skipped, so no key
    // enters the table twice.
    if (b->numIps_.load() < n) {
      for (int i = 0; i < n && b->numIps_.load() < MaxIps; i++) {
        if (LookupWKBinding(ips[i], port, natIp, listenPort) == nullptr) b->AddWKConnection(ips[i]);
      }
    }
    if (!isAnon) b->anon_ = 0;
    return b;
  }
  b = Allocate();
  b->anon_ = isAnon;
  b->port_ = port;
  b->listenPort_ = listenPort;
  b->natIp_ = natIp;
  b->keyType_ = keyType;
  RpcServer* s = Srv();
  b->peerLocal_ = n > 0 && s != nullptr && s->IsLocalIP(ips[0]);
  b->copyClusterName_ = true;
  if (clusterName != nullptr) b->clusterName_ = new std::string(clusterName);
  SessionKeys::FetchTicket(b);
  // An explicit request wins. Otherwise a named cluster is judged by the global switch or its own
  // setting, and only without a name does partOfSecureCluster decide.
  b->secure_ =
      isSecure ||
      (clusterName != nullptr
           ? isSecurityEnabled || Security::GetSecurityInstance()->IsSecurityEnabled(clusterName)
           : partOfSecureCluster.load());
  for (int i = 0; i < n; i++) {
    if (LookupWKBinding(ips[i], port, natIp, listenPort) == nullptr) b->AddWKConnection(ips[i]);
  }
  return b;
}

// Packs address and port into one key: address 5 and port 2 give 0x0000000500000002. The address
// is not computed again once it is nonzero, so the key stays the same when connections come and
// go.
uint64_t RpcBinding::GetPeer() {
  if (lowestIp_ == 0) lowestIp_ = LowestPeerIp();
  return (static_cast<uint64_t>(lowestIp_) << 32) | port_;
}

void RpcBinding::GetPeer(int sock, uint32_t* ip, uint16_t* port) {
  if (ip == nullptr || port == nullptr) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    VELK_TRACE(RPC, Err, "getpeername: error %d\n", errno);
    return;
  }
  *ip = ntohl(a.sin_addr.s_addr);
  *port = ntohs(a.sin_port);
}

uint32_t RpcBinding::GetPeerIp(int sock) {
  uint32_t ip = 0;
  uint16_t port = 0;
  GetPeer(sock, &ip, &port);
  return ip;
}

// Without a connected address the first slot answers for the peer, and a binding without addresses
// gives 0. Otherwise the smallest nonzero value among the first ipsConnected_ slots is taken,
// compared as host-order integers.
uint32_t RpcBinding::LowestPeerIp() {
  int n = numIps_.load();
  if (n == 0) return 0;
  if (ipsConnected_ == 0) return peer_[0].ip_;
  uint32_t best = 0;
  for (int i = 0; i < ipsConnected_ && i < n; i++) {
    uint32_t ip = peer_[i].ip_;
    if (ip != 0 && (best == 0 || ip < best)) best = ip;
  }
  return best;
}

// ---- sockets ----

int RpcBinding::ConnectTo(uint32_t ip, uint16_t port, int* sockOut, bool dontBlock) {
  // The result is 0 or an errno value, and sockOut is written only on success. errno is copied
  // before tracing and close, as both can overwrite it.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    int e = errno;
    VELK_TRACE(RPC, Err, "socket: error %d\n", e);
    return e;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    VELK_TRACE(RPC, Err, "bind: error %d\n", e);
    close(s);
    return e;
  }
  if (dontBlock) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  // Runs before connect because the receive buffer size has to be set by then to count in the TCP
  // window negotiation.
  StartKeepalive(s);
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  // EINPROGRESS is the normal answer of a non-blocking socket and counts as success;
  // NotifyConnected later learns the outcome.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    int e = errno;
    if (RpcTraceLevel() > 0) {
      VELK_TRACE(RPC, Err, "connect: failed to connect to %s error: %d\n", IpPort(ip, port).c_str(),
                 e);
    }
    close(s);
    return e;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *sockOut = s;
  return 0;
}

void RpcBinding::StartKeepalive(int sock) {
  // Tries 262144, then 131072 and so on, and keeps the first size the kernel accepts; if none is
  // accepted the default stays.
  for (int v = 262144; v > 0; v /= 2) {
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0) break;
  }
  for (int v = 4194304; v > 0; v /= 2) {
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0) break;
  }
  int t = timeoutSeconds_.load();
  // Keepalive is set only for time-outs of 100 seconds or more. A time-out of 120 sends the probe
  // after 60 idle seconds, and with a count of 1 a single unanswered probe ends the connection.
  if (t >= 100) {
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
      VELK_TRACE(RPC, Err, "keepalive: %s\n", std::strerror(errno));
    int idle = t / 2;
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
      VELK_TRACE(RPC, Err, "keep IDLE: %s\n", std::strerror(errno));
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) != 0)
      VELK_TRACE(RPC, Err, "keep CNT: %s\n", std::strerror(errno));
  }
}

// sock_ must be a real descriptor, since -1 gives no usable index, and must not change while the
// connection is linked: it is the key by which removal finds the chain.
void RpcBinding::AddConnectionToSocketTab(RpcConnection* c) {
  int b = c->sock_ % BindingTabSize;
  c->hnext_ = allConnections_[b];
  allConnections_[b] = c;
}

void RpcBinding::RemoveConnectionFromSocketTab(RpcConnection* c) {
  if (c->sock_ < 0) return;
  for (RpcConnection** pp = &allConnections_[c->sock_ % BindingTabSize]; *pp != nullptr;
       pp = &(*pp)->hnext_) {
    if (*pp == c) {
      *pp = c->hnext_;
      c->hnext_ = nullptr;
      return;
    }
  }
}

RpcConnection* RpcBinding::LookupConnection(int sock) {
  if (sock < 0) return nullptr;
  for (RpcConnection* c = allConnections_[sock % BindingTabSize]; c != nullptr; c = c->hnext_) {
    if (c->sock_ == sock) return c;
  }
  return nullptr;
}

// ---- state changes (RPC thread) ----

void RpcBinding::SetConnected(RpcConnection* c) {
  if (State() == Unusable) return;
  bool was = State() == Connected;
  // The caller has set the connection's own state to Connected before this; CloseConnection relies
  // on that state to take the count back.
  ipsConnected_++;
  connectState_.store(Connected);
  // CloseBinding leaves epoch 1, so a binding coming back gets a new number here; NotifyConnected
  // may already have given one, which is then kept.
  if (!was && epoch_ < 2) epoch_ = ++RpcBindingEpoch;
  newIpsDropped_ = false;
  ConnectionWA* cwa = availConnectionWASlab->Allocate();
  cwa->epoch = epoch_;
  cwa->conn = c;
  // The waiting work is started from the queue and not from inside the caller. The epoch goes
  // along so that the callback can tell whether the binding was closed in between.
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ProcessConnectedCB, cwa, 0, 0, &cwa->globalWA);
}

void RpcBinding::ProcessConnectedCB(void* arg, int) {
  auto* cwa = static_cast<ConnectionWA*>(arg);
  RpcConnection* c = cwa->conn;
  RpcBinding* b = c->binding_;
  uint32_t epoch = cwa->epoch;
  availConnectionWASlab->Free(cwa);
  if (b->epoch_ != epoch) return;
  RpcWorkArea* l = b->chead_;
  // The list is detached before the walk, so work that is queued again during it does not come
  // round a second time.
  b->chead_ = b->ctail_ = nullptr;
  while (l != nullptr) {
    RpcWorkArea* n = l->next_;
    l->next_ = nullptr;
    if (l->isReply_) {
      b->XmitOnAnyConnection(l, false);
    } else {
      b->ConnectToPeer(l, 0);
    }
    l = n;
  }
  // A connection carries one work area at a time in xmitQ_, so only the head of the queue is
  // handed over, and only if this connection is idle.
  if (b->xmitHead_ != nullptr && c->connectState_ == Connected && c->xmitQ_ == nullptr &&
      c->sock_ >= 0) {
    RpcWorkArea* wa = b->xmitHead_;
    b->xmitHead_ = wa->next_;
    if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
    wa->next_ = nullptr;
    wa->state_ = RpcWorkArea::Xmitting;
    wa->conn = c;
    c->xmitQ_ = wa;
    c->NotifyReadyToWrite(0);
  }
}

void RpcConnection::NotifyConnected(int err) {
  RpcBinding* b = binding_;
  RpcServer* s = Srv();
  int trace = RpcTraceLevel();
  if (trace > 4) {
    VELK_TRACE(RPC, Err, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, b->port_,
               sock_, err);
  }
  int soerr = err;
  // A non-blocking connect reports its result through SO_ERROR, so err 0 alone does not prove
  // success.
  if (soerr == 0) {
    socklen_t len = sizeof soerr;
    if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      VELK_TRACE(RPC, Err, "getsockopt: %s\n", std::strerror(errno));
      soerr = errno;
    }
  }
  if (soerr != 0) {
    if (trace > 4) {
      VELK_TRACE(RPC, Err, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, b->port_,
                 sock_, soerr);
    }
    CloseConnection(soerr, false);
    return;
  }
  myConnId_ = ++b->nextConnId_;
  s->MarkSocketConnected(sock_, b->listenPort_);
  if (b->State() == RpcBinding::Connecting) b->epoch_ = ++RpcBinding::RpcBindingEpoch;
  // SessionKeys takes over, and the connection is not counted in ipsConnected_ yet. When the
  // binding is already Connected, a further connection goes on to SetConnected directly.
  if (b->secure_ && b->State() != RpcBinding::Connected) {
    SessionKeys::ConnectionConnected(this);
    return;
  }
  connectState_ = RpcBinding::Connected;
  b->SetConnected(this);
}

void RpcConnection::ClearReadDataMode() {
  VELK_ASSERT(connectState_ == RpcBinding::Connected, "fs/rpc/rpcbinding");
  VELK_ASSERT(readDataMode_, "fs/rpc/rpcbinding");
  getdataWA_ = nullptr;
  callContext_ = nullptr;
  readDataMode_ = false;
}

// Closes one connection in a fixed order: the reader is detached, the state reset, the socket
// given up, the unfinished transmission dealt with, written calls failed or kept, the binding's
// state worked out anew, and the reader called back last. lockTaken says that the caller holds
// wkBindingMtx; it is passed down to SetUnusable, which would otherwise lock it again.
void RpcConnection::CloseConnection(int err, bool lockTaken) {
  RpcBinding* b = binding_;
  RpcServer* s = Srv();
  RpcWorkArea* reader = nullptr;
  if (readDataMode_) {
    reader = getdataWA_;
    getdataWA_ = nullptr;
    callContext_ = nullptr;
    readDataMode_ = false;
  } else if (getdataWA_ != nullptr) {
    VELK_TRACE(RPC, Err, "*********Not readdatamode, but waiting for getdata\n");
    reader = getdataWA_;
    getdataWA_ = nullptr;
  }
  // Checked before the state is overwritten: only a connection in Connected was counted.
  if (connectState_ == RpcBinding::Connected) {
    VELK_ASSERT(b->ipsConnected_, "fs/rpc/rpcbinding");
    b->ipsConnected_--;
  }
  connectState_ = RpcBinding::Disconnect;
  writeNotifyEnabled_ = readNotifyDisabled_ = corked_ = sentRequest_ = knowPeerId_ = false;
  ResetReadAhead();  // what was read ahead belongs to the closed stream
  sequence_ = lastSeenSequence_ = 0;
  myConnId_ = peerConnId_ = 0;
  if (RpcTraceLevel() > 1) {
    VELK_TRACE(RPC, Err, "Closing conn %x, anon %d ipsConn %d\n", ip_, b->anon_, b->ipsConnected_);
  }
  if (sock_ >= 0) {
    int sk = sock_;
    RpcBinding::RemoveConnectionFromSocketTab(this);
    sock_ = -1;
    if (s != nullptr) {
      s->RemoveContextForSocket(sk);
      s->RemoveSocketFromListen(sk);
    } else {
      close(sk);
    }
  }
  RpcWorkArea* x = xmitQ_;
  xmitQ_ = nullptr;
  if (x != nullptr) {
    // A request whose answer is already in ends with its own result. An authentication request
    // belongs to this connection only and fails with it; anything else goes back to be sent on
    // another connection.
    if (!x->isReply_ && x->responseReceived_) {
      RpcBinding::CallAllCBs(x, x->err);
    } else if (x->isAuthRequest_) {
      RpcBinding::RemoveCallWA(x);
      RpcBinding::CallAllCBs(x, err);
    } else {
      // Rewind to the first byte; a request is formatted anew on its next
      // connection. One chosen for this connection but not formatted yet (its
      // write deferred to the end of the loop's pass) has nothing to rewind.
      if (x->isReply_ || !x->firsttimeXmit_) {
        x->outIov = x->outIovBase_;
        std::memcpy(x->outIov, x->saveOutIov,
                    sizeof(iovec) * static_cast<size_t>(x->saveOutIovLen));
        x->outIovLen = x->saveOutIovLen;
        x->lenToXmit = static_cast<int64_t>(x->totalLen) + 4;
      }
      x->state_ = RpcWorkArea::WaitingToXmit;
      x->conn = nullptr;
      b->XmitOnAnyConnection(x, true);
    }
  }
  if (b->State() != RpcBinding::Unusable) {
    int n = b->numIps_.load();
    bool anyConnected = false, anyConnecting = false, anyAuth = false;
    // This connection is already Disconnect, so the flags describe the others only.
    for (int i = 0; i < n; i++) {
      uint8_t st = b->peer_[i].connectState_;
      anyConnected |= st == RpcBinding::Connected;
      anyConnecting |= st == RpcBinding::Connecting;
      anyAuth |= st == RpcBinding::Authenticating;
    }
    // Requests written on this connection: a peer sends a reply on any
    // connection of its binding, so while this binding keeps another
    // connection (connected or on its way) their replies may still come there;
    // they stay in the call table and end by their reply or their time-out.
    // With no connection left, or for a call that never times out (it would
    // wait for ever), they fail now with the connection's error. They are not
    // sent again: the peer may have carried them out.
    const bool keepsAnother = anyConnected || anyConnecting || anyAuth;
    for (int i = 0; i < RpcBinding::CallsTabSize; i++) {
      RpcWorkArea** pp = &RpcBinding::callsTab_[i];
      while (*pp != nullptr) {
        RpcWorkArea* w = *pp;
        // Unlinked before its callback, which may free the work area. After a removal pp already
        // points at the next entry, so it advances only when one is kept.
        if (w->conn == this && w->state_ == RpcWorkArea::WaitingForReply &&
            !(keepsAnother && w->wasRemembered_)) {
          *pp = w->callNext_;
          w->callNext_ = nullptr;
          RpcBinding::CallAllCBs(w, err);
        } else {
          pp = &w->callNext_;
        }
      }
    }
    if (!anyConnected) {
      SessionKeys::DeInit(b);
      if (n == 0) {
        b->connectState_.store(RpcBinding::Failed);
        b->CloseBinding(err, lockTaken);
      } else if (anyConnecting) {
        b->connectState_.store(RpcBinding::Connecting);
        // The transmit queue waits for the connect, in front of the connect list.
        RpcWorkArea* h = b->xmitHead_;
        RpcWorkArea* t = b->xmitTail_;
        b->xmitHead_ = b->xmitTail_ = nullptr;
        for (RpcWorkArea* w = h; w != nullptr; w = w->next_) {
          // Requests leave the call table while they wait for a connection again.
          if (!w->isReply_) RpcBinding::RemoveCallWA(w);
          w->state_ = RpcWorkArea::WaitingToXmit;
        }
        if (h != nullptr) {
          // A transmit queue of A, B in front of a connect list of C becomes A, B, C. With an
          // empty connect list, t also becomes the tail.
          t->next_ = b->chead_;
          if (b->chead_ == nullptr) b->ctail_ = t;
          b->chead_ = h;
        }
      } else if (anyAuth) {
        b->connectState_.store(RpcBinding::Authenticating);
      } else {
        b->connectState_.store(RpcBinding::Failed);
        b->CloseBinding(err, lockTaken);
      }
    }
  }
  if (reader != nullptr) RpcBinding::CallAllCBs(reader, err);
}

void RpcBinding::FailConnectList(int err) {
  RpcWorkArea* l = chead_;
  chead_ = ctail_ = nullptr;
  while (l != nullptr) {
    RpcWorkArea* n = l->next_;
    l->next_ = nullptr;
    if (l->isReply_) {
      CallAllCBs(l, -107);
    } else {
      CallAllCBs(l, err);
    }
    l = n;
  }
}

// Fails what the binding has pending and leaves it ready for a new connect, or Unusable if it is
// anonymous. A call on a binding that is Unusable already does nothing.
void RpcBinding::CloseBinding(int err, bool lockTaken) {
  if (State() == Unusable) return;
  if (RpcTraceLevel() > 0) VELK_TRACE(RPC, Err, "Closing binding, e:%d\n", epoch_);
  // A ProcessConnectedCB still in the queue finds the epoch changed and returns without touching
  // the lists.
  epoch_ = 1;
  connectState_.store(err != 0 ? Failed : Disconnect);
  if (anon_) SetUnusable(lockTaken);
  // Transmit queue: replies complete; requests are completed with the call table.
  RpcWorkArea* x = xmitHead_;
  xmitHead_ = xmitTail_ = nullptr;
  while (x != nullptr) {
    RpcWorkArea* n = x->next_;
    x->next_ = nullptr;
    // An err of 5 reaches a reply as -5, and err 0 as -107.
    if (x->isReply_) CallAllCBs(x, err != 0 ? -err : -107);
    x = n;
  }
  FailConnectList(err);
  for (int i = 0; i < CallsTabSize; i++) {
    RpcWorkArea** pp = &callsTab_[i];
    while (*pp != nullptr) {
      RpcWorkArea* w = *pp;
      if (w->callBinding == this) {
        *pp = w->callNext_;
        w->callNext_ = nullptr;
        // A request still being written must not stay on the connection after its callback, which
        // may free it.
        if (w->conn != nullptr && w->conn->xmitQ_ == w) w->conn->xmitQ_ = nullptr;
        CallAllCBs(w, err);
      } else {
        pp = &w->callNext_;
      }
    }
  }
  // Failed holds only while the callbacks run; afterwards the binding is Disconnect. An anonymous
  // one is Unusable by now and stays so.
  if (State() == Failed) connectState_.store(Disconnect);
}

void RpcBinding::CloseAllConnections(int err) {
  if (RpcTraceLevel() > 0) {
    uint32_t ip = LowestPeerIp();
    VELK_TRACE(RPC, Err, "Closing all connections of %s with err %d\n", IpPort(ip, port_).c_str(),
               err);
  }
  int n = numIps_.load();
  for (int i = 0; i < n; i++) {
    if (peer_[i].sock_ >= 0 || peer_[i].connectState_ != Disconnect) {
      peer_[i].CloseConnection(err, false);
    }
  }
}

// Retires a binding to the end of a first-in first-out queue, where it waits to be recycled. The
// early return keeps it from being queued twice.
void RpcBinding::SetUnusable(bool lockTaken) {
  if (State() == Unusable) return;
  connectState_.store(Unusable);
  // From here on epoch_ holds the time of retirement in seconds, which RecycleUnusables compares
  // with the clock.
  epoch_ = static_cast<uint32_t>(time(nullptr));
  nextFree_ = nullptr;
  if (unusableTail_ != nullptr) {
    unusableTail_->nextFree_ = this;
  } else {
    unusableHead_ = this;
  }
  unusableTail_ = this;
  unusableCount_++;
  // An idle binding keeps no buffers of its closed streams.
  for (RpcConnection& c : peer_) {
    if (c.sock_ < 0) {
      c.ResetReadAhead();
      c.raBuf_.reset();
    }
  }
  // A flood of short connections must not grow the process: beyond the cap the
  // oldest idle bindings are recycled before their time.
  while (unusableCount_ > kMaxIdleAnon && unusableHead_ != this) RecycleOldestUnusable();
  // Takes the addresses out of the lookup table so that no new caller finds the binding. The
  // deferred lock is taken only if the caller does not hold the mutex, and is released at the end
  // only in that case.
  if (port_ != 0) {
    std::unique_lock<Mutex> g(wkBindingMtx, std::defer_lock);
    if (!lockTaken) g.lock();
    int n = numIps_.load();
    for (int i = 0; i < n; i++) {
      RpcConnection* c = &peer_[i];
      if (!c->wellKnownConnection_) continue;
      bool found = false;
      for (RpcConnection** pp = &wellKnownConnections_[(c->ip_ + port_) % BindingTabSize];
           *pp != nullptr; pp = &(*pp)->wkNext_) {
        if (*pp == c) {
          *pp = c->wkNext_;
          found = true;
          break;
        }
      }
      VELK_ASSERT(found, "fs/rpc/rpcbinding");
      c->wellKnownConnection_ = false;
    }
  }
}

// The queue must not be empty. The object stays constructed on the free list; Allocate destroys
// and rebuilds it when it is reused.
void RpcBinding::RecycleOldestUnusable() {
  RpcBinding* b = unusableHead_;
  unusableHead_ = b->nextFree_;
  if (unusableHead_ == nullptr) unusableTail_ = nullptr;
  unusableCount_--;
  MutexLock g(bindingAllocMtx);
  b->nextFree_ = availList_;
  availList_ = b;
  availCount_++;
  activeCount_--;
}

// The queue is in order of retirement, so the walk stops at the first binding that is too young.
// One retired at second 1000 is recycled once now reaches 1901.
void RpcBinding::RecycleUnusables(uint32_t now) {
  while (unusableHead_ != nullptr && unusableHead_->epoch_ + 900 < now) RecycleOldestUnusable();
}

// ---- anonymous bindings (server side) ----

RpcConnection* RpcBinding::CreateAnon(int sock, uint32_t ip, uint16_t listenPort, bool isONC) {
  // An accepted socket gets a binding with exactly one slot in use. It is not entered in the
  // well-known table, so GetBindingTo does not find it; the socket table leads to it.
  RpcBinding* b = Allocate();
  RpcServer* s = Srv();
  b->anon_ = 1;
  b->isONC_ = isONC;
  b->listenPort_ = listenPort;
  b->peerLocal_ = s != nullptr && s->IsLocalIP(ip);
  b->secure_ = isONC ? 0 : partOfSecureCluster.load();
  b->epoch_ = ++RpcBindingEpoch;
  RpcConnection* c = &b->peer_[0];
  c->ip_ = ip;
  c->sock_ = sock;
  c->myConnId_ = ++b->nextConnId_;
  b->numIps_.store(1);
  AddConnectionToSocketTab(c);
  if (b->secure_) {
    c->connectState_ = Authenticating;
    b->connectState_.store(Authenticating);
  } else {
    c->connectState_ = Connected;
    b->connectState_.store(Connected);
    b->ipsConnected_ = 1;
  }
  return c;
}

RpcConnection* RpcBinding::FindExistingOrCreateAnon(const RpcHeader* hdr, int sock,
                                                    uint16_t listenPort, ServerKeyType keyType) {
  // A nullptr result means that the peer is refused; the socket is not closed here and remains the
  // caller's.
  uint32_t peer = GetPeerIp(sock);
  if ((peer >> 24) == 127) return CreateAnon(sock, peer, listenPort, false);
  int count = hdr->ipaddr_size();
  bool advertised = false;
  for (int i = 0; i < count; i++) advertised |= hdr->ipaddr(i) == peer;
  uint32_t natIp = 0;
  if (!advertised) {
    // A peer that lists several addresses has to list the one it comes from. A single other
    // address is taken as translated on the way, and the socket's address becomes natIp; an empty
    // list is refused.
    if (count >= 2) {
      uint32_t a = hdr->ipaddr(0);
      uint16_t peerPort = 0;
      GetPeer(sock, &peer, &peerPort);
      VELK_TRACE(RPC, Err, "Connection %d came on %s. But, peer %s did not advertise this ip\n",
                 sock, IpPort(peer, peerPort).c_str(),
                 IpPort(a, hdr->has_port() ? hdr->port() : 0).c_str());
      return nullptr;
    }
    if (count == 0) return nullptr;
    natIp = peer;
  }
  // Join an outgoing binding only when it already knows the socket's real
  // address, and change nothing on it; otherwise the peer gets a binding of its own.
  RpcBinding* b = nullptr;
  {
    MutexLock g(wkBindingMtx);
    b = LookupWKBinding(peer, static_cast<uint16_t>(hdr->port()), natIp, listenPort);
    if (b != nullptr &&
        (b->anon_ || b->secure_ != partOfSecureCluster.load() || b->keyType_ != keyType)) {
      b = nullptr;
    }
  }
  if (b != nullptr) {
    int n = b->numIps_.load();
    for (int i = 0; i < n; i++) {
      RpcConnection* c = &b->peer_[i];
      if (c->ip_ != peer) continue;
      // A slot that is connected, on its way or in BlackList is left alone, and the socket gets an
      // anonymous binding of its own.
      if (c->connectState_ != Disconnect && c->connectState_ != Failed) break;
      VELK_ASSERT(c->sock_ == -1, "fs/rpc/rpcbinding");
      // Joining goes straight to Connected, so a secure binding is not joined; CreateAnon starts
      // the connection in Authenticating instead.
      if (b->State() == Unusable || b->secure_) break;
      c->sock_ = sock;
      c->myConnId_ = ++b->nextConnId_;
      // sock_ is set first because it selects the bucket, and the state is set before
      // SetConnected, which counts the connection.
      AddConnectionToSocketTab(c);
      c->connectState_ = Connected;
      b->SetConnected(c);
      return c;
    }
  }
  return CreateAnon(sock, peer, listenPort, false);
}

// ---- user blacklist ----

namespace {
// Runs on the RPC queue, where connections may be closed. The list is updated first, because the
// closing pass asks it about each ticket.
void BlacklistOnRpc(void* arg, int) {
  auto* wa = static_cast<BlacklistWA*>(arg);
  Security* sec = Security::GetSecurityInstance();
  if (wa->remove) {
    sec->RemoveBlacklistedAe(wa->uids, wa->numUids);
  } else {
    sec->UpdateBlacklistedAe(wa->uids, wa->blacklistTimes, wa->numUids, wa->reinitBlacklist);
    RpcBinding::CloseBlacklistedConnections();
  }
  // The dispatch that started this function is over with globalWA, so it can carry the completion
  // too. The callback may free wa, which is not touched afterwards.
  g_Dispatch.ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, 0, 0, &wa->globalWA);
}

void FreeBlacklistWA(void* arg, int err) {
  auto* wa = static_cast<BlacklistWA*>(arg);
  if (err != 0) VELK_TRACE(RPC, Err, "Error %d during blacklisting and closing connections", err);
  delete[] wa->uids;
  delete[] wa->blacklistTimes;
  delete wa;
}

void PostBlacklist(BlacklistWA* wa) {
  unsigned q = g_Dispatch.MyCpuQid();
  // A thread without a queue never runs queue 0: its completion runs on queue 1.
  wa->srcCpuQid = q == 0 ? static_cast<unsigned>(GlobalDispatch::CpuQ_Rpc) : q;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, BlacklistOnRpc, wa, 0, 0, &wa->globalWA);
}
}  // namespace

// Copies both arrays, so the caller may free its own on return; FreeBlacklistWA releases the
// copies. A negative count is treated as 0, and the extra element keeps the allocations non-empty.
void RpcBinding::BlacklistUsersAndCloseConnections(const uint32_t* uids, const uint64_t* times,
                                                   int count, bool reinitBlacklist) {
  auto* wa = new BlacklistWA();
  int n = count > 0 ? count : 0;
  wa->uids = new uint32_t[n + 1];
  wa->blacklistTimes = new uint64_t[n + 1];
  for (int i = 0; i < n; i++) {
    wa->uids[i] = uids[i];
    wa->blacklistTimes[i] = times[i];
  }
  BlacklistUsersAndCloseConnections(wa->uids, wa->blacklistTimes, n, reinitBlacklist,
                                    FreeBlacklistWA, wa, wa);
}

// Copies nothing: the arrays and wa must stay valid until cb has run. The casts only fit the
// pointers to the fields.
void RpcBinding::BlacklistUsersAndCloseConnections(const uint32_t* uids, const uint64_t* times,
                                                   int count, bool reinitBlacklist, CallbackFunc cb,
                                                   void* arg, BlacklistWA* wa) {
  wa->uids = const_cast<uint32_t*>(uids);
  wa->blacklistTimes = const_cast<uint64_t*>(times);
  wa->numUids = count;
  wa->reinitBlacklist = reinitBlacklist;
  wa->remove = false;
  wa->cb = cb;
  wa->cbarg = arg;
  PostBlacklist(wa);
}

void RpcBinding::RemoveFromBlacklist(const uint32_t* uids, int count) {
  auto* wa = new BlacklistWA();
  int n = count > 0 ? count : 0;
  wa->uids = new uint32_t[n + 1];
  for (int i = 0; i < n; i++) wa->uids[i] = uids[i];
  wa->numUids = n;
  wa->remove = true;
  wa->cb = FreeBlacklistWA;
  wa->cbarg = wa;
  PostBlacklist(wa);
}

void RpcBinding::CloseBlacklistedConnections() {
  Security* sec = Security::GetSecurityInstance();
  // Collected first because closing unlinks entries from the chains being walked. One call handles
  // at most 1024 connections.
  RpcConnection* victims[1024];
  int nv = 0;
  for (int i = 0; i < BindingTabSize; i++) {
    for (RpcConnection* c = allConnections_[i]; c != nullptr && nv < 1024; c = c->hnext_) {
      const Ticket* t = c->binding_->ticketObtained_;
      if (t != nullptr && sec->IsTicketBlacklisted(t)) victims[nv++] = c;
    }
  }
  for (int i = 0; i < nv; i++) {
    RpcConnection* c = victims[i];
    RpcBinding* b = c->binding_;
    if (RpcTraceLevel() > 1) {
      uint32_t ip = b->LowestPeerIp();
      VELK_TRACE(RPC, Err,
                 "Closing connection to %s for uid %u because the ticket is "
                 "blacklisted\n",
                 IpPort(ip, b->port_).c_str(), b->ticketObtained_->usercreds().uid());
    }
    if (c->sock_ >= 0) c->CloseConnection(ECONNABORTED, false);
  }
}

// ---- administrative listing and removal ----

namespace {
void AddConnInfo(QueryBindingsResponse* r, RpcConnection* c) {
  RpcBinding* b = c->binding_;
  RpcConnectionInfo* i = r->add_connections();
  i->set_binding(reinterpret_cast<uint64_t>(b));
  // Addresses from 0x80000000 up appear negative: 0xC0000001 becomes -1073741823, and a cast back
  // to uint32_t restores it.
  i->set_ip(static_cast<int32_t>(c->ip_));
  i->set_port(b->port_);
  i->set_sock(c->sock_);
  i->set_state(c->connectState_);
  i->set_wkconnection(c->wellKnownConnection_);
  i->set_anon(b->anon_ != 0);
  i->set_onc(b->isONC_);
  i->set_writenotifyenabled(c->writeNotifyEnabled_);
  i->set_readnotifydisabled(c->readNotifyDisabled_);
}

void AddBindingConns(QueryBindingsResponse* r, RpcBinding* b) {
  int n = b->numIps_.load();
  for (int i = 0; i < n; i++) AddConnInfo(r, &b->peer_[i]);
}

void QueryBindingsOnRpc(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  QueryBindingsResponse* r = wa->queryBindingsMsg;
  uint32_t host = wa->hostIp;
  {
    MutexLock g(RpcBinding::wkBindingMtx);
    RpcConnection** wk = RpcBinding::wellKnownConnections_;
    for (int i = 0; i < RpcBinding::BindingTabSize; i++) {
      for (RpcConnection* c = wk[i]; c != nullptr; c = c->wkNext_) {
        // Host 0 lists each connection by itself. For a given host, one match brings in the whole
        // binding, including its slots with other addresses.
        if (host == 0) {
          AddConnInfo(r, c);
        } else if (c->ip_ == host) {
          AddBindingConns(r, c->binding_);
        }
      }
    }
    RpcConnection** all = RpcBinding::allConnections_;
    for (int i = 0; i < RpcBinding::BindingTabSize; i++) {
      for (RpcConnection* c = all[i]; c != nullptr; c = c->hnext_) {
        // Already covered by the pass over the well-known table.
        if (c->wellKnownConnection_ && !c->binding_->anon_) continue;
        if (host == 0) {
          AddConnInfo(r, c);
        } else if (c->ip_ == host) {
          AddBindingConns(r, c->binding_);
        }
      }
    }
  }
  RpcBinding::CallAllCBs(wa, 0);
}

// Closes the connections to one address and marks their slots. The result is 0 if at least one
// matched, even if it was marked before, and 2 if none did.
void RemoveConnOnRpc(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  uint32_t host = wa->hostIp;
  bool found = false;
  {
    MutexLock g(RpcBinding::wkBindingMtx);
    // Collect first: closing changes the tables.
    RpcConnection* victims[1024];
    int nv = 0;
    RpcConnection** wk = RpcBinding::wellKnownConnections_;
    for (int i = 0; i < RpcBinding::BindingTabSize; i++) {
      for (RpcConnection* c = wk[i]; c != nullptr && nv < 1024; c = c->wkNext_) {
        if (c->ip_ == host) victims[nv++] = c;
      }
    }
    RpcConnection** all = RpcBinding::allConnections_;
    for (int i = 0; i < RpcBinding::BindingTabSize; i++) {
      for (RpcConnection* c = all[i]; c != nullptr && nv < 1024; c = c->hnext_) {
        if (c->ip_ == host) victims[nv++] = c;
      }
    }
    for (int i = 0; i < nv; i++) {
      RpcConnection* c = victims[i];
      found = true;
      // A connection found in both tables is collected twice; the second time it is already
      // marked.
      if (c->connectState_ == RpcBinding::BlackList) continue;
      // The flag is true because this function holds wkBindingMtx. The mark follows the close,
      // which sets Disconnect, and it keeps FindExistingOrCreateAnon from reusing the slot.
      c->CloseConnection(ECONNREFUSED, true);
      c->connectState_ = RpcBinding::BlackList;
    }
  }
  RpcBinding::CallAllCBs(wa, found ? 0 : 2);
}
}  // namespace

// Only posts the work; reply and wa must stay valid until cb runs, as reply is filled on the RPC
// thread.
void RpcBinding::QueryBindings(QueryBindingsResponse* reply, uint32_t host, CallbackFunc cb,
                               void* arg, RpcWorkArea* wa) {
  wa->queryBindingsMsg = reply;
  wa->hostIp = host;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->callBinding = nullptr;
  wa->wasRemembered_ = false;
  PostToRpc(wa, QueryBindingsOnRpc);
}

void RpcBinding::RemoveConnFromBinding(uint32_t host, CallbackFunc cb, void* arg, RpcWorkArea* wa) {
  wa->hostIp = host;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->callBinding = nullptr;
  wa->wasRemembered_ = false;
  PostToRpc(wa, RemoveConnOnRpc);
}

}  // namespace velk::fs
