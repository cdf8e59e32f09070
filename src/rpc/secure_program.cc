// The secure program and the frame layer's security functions.
#include "rpc/secure_program.h"

#include <cstdio>
#include <mutex>

#include "common/ip_port.h"
#include "common/trace.h"
#include "proto/security.pb.h"
#include "rpc/binding.h"
#include "rpc/frame_security.h"
#include "rpc/session_keys.h"
#include "security/key_store.h"
#include "security/security.h"

namespace velk::fs {

namespace {

// Lives on the heap because the reply outlasts RequestArrived. Once SendReply has been called,
// ResponseToChallengeSent deletes it.
struct SecureServerWA {
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
};

// The output buffer must hold GetEncryptedSize(len) bytes. The written length n is dropped, and
// only Encrypt's result code is returned.
int Seal(const Key& key, const uint8_t* in, size_t len, uint8_t* out) {
  int n = 0;
  return Security::Encrypt(&key, in, static_cast<int>(len), out,
                           Security::GetEncryptedSize(static_cast<int>(len)), &n);
}

int OpenEnvelope(const Key& key, const uint8_t* in, size_t len, uint8_t* out) {
  int n = 0;
  return Security::Decrypt(&key, in, static_cast<int>(len), out,
                           Security::GetDecryptedSize(static_cast<int>(len)), &n);
}

// The key type is asked for only after the ticket has been opened; on an error, type is left
// untouched.
int OpenTicket(const uint8_t* in, size_t len, Ticket* out, ServerKeyType* type) {
  int rc = Security::GetSecurityInstance()->DecryptTicket(in, static_cast<int>(len), out);
  if (rc != 0) return rc;
  return Security::GetTicketKeyType(in, static_cast<int>(len), type);
}

}  // namespace

void InstallSecureTransport() {
  static std::once_flag once;
  std::call_once(once, [] {
    FrameSecurityHooks h;
    h.seal = Seal;
    h.open = OpenEnvelope;
    h.decryptTicket = OpenTicket;
    SetFrameSecurityHooks(h);
  });
}

SecureServer::SecureServer(uid_t myUid) : RpcProgram(SessionKeys::SecurityProgram), myUid_(myUid) {}

// Checks come first and the binding is changed only after they pass, so a refused peer leaves no
// ticket or rights behind. Each refusal after the allocation deletes w itself, as no callback will
// run.
void SecureServer::RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t procedure,
                                  uint32_t msgLen, void* msg) {
  if (procedure != SessionKeys::ChallengeResponseProc) {
    b->RejectCall(ctx, RpcBinding::UnknownProcedureProc, true);
    return;
  }
  auto* w = new SecureServerWA();
  w->rpcWA.encryptMsg_ = true;
  bool ok = w->request.ParsePartialFromArray(msg, static_cast<int>(msgLen)) &&
            w->request.has_challenge() && ctx->ticket != nullptr;
  if (ok && Security::GetSecurityInstance()->IsTicketBlacklisted(ctx->ticket)) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err, "SecureServer: Ticket from %s for %u has been blacklisted\n",
               IpPort(ip, b->port_).c_str(), ctx->ticket->usercreds().uid());
    ok = false;
  }
  if (!ok) {
    w->response.set_status(22);
    b->RejectCall(ctx, RpcBinding::AuthnFailedProc, false);
    delete w;
    return;
  }
  w->response.set_status(0);
  // A challenge of 41 is answered with 42, which shows the peer that its encrypted request could
  // be read.
  w->response.set_challengeresponse(w->request.challenge() + 1);
  // A repeated authentication overwrites the ticket in the existing object instead of allocating
  // another.
  if (b->ticketObtained_ == nullptr) b->ticketObtained_ = new Ticket();
  *b->ticketObtained_ = *ctx->ticket;
  if (ctx->ticket->usercreds().uid() == myUid_ || ctx->keyType == ClusterKey) {
    b->allowImpersonation_ = 1;
  }
  // A key the binding already has is handed out again, so further authentications on it share one
  // key.
  if (b->sessionKeys_.current != nullptr) {
    *w->response.mutable_sessionkey() = *b->sessionKeys_.current;
  } else {
    if (Security::GenerateRandomKey(w->response.mutable_sessionkey()) != 0) {
      b->RejectCall(ctx, RpcBinding::AuthnFailedProc, false);
      delete w;
      return;
    }
    b->sessionKeys_.current = new Key(w->response.sessionkey());
    // The renewal point counts from the key's creation: era 1000 with a renewal time of 600 gives
    // 1600.
    b->sessionKeys_.renewalEra =
        RpcBinding::CurrentEra() + static_cast<uint64_t>(SessionKeys::RenewalTimeSecs());
  }
  // From here w belongs to the callback and must not be touched again.
  b->SendReply(ctx, &w->response, -1, nullptr, 0, nullptr, ResponseToChallengeSent, w, &w->rpcWA);
}

// Runs whether or not the send succeeded, as both cases need the same cleanup. The key's copy in
// the response is wiped before its memory is released.
void SecureServer::ResponseToChallengeSent(void* arg, int) {
  auto* w = static_cast<SecureServerWA*>(arg);
  if (w->response.has_sessionkey()) WipeKey(w->response.mutable_sessionkey());
  delete w;
}

}  // namespace velk::fs
