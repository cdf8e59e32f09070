// Frame authentication and replay checks.
#include "rpc/frame_auth.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/binding.h"
#include "rpc/frame_security.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"

namespace velk::fs {

namespace {

// The length must exceed the envelope overhead, so an envelope around zero bytes is refused too. A
// null key or hook counts as a failed open, which lets callers pass a key they may not have.
bool Open(const Key* key, const uint8_t* in, size_t len, uint8_t* out) {
  const FrameSecurityHooks& sec = GetFrameSecurityHooks();
  if (key == nullptr || sec.open == nullptr || len <= kEnvelopeOverhead) return false;
  return sec.open(*key, in, len, out) == 0;
}

// Opens with the binding's next key, else its previous one. A success with the
// next key means the peer moved on: the keys rotate.
bool RetryWithOtherKeys(RpcBinding* b, const uint8_t* in, size_t len, uint8_t* out, int trace) {
  // Only one alternative is tried: while a next key exists, the previous key is not consulted.
  // Opening with the previous key succeeds without rotating, which lets frames sealed before a key
  // change still be read.
  const bool next = b->sessionKeys_.next != nullptr;
  const Key* alt = next ? b->sessionKeys_.next : b->sessionKeys_.prev;
  if (alt == nullptr || !Open(alt, in, len, out)) return false;
  if (trace > 2) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err, "Changing session key for %s\n", IpPort(ip, b->port_).c_str());
  }
  if (next) SessionKeys::Rotate(b);
  return true;
}

// fmt must contain exactly one %s, filled with the peer's address and port.
void PrintPeer(const char* fmt, RpcBinding* b, int trace) {
  if (trace <= 1) return;
  uint32_t ip = b->LowestPeerIp();
  VELK_TRACE(RPC, Err, fmt, IpPort(ip, b->port_).c_str());
}

}  // namespace

