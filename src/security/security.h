// Security: the process-wide security context, created on first use and never
// destroyed. It seals and opens payloads (envelope.h), holds the process identity,
// the key store and the ticket store, issues, opens and renews tickets, reads
// ticket and key files, keeps the per-cluster security options and the user
// blacklist.
//
// Threads: the envelope, random and ticket-issuing operations take no lock. Store
// operations take security_mtx, which is never held during cryptography. The
// blacklist belongs to dispatch queue 1 (see DecryptTicketAwait).
//
// Results are 0 or an error number: 2 no key or ticket, 7 a name that does not
// fit, 9 a bad ticket or key file, 14 a message that fails to serialise, 22
// invalid, 28 output too short, 62 expired, 116 past renewal, 128 blacklisted.
// No key, ticket or session key ever reaches a diagnostic line.
#ifndef VELK_SECURITY_SECURITY_H_
#define VELK_SECURITY_SECURITY_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/security.pb.h"
#include "security/blacklist.h"
#include "security/cluster_options.h"
#include "security/envelope.h"
#include "security/key_store.h"
#include "security/security_mtx.h"

namespace velk::fs {

class Security {
 public:
  static constexpr uint64_t MAX_EXPIRY_TIME = 922337203685477ULL;

  static Security* GetSecurityInstance();

