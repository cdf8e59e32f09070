// The key store (one server key per key type) and the ticket store (per key type,
// one TicketAndKey per cluster, newest first). Both hold the four key types 0 to 3.
// Neither locks: the Security object calls them under security_mtx, and so must
// anyone else who reaches them.
#ifndef VELK_SECURITY_KEY_STORE_H_
#define VELK_SECURITY_KEY_STORE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "proto/security.pb.h"

namespace velk::fs {

class Security;

// True for the key types the stores hold (CldbKey to ClusterKey).
inline bool IsStoredKeyType(int keyType) { return keyType >= 0 && keyType < ServerKeyTypeMax; }

// Wipes the bytes of a key held in a message before it is dropped.
void WipeKey(Key* key);
void WipeTicketAndKey(TicketAndKey* tk);

struct KeyInfo {
  Key key;
  uint64_t expiryTime = 0;  // not read
  ~KeyInfo() { WipeKey(&key); }
};

class KeyStore {
 public:
  static constexpr int maxKeyType_ = ServerKeyTypeMax;

  // Stores a copy of key for the type, replacing (and wiping) the previous one; 0.
  // A type outside the store stores nothing and also gives 0.
  int SetKey(int keyType, const Key* key);
  // Copies the type's key out: 0; 22 for a type outside the store; 2 when none.
  int GetKey(int keyType, Key* out) const;
  // Loads a key file as the key of the type (see ticket_files.cc).
  int SetKeyFile(Security* security, int keyType, const char* keyFile);

 private:
  std::unique_ptr<KeyInfo> keyInfo_[maxKeyType_];
};

struct TicketAndKeyInfo {
  bool hasClusterName = false;
  std::string clusterName;
  TicketAndKey ticketAndKey;
  ~TicketAndKeyInfo() { WipeTicketAndKey(&ticketAndKey); }
};

class TicketAndKeyStore {
 public:
  static constexpr int maxKeyType_ = ServerKeyTypeMax;

  // Stores a copy under the type and cluster (null: the nameless entry), replacing
  // the entry of the same cluster; 0, or 22 for a type outside the store.
  int SetTicketAndKey(int keyType, const char* clusterName, const TicketAndKey* ticketAndKey);
  // Copy of the cluster's entry: 0; 22 for a type outside the store; 2 when none.
  int GetTicketAndKeyForCluster(int keyType, const char* clusterName, TicketAndKey* out) const;
  // The entry at a 0-based position (0 is the newest) with its cluster name (empty
  // for the nameless entry): 0; 22 outside the store; 2 past the end; 7 when the
  // name and its terminating zero do not fit outClusterName.
  int GetTicketAndKeyEntry(int keyType, int entryIndex, char* outClusterName, int outClusterNameLen,
                           TicketAndKey* out) const;
  bool HasEntry(int keyType, const char* clusterName) const;

  // Loads a ticket file; with newClusterAdded, clusters already held are left alone.
  int SetTicketAndKeyFile(Security* security, const char* ticketAndKeyFile,
                          bool newClusterAdded = false);

 private:
  const TicketAndKeyInfo* Find(int keyType, const char* clusterName) const;

  std::deque<std::unique_ptr<TicketAndKeyInfo>> ticketAndKeyInfo_[maxKeyType_];
};

}  // namespace velk::fs

#endif  // VELK_SECURITY_KEY_STORE_H_
