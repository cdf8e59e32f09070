// Issuing, opening and renewing tickets. A sealed ticket is
//   L (1 byte) | TicketDescriptor (L bytes) | envelope of the Ticket under the
//   server key of the descriptor's key type.
#include <cryptopp/misc.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/dispatch.h"
#include "security/security.h"
#include "security/security_log.h"

namespace velk::fs {
namespace {

// A std::string that wipes its bytes when it goes (serialised tickets hold keys).
struct WipedString {
  // The destructor body runs before s itself is destroyed, so the buffer still exists while it is
  // overwritten. It covers every return path of the function that holds the string.
  std::string s;
  ~WipedString() { CryptoPP::SecureWipeBuffer(reinterpret_cast<uint8_t*>(s.data()), s.size()); }
};

// The work area of DecryptTicketAwait, posted to queue 1.
struct DecryptTicketWA {
  // The work area borrows the ticket bytes and the output ticket; it owns neither. That works
  // because DecryptTicketAwait does not return until the handler has set wakeup.
  Security* security;
  const uint8_t* encryptedTicket;
  int len;
  Ticket* ticket;
  int result = 0;
  std::mutex mtx;
  std::condition_variable cond;
  // Guarded by mtx together with result. It is the condition the waiter tests, since a condition
  // variable may wake without a notify.
  bool wakeup = false;
  // Handed to ExecuteAt along with the work area, so it has to live as long as the posted item
  // does.
  GlobalDispatchWA entry;
};

}  // namespace

// The overload that does the work; the others only supply a key or a creation time. The new user
// key goes out twice: inside the sealed envelope for the server and in the clear in out for the
// client. out is changed only at the very end, so a failed call leaves it as it was.
int Security::GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* key, int keyLen,
                                                 const char* userName, int userNameLen,
                                                 uint32_t uid, const uint32_t* gids, int gidLen,
                                                 uint64_t expiryTime, uint64_t creationTimeSec,
                                                 uint64_t maxRenewalTimeSec, bool isExternal,
                                                 TicketAndKey* out) {
  if (!IsStoredKeyType(keyType) || out == nullptr || gidLen < 0 || (gidLen > 0 && !gids)) {
    return EINVAL;
  }
  uint64_t expiry = expiryTime;
  // The expiry is cut to creation time plus renewal duration: created at 1000 with 500 to renew, a
  // requested 2000 becomes 1500. A duration of 0 means no cut, and so does a sum that wraps
  // around, which the first comparison detects.
  if (maxRenewalTimeSec != 0 && creationTimeSec + maxRenewalTimeSec >= creationTimeSec &&
      creationTimeSec + maxRenewalTimeSec < expiryTime) {
    expiry = creationTimeSec + maxRenewalTimeSec;
  }
  if (expiry == 0) return EINVAL;

  Ticket ticket;
  CredentialsMsg* creds = ticket.mutable_usercreds();
  creds->set_uid(uid);
  for (int i = 0; i < gidLen; i++) creds->add_gids(gids[i]);
  // A null name leaves the username field unset, whereas a non-null name of length 0 sets it to an
  // empty string.
  if (userName != nullptr && userNameLen >= 0) {
    creds->set_username(userName, static_cast<size_t>(userNameLen));
  }
  ticket.set_expirytime(expiry);
  ticket.set_creationtimesec(creationTimeSec);
  ticket.set_maxrenewaldurationsec(maxRenewalTimeSec);
  ticket.set_isexternal(isExternal);
  if (GenerateRandomKey(ticket.mutable_userkey()) != 0) {
    WipeKey(ticket.mutable_userkey());
    return EINVAL;
  }

  WipedString plain;
  bool serialised = ticket.SerializeToString(&plain.s);
  TicketAndKey result;
  // The key is copied for the client before the ticket's own copy is wiped. Wiping here, ahead of
  // the checks below, leaves the error paths with only result to clear.
  result.mutable_userkey()->CopyFrom(ticket.userkey());
  WipeKey(ticket.mutable_userkey());
  if (!serialised) {
    WipeTicketAndKey(&result);
    return EFAULT;
  }
  TicketDescriptor desc;
  desc.set_keytype(static_cast<ServerKeyType>(keyType));
  std::string descBytes;
  // The length prefix is a single byte, so a longer descriptor could not be described to
  // GetTicketKeyType.
  if (!desc.SerializeToString(&descBytes) || descBytes.size() > 255) {
    WipeTicketAndKey(&result);
    return EFAULT;
  }
  const int sealedSize = GetEncryptedSize(static_cast<int>(plain.s.size()));
  // With a 2-byte descriptor, byte 0 holds 2, the descriptor fills bytes 1 and 2, and the envelope
  // starts at byte 3. DecryptTicket finds the envelope by the same sum.
  std::string sealed(1 + descBytes.size() + static_cast<size_t>(sealedSize), '\0');
  sealed[0] = static_cast<char>(descBytes.size());
  std::memcpy(sealed.data() + 1, descBytes.data(), descBytes.size());
  int encLen = 0;
  int rc = Encrypt(key, keyLen, reinterpret_cast<const uint8_t*>(plain.s.data()),
                   static_cast<int>(plain.s.size()),
                   reinterpret_cast<uint8_t*>(sealed.data() + 1 + descBytes.size()), sealedSize,
                   &encLen);
  if (rc != 0) {
    WipeTicketAndKey(&result);
    return rc;
  }
  result.set_encryptedticket(std::move(sealed));
  result.mutable_usercreds()->CopyFrom(ticket.usercreds());
  result.set_expirytime(expiry);
  result.set_creationtimesec(creationTimeSec);
  result.set_maxrenewaldurationsec(maxRenewalTimeSec);
  // The caller's former key is wiped first, because the swap moves the old contents into result,
  // which is then simply destroyed.
  WipeTicketAndKey(out);
  out->Swap(&result);
  return 0;
}

