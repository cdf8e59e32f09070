// Client half of the handshake, installation, renewal, rotation and retirement
// of session keys.
#include "rpc/session_keys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "common/errors.h"
#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/binding.h"
#include "rpc/server.h"
#include "runtime/assert.h"
#include "security/key_store.h"
#include "security/security.h"

namespace velk::fs {

namespace {
// Read when a key is installed or rotated, so a changed setting leaves renewal eras already
// computed as they are.
std::atomic<int> g_renewalSecs{SessionKeys::DefaultRenewalTimeSecs};

// Keys of a binding whose last connection closed, kept a while for frames
// still in flight, then wiped.
struct SessionKeyHolder {
  // DeInit moves the binding's current, unused and prev keys here in that order. Some may be null,
  // but at least one is set.
  Key* k1 = nullptr;
  Key* k2 = nullptr;
  Key* k3 = nullptr;
  // Era in which the keys were retired; ExpireRetired counts their remaining life from it.
  uint64_t curTime = 0;
};
std::deque<SessionKeyHolder>& Retired() {
  // Never destroyed: keys retired late in the life of the process stay reachable.
  static auto* q = new std::deque<SessionKeyHolder>();
  return *q;
}

// The format must take a string and then an int: the peer's address with port, and the error.
void PrintAddr(const char* fmt, RpcBinding* b, int err) {
  uint32_t ip = b->LowestPeerIp();
  VELK_TRACE(RPC, Err, fmt, IpPort(ip, b->port_).c_str(), err);
}
}  // namespace

void SessionKeys::SetRenewalTimeSecs(int secs) {
  g_renewalSecs.store(secs > 0 ? secs : DefaultRenewalTimeSecs);
}
int SessionKeys::RenewalTimeSecs() { return g_renewalSecs.load(); }

int SessionKeys::Compare(const Key& a, const Key& b) {
  const std::string& x = a.key();
  const std::string& y = b.key();
  size_t n = x.size() < y.size() ? x.size() : y.size();
  // An empty key skips memcmp and is ordered by length alone. When one key is a prefix of the
  // other, the shorter sorts first: "ab" against "abc" gives -1.
  int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
  if (c != 0) return c;
  return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

void SessionKeys::Drop(Key** k) {
  if (*k == nullptr) return;
  // Wiped before the delete, so that the key bytes don't linger in freed memory.
  WipeKey(*k);
  delete *k;
  *k = nullptr;
}

void SessionKeys::FetchTicket(RpcBinding* b) {
  if (b->ticketAndKeyToUse_ != nullptr || b->clusterName_ == nullptr) return;
  auto* tk = new TicketAndKey();
  if (Security::GetSecurityInstance()->GetTicketAndKeyForCluster(
          b->keyType_, b->clusterName_->c_str(), tk) != 0) {
    // A failed call may have filled in part of the key, so it is wiped too. The binding's pointer
    // stays null, which StartAuthentication turns into kErrNoTicket.
    WipeTicketAndKey(tk);
    delete tk;
    return;
  }
  b->ticketAndKeyToUse_ = tk;
}

void SessionKeys::ConnectionConnected(RpcConnection* c) {
  RpcBinding* b = c->binding_;
  // Set before the early return, so that a connection arriving during another's handshake is also
  // found by the loops that finish or fail it.
  c->connectState_ = RpcBinding::Authenticating;
  if (b->State() == RpcBinding::Authenticating) return;  // the handshake is under way
  b->connectState_.store(RpcBinding::Authenticating);
  StartAuthentication(c);
}

void SessionKeys::StartAuthentication(RpcConnection* c) {
  RpcBinding* b = c->binding_;
  auto* a = new AuthenticationWA();
  a->binding = b;
  a->conn = c;
  // The epoch and connection id are copied so that ConnectionAuthenticated can tell whether the
  // binding or connection has moved on since.
  a->epoch = b->epoch_;
  a->connId = c->myConnId_;
  a->request.set_challenge(Security::GenerateRandomNumber());
  // The work area is a member of the AuthenticationWA, so deleting the latter frees both. It must
  // stay allocated until the completion callback runs.
  RpcWorkArea* wa = &a->rpcWA;
  wa->callBinding = b;
  wa->programId = SecurityProgram;
  wa->procedureId = ChallengeResponseProc;
  wa->requestMsg = &a->request;
  wa->replyMsg = &a->response;
  wa->iovlen = 0;
  wa->iov = nullptr;
  wa->sendfileFd_ = -1;
  wa->sendfileBaseAddr_ = nullptr;
  wa->isAuthRequest_ = true;
  wa->encryptMsg_ = true;
  wa->mustFreeMsg_ = false;
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  wa->doNotTimeout_ = false;
  wa->wasRemembered_ = false;
  wa->err = 0;
  wa->doneCB_ = ConnectionAuthenticated;
  wa->cbarg_ = a;
  wa->timeoutSeconds_ = static_cast<uint32_t>(RpcBinding::TimeoutSeconds());
  wa->srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
  if (b->ticketAndKeyToUse_ == nullptr) {
    // Nothing to prove ourselves with.
    wa->doneCB_ = nullptr;
    // Done before RememberWA and SaveCallWA, so the call has not yet been registered when its
    // memory goes.
    delete a;
    c->CloseConnection(kErrNoTicket, false);
    return;
  }
  RpcBinding::RememberWA(wa, false);
  wa->callId = ++b->nextCallId_;
  wa->callEpoch = b->epoch_;
  RpcBinding::SaveCallWA(wa);
  // Written on the authenticating connection itself, ahead of everything.
  wa->next_ = nullptr;
  wa->sendfileHdrSent_ = false;
  wa->firsttimeXmit_ = true;
  wa->state_ = RpcWorkArea::Xmitting;
  wa->conn = c;
  c->xmitQ_ = wa;
  c->SendOneRequest(wa);
}

int SessionKeys::GetAuthenticationMessageError(const AuthenticationWA* a) {
  const AuthenticationResp& r = a->response;
  if (!r.has_status()) return EINVAL;
  // A status no error takes (INT_MIN) is EIO before the connections close with it.
  if (r.status() != 0) return ServerStatus(r.status());
  // Checked after the status, so a refusal that carries no key reports the server's own error and
  // not EINVAL.
  if (!r.has_challengeresponse() || !r.has_sessionkey()) return EINVAL;
  // A challenge of 41 must come back as 42; another value gives EACCES.
  if (r.challengeresponse() != a->request.challenge() + 1) return EACCES;
  return 0;
}

void SessionKeys::Install(RpcBinding* b, const Key& key) {
  if (b->sessionKeys_.current == nullptr) {
    b->sessionKeys_.current = new Key(key);
    b->sessionKeys_.renewalEra =
        RpcBinding::CurrentEra() + static_cast<uint64_t>(RenewalTimeSecs());
    return;
  }
  // The smaller key wins, so the order in which keys arrive doesn't matter. With current "b", an
  // offered "a" becomes current and "b" moves to unused, while an offered "c" or a second "b" is
  // ignored. The renewal era stays that of the first key.
  if (Compare(*b->sessionKeys_.current, key) > 0) {
    Drop(&b->sessionKeys_.unused);
    b->sessionKeys_.unused = b->sessionKeys_.current;
    b->sessionKeys_.current = new Key(key);
  }
}

void SessionKeys::ConnectionAuthenticated(void* arg, int err) {
  auto* a = static_cast<AuthenticationWA*>(arg);
  RpcBinding* b = a->binding;
  RpcConnection* c = a->conn;
  // An answer is outdated if the binding's epoch changed, if the connection was replaced while the
  // binding is Connected, or if this connection is already Connected. It then changes no state;
  // its key is only wiped.
  const bool stale = b->epoch_ != a->epoch ||
                     (c->myConnId_ != a->connId && b->State() == RpcBinding::Connected) ||
                     c->connectState_ == RpcBinding::Connected;
  if (stale) {
    if (a->response.has_sessionkey()) WipeKey(a->response.mutable_sessionkey());
    delete a;
    return;
  }
  // Remembered before err is overwritten: a failed call is logged from trace level 1, a bad answer
  // only from level 2.
  bool callFailed = err != 0;
  if (err == 0) err = GetAuthenticationMessageError(a);
  if (err == 0) Install(b, a->response.sessionkey());
  // Install made its own copy, so the response's key is wiped on success and failure alike before
  // the message is freed.
  if (a->response.has_sessionkey()) WipeKey(a->response.mutable_sessionkey());
  delete a;
  if (err == 0) {
    VELK_ASSERT(b->State() == RpcBinding::Authenticating, "fs/rpc/rpcbinding");
    MarkAuthenticated(b);
    return;
  }
  const int trace = RpcTraceLevel();
  if ((callFailed && trace > 0) || trace > 1) {
    PrintAddr("Authentication to %s failed with %d\n", b, err);
  }
  int n = b->numIps_.load();
  // The other Authenticating connections started no handshake of their own and depend on this one,
  // so they close with the same error.
  for (int i = 0; i < n; i++) {
    RpcConnection* x = &b->peer_[i];
    if (x->connectState_ == RpcBinding::Authenticating) x->CloseConnection(err, false);
  }
}

void SessionKeys::MarkAuthenticated(RpcBinding* b) {
  if (RpcTraceLevel() > 0) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err, "Authentication complete for %s\n", IpPort(ip, b->port_).c_str());
  }
  RpcConnection* first = nullptr;
  int n = b->numIps_.load();
  for (int i = 0; i < n; i++) {
    RpcConnection* x = &b->peer_[i];
    if (x->connectState_ != RpcBinding::Authenticating) continue;
    x->connectState_ = RpcBinding::Connected;
    // The first connection is left to SetConnected, and only the others are counted here. With
    // three Authenticating connections, ipsConnected_ grows by two in this loop. SetConnected runs
    // after the loop, when all three are already Connected.
    if (first == nullptr) {
      first = x;
    } else {
      b->ipsConnected_++;
    }
  }
  if (first != nullptr) b->SetConnected(first);
}

