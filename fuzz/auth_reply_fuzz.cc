// The judgement of a connection handshake's reply (the secure program's
// answer to the challenge, as the receive path parses it into the reply
// message). A reply is good only with status 0, the challenge plus one and a
// session key; anything else gives an error of the server range, which closes
// the authenticating connections.
//
// Input: u64 challenge (little-endian), then the reply message
// (AuthenticationResp).
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "rpc/session_keys.h"

using namespace velk::fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t challenge = 0;
  for (int i = 0; i < 8; i++) challenge |= uint64_t{data[i]} << (8 * i);
  AuthenticationWA a;
  a.request.set_challenge(challenge);
  if (!a.response.ParsePartialFromArray(data + 8, static_cast<int>(size - 8))) return 0;
  const int err = SessionKeys::GetAuthenticationMessageError(&a);
  if (err < 0 || err > kMaxServerStatus) __builtin_trap();
  const AuthenticationResp& r = a.response;
  const bool good = r.has_status() && r.status() == 0 && r.has_sessionkey() &&
                    r.has_challengeresponse() && r.challengeresponse() == challenge + 1;
  if ((err == 0) != good) __builtin_trap();
  return 0;
}