int Security::GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* key, int keyLen,
                                                 const char* userName, int userNameLen,
                                                 uint32_t uid, const uint32_t* gids, int gidLen,
                                                 uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                                 bool isExternal, TicketAndKey* out) {
  // The creation time is the present, so the renewal window starts now. RenewTicketAndKey calls
  // the long overload instead, to keep the original time.
  return GenerateTicketAndKeyUsingServerKey(keyType, key, keyLen, userName, userNameLen, uid, gids,
                                            gidLen, expiryTime, NowSec(), maxRenewalTimeSec,
                                            isExternal, out);
}

int Security::GenerateTicketAndKeyUsingServerKey(int keyType, const Key* serverKey,
                                                 const char* userName, int userNameLen,
                                                 uint32_t uid, const uint32_t* gids, int gidLen,
                                                 uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                                 bool isExternal, TicketAndKey* out) {
  if (serverKey == nullptr) return EINVAL;
  return GenerateTicketAndKeyUsingServerKey(
      keyType, reinterpret_cast<const uint8_t*>(serverKey->key().data()),
      static_cast<int>(serverKey->key().size()), userName, userNameLen, uid, gids, gidLen,
      expiryTime, NowSec(), maxRenewalTimeSec, isExternal, out);
}

int Security::GenerateTicketAndKey(int keyType, const char* userName, int userNameLen, uint32_t uid,
                                   const uint32_t* gids, int gidLen, uint64_t expiryTime,
                                   uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey* out) {
  // A private copy of the server key, wiped below whether or not the ticket could be made.
  Key serverKey;
  int rc = CopyServerKey(keyType, &serverKey);
  if (rc == 0) {
    rc = GenerateTicketAndKeyUsingServerKey(keyType, &serverKey, userName, userNameLen, uid, gids,
                                            gidLen, expiryTime, maxRenewalTimeSec, isExternal, out);
  }
  WipeKey(&serverKey);
  return rc;
}

// Reads only the descriptor, which lies in front of the envelope in the clear, so no key is
// needed. DecryptTicket uses the answer to choose the server key; keyType may be null when only
// the form matters.
int Security::GetTicketKeyType(const uint8_t* encryptedTicket, int len, ServerKeyType* keyType) {
  if (encryptedTicket == nullptr || len <= 0) return EINVAL;
  const int l = encryptedTicket[0];
  // The prefix byte comes from the input and may claim up to 255 bytes, so it is held against len
  // before the descriptor is parsed.
  if (1 + l > len) return EINVAL;
  TicketDescriptor desc;
  if (!desc.ParsePartialFromArray(encryptedTicket + 1, l) || !desc.IsInitialized()) {
    return EINVAL;
  }
  if (keyType != nullptr) *keyType = desc.keytype();
  return 0;
}

// Opens the envelope, parses the ticket, then checks expiry and the blacklist, in that order; an
// expired ticket that is also blacklisted therefore yields ETIME. On failure the caller's ticket
// is not touched. A null ticket asks for the verdict alone.
int Security::DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* ticket) {
  ServerKeyType keyType;
  int rc = GetTicketKeyType(encryptedTicket, len, &keyType);
  if (rc != 0) return rc;
  Key serverKey;
  rc = CopyServerKey(keyType, &serverKey);
  if (rc != 0) return rc;

  const int l = encryptedTicket[0];
  const int sealedLen = len - l - 1;
  // A ticket that is only its descriptor would open to an empty, unauthenticated
  // ticket through the empty-envelope rule.
  if (sealedLen <= 0) {
    WipeKey(&serverKey);
    return EINVAL;
  }
  // Tickets up to 8 KiB open on the stack; larger ones use the heap.
  const size_t plainCap = static_cast<size_t>(GetDecryptedSize(sealedLen));
  uint8_t stackBuf[8192];
  std::vector<uint8_t> heapBuf;
  uint8_t* plain = stackBuf;
  if (plainCap > sizeof stackBuf) {
    heapBuf.resize(plainCap);
    plain = heapBuf.data();
  }
  int plainLen = 0;
  rc = Decrypt(&serverKey, encryptedTicket + 1 + l, sealedLen, plain, static_cast<int>(plainCap),
               &plainLen);
  WipeKey(&serverKey);
  Ticket opened;
  const bool parsed =
      rc == 0 && opened.ParsePartialFromArray(plain, plainLen) && opened.IsInitialized();
  // The plain bytes contain the user key, so they are wiped before any result is looked at and
  // before either buffer is released.
  CryptoPP::SecureWipeBuffer(plain, static_cast<size_t>(plainLen));
  if (rc != 0) return rc;
  if (!parsed) {
    WipeKey(opened.mutable_userkey());
    return EINVAL;
  }
  if (IsTicketExpired(&opened)) {
    WipeKey(opened.mutable_userkey());
    return ETIME;
  }
  if (IsTicketBlacklisted(&opened)) {
    WipeKey(opened.mutable_userkey());
    return EKEYREVOKED;
  }
  if (ticket != nullptr) {
    // After the swap, opened holds what the caller had before, with its key already wiped. If
    // ticket is null, the wipe below clears the key just decrypted.
    WipeKey(ticket->mutable_userkey());
    ticket->Swap(&opened);
  }
  WipeKey(opened.mutable_userkey());
  return 0;
}