  // ---- Envelope (no lock) ----
  static int Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                     const iovec* outIov, int outIovLen, int* encryptedLength);
  static int Encrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                     int outIovLen, int* encryptedLength);
  static int Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                     int outBufLen, int* encryptedLength);
  static int Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                     uint8_t* outBuf, int outBufLen, int* encryptedLength);
  static int Decrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                     const iovec* outIov, int outIovLen, int* decryptedLength);
  static int Decrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                     int outIovLen, int* decryptedLength);
  static int Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                     int outBufLen, int* decryptedLength);
  static int Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                     uint8_t* outBuf, int outBufLen, int* decryptedLength);
  static int GetEncryptedSize(int plainTextSize) {
    return velk::fs::GetEncryptedSize(plainTextSize);
  }
  static int GetDecryptedSize(int cipherTextSize) {
    return velk::fs::GetDecryptedSize(cipherTextSize);
  }
  static bool ValidEncryptedData(const uint8_t* /*iv*/, int /*size*/) { return true; }

  // ---- Random values, from the calling thread's pool ----
  static int GenerateRandomBlock(void* buf, size_t len);
  static uint64_t GenerateRandomNumber();
  // Sets key's `key` field to 32 random bytes; 0, or 22 without a random source.
  static int GenerateRandomKey(Key* key);
  static int GetAndUpdateIV(uint8_t* iv, size_t dataLen);

  // ---- SHA-256 ----
  static void Sha256(const uint8_t* data, size_t len, uint8_t digest[32]);

  // ---- Process identity ----
  void SetAdminGid(gid_t gid);
  void InitCredentials() REQUIRES(security_mtx);
  void GetCredentials(CredentialsMsg* out) const;
  uid_t uid() const { return uid_; }
  uid_t euid() const { return euid_; }
  gid_t gid() const { return gid_; }
  gid_t egid() const { return egid_; }

  // ---- Key store (each under security_mtx) ----
  int SetKey(int keyType, const Key* key);
  int GetKey(int keyType, Key* out);
  int SetKeyFile(int keyType, const char* path);

  // ---- Ticket store ----
  // Set isTicketSet_, then store the entry or load the file (under security_mtx).
  int SetTicketAndKey(int keyType, const char* clusterName, const TicketAndKey* ticketAndKey);
  int SetTicketAndKeyFile(const char* path);
  // As the store's operations, under security_mtx, after loading the user ticket
  // file once; 2 when that load fails.
  int GetTicketAndKeyForCluster(int keyType, const char* clusterName, TicketAndKey* out);
  int GetTicketAndKeyEntry(int keyType, int entryIndex, char* outClusterName, int outClusterNameLen,
                           TicketAndKey* out);
  // Loads a ticket file adding only clusters not yet held; isTicketSet_ unchanged.
  int AddNewVelkServerTicketEntries(const char* path);

  // The user ticket file: VELK_TICKETFILE_LOCATION, else /tmp/velkticket_<euid>.
  std::string GetUserTicketFileLocation() const;

  // Raw access for the Java bindings and the server-key retrieval; the caller
  // holds security_mtx.
  KeyStore& keyStore() REQUIRES(security_mtx) { return keyStore_; }
  TicketAndKeyStore& ticketAndKeyStore() REQUIRES(security_mtx) { return ticketAndKeyStore_; }
  bool isTicketSet() const REQUIRES(security_mtx) { return isTicketSet_; }
  void setIsTicketSet(bool v) REQUIRES(security_mtx) { isTicketSet_ = v; }

  // ---- Tickets ----
  int GenerateTicketAndKey(int keyType, const char* userName, int userNameLen, uint32_t uid,
                           const uint32_t* gids, int gidLen, uint64_t expiryTime,
                           uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey* out);
  static int GenerateTicketAndKeyUsingServerKey(int keyType, const Key* serverKey,
                                                const char* userName, int userNameLen, uint32_t uid,
                                                const uint32_t* gids, int gidLen,
                                                uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                                bool isExternal, TicketAndKey* out);
  static int GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* key, int keyLen,
                                                const char* userName, int userNameLen, uint32_t uid,
                                                const uint32_t* gids, int gidLen,
                                                uint64_t expiryTime, uint64_t maxRenewalTimeSec,
                                                bool isExternal, TicketAndKey* out);
  // The core: issues with an explicit creation time. 22 for a key type outside 0
  // to 3 or an expiry of 0 (after the renewal cap).
  static int GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* key, int keyLen,
                                                const char* userName, int userNameLen, uint32_t uid,
                                                const uint32_t* gids, int gidLen,
                                                uint64_t expiryTime, uint64_t creationTimeSec,
                                                uint64_t maxRenewalTimeSec, bool isExternal,
                                                TicketAndKey* out);
  // Key type of a sealed ticket's descriptor: 0, or 22.
  static int GetTicketKeyType(const uint8_t* encryptedTicket, int len, ServerKeyType* keyType);
  // Opens and validates a sealed ticket; *ticket is filled only on 0.
  int DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* ticket);
  // The same, run on dispatch queue 1 while an RPC endpoint serves it.
  int DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* ticket);
  static void DecryptAndValidateTicket(void* arg, int err);
  int RenewTicketAndKey(int keyType, const TicketAndKey* inTicketAndKey, uint64_t expiryTime,
                        TicketAndKey* out);
  static bool IsTicketExpired(const Ticket* ticket);
  static bool IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey);

  // ---- Key-file encoding (envelope under the file key, then Base64) ----
  static int GetEncodedLengthForKeyFileData(int dataLen);
  static int EncodeDataForWritingToKeyFile(const uint8_t* serializedProtobuf, int len, char* outBuf,
                                           int outBufLen, int* encodedLength);
  static int GetDecodedLengthForKeyFileData(const char* encodedData, int encodedDataLen);
  static int DecodeDataFromKeyFile(const char* encodedData, int len, uint8_t* outBuf, int outBufLen,
                                   int* decodedLength);

  // ---- Blacklist (dispatch queue 1 only) ----
  void UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes, int numUids,
                           bool reinitBlacklist);
  void RemoveBlacklistedAe(const uint32_t* uids, int numUids);
  uint64_t GetBlacklistTime(uint32_t uid) const;
  bool IsTicketBlacklisted(const Ticket* ticket) const;

  // ---- Cluster security options ----
  VelkClusterOptions* clusterOptions() { return &velkClusterOptions_; }
  bool IsSecurityEnabled(const char* clusterName);
  bool IsKerberosEnabled(const char* clusterName);
  int GetCldbHttpsPort(const char* clusterName);
  int GetCldbPrincipal(const char* clusterName, char* value, int n);
  int SetClusterOption(const char* clusterName, const char* key, const char* value);
  int GetClusterOption(const char* clusterName, const char* key, char* value, int n);
  bool IsParsingDone() const { return velkClusterOptions_.IsParsingDone(); }
  void SetParsingDone() { velkClusterOptions_.SetParsingDone(); }

  // ---- Seams ----
  // The clock of expiry and renewal checks (milliseconds since the epoch); null
  // restores the wall clock. For tests.
  static void SetClockForTesting(uint64_t (*nowMs)());
  static uint64_t NowSec();

 private:
  friend class TicketAndKeyStore;
  friend class KeyStore;

  Security();
  // Loads the user ticket file when no tickets are set; caller holds security_mtx.
  // 0 when tickets are (now) set.
  int EnsureTicketsLoaded(size_t pathLimit) REQUIRES(security_mtx);
  // Copies a server key out of the store under security_mtx.
  int CopyServerKey(int keyType, Key* out);

  uid_t uid_;
  uid_t euid_;
  gid_t gid_;
  gid_t egid_;
  std::vector<gid_t> gids_;
  int32_t numgroups_ = -1;
  std::string velkDefaultKeyFileLocation_;
  std::string velkFileNameSuffix_;
  int32_t adminGid_ = 0;
  CredentialsMsg creds_;
  KeyStore keyStore_ GUARDED_BY(security_mtx);
  TicketAndKeyStore ticketAndKeyStore_ GUARDED_BY(security_mtx);
  bool isTicketSet_ GUARDED_BY(security_mtx) = false;
  std::unique_ptr<AeHashTable> aeHashTable_;
  VelkClusterOptions velkClusterOptions_;
};

}  // namespace velk::fs

#endif  // VELK_SECURITY_SECURITY_H_