// Checks and parses the header at h into ctx->hdr, and must run before ValidateMessage, which uses
// the ticket, connection and flags set here. A plain header needs a matching check byte. An
// encrypted one is opened with the key from its ticket, or, without a ticket, with a key of the
// binding behind the socket.
bool FrameAuth::ValidateHeader(RpcCallContext* ctx, const uint8_t* h, int trace) {
  ctx->isAuthRequest = false;
  ctx->authnFailure = false;
  ctx->knowsSessionKey = false;
  if (!ctx->msgEncrypted) {
    if (ComputeXor(h, ctx->hdrLen) != ctx->hdrXor) {
      if (trace > 1) VELK_TRACE(RPC, Err, "hdr xor failed\n");
      return false;
    }
    // Partial parsing accepts absent required fields; the presence checks further down reject them
    // for plain and encrypted headers alike.
    if (!ctx->hdr.ParsePartialFromArray(h, ctx->hdrLen)) {
      if (trace > 1) VELK_TRACE(RPC, Err, "hdr parse failed\n");
      return false;
    }
  } else {
    const FrameSecurityHooks& sec = GetFrameSecurityHooks();
    uint8_t plain[RpcBinding::MaxHdrLen];
    const size_t plen = DecryptedSize(ctx->hdrLen);
    if (ctx->hdrLen > RpcBinding::MaxHdrLen) return false;  // the reader bounds it already
    if (ctx->ticketLen > 0) {
      // Stays true until the ticket is accepted and the header parsed, so every false return in
      // this branch is marked as an authentication failure. The other branches leave it false.
      ctx->authnFailure = true;
      const uint8_t* t = h - ctx->ticketLen;
      delete ctx->ticket;
      // Stored in ctx before decryption, so ctx owns the object on the failure paths as well. The
      // delete above covers a ticket left from an earlier use.
      ctx->ticket = new Ticket();
      Ticket* ticket = ctx->ticket;
      ServerKeyType kt = ServerKey;
      if (sec.decryptTicket == nullptr || sec.decryptTicket(t, ctx->ticketLen, ticket, &kt) != 0) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err, "Unable to decrypt server ticket from %d using server key\n",
                     ctx->sock);
        }
        return false;
      }
      // Presence is tested before the fields are used: ValidateMessage later takes userkey from
      // this ticket without testing again.
      if (!ticket->has_usercreds()) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err, "Ticket from %d does not have user credentials. Invalid ticket\n",
                     ctx->sock);
        }
        return false;
      }
      if (!ticket->usercreds().has_uid()) {
        if (trace > 1)
          VELK_TRACE(RPC, Err, "Ticket from %d does not have uid. Invalid ticket\n", ctx->sock);
        return false;
      }
      if (!ticket->has_userkey()) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err, "Ticket from %d does not have user key. Invalid ticket\n",
                     ctx->sock);
        }
        return false;
      }
      ctx->keyType = kt;
      // Opening the header with the ticket's user key ties the two together: a ticket sent with a
      // header sealed under a different key fails here.
      if (!Open(&ticket->userkey(), h, ctx->hdrLen, plain)) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err, "Unable to decrypt packet data from %d using user key\n", ctx->sock);
        }
        return false;
      }
      if (!ctx->hdr.ParsePartialFromArray(plain, static_cast<int>(plen))) {
        if (trace > 1) VELK_TRACE(RPC, Err, "Unable to parse decrypted hdr from %d\n", ctx->sock);
        return false;
      }
      ctx->authnFailure = false;
    } else {
      // Without a ticket the frame names no key, so the socket must belong to a known connection
      // whose binding supplies one.
      RpcConnection* c = RpcBinding::LookupConnection(ctx->sock);
      if (c == nullptr) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err,
                     "Packet came with session key. However, the connection (%d) is not known\n",
                     ctx->sock);
        }
        return false;
      }
      ctx->conn = c;
      RpcBinding* b = c->binding_;
      // True only when a session key is used. The fallback to the ticket's user key can open the
      // header but says nothing about the session key.
      bool proves = b->sessionKeys_.current != nullptr;
      const Key* key =
          proves ? b->sessionKeys_.current
                 : (b->ticketAndKeyToUse_ != nullptr ? &b->ticketAndKeyToUse_->userkey() : nullptr);
      if (!Open(key, h, ctx->hdrLen, plain)) {
        if (!RetryWithOtherKeys(b, h, ctx->hdrLen, plain, trace)) {
          if (trace > 1) {
            VELK_TRACE(RPC, Err,
                       "Unable to decrypt packet data using session key. Packet from %x:%d "
                       "appears to be tampered\n",
                       c->ip_, b->port_);
          }
          return false;
        }
        // The retry uses only the next or previous session key, so success is proof even if the
        // first attempt used the user key.
        proves = true;
      }
      if (!ctx->hdr.ParsePartialFromArray(plain, static_cast<int>(plen))) {
        if (trace > 1)
          VELK_TRACE(RPC, Err, "Unable to parse decrypted hdr from %x:%d\n", c->ip_, b->port_);
        return false;
      }
      ctx->knowsSessionKey = proves;
    }
  }
  const RpcHeader& hd = ctx->hdr;
  if (!hd.has_version() || hd.version() != 1 || !hd.has_epoch() || !hd.has_program_proc() ||
      !hd.has_sequence() || !hd.has_callid() || !hd.has_request()) {
    if (trace > 1) VELK_TRACE(RPC, Err, "Rpc header is incorrect\n");
    return false;
  }
  // Restricted to encrypted requests for the security program. ValidateMessage skips its session
  // key comparison for these.
  if (ctx->msgEncrypted && hd.request() &&
      (hd.program_proc() >> 16) == SessionKeys::SecurityProgram) {
    ctx->isAuthRequest = true;
  }
  // Reached only after the header fields have passed, so a malformed header does not mark the
  // connection authenticated.
  if (ctx->knowsSessionKey && ctx->conn != nullptr) {
    SessionKeys::MarkConnectionAuthenticated(ctx->conn);
  }
  return true;
}

