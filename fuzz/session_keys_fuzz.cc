// The session keys of a secure binding and the replay check of its requests,
// fed with handshake replies and frame headers from the input, on a
// hand-made binding of two connections (no sockets): a handshake's session
// key installed, a reply header that proposes the next key (adopted and the
// keys rotated, or not), the renewal that puts our next key into an outgoing
// header once the current one is due, and the replay check of an encrypted
// request on either connection.
//
// What a sound exchange gives, checked after every event against a model of
// the binding kept here: of two handshake keys the smaller one is current
// (the other kept unused until the next rotation); a proposed key is taken
// only in a reply, for our key number or a later one, when it is smaller than
// a next key of our own (both sides then agree on the smaller), and taking it
// rotates: the proposed key current, the old one kept as previous (for frames
// still under it), the key number one more; nothing else moves a key. A
// renewal puts our next key and key number into a reply header, never into a
// request. A request is refused without a connection id, with an id other
// than the one its connection first gave, with the id another connection of
// the binding gave, or with a sequence number not above the connection's last.
//
// Input: events until the input ends, each u8 kind, then
//   0  u8 length, an AuthenticationResp (the reply to challenge 41)
//   1  u8 length, a reply's RpcHeader
//   2  u8 (bit 0: a request header) - the renewal of an outgoing header
//   3  u8 (bit 0: connection 1), u8 length, a request's RpcHeader
//   4  u8 (bit 0: connection 1, bit 1: the call failed, bit 2: the binding's
//      epoch moved on since, bit 3: the connection is connected already),
//      u8 length, an AuthenticationResp: the end of a handshake while both
//      connections authenticate. A reply of another epoch, or for a
//      connection connected since, changes nothing; a good reply installs
//      its key (as in 0) and connects the binding with both connections; a
//      call that failed or a refused reply installs nothing and closes the
//      connections that authenticate (what they had seen of the peer goes);
//      with no connection left the binding forgets its keys.
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"
#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/frame_auth.h"
#include "rpc/session_keys.h"
#include "runtime/dispatch.h"

using namespace velk::fs;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using Held = std::optional<std::string>;

Held Of(const Key* k) { return k == nullptr ? Held() : Held(k->key()); }

// Byte order of keys, shorter first on a common prefix.
bool Less(const std::string& a, const std::string& b) {
  Key x, y;
  x.set_key(a);
  y.set_key(b);
  return SessionKeys::Compare(x, y) < 0;
}

struct Model {
  Held current, unused, prev, next;
  uint32_t keyNum = 0;
  // Per connection: the id it gave and its last sequence number.
  bool known[2] = {false, false};
  uint32_t id[2] = {0, 0};
  uint64_t seq[2] = {0, 0};

  void Rotate(const std::string& k) {
    prev = current;
    unused.reset();
    current = k;
    next.reset();
    keyNum++;
  }
  bool Refused(int c, const RpcHeader& h) {
    if (!h.has_connid()) return true;
    if (known[c]) {
      if (h.connid() != id[c]) return true;
    } else {
      if (known[1 - c] && id[1 - c] == h.connid()) return true;
      known[c] = true;
      id[c] = h.connid();
    }
    if (h.sequence() <= seq[c]) return true;
    seq[c] = h.sequence();
    return false;
  }
};

void Same(const Model& m, const RpcBinding& b) {
  const BindingSessionKeys& k = b.sessionKeys_;
  Check(Of(k.current) == m.current && Of(k.unused) == m.unused && Of(k.prev) == m.prev);
  Check(Of(k.next).has_value() == m.next.has_value() && k.keyNum == m.keyNum);
  if (m.next.has_value()) Check(Of(k.next) == m.next);
  for (int c = 0; c < 2; c++) {
    const RpcConnection& x = b.peer_[c];
    Check(x.knowPeerId_ == m.known[c] && x.lastSeenSequence_ == m.seq[c]);
    if (m.known[c]) Check(x.peerConnId_ == m.id[c]);
  }
}

