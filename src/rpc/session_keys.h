// Connection authentication, client side, and the life of session keys. The
// first connection of a secure binding to finish its connect sends the secure
// program (4001, procedure 1) a random challenge with the binding's sealed
// ticket, under the ticket's user key; the answer (challenge + 1 and the session
// key) makes the binding Connected. Later connections of the binding prove the
// session key in their first request instead. Session keys are renewed after
// the renewal time (a setting, default 3300 s) and retired when the binding's
// last connection closes; retired keys are wiped and freed 900 s later.
//
// Everything here runs on the RPC thread, except the renewal-time setting.
// No key ever reaches a diagnostic line.
#ifndef VELK_RPC_SESSION_KEYS_H_
#define VELK_RPC_SESSION_KEYS_H_

#include <cstdint>

#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/workarea.h"

namespace velk::fs {

class RpcBinding;
class RpcConnection;

// The session keys of one binding (RpcBinding::sessionKeys_). They belong to
// SessionKeys, which makes, renews, rotates and retires them on the RPC thread;
// the frame code only reads the current one.
struct BindingSessionKeys {
  Key* current = nullptr;   // the key of this binding's frames
  Key* unused = nullptr;    // a key given up for a smaller one (Install), kept till rotation
  Key* prev = nullptr;      // current before the last rotation
  Key* next = nullptr;      // made by a renewal, current after the rotation
  uint64_t renewalEra = 0;  // when the current key is due for renewal
  uint32_t keyNum = 0;      // rotations since the first key
};

// One handshake in flight.
struct AuthenticationWA {
  RpcBinding* binding = nullptr;
  RpcConnection* conn = nullptr;
  uint32_t epoch = 0;
  uint32_t connId = 0;
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
};

class SessionKeys {
 public:
  static constexpr uint16_t SecurityProgram = 4001;
  static constexpr uint16_t ChallengeResponseProc = 1;
  static constexpr int DefaultRenewalTimeSecs = 3300;
  static constexpr int RetiredKeyLifeSecs = 900;

  // Seconds a session key lives before renewal (any thread). Values below 1
  // restore the default. The RPC endpoint takes VELK_SESSION_KEY_RENEWAL_SECS
  // from the environment when it is created.
  static void SetRenewalTimeSecs(int secs);
  static int RenewalTimeSecs();

  // The binding's TicketAndKey for its cluster and key type, when it has none.
  static void FetchTicket(RpcBinding* b);
  // A connection of a secure binding that is not Connected finished its connect.
  static void ConnectionConnected(RpcConnection* c);
  static void StartAuthentication(RpcConnection* c);
  static void ConnectionAuthenticated(void* arg, int err);
  static int GetAuthenticationMessageError(const AuthenticationWA* a);
  // Every Authenticating connection of the binding becomes Connected.
  static void MarkAuthenticated(RpcBinding* b);
  static void MarkConnectionAuthenticated(RpcConnection* c);

  // Sending side of renewal, for an encrypted frame: may make the next key,
  // and puts the proposal into a reply's header. -62 (and *closeConnections)
  // for a reply when the peer's ticket has expired; else 0.
  static int Renew(RpcBinding* b, bool isRequest, RpcHeader* hdr, bool* closeConnections);
  // Current key becomes the previous one, the next one current (receive side).
  static void Rotate(RpcBinding* b);
  // Installs key as the binding's first session key, or keeps the smaller.
  static void Install(RpcBinding* b, const Key& key);

  // The binding's last connection closed: its keys are retired.
  static void DeInit(RpcBinding* b);
  // Wipes and frees keys retired more than RetiredKeyLifeSecs before era.
  static void ExpireRetired(uint64_t era);
  static int RetiredCount();

  // Byte-wise order of two keys as strings: negative, 0 or positive.
  static int Compare(const Key& a, const Key& b);
  // Wipes and deletes a key and clears the pointer.
  static void Drop(Key** k);
};

}  // namespace velk::fs

#endif  // VELK_RPC_SESSION_KEYS_H_