void Security::DecryptAndValidateTicket(void* arg, int /*err*/) {
  auto* wa = static_cast<DecryptTicketWA*>(arg);
  int rc = wa->security->DecryptTicket(wa->encryptedTicket, wa->len, wa->ticket);
  // The lock is held across the notify because wa lives on the waiter's stack. Were it released
  // first, the waiter could see wakeup, return and destroy cond before notify_one ran.
  std::lock_guard<std::mutex> lock(wa->mtx);
  wa->result = rc;
  wa->wakeup = true;
  wa->cond.notify_one();
}

int Security::DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* ticket) {
  // Without an RPC endpoint serving queue 1, or on queue 1 itself, the check runs
  // right here.
  if (!GlobalDispatch::RpcQueueServed() || g_Dispatch.MyCpuQid() == GlobalDispatch::CpuQ_Rpc) {
    return DecryptTicket(encryptedTicket, len, ticket);
  }
  DecryptTicketWA wa;
  wa.security = this;
  wa.encryptedTicket = encryptedTicket;
  wa.len = len;
  wa.ticket = ticket;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, &Security::DecryptAndValidateTicket, &wa, 0, 0,
                       &wa.entry);
  std::unique_lock<std::mutex> lock(wa.mtx);
  // The predicate also covers a handler that finished before this wait began; its notify would
  // otherwise be missed and the wait would not end.
  wa.cond.wait(lock, [&wa] { return wa.wakeup; });
  return wa.result;
}

// Issues a new ticket with a fresh user key for the same user. The old ticket opens under the key
// type in its own descriptor, while the new one is sealed under keyType. Creation time and renewal
// duration are carried over, so repeated renewals cannot push the limit out.
int Security::RenewTicketAndKey(int keyType, const TicketAndKey* inTicketAndKey,
                                uint64_t expiryTime, TicketAndKey* out) {
  if (inTicketAndKey == nullptr || out == nullptr) return EINVAL;
  Key serverKey;
  int rc = CopyServerKey(keyType, &serverKey);
  if (rc != 0) return rc;
  Ticket ticket;
  const std::string& sealed = inTicketAndKey->encryptedticket();
  rc = DecryptTicketAwait(reinterpret_cast<const uint8_t*>(sealed.data()),
                          static_cast<int>(sealed.size()), &ticket);
  if (rc != 0) {
    WipeKey(&serverKey);
    SecLog(kSecLogError, "RenewTicketAndKey failed to decrypt incoming ticket err %u\n",
           static_cast<unsigned>(rc));
    return rc;
  }
  // Created at 1000 with a duration of 500, the limit is 1500: a renewal at 1400 asking for 2000
  // gets 1500 from the generator, and one at 1501 gets ESTALE.
  const uint64_t cap = ticket.creationtimesec() + ticket.maxrenewaldurationsec();
  if (cap < NowSec()) {
    WipeKey(&serverKey);
    WipeKey(ticket.mutable_userkey());
    SecLog(kSecLogInfo,
           "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }
  const CredentialsMsg& c = ticket.usercreds();
  std::vector<uint32_t> gids(c.gids().begin(), c.gids().end());
  rc = GenerateTicketAndKeyUsingServerKey(
      keyType, reinterpret_cast<const uint8_t*>(serverKey.key().data()),
      static_cast<int>(serverKey.key().size()), c.username().data(),
      static_cast<int>(c.username().size()), c.uid(), gids.data(), static_cast<int>(gids.size()),
      expiryTime, ticket.creationtimesec(), ticket.maxrenewaldurationsec(), ticket.isexternal(),
      out);
  WipeKey(&serverKey);
  WipeKey(ticket.mutable_userkey());
  return rc;
}

bool Security::IsTicketExpired(const Ticket* ticket) { return ticket->expirytime() < NowSec(); }

// Stricter than IsTicketExpired by one second: with an expiry of 1500, at time 1500 the ticket
// still opens in DecryptTicket but already counts as unusable here.
bool Security::IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey) {
  return NowSec() < ticketAndKey->expirytime();
}

}  // namespace velk::fs
