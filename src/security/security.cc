/*
 * Joins the envelope, random source, key and ticket stores, cluster options and blacklist behind
 * one object made on first use. The static calls use no object state and pass straight on; store
 * calls lock security_mtx and forward; blacklist and option calls forward without that lock. The
 * configuration parser reaches the same object through two free functions registered during static
 * initialisation, so reading a cluster's options can be what creates it.
 */
#include "security/security.h"

#include <cryptopp/misc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cluster_conf_parser.h"
#include "security/codec.h"
#include "security/random_source.h"
#include "security/security_log.h"

namespace velk::fs {
namespace {

// Null selects the wall clock. It is atomic because a test may swap the clock while other threads
// call NowSec.
std::atomic<uint64_t (*)()> g_nowMs{nullptr};

// The pointer refers to the message's own string, so the Key must stay alive and unchanged until
// the envelope call returns. A null Key becomes null bytes here and length 0 in KeyLen.
const uint8_t* KeyBytes(const Key* key) {
  return key != nullptr ? reinterpret_cast<const uint8_t*>(key->key().data()) : nullptr;
}
int KeyLen(const Key* key) { return key != nullptr ? static_cast<int>(key->key().size()) : 0; }

// The configuration parser hands every option of a line to the option store.
const ClusterOptionHandlers kOptionHandlers = {ParseClusterOptions, SetClusterConfParsingDone};
// The constructor of the static object below runs during static initialisation, so the parser has
// its handlers before anyone asks for the Security object.
struct RegisterOptionHandlers {
  RegisterOptionHandlers() { SetClusterOptionHandlers(&kOptionHandlers); }
} g_registerOptionHandlers;

}  // namespace

// ---- Object ----

Security* Security::GetSecurityInstance() {
  // Made once, on first use, and never destroyed: threads may use it up to exit.
  static Security* const instance = new Security();
  return instance;
}

// Takes a snapshot of the process identity: later changes of user or groups are not picked up.
// InitCredentials comes last because it reads uid_, egid_ and gids_.
Security::Security() : aeHashTable_(std::make_unique<AeHashTable>()) {
  SetClusterOptionHandlers(&kOptionHandlers);
  uid_ = getuid();
  euid_ = geteuid();
  gid_ = getgid();
  egid_ = getegid();
  velkDefaultKeyFileLocation_ = "/tmp";
  char suffix[32];
  // The file name uses the effective user while creds_ carries the real one. With uid 1000 and
  // euid 0, the default ticket file is /tmp/velkticket_0 but the credentials say 1000.
  std::snprintf(suffix, sizeof suffix, "%u", static_cast<unsigned>(euid_));
  velkFileNameSuffix_ = suffix;
  int count = getgroups(0, nullptr);
  if (count >= 0) {
    // The first getgroups call only counts. The extra slot keeps the second call's size above 0
    // even without groups, since a size of 0 would ask for the count again. If the second call
    // fails, gids_ ends up empty.
    gids_.resize(static_cast<size_t>(count) + 1);
    numgroups_ = getgroups(count + 1, gids_.data());
    gids_.resize(numgroups_ > 0 ? static_cast<size_t>(numgroups_) : 0);
  }
  // Meets the lock requirement declared on InitCredentials; no other thread can have the instance
  // yet.
  MutexLock lock(security_mtx);
  InitCredentials();
}

// Rebuilds the message from nothing, so it can be called again after a change. The admin group
// comes first, then the effective group, then the supplementary groups other than those two: admin
// 0, effective 100 and groups 100, 4, 0 give 0, 100, 4.
void Security::InitCredentials() {
  creds_.Clear();
  creds_.set_uid(uid_);
  creds_.add_gids(static_cast<uint32_t>(adminGid_));
  creds_.add_gids(egid_);
  for (gid_t g : gids_) {
    if (g != static_cast<gid_t>(adminGid_) && g != egid_) creds_.add_gids(g);
  }
}

// The rebuild happens under the lock that GetCredentials takes for its copy, so a reader gets the
// old list or the new one, not a partly filled one.
void Security::SetAdminGid(gid_t gid) {
  MutexLock lock(security_mtx);
  if (static_cast<int32_t>(gid) == adminGid_) return;
  adminGid_ = static_cast<int32_t>(gid);
  InitCredentials();
}

void Security::GetCredentials(CredentialsMsg* out) const {
  MutexLock lock(security_mtx);
  out->CopyFrom(creds_);
}

// ---- Envelope ----

int Security::Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* encryptedLength) {
  return EnvelopeEncrypt(key, keyLen, inIov, inIovLen, outIov, outIovLen, encryptedLength);
}

int Security::Encrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* encryptedLength) {
  return EnvelopeEncrypt(KeyBytes(key), KeyLen(key), inIov, inIovLen, outIov, outIovLen,
                         encryptedLength);
}

// Goes through the raw-key buffer overload below, which checks the lengths before building the
// iovecs.
int Security::Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* encryptedLength) {
  return Encrypt(KeyBytes(key), KeyLen(key), inBuf, inBufLen, outBuf, outBufLen, encryptedLength);
}