struct In {
  const uint8_t* p;
  size_t n;
  bool U8(uint8_t* v) {
    if (n == 0) return false;
    *v = *p++;
    n--;
    return true;
  }
  std::string Bytes() {
    uint8_t len = 0;
    U8(&len);
    const size_t k = len < n ? len : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // A connected binding posts its queued calls on the RPC queue.
    g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    RpcBinding::RpcSlabInit();
    return true;
  }();
  (void)ready;
  In in{data, size};
  Model m;
  {
    RpcBinding b;
    b.secure_ = 1;
    b.numIps_.store(2);
    for (auto& c : b.peer_) c.binding_ = &b;
    b.connectState_.store(RpcBinding::Connected);
    uint8_t kind = 0;
    for (int events = 0; events < 64 && in.U8(&kind); events++) {
      switch (kind % 5) {
        case 0: {
          AuthenticationWA a;
          a.request.set_challenge(41);
          const std::string r = in.Bytes();
          if (!a.response.ParsePartialFromArray(r.data(), static_cast<int>(r.size()))) break;
          const int err = SessionKeys::GetAuthenticationMessageError(&a);
          Check(err >= 0 && err <= kMaxServerStatus);
          const bool good = a.response.has_status() && a.response.status() == 0 &&
                            a.response.has_sessionkey() && a.response.has_challengeresponse() &&
                            a.response.challengeresponse() == 42;
          Check((err == 0) == good);
          if (err != 0) break;
          SessionKeys::Install(&b, a.response.sessionkey());
          const std::string& k = a.response.sessionkey().key();
          if (!m.current.has_value()) {
            m.current = k;
          } else if (Less(k, *m.current)) {
            m.unused = m.current;
            m.current = k;
          }
          break;
        }
        case 1: {
          RpcCallContext ctx;
          ctx.conn = &b.peer_[0];
          const std::string h = in.Bytes();
          if (!ctx.hdr.ParsePartialFromArray(h.data(), static_cast<int>(h.size()))) break;
          FrameAuth::AfterSecurityState(&ctx, ctx.conn, 0);
          const RpcHeader& r = ctx.hdr;
          if (!r.request() && r.has_nextsessionkey() && r.has_keynum() && r.keynum() >= m.keyNum &&
              (!m.next.has_value() || Less(r.nextsessionkey().key(), *m.next))) {
            m.Rotate(r.nextsessionkey().key());
          }
          break;
        }
        case 2: {
          uint8_t f = 0;
          in.U8(&f);
          const bool isRequest = (f & 1) != 0;
          b.sessionKeys_.renewalEra = 0;  // the current key is due
          RpcHeader hdr;
          bool close = false;
          const int rc = SessionKeys::Renew(&b, isRequest, &hdr, &close);
          Check(rc == 0 && !close && b.sessionKeys_.next != nullptr);
          m.next = b.sessionKeys_.next->key();
          if (isRequest) {
            Check(!hdr.has_nextsessionkey() && !hdr.has_keynum());
          } else {
            Check(hdr.has_nextsessionkey() && hdr.nextsessionkey().key() == *m.next &&
                  hdr.keynum() == m.keyNum);
          }
          break;
        }
        case 3: {
          uint8_t f = 0;
          in.U8(&f);
          const int c = f & 1;
          RpcCallContext ctx;
          ctx.conn = &b.peer_[c];
          const std::string h = in.Bytes();
          if (!ctx.hdr.ParsePartialFromArray(h.data(), static_cast<int>(h.size()))) break;
          ctx.hdr.set_request(true);
          const bool refused = FrameAuth::IsReplayAttack(&ctx, 0);
          Check(refused == m.Refused(c, ctx.hdr));
          break;
        }
        case 4: {
          uint8_t f = 0;
          in.U8(&f);
          const int c = f & 1;
          const std::string r = in.Bytes();
          auto* a = new AuthenticationWA();
          a->binding = &b;
          a->conn = &b.peer_[c];
          a->epoch = b.epoch_ + ((f & 4) ? 1 : 0);
          a->connId = b.peer_[c].myConnId_;
          a->request.set_challenge(41);
          if (!a->response.ParsePartialFromArray(r.data(), static_cast<int>(r.size()))) {
            delete a;
            break;
          }
          const bool good = (f & 2) == 0 && a->response.has_status() && a->response.status() == 0 &&
                            a->response.has_sessionkey() && a->response.has_challengeresponse() &&
                            a->response.challengeresponse() == 42;
          const std::string k = a->response.sessionkey().key();
          const bool stale = (f & 4) != 0 || (f & 8) != 0;
          b.connectState_.store(RpcBinding::Authenticating);
          for (int i = 0; i < 2; i++) b.peer_[i].connectState_ = RpcBinding::Authenticating;
          b.peer_[c].connectState_ = (f & 8) ? RpcBinding::Connected : RpcBinding::Authenticating;
          b.ipsConnected_ = (f & 8) ? 1 : 0;
          SessionKeys::ConnectionAuthenticated(a, (f & 2) ? ETIMEDOUT : 0);
          while (g_Dispatch.Dispatch(true)) {
          }
          if (stale) {
            Check(b.State() == RpcBinding::Authenticating);
            Check(b.peer_[1 - c].connectState_ == RpcBinding::Authenticating);
          } else if (good) {
            if (!m.current.has_value()) {
              m.current = k;
            } else if (Less(k, *m.current)) {
              m.unused = m.current;
              m.current = k;
            }
            Check(b.State() == RpcBinding::Connected && b.ipsConnected_ == 2);
            for (int i = 0; i < 2; i++) Check(b.peer_[i].connectState_ == RpcBinding::Connected);
          } else {
            for (int i = 0; i < 2; i++) {
              Check(b.peer_[i].connectState_ != RpcBinding::Connected &&
                    b.peer_[i].connectState_ != RpcBinding::Authenticating);
              m.known[i] = false;
              m.seq[i] = 0;
            }
            // With no connection left the binding holds no session key.
            m.current.reset();
            m.unused.reset();
            m.prev.reset();
            m.next.reset();
            m.keyNum = 0;
          }
          // The events after this one see a connected binding again.
          for (int i = 0; i < 2; i++) b.peer_[i].connectState_ = RpcBinding::Connected;
          b.ipsConnected_ = 2;
          b.connectState_.store(RpcBinding::Connected);
          break;
        }
      }
      Same(m, b);
    }
    SessionKeys::DeInit(&b);
  }
  SessionKeys::ExpireRetired(~uint64_t{0});
  return 0;
}
