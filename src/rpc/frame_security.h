// The seam between the frame layer and the security layer: sealing and opening
// of headers and messages (AES-256-GCM envelopes, 32 bytes longer than the
// plaintext) and the opening of a peer's sealed ticket. Sealing and opening default
// to the security layer's envelope; until the secure transport installs a ticket
// opener, every frame that carries a ticket fails authentication cleanly.
#ifndef VELK_RPC_FRAME_SECURITY_H_
#define VELK_RPC_FRAME_SECURITY_H_

#include <cstddef>
#include <cstdint>

#include "proto/security.pb.h"
#include "security/envelope.h"

namespace velk::fs {

struct FrameSecurityHooks {
  // Seals len bytes under key into out (len + 32 bytes; 0 stays 0). 0 or an errno.
  int (*seal)(const Key& key, const uint8_t* in, size_t len, uint8_t* out) = nullptr;
  // Opens an envelope of len bytes into out (len - 32 bytes). 0 or an errno.
  int (*open)(const Key& key, const uint8_t* in, size_t len, uint8_t* out) = nullptr;
  // Opens a sealed ticket with this process's server key. 0 or an errno.
  int (*decryptTicket)(const uint8_t* in, size_t len, Ticket* out, ServerKeyType* type) = nullptr;
};

inline size_t EnvelopeSize(size_t n) { return n == 0 ? 0 : n + kEnvelopeOverhead; }
inline size_t DecryptedSize(size_t n) {
  return n <= static_cast<size_t>(kEnvelopeOverhead) ? 0 : n - kEnvelopeOverhead;
}

// Installed once, before the RPC thread starts.
void SetFrameSecurityHooks(const FrameSecurityHooks& hooks);
const FrameSecurityHooks& GetFrameSecurityHooks();

}  // namespace velk::fs

#endif  // VELK_RPC_FRAME_SECURITY_H_
