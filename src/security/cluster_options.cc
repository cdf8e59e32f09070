/*
 * Stores option values per cluster name in one list per key and answers reads from the record or,
 * without one, from the table's default. SetClusterOption turns the key's text into an index with
 * FindKey, checks the value by the type in the table and adds a record under security_mtx. Reads
 * are refused until the parsing flag is set, which SetClusterOption does itself. Numbers and
 * switches are read through GetIntValue, while text goes through GetClusterOption, which copies it
 * out.
 */
#include "security/cluster_options.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "security/security_log.h"
#include "security/security_mtx.h"

namespace velk::fs {

// Rows stand in the order of the enum, because code indexes the table and optionInfo_ directly by
// key. No row allows overriding, so a value once set stays for its cluster.
const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1] = {
    {SecurityKey, boolType, "secure", "false", false},
    {CldbHttpsPortKey, intType, "cldbHttpsPort", "7443", false},
    {UseKerberoseKey, boolType, "kerberosEnable", "false", false},
    {CldbPrincipalKey, strType, "cldbPrincipal", "", false},
    {OpMaxKeyType, InvalidValueType, "", "", false},
};

namespace {

// The key of a name (ignoring case), or OpMaxKeyType.
ClusterConfKeyType FindKey(const char* name) {
  // The closing row is left out, so it is never a match.
  for (int i = 0; i < OpMaxKeyType; i++) {
    if (strcasecmp(ClusterOptionTable[i].name, name) == 0) return ClusterOptionTable[i].key;
  }
  return OpMaxKeyType;
}

}  // namespace

// The pointer leads into the list, so it may be used only while security_mtx stays held. key
// indexes optionInfo_ unchecked: callers must keep it below OpMaxKeyType.
const ClusterOptionInfo* VelkClusterOptions::GetRecord(const char* clusterName,
                                                       ClusterConfKeyType key) {
  SecLog(kSecLogDebug, "Inside GetRecord, cluster:%s, key:%d\n", clusterName, key);
  for (const ClusterOptionInfo& r : optionInfo_[key]) {
    if (r.clusterName == clusterName) {
      SecLog(kSecLogDebug, "Success: Found a record for cluster:%s, key:%d\n", clusterName, key);
      return &r;
    }
  }
  SecLog(kSecLogDebug, "Couldn't find a record for cluster:%s, key:%d\n", clusterName, key);
  return nullptr;
}

// -1 can mark failure because an accepted number is never negative.
int VelkClusterOptions::ConvertValueToInt(ClusterConfKeyType key, const char* value) {
  if (value == nullptr || key < 0 || key >= OpMaxKeyType) return -1;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      if (strcasecmp(value, "true") == 0) return 1;
      if (strcasecmp(value, "false") == 0) return 0;
      return -1;
    case intType: {
      // The leading decimal number; text without one reads 0.
      errno = 0;
      long v = std::strtol(value, nullptr, 10);
      // strtol reports overflow through errno, hence the reset above. "65536" and "-1" are
      // refused, while "8443x" gives 8443.
      if (errno == ERANGE || v < 0 || v > MAX_PORT_NO) return -1;
      return static_cast<int>(v);
    }
    default:
      return -1;
  }
}

bool VelkClusterOptions::IsValidValue(ClusterConfKeyType key, const char* value) {
  if (value == nullptr || key < 0 || key >= OpMaxKeyType) return false;
  // Text options need this shortcut, since ConvertValueToInt gives -1 for them.
  if (ClusterOptionTable[key].type == strType) return true;
  return ConvertValueToInt(key, value) >= 0;
}

