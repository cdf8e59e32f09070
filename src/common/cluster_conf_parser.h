// The cluster configuration file, conf/velk-clusters.conf under the installation
// directory: one line per cluster,
//   name [key=value ...] cldbspec [cldbspec ...]
// with fields separated by blanks (' '). A cldbspec is up to five entries
// separated by ';', each "hostname,a.b.c.d[:port]", "a.b.c.d[:port]" or
// "hostname[:port]"; the default port is 7222 and the last port given wins.
// Lines whose first non-blank character is '#' are comments; the first valid line
// names the default cluster.
//
// ClusterConfParser reads the file entry by entry; every option of a line is handed
// to the security layer's option store (see ClusterOptionHandlers). One thread
// uses a parser at a time; an entry and its strings stay valid until the next read
// or the parser's destruction.
#ifndef VELK_COMMON_CLUSTER_CONF_PARSER_H_
#define VELK_COMMON_CLUSTER_CONF_PARSER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velk::fs {

constexpr int MaxCLDBHosts = 12;
constexpr int DefaultCLDBPort = 7222;
constexpr int kMaxCldbIps = 5;

// Where the options of a line go. The security layer registers its option store
// (ParseClusterOptions, SetClusterConfParsingDone) when it is linked in; with no
// handlers registered, a line that carries an option is refused.
struct ClusterOptionHandlers {
  int (*parseClusterOptions)(const char* clusterName, char* opt);
  void (*setClusterConfParsingDone)();
};
void SetClusterOptionHandlers(const ClusterOptionHandlers* handlers);
const ClusterOptionHandlers* GetClusterOptionHandlers();

// Resolves a CLDB host name to its first IPv4 address (host byte order), 0 when
// it does not resolve. The default asks the system resolver; tests and fuzz
// targets may put their own in its place (null restores the default).
using CldbNameResolver = uint32_t (*)(const char* hostname);
void SetCldbNameResolver(CldbNameResolver resolver);

// The path of the configuration file: $VELK_HOME (default "/opt/velk") followed
// by "/conf/velk-clusters.conf".
std::string DefaultClusterConfPath();

// Reads the next line of f into *line without its line end ("\n" or "\r\n"),
// whole however long; false at the end of the file.
bool ReadClusterConfLine(FILE* f, std::string* line);
// True for a line that holds no entry: empty, or a comment ('#' after any blanks).
bool IsClusterConfCommentOrEmpty(const char* line);

// True and the address (a << 24 | b << 16 | c << 8 | d) when text begins with four
// decimal numbers separated by dots; false and 0 otherwise.
bool ConvertIP(const char* text, uint32_t* ip);

// One CLDB entry, parsed in place: the names point into the text given.
class CLDBHost {
 public:
  CLDBHost() = default;
  explicit CLDBHost(char* spec) { Parse(spec); }

  // Resets and parses spec (cut up in place).
  void Parse(char* spec);
  // Parses one address entry into the next address slot.
  void ParseCldbInfo(char* entry);
  // Resolves hostname's first IPv4 address into the next address slot (0 when it
  // does not resolve).
  void ResolveName(const char* hostname);

  const char* host() const { return host_; }
  int numIps() const { return numIps_; }
  uint32_t ip(int i) const { return ips_[i]; }
  int port() const { return port_; }

  const char* host_ = nullptr;  // last name given, null when only addresses
  uint32_t ips_[kMaxCldbIps] = {};
  int32_t numIps_ = 0;
  int32_t port_ = DefaultCLDBPort;
};

struct ClusterConfEntry {
  const char* name_ = nullptr;
  std::vector<CLDBHost*>* vec_ = nullptr;
};

class ClusterConfParser {
 public:
  // Opens confFile, or the default path when it is null. When the file cannot be
  // opened it prints "error opening <path>, err=<text>" on standard output and
  // yields no entries.
  explicit ClusterConfParser(const char* confFile = nullptr);
  ~ClusterConfParser();
  ClusterConfParser(const ClusterConfParser&) = delete;
  ClusterConfParser& operator=(const ClusterConfParser&) = delete;

  // The next valid line's entry; null at the end of the file or without a file.
  ClusterConfEntry* GetNextEntry();
  // Rewinds; the first valid entry whose name equals clustername ignoring case.
  ClusterConfEntry* FindEntry(const char* clustername);
  // Rewinds; the first valid entry's name (the default cluster), or null.
  const char* GetDefaultClusterName();
  // 0 when line is a valid entry (it becomes the current one; the names point into
  // line), non-zero otherwise.
  int ParseLine(char* line);

 private:
  FILE* confFp_ = nullptr;
  std::vector<CLDBHost*> vec_;
  ClusterConfEntry entry_;
  CLDBHost cldbHost_[MaxCLDBHosts];
  std::string line_;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_CLUSTER_CONF_PARSER_H_