void SessionKeys::MarkConnectionAuthenticated(RpcConnection* c) {
  // Although given one connection, this completes every Authenticating connection of the binding.
  if (c->connectState_ == RpcBinding::Authenticating) MarkAuthenticated(c->binding_);
}

int SessionKeys::Renew(RpcBinding* b, bool isRequest, RpcHeader* hdr, bool* closeConnections) {
  if (b->State() != RpcBinding::Connected || RpcBinding::CurrentEra() < b->sessionKeys_.renewalEra)
    return 0;
  // Made once per renewal and reused by later frames until Rotate takes it, so repeated proposals
  // carry the same key. If no key can be generated, the frame goes out without a proposal and a
  // later one tries again.
  if (b->sessionKeys_.next == nullptr) {
    auto* k = new Key();
    if (Security::GenerateRandomKey(k) != 0) {
      delete k;
      return 0;
    }
    b->sessionKeys_.next = k;
  }
  // A request may cause the next key to be made but doesn't carry it; only replies do.
  if (isRequest) return 0;
  if (b->ticketObtained_ != nullptr && Security::IsTicketExpired(b->ticketObtained_)) {
    if (closeConnections != nullptr) *closeConnections = true;
    return -ETIME;
  }
  *hdr->mutable_nextsessionkey() = *b->sessionKeys_.next;
  // The number before the rotation, that of the current key.
  hdr->set_keynum(b->sessionKeys_.keyNum);
  return 0;
}

