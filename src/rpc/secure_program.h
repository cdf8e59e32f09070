// SecureServer: program 4001, the server half of connection authentication.
// A peer's first request on a secure endpoint is procedure 1 with a random
// challenge, encrypted under the user key of the ticket it carries; the receive
// path has already opened the ticket with this process's server key. The
// program refuses blacklisted users, records the ticket in the peer's binding,
// decides whether the peer may act for other users, and answers challenge + 1
// with the binding's session key (made on the first authentication). Every
// refusal is a reject with procedure 3, which the peer turns into 20021.
//
// Runs on dispatch queue 1 only. InstallSecureTransport gives the frame layer
// its sealing, opening and ticket functions from the security layer.
#ifndef VELK_RPC_SECURE_PROGRAM_H_
#define VELK_RPC_SECURE_PROGRAM_H_

#include <sys/types.h>

#include "rpc/server.h"

namespace velk::fs {

class SecureServer : public RpcProgram {
 public:
  explicit SecureServer(uid_t myUid);
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t msgLen,
                      void* msg) override;
  static void ResponseToChallengeSent(void* arg, int err);

  uid_t myUid_;
};

// Idempotent; called by the endpoint before it serves anything.
void InstallSecureTransport();

}  // namespace velk::fs

#endif  // VELK_RPC_SECURE_PROGRAM_H_
