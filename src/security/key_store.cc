/*
 * Keeps server keys and tickets in memory as owned copies and wipes key bytes before an entry goes
 * away. Set calls copy the caller's message in and get calls copy it out, so callers work on
 * copies. The public calls check the key type before it indexes an array; Find relies on them for
 * that.
 */
#include "security/key_store.h"

#include <cryptopp/misc.h>

#include <cerrno>
#include <cstring>

#include "security/security_log.h"

namespace velk::fs {

// The bytes are overwritten through the message's own string before clear_key, because clearing
// alone may leave them in the buffer.
void WipeKey(Key* key) {
  if (key == nullptr || !key->has_key()) return;
  std::string* k = key->mutable_key();
  CryptoPP::SecureWipeBuffer(reinterpret_cast<uint8_t*>(k->data()), k->size());
  key->clear_key();
}

// has_userkey is tested first because mutable_userkey would create the submessage. Only the user
// key is wiped, not the other fields.
void WipeTicketAndKey(TicketAndKey* tk) {
  if (tk == nullptr || !tk->has_userkey()) return;
  WipeKey(tk->mutable_userkey());
}

int KeyStore::SetKey(int keyType, const Key* key) {
  if (!IsStoredKeyType(keyType) || key == nullptr) return 0;
  auto info = std::make_unique<KeyInfo>();
  info->key.CopyFrom(*key);
  keyInfo_[keyType] = std::move(info);  // the old one wipes itself
  return 0;
}

// A null out makes this a presence test: 0 or ENOENT, with nothing copied.
int KeyStore::GetKey(int keyType, Key* out) const {
  if (!IsStoredKeyType(keyType)) return EINVAL;
  if (keyInfo_[keyType] == nullptr) return ENOENT;
  if (out != nullptr) out->CopyFrom(keyInfo_[keyType]->key);
  return 0;
}

// Searches from the newest entry. A null clusterName matches only the nameless entry, which no
// string can match, not even an empty one.
const TicketAndKeyInfo* TicketAndKeyStore::Find(int keyType, const char* clusterName) const {
  for (const auto& e : ticketAndKeyInfo_[keyType]) {
    if (clusterName == nullptr ? !e->hasClusterName
                               : (e->hasClusterName && e->clusterName == clusterName)) {
      return e.get();
    }
  }
  return nullptr;
}

int TicketAndKeyStore::SetTicketAndKey(int keyType, const char* clusterName,
                                       const TicketAndKey* ticketAndKey) {
  if (!IsStoredKeyType(keyType) || ticketAndKey == nullptr) return EINVAL;
  const char* shown = clusterName != nullptr ? clusterName : "null";
  SecLog(kSecLogInfo, "Storing the ticketAndkey for key type %u and clusterName %s\n",
         static_cast<unsigned>(keyType), shown);
  // An entry of the same cluster is overwritten in place: it keeps its position, and the list
  // holds at most one entry per cluster. The old user key is wiped before the copy reuses the
  // message.
  if (const TicketAndKeyInfo* e = Find(keyType, clusterName); e != nullptr) {
    auto* m = const_cast<TicketAndKeyInfo*>(e);
    WipeTicketAndKey(&m->ticketAndKey);
    m->ticketAndKey.CopyFrom(*ticketAndKey);
    return 0;
  }
  SecLog(kSecLogInfo, "creating new ticketAndkey for key type %u and clusterName %s\n",
         static_cast<unsigned>(keyType), shown);
  auto info = std::make_unique<TicketAndKeyInfo>();
  info->hasClusterName = clusterName != nullptr;
  if (clusterName != nullptr) info->clusterName = clusterName;
  info->ticketAndKey.CopyFrom(*ticketAndKey);
  // Inserting at the front moves each older entry up by one, so an index used with
  // GetTicketAndKeyEntry does not stay tied to its entry across an insertion.
  ticketAndKeyInfo_[keyType].push_front(std::move(info));
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(int keyType, const char* clusterName,
                                                 TicketAndKey* out) const {
  if (!IsStoredKeyType(keyType)) return EINVAL;
  const TicketAndKeyInfo* e = Find(keyType, clusterName);
  if (e == nullptr) return ENOENT;
  if (out != nullptr) out->CopyFrom(e->ticketAndKey);
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(int keyType, int entryIndex, char* outClusterName,
                                            int outClusterNameLen, TicketAndKey* out) const {
  if (!IsStoredKeyType(keyType)) return EINVAL;
  const auto& list = ticketAndKeyInfo_[keyType];
  if (entryIndex < 0 || static_cast<size_t>(entryIndex) >= list.size()) return ENOENT;
  const TicketAndKeyInfo& e = *list[entryIndex];
  // The name "abc" needs a length of at least 4. Negative lengths are caught before the cast,
  // which would make them huge. E2BIG leaves both outputs untouched.
  if (outClusterName == nullptr || outClusterNameLen < 0 ||
      e.clusterName.size() + 1 > static_cast<size_t>(outClusterNameLen)) {
    return E2BIG;
  }
  std::memcpy(outClusterName, e.clusterName.c_str(), e.clusterName.size() + 1);
  if (out != nullptr) out->CopyFrom(e.ticketAndKey);
  return 0;
}

bool TicketAndKeyStore::HasEntry(int keyType, const char* clusterName) const {
  return IsStoredKeyType(keyType) && Find(keyType, clusterName) != nullptr;
}

}  // namespace velk::fs
