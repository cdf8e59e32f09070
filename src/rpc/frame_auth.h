// The checks every frame passes on the RPC thread before it is delivered: the
// header check (XOR byte or decryption with the ticket's user key or the
// binding's session key), the message check, the session-key proof of a
// connection's first request, key rotation when the peer moved on to the next
// key, adoption of a reply's proposed next key, and the replay check of
// encrypted requests (connection id and growing sequence numbers).
//
// A check that fails because the peer could not be authenticated sets the
// context's authnFailure bit (the peer gets a reject with procedure 3);
// other failures close the connection. Nothing here prints a key.
#ifndef VELK_RPC_FRAME_AUTH_H_
#define VELK_RPC_FRAME_AUTH_H_

#include <cstdint>

namespace velk::fs {

class RpcServer;
class RpcCallContext;
class RpcConnection;

class FrameAuth {
 public:
  // Header check; the parsed header is in ctx->hdr on success.
  static bool ValidateHeader(RpcCallContext* ctx, const uint8_t* hdrBytes, int trace);
  // Message check; the plaintext is in ctx->decryptedMsg on success.
  static bool ValidateMessage(RpcServer* s, RpcCallContext* ctx, int sock, uint16_t srcPort,
                              int trace);
  // After the security-state checks of a frame on a secure binding: a frame that
  // proved the session key authenticates its connection; a reply may propose the
  // next session key.
  static void AfterSecurityState(RpcCallContext* ctx, RpcConnection* conn, int trace);
  // True when an encrypted request is refused (ctx->conn must be set).
  static bool IsReplayAttack(RpcCallContext* ctx, int trace);
};

}  // namespace velk::fs

#endif  // VELK_RPC_FRAME_AUTH_H_