void SessionKeys::Rotate(RpcBinding* b) {
  // The caller must have a next key in place, as it is moved unchecked. With current A, next B and
  // keyNum 0, the result is prev A, current B and keyNum 1; the following rotation frees A. The
  // old prev is dropped first because its pointer is about to be overwritten.
  Drop(&b->sessionKeys_.unused);
  Drop(&b->sessionKeys_.prev);
  b->sessionKeys_.prev = b->sessionKeys_.current;
  b->sessionKeys_.keyNum++;
  b->sessionKeys_.current = b->sessionKeys_.next;
  b->sessionKeys_.next = nullptr;
  b->sessionKeys_.renewalEra = RpcBinding::CurrentEra() + static_cast<uint64_t>(RenewalTimeSecs());
}

void SessionKeys::DeInit(RpcBinding* b) {
  if (b->ticketObtained_ != nullptr) {
    if (b->ticketObtained_->has_userkey()) WipeKey(b->ticketObtained_->mutable_userkey());
    delete b->ticketObtained_;
    b->ticketObtained_ = nullptr;
  }
  // The proposed key never became current, so it is freed at once instead of being retired.
  Drop(&b->sessionKeys_.next);
  b->sessionKeys_.keyNum = 0;
  // Without this return, a binding that never had a key would queue an empty holder.
  if (b->sessionKeys_.current == nullptr && b->sessionKeys_.unused == nullptr &&
      b->sessionKeys_.prev == nullptr) {
    return;
  }
  SessionKeyHolder h;
  h.k1 = b->sessionKeys_.current;
  h.k2 = b->sessionKeys_.unused;
  h.k3 = b->sessionKeys_.prev;
  h.curTime = RpcBinding::CurrentEra();
  // The holder owns the keys now. A null current also makes the next Install start afresh with a
  // new renewal era.
  b->sessionKeys_.current = b->sessionKeys_.unused = b->sessionKeys_.prev = nullptr;
  Retired().push_back(h);
}

void SessionKeys::ExpireRetired(uint64_t era) {
  auto& q = Retired();
  // Holders are appended as they retire, so the oldest is in front and the scan stops at the first
  // one still young enough. The comparison is strict: keys retired in era 1000 survive era 1900
  // and go in 1901.
  while (!q.empty() && q.front().curTime + RetiredKeyLifeSecs < era) {
    SessionKeyHolder& h = q.front();
    Drop(&h.k1);
    Drop(&h.k2);
    Drop(&h.k3);
    q.pop_front();
  }
}

// Counts holders, one per retired binding, not the up to three keys in each.
int SessionKeys::RetiredCount() { return static_cast<int>(Retired().size()); }

}  // namespace velk::fs