int VelkClusterOptions::SetClusterOption(const char* clusterName, const char* key,
                                         const char* value) {
  if (clusterName == nullptr || key == nullptr || value == nullptr) {
    SecLog(kSecLogError, "Invalid Option. Either clusterName or key or value is NULL\n");
    return EINVAL;
  }
  SecLog(kSecLogDebug, "Inside SetClusterOption, key:%s value:%s cluster:%s\n", key, value,
         clusterName);
  // The flag is set before the key is checked, so a call that fails below also makes the options
  // readable.
  SetParsingDone();
  const ClusterConfKeyType k = FindKey(key);
  if (k == OpMaxKeyType) {
    SecLog(kSecLogError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  // One hold covers both the lookup and the insertion, so two threads cannot each add a record for
  // the same cluster and key.
  MutexLock lock(security_mtx);
  const ClusterOptionInfo* rec = GetRecord(clusterName, k);
  if (rec != nullptr) {
    if (ClusterOptionTable[k].canOverRide) {
      if (!IsValidValue(k, value)) {
        lock.Unlock();
        SecLog(kSecLogError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
        return EINVAL;
      }
      try {
        const_cast<ClusterOptionInfo*>(rec)->value = value;
      } catch (const std::bad_alloc&) {
        lock.Unlock();
        SecLog(kSecLogError, "Not enough memory\n");
        return ENOMEM;
      }
      lock.Unlock();
      SecLog(kSecLogInfo, "Success: overwritten %s=%s for cluster: %s\n", key, value, clusterName);
      return 0;
    }
    // Compared while the lock is held, as rec->value belongs to the list. Case is ignored: "TRUE"
    // after "true" succeeds and keeps the old text, but "07443" after "7443" is refused.
    const bool same = strcasecmp(rec->value.c_str(), value) == 0;
    lock.Unlock();
    if (same) {
      SecLog(kSecLogInfo, "Success: record found, the value already set is the same\n");
      return 0;
    }
    SecLog(kSecLogError,
           "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n", key,
           value, clusterName);
    return EINVAL;
  }
  if (!IsValidValue(k, value)) {
    lock.Unlock();
    SecLog(kSecLogError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  try {
    // If building or linking the record throws, the list is unchanged.
    optionInfo_[k].push_front(ClusterOptionInfo{k, clusterName, value});
  } catch (const std::bad_alloc&) {
    lock.Unlock();
    SecLog(kSecLogError, "Not enough memory\n");
    return ENOMEM;
  }
  lock.Unlock();
  SecLog(kSecLogDebug, "Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key, value,
         clusterName);
  return 0;
}

int VelkClusterOptions::GetClusterOption(const char* clusterName, const char* key, char* value,
                                         int n) {
  if (clusterName == nullptr || key == nullptr || value == nullptr) {
    SecLog(kSecLogError, "Invalid Option. Either clusterName or key or value is NULL\n");
    return EINVAL;
  }
  if (!IsParsingDone()) {
    SecLog(kSecLogError, "Error: GetClusterOption called without parsing Conf file\n");
    return EINVAL;
  }
  const ClusterConfKeyType k = FindKey(key);
  if (k == OpMaxKeyType) {
    SecLog(kSecLogError, "Invalid Key, cluster:%s, key:%s\n", clusterName, key);
    return EINVAL;
  }
  SecLog(kSecLogDebug, "GetClusterOption: cluster:%s, key:%s\n", clusterName, key);
  // A copy taken under the lock outlives it, so the size check and logging need no lock.
  std::string text;
  {
    MutexLock lock(security_mtx);
    const ClusterOptionInfo* rec = GetRecord(clusterName, k);
    if (rec != nullptr) {
      text = rec->value;
    } else {
      SecLog(kSecLogDebug, "GetClusterOption: No value set, returning defaultValue\n\n");
      text = ClusterOptionTable[k].defaultValue;
    }
  }
  // n must have room for the terminating zero: "7443" needs 5. A negative n is tested first
  // because the cast would make it huge. On failure value is left untouched.
  if (n < 0 || text.size() >= static_cast<size_t>(n)) {
    SecLog(kSecLogError, "The size of buffer provided = %d is less than required = %d\n", n,
           static_cast<int>(text.size() + 1));
    return ENOMEM;
  }
  std::memcpy(value, text.c_str(), text.size() + 1);
  SecLog(kSecLogDebug, "GetClusterOption: Success, value=%s\n\n", value);
  return 0;
}

int VelkClusterOptions::GetIntValue(const char* clusterName, ClusterConfKeyType key) {
  if (clusterName == nullptr) {
    SecLog(kSecLogError, "GetIntValue Error: clusterName is NULL\n");
    return -1;
  }
  if (!IsParsingDone()) {
    SecLog(kSecLogError, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  if (key < 0 || key >= OpMaxKeyType) return -1;
  MutexLock lock(security_mtx);
  const ClusterOptionInfo* rec = GetRecord(clusterName, key);
  // Converted before the lock is released, since c_str() points into the record. Without a record,
  // cldbHttpsPort gives 7443; a text option gives -1.
  return ConvertValueToInt(
      key, rec != nullptr ? rec->value.c_str() : ClusterOptionTable[key].defaultValue);
}

bool VelkClusterOptions::IsSecurityEnabled(const char* clusterName) {
  if (clusterName == nullptr) {
    SecLog(kSecLogError, "IsSecurityEnabled Error: clusterName is NULL\n");
    return false;
  }
  // An error result of -1 also reads as false.
  return GetIntValue(clusterName, SecurityKey) == 1;
}

bool VelkClusterOptions::IsUseKerberoseEnabled(const char* clusterName) {
  if (clusterName == nullptr) {
    SecLog(kSecLogError, "IsUseKerberoseEnabled Error: clusterName is NULL\n");
    return false;
  }
  return GetIntValue(clusterName, UseKerberoseKey) == 1;
}

int VelkClusterOptions::GetCldbHttpsPort(const char* clusterName) {
  if (clusterName == nullptr) {
    SecLog(kSecLogError, "GetCldbHttpsPort Error: clusterName is NULL\n");
    return -1;
  }
  return GetIntValue(clusterName, CldbHttpsPortKey);
}

int VelkClusterOptions::GetCldbPrincipal(const char* clusterName, char* value, int n) {
  // Passing the table's own name makes FindKey return the same key; null arguments are refused by
  // GetClusterOption.
  return GetClusterOption(clusterName, ClusterOptionTable[CldbPrincipalKey].name, value, n);
}

}  // namespace velk::fs