// Verifies the message part and leaves the readable bytes in decryptedMsg and decryptedMsgLen.
// Plain messages are checked against the xor byte and used in place. Encrypted ones need a key:
// the binding's when there is no ticket, otherwise the ticket's user key.
bool FrameAuth::ValidateMessage(RpcServer* s, RpcCallContext* ctx, int sock, uint16_t srcPort,
                                int trace) {
  ctx->authnFailure = false;
  if (!ctx->msgEncrypted) {
    if (ComputeXor(ctx->msg, static_cast<int>(ctx->msgLen)) != ctx->msgXor) {
      if (trace > 1) VELK_TRACE(RPC, Err, "proto xor failed\n");
      return false;
    }
    // Points into the received buffer without a copy, so decryptedMsg is valid only as long as msg
    // is.
    ctx->decryptedMsg = ctx->msg;
    ctx->decryptedMsgLen = ctx->msgLen;
    return true;
  }
  const Key* key = nullptr;
  bool proves = false;
  RpcConnection* c = nullptr;
  if (ctx->ticketLen == 0 || ctx->ticket == nullptr) {
    c = RpcBinding::LookupConnection(sock);
    if (c == nullptr) {
      if (trace > 1) {
        VELK_TRACE(RPC, Err,
                   "Packet came with session key. However, the connection is not known\n");
      }
      return false;
    }
    RpcBinding* b = c->binding_;
    proves = b->sessionKeys_.current != nullptr;
    key = proves ? b->sessionKeys_.current
                 : (b->ticketAndKeyToUse_ != nullptr ? &b->ticketAndKeyToUse_->userkey() : nullptr);
  } else {
    key = &ctx->ticket->userkey();
    // For an authentication request c stays null, which also rules out the retry with other
    // session keys below.
    if (!ctx->isAuthRequest) {
      // A further connection of a binding: its first request must show the
      // binding's session key.
      c = ctx->conn;
      // Tries the cheapest source first: the connection already in ctx, then a lookup by socket,
      // and only then the server.
      if (c == nullptr) c = RpcBinding::LookupConnection(sock);
      if (c == nullptr && s != nullptr) c = s->GetConnectionTo(ctx, sock, srcPort);
      if (c != nullptr) {
        ctx->conn = c;
        RpcBinding* b = c->binding_;
        // Presence, a local key to compare with, and equality are tested in that order, since
        // Compare dereferences the current key.
        if (!ctx->hdr.has_sessionkey()) {
          PrintPeer(
              "Peer %s did not include session key in the header. Closing "
              "connection\n",
              b, trace);
          return false;
        }
        if (b->sessionKeys_.current == nullptr) {
          PrintPeer(
              "Peer %s sent a request using session key and the session key is "
              "not known. Closing connection\n",
              b, trace);
          return false;
        }
        if (SessionKeys::Compare(ctx->hdr.sessionkey(), *b->sessionKeys_.current) != 0) {
          PrintPeer("Peer %s sent an invalid session key. Closing connection\n", b, trace);
          return false;
        }
        // The message is still opened with the user key; the proof comes from the matching session
        // key in the header.
        proves = true;
      }
    }
  }
  auto fail = [&]() {
    if (trace > 1) {
      VELK_TRACE(RPC, Err, "Unable to decrypt message for prog %d, proc %d\n",
                 static_cast<int>(ctx->hdr.program_proc() >> 16), ctx->procedureId);
    }
    return false;
  };
  // An empty message has no envelope to open. decryptedMsg still gets a buffer address, so readers
  // see a zero length and not a null pointer.
  if (ctx->msgLen == 0) {
    ctx->decryptedMsg = ctx->tmpArea2;
    ctx->decryptedMsgLen = 0;
    ctx->knowsSessionKey = ctx->knowsSessionKey || proves;
    return true;
  }
  // Too short to be an envelope, so it is rejected before DecryptedSize is applied to it.
  if (ctx->msgLen < kEnvelopeOverhead) return fail();
  const size_t plen = DecryptedSize(ctx->msgLen);
  uint8_t* out = ctx->tmpArea2;
  // Small results use the buffer inside ctx. Larger ones are allocated, and the flag records that
  // ctx must free them.
  if (plen > RpcCallContext::VelkRpcMsgLen) {
    out = new uint8_t[plen];
    ctx->mustFreeDecryptedMsg = true;
  }
  // Set before opening so that an allocated buffer is reachable from ctx if decryption fails. The
  // length stays 0 until then, so a failed message exposes no bytes.
  ctx->decryptedMsg = out;
  ctx->decryptedMsgLen = 0;
  if (!Open(key, ctx->msg, ctx->msgLen, out)) {
    // Other keys belong to a binding, so a retry needs a connection. If the retry opens the
    // message with the next key, the binding has already rotated when this returns.
    if (c == nullptr || !RetryWithOtherKeys(c->binding_, ctx->msg, ctx->msgLen, out, trace)) {
      return fail();
    }
    proves = true;
  }
  ctx->decryptedMsgLen = static_cast<uint32_t>(plen);
  // Combined with or, so proof gained from the header is not lost when the message itself adds
  // none.
  ctx->knowsSessionKey = ctx->knowsSessionKey || proves;
  return true;
}