int Security::Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                      uint8_t* outBuf, int outBufLen, int* encryptedLength) {
  // Must come before the casts to size_t, where -1 would turn into an enormous length.
  if (inBufLen < 0 || outBufLen < 0) return EINVAL;
  // An iovec has only a non-const pointer, so describing an input buffer needs the const_cast.
  iovec in{const_cast<uint8_t*>(inBuf), static_cast<size_t>(inBufLen)};
  iovec out{outBuf, static_cast<size_t>(outBufLen)};
  return EnvelopeEncrypt(key, keyLen, &in, 1, &out, 1, encryptedLength);
}

int Security::Decrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* decryptedLength) {
  return EnvelopeDecrypt(key, keyLen, inIov, inIovLen, outIov, outIovLen, decryptedLength);
}

int Security::Decrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* decryptedLength) {
  return EnvelopeDecrypt(KeyBytes(key), KeyLen(key), inIov, inIovLen, outIov, outIovLen,
                         decryptedLength);
}

int Security::Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* decryptedLength) {
  return Decrypt(KeyBytes(key), KeyLen(key), inBuf, inBufLen, outBuf, outBufLen, decryptedLength);
}

int Security::Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                      uint8_t* outBuf, int outBufLen, int* decryptedLength) {
  // Same guard as in Encrypt: a negative length must not reach the size_t casts.
  if (inBufLen < 0 || outBufLen < 0) return EINVAL;
  iovec in{const_cast<uint8_t*>(inBuf), static_cast<size_t>(inBufLen)};
  iovec out{outBuf, static_cast<size_t>(outBufLen)};
  return EnvelopeDecrypt(key, keyLen, &in, 1, &out, 1, decryptedLength);
}

// ---- Random values ----

int Security::GenerateRandomBlock(void* buf, size_t len) {
  return velk::fs::GenerateRandomBlock(buf, len);
}

uint64_t Security::GenerateRandomNumber() { return velk::fs::GenerateRandomNumber(); }

// Draws into a stack buffer first, so a failure leaves the old key in place. On success the old
// bytes are wiped before set_key replaces them, and the stack copy is wiped either way. key must
// not be null: WipeKey accepts that, set_key does not.
int Security::GenerateRandomKey(Key* key) {
  uint8_t k[KeySizeInBytes];
  int rc = velk::fs::GenerateRandomBlock(k, sizeof k);
  if (rc == 0) {
    WipeKey(key);
    key->set_key(k, sizeof k);
  }
  CryptoPP::SecureWipeBuffer(k, sizeof k);
  return rc;
}

int Security::GetAndUpdateIV(uint8_t* iv, size_t dataLen) {
  return velk::fs::GetAndUpdateIV(iv, dataLen);
}

void Security::Sha256(const uint8_t* data, size_t len, uint8_t digest[32]) {
  velk::fs::Sha256(data, len, digest);
}

// ---- Key store ----

int Security::SetKey(int keyType, const Key* key) {
  MutexLock lock(security_mtx);
  return keyStore_.SetKey(keyType, key);
}

int Security::GetKey(int keyType, Key* out) {
  MutexLock lock(security_mtx);
  return keyStore_.GetKey(keyType, out);
}

int Security::SetKeyFile(int keyType, const char* path) {
  MutexLock lock(security_mtx);
  return keyStore_.SetKeyFile(this, keyType, path);
}

// Hands out a copy so that the lock ends with this call and the caller can do its cryptography
// without holding it.
int Security::CopyServerKey(int keyType, Key* out) {
  MutexLock lock(security_mtx);
  return keyStore_.GetKey(keyType, out);
}

// ---- Ticket store ----

int Security::SetTicketAndKey(int keyType, const char* clusterName,
                              const TicketAndKey* ticketAndKey) {
  MutexLock lock(security_mtx);
  // Set before the result is known, so even a rejected entry counts as tickets being set, and
  // later lookups do not load the user ticket file on their own.
  isTicketSet_ = true;
  return ticketAndKeyStore_.SetTicketAndKey(keyType, clusterName, ticketAndKey);
}

int Security::SetTicketAndKeyFile(const char* path) {
  MutexLock lock(security_mtx);
  isTicketSet_ = true;
  return ticketAndKeyStore_.SetTicketAndKeyFile(this, path);
}

// Since isTicketSet_ is left alone, a process that has only called this can still have its user
// ticket file loaded by a later lookup.
int Security::AddNewVelkServerTicketEntries(const char* path) {
  MutexLock lock(security_mtx);
  return ticketAndKeyStore_.SetTicketAndKeyFile(this, path, true);
}

int Security::GetTicketAndKeyForCluster(int keyType, const char* clusterName, TicketAndKey* out) {
  MutexLock lock(security_mtx);
  // A failed load becomes ENOENT whatever its own code was, so the caller sees the same result as
  // for a cluster without a ticket.
  if (EnsureTicketsLoaded(4096) != 0) return ENOENT;
  return ticketAndKeyStore_.GetTicketAndKeyForCluster(keyType, clusterName, out);
}

