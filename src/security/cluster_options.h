// Per-cluster security options, given as key=value tokens on the cluster's line of
// the cluster configuration file: "secure", "cldbHttpsPort", "kerberosEnable" and
// "cldbPrincipal". Keys ignore case, cluster names do not. No option may be given
// a second, different value. Records are read and written under security_mtx.
#ifndef VELK_SECURITY_CLUSTER_OPTIONS_H_
#define VELK_SECURITY_CLUSTER_OPTIONS_H_

#include <atomic>
#include <forward_list>
#include <string>

#include "security/security_mtx.h"

namespace velk::fs {

enum ClusterConfKeyType {
  SecurityKey = 0,
  CldbHttpsPortKey = 1,
  UseKerberoseKey = 2,
  CldbPrincipalKey = 3,
  OpMaxKeyType = 4,
};

enum ClusterConfValueType { boolType = 0, intType = 1, strType = 2, InvalidValueType = 3 };

struct ClusterConfEntryType {
  ClusterConfKeyType key;
  ClusterConfValueType type;
  char name[32];
  char defaultValue[32];
  bool canOverRide;
};

// The known options; the last row closes the table.
extern const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1];

struct ClusterOptionInfo {
  ClusterConfKeyType key;
  std::string clusterName;
  std::string value;
};

class VelkClusterOptions {
 public:
  static constexpr int MAX_PORT_NO = 65535;

  // Sets key=value for the cluster: 0, 22 (missing argument, unknown key, invalid
  // value, a second different value) or 12 (no memory). Makes options readable.
  int SetClusterOption(const char* clusterName, const char* key, const char* value);
  // Copies the option's text, or its default, into value[0..n): 0; 22 (missing
  // argument, unknown key, options not readable yet); 12 (n too small).
  int GetClusterOption(const char* clusterName, const char* key, char* value, int n);
  // The option as a number (bool 0/1, int its value); -1 on an error.
  int GetIntValue(const char* clusterName, ClusterConfKeyType key);

  bool IsSecurityEnabled(const char* clusterName);
  bool IsUseKerberoseEnabled(const char* clusterName);
  // 0 to 65535; -1 without a cluster name or before the options are readable.
  int GetCldbHttpsPort(const char* clusterName);
  int GetCldbPrincipal(const char* clusterName, char* value, int n);

  bool IsParsingDone() const { return isParsingDone_.load(std::memory_order_acquire); }
  void SetParsingDone() { isParsingDone_.store(true, std::memory_order_release); }

 private:
  const ClusterOptionInfo* GetRecord(const char* clusterName, ClusterConfKeyType key)
      REQUIRES(security_mtx);
  static int ConvertValueToInt(ClusterConfKeyType key, const char* value);
  static bool IsValidValue(ClusterConfKeyType key, const char* value);

  std::forward_list<ClusterOptionInfo> optionInfo_[OpMaxKeyType] GUARDED_BY(
      security_mtx);  // newest first
  std::atomic<bool> isParsingDone_{false};
};

// Splits one key=value token at its first '=' (the token is changed in place) and
// sets the option for the cluster in the process-wide store; 0 or an error of
// SetClusterOption (22 as well for a missing argument or a token without '=').
int ParseClusterOptions(const char* clusterName, char* opt);

// Marks the process-wide options readable (a configuration line was parsed).
void SetClusterConfParsingDone();

}  // namespace velk::fs

#endif  // VELK_SECURITY_CLUSTER_OPTIONS_H_