// Applies what a validated frame revealed about keys. Only replies can deliver a next session key,
// and one whose key number is below the binding's current number is ignored as outdated.
void FrameAuth::AfterSecurityState(RpcCallContext* ctx, RpcConnection* conn, int trace) {
  RpcBinding* b = conn->binding_;
  if (!b->secure_) return;
  if (ctx->knowsSessionKey) SessionKeys::MarkConnectionAuthenticated(conn);
  const RpcHeader& h = ctx->hdr;
  if (h.request() || !h.has_nextsessionkey() || !h.has_keynum() ||
      h.keynum() < b->sessionKeys_.keyNum)
    return;
  // If Compare gives zero or less for the next key already held, that key is kept and no rotation
  // happens.
  if (b->sessionKeys_.next != nullptr &&
      SessionKeys::Compare(*b->sessionKeys_.next, h.nextsessionkey()) <= 0) {
    return;
  }
  // Drop comes first because the following assignment overwrites the pointer to the key held so
  // far. The new key is a copy, so it does not depend on the lifetime of ctx->hdr.
  SessionKeys::Drop(&b->sessionKeys_.next);
  b->sessionKeys_.next = new Key(h.nextsessionkey());
  if (trace > 2) PrintPeer("Got new session key, changing session key for %s\n", b, trace);
  SessionKeys::Rotate(b);
}

// Returns true when the frame must be refused. An accepted frame updates the connection's last
// sequence, so call this once per frame: a second call with the same header reports a replay.
bool FrameAuth::IsReplayAttack(RpcCallContext* ctx, int trace) {
  const RpcHeader& h = ctx->hdr;
  RpcConnection* c = ctx->conn;
  if (!h.has_connid()) {
    if (trace > 1) VELK_TRACE(RPC, Err, "Connection id missing in Rpc header from %d\n", ctx->sock);
    return true;
  }
  // Without a connection there is no history to compare with, so the frame is refused.
  if (c == nullptr) return true;
  if (c->knowPeerId_) {
    if (h.connid() != c->peerConnId_) {
      if (trace > 1) {
        VELK_TRACE(RPC, Err, "Connection id is incorrect in Rpc header, expected %u, got %u\n",
                   c->peerConnId_, h.connid());
      }
      return true;
    }
  } else {
    RpcBinding* b = c->binding_;
    // First frame on this connection: the id it claims must not belong to another known connection
    // of the same binding. This catches frames recorded on one connection and sent again on a new
    // one.
    int n = b->numIps_.load();
    for (int i = 0; i < n; i++) {
      RpcConnection* o = &b->peer_[i];
      if (o != c && o->knowPeerId_ && o->peerConnId_ == h.connid()) {
        if (trace > 1) {
          VELK_TRACE(RPC, Err,
                     "Connection from %x has a connection id that matches the connection id of "
                     "another known connection %x. This indicates a replay attack\n",
                     c->ip_, o->ip_);
        }
        return true;
      }
    }
    // Remembered before the sequence check, so from here on the connection is bound to this id
    // even if the current frame is refused below.
    c->peerConnId_ = h.connid();
    c->knowPeerId_ = true;
  }
  // Sequences must strictly increase, but gaps are allowed: after 7, both 7 and 5 are refused
  // while 8 or 12 pass. A refused frame leaves lastSeenSequence_ unchanged.
  if (h.sequence() <= c->lastSeenSequence_) {
    if (trace > 1) {
      VELK_TRACE(
          RPC, Err, "Sequence number of request went back in time, last seen %lld, got %lld\n",
          static_cast<long long>(c->lastSeenSequence_), static_cast<long long>(h.sequence()));
    }
    return true;
  }
  c->lastSeenSequence_ = h.sequence();
  return false;
}

}  // namespace velk::fs