int Security::GetTicketAndKeyEntry(int keyType, int entryIndex, char* outClusterName,
                                   int outClusterNameLen, TicketAndKey* out) {
  MutexLock lock(security_mtx);
  if (EnsureTicketsLoaded(256) != 0) return ENOENT;
  return ticketAndKeyStore_.GetTicketAndKeyEntry(keyType, entryIndex, outClusterName,
                                                 outClusterNameLen, out);
}

std::string Security::GetUserTicketFileLocation() const {
  if (const char* env = std::getenv("VELK_TICKETFILE_LOCATION"); env != nullptr) return env;
  return velkDefaultKeyFileLocation_ + "/velkticket_" + velkFileNameSuffix_;
}

// ---- Blacklist ----

void Security::UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes, int numUids,
                                   bool reinitBlacklist) {
  // The fresh table comes first, so the given ids become the entire blacklist; with numUids 0 this
  // empties it. The old table is destroyed at once and no lock is taken, which is why readers must
  // run on the same queue.
  if (reinitBlacklist) aeHashTable_ = std::make_unique<AeHashTable>();
  for (int i = 0; i < numUids; i++) aeHashTable_->AddOrModify(ids[i], blacklistTimes[i]);
}

void Security::RemoveBlacklistedAe(const uint32_t* uids, int numUids) {
  for (int i = 0; i < numUids; i++) aeHashTable_->Remove(uids[i]);
}

uint64_t Security::GetBlacklistTime(uint32_t uid) const {
  return aeHashTable_->GetBlacklistTime(uid);
}

// Applies only to external tickets. Blacklist times are in milliseconds and creation times in
// seconds, and a time of 0 means the user is not listed. A ticket created at second 1000 counts as
// 1000000: a blacklist time of 1000500 rejects it, 999999 does not. A ticket created at second
// 1001 passes the same 1000500, so a user can go on with a newer ticket.
bool Security::IsTicketBlacklisted(const Ticket* ticket) const {
  if (ticket == nullptr || !ticket->isexternal()) return false;
  const uint64_t t = GetBlacklistTime(ticket->usercreds().uid());
  if (t == 0) return false;
  const uint64_t created = ticket->creationtimesec();
  if (created > UINT64_MAX / 1000) return false;
  return t >= created * 1000;
}

// ---- Cluster options ----

bool Security::IsSecurityEnabled(const char* clusterName) {
  // The option calls do not take security_mtx, and velkClusterOptions_ is not among the members
  // that mutex guards.
  return velkClusterOptions_.IsSecurityEnabled(clusterName);
}
bool Security::IsKerberosEnabled(const char* clusterName) {
  return velkClusterOptions_.IsUseKerberoseEnabled(clusterName);
}
int Security::GetCldbHttpsPort(const char* clusterName) {
  return velkClusterOptions_.GetCldbHttpsPort(clusterName);
}
int Security::GetCldbPrincipal(const char* clusterName, char* value, int n) {
  return velkClusterOptions_.GetCldbPrincipal(clusterName, value, n);
}
int Security::SetClusterOption(const char* clusterName, const char* key, const char* value) {
  return velkClusterOptions_.SetClusterOption(clusterName, key, value);
}
int Security::GetClusterOption(const char* clusterName, const char* key, char* value, int n) {
  return velkClusterOptions_.GetClusterOption(clusterName, key, value, n);
}

// Splits opt in place at the first '=', so "a=b=c" stores "b=c" under "a". The buffer must be
// writable and stays cut after the call. Without an '=' it is left unchanged and nothing is
// stored. Spaces are not trimmed.
int ParseClusterOptions(const char* clusterName, char* opt) {
  if (clusterName == nullptr || opt == nullptr) {
    SecLog(kSecLogError, "Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  char* eq = std::strchr(opt, '=');
  if (eq == nullptr) {
    SecLog(kSecLogError, "Invalid Option: %s for cluster: %s\n", opt, clusterName);
    return EINVAL;
  }
  *eq = '\0';
  return Security::GetSecurityInstance()->SetClusterOption(clusterName, opt, eq + 1);
}

// Creates the Security object if parsing ends before anything else has used it.
void SetClusterConfParsingDone() { Security::GetSecurityInstance()->SetParsingDone(); }

// ---- Seams ----

void Security::SetClockForTesting(uint64_t (*nowMs)()) {
  // The release store pairs with the acquire load in NowSec, so data the test prepared for its
  // clock is visible to the threads that call it.
  g_nowMs.store(nowMs, std::memory_order_release);
}

uint64_t Security::NowSec() {
  // The pointer is loaded once, so a reset to null between the test and the call does no harm.
  // Division rounds down: 1999 ms is second 1.
  if (auto f = g_nowMs.load(std::memory_order_acquire); f != nullptr) return f() / 1000;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint64_t>(ms) / 1000;
}

}  // namespace velk::fs
