/*
 * Turns the lines of the configuration file into entries by cutting the text in place:
 * ReadClusterConfLine fills line_, ParseLine splits it at blanks, and CLDBHost::Parse splits a
 * host field at ';', ',' and ':'. The parser has one line buffer, one entry and one host array and
 * reuses them on the next read, so a caller takes what it needs first. FindEntry and
 * GetDefaultClusterName move the file position, which restarts a GetNextEntry loop in progress.
 * The option handlers and the resolver are process-wide pointers shared by all parsers.
 */
#include "common/cluster_conf_parser.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace velk::fs {
namespace {

// Holds just the pointer, so the struct must outlive its use; the release store and acquire load
// make its fields visible to the parsing thread.
std::atomic<const ClusterOptionHandlers*> g_optionHandlers{nullptr};
std::atomic<CldbNameResolver> g_resolver{nullptr};

// getaddrinfo rather than gethostbyname: parsers may run on several threads.
uint32_t SystemResolve(const char* hostname) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hostname, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  uint32_t ip = 0;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(res);
  return ip;
}

}  // namespace

void SetClusterOptionHandlers(const ClusterOptionHandlers* handlers) {
  g_optionHandlers.store(handlers, std::memory_order_release);
}

void SetCldbNameResolver(CldbNameResolver resolver) {
  g_resolver.store(resolver, std::memory_order_release);
}

const ClusterOptionHandlers* GetClusterOptionHandlers() {
  return g_optionHandlers.load(std::memory_order_acquire);
}

std::string DefaultClusterConfPath() {
  const char* home = std::getenv("VELK_HOME");
  std::string path = home != nullptr ? home : "/opt/velk";
  path += "/conf/velk-clusters.conf";
  return path;
}

bool ReadClusterConfLine(FILE* f, std::string* line) {
  line->clear();
  // Whole lines: a long line is never cut into pieces that would read as lines.
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, f);
  if (n < 0) {
    // getline may have allocated the buffer even when it fails, so both exits free it.
    std::free(buf);
    return false;
  }
  line->assign(buf, static_cast<size_t>(n));
  std::free(buf);
  // Only the line end goes; a last line without a newline keeps its last character.
  if (!line->empty() && line->back() == '\n') line->pop_back();
  // Has to follow the newline test: "ab\r\n" first becomes "ab\r", then "ab".
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool IsClusterConfCommentOrEmpty(const char* line) {
  while (*line == ' ') line++;
  return *line == '\0' || *line == '#';
}

bool ConvertIP(const char* text, uint32_t* ip) {
  *ip = 0;
  uint32_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return false;
      p++;
    }
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      p++;
    }
    parts[i] = v;
  }
  *ip = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  return true;
}

void CLDBHost::Parse(char* spec) {
  host_ = nullptr;
  // ips_ is not wiped; slots from numIps_ on may hold addresses of an earlier spec.
  numIps_ = 0;
  port_ = DefaultCLDBPort;
  char* save = nullptr;
  // Stops at five stored addresses, not five entries: an entry that yields no address takes no
  // slot, and entries after the fifth address lose their name and port too.
  for (char* e = strtok_r(spec, ";", &save); e != nullptr && numIps_ < kMaxCldbIps;
       e = strtok_r(nullptr, ";", &save)) {
    ParseCldbInfo(e);
  }
}

void CLDBHost::ParseCldbInfo(char* entry) {
  if (numIps_ >= kMaxCldbIps) return;
  char* name = nullptr;
  char* addr = entry;
  if (char* comma = std::strchr(entry, ','); comma != nullptr) {
    *comma = '\0';
    name = entry;
    addr = comma + 1;
  }
  if (char* colon = std::strchr(addr, ':'); colon != nullptr) {
    *colon = '\0';
    errno = 0;
    long p = std::strtol(colon + 1, nullptr, 10);
    if (errno == 0 && p > 0 && p <= INT32_MAX) port_ = static_cast<int32_t>(p);
  }
  uint32_t ip;
  if (ConvertIP(addr, &ip)) {
    if (name != nullptr) host_ = name;
    if (ip != 0) ips_[numIps_++] = ip;
  } else {
    // Set even if the lookup then fails; a name before the comma is dropped in favour of this one.
    host_ = addr;
    ResolveName(addr);
  }
}

void CLDBHost::ResolveName(const char* hostname) {
  if (numIps_ >= kMaxCldbIps || hostname == nullptr || *hostname == '\0') return;
  CldbNameResolver r = g_resolver.load(std::memory_order_acquire);
  const uint32_t ip = r != nullptr ? r(hostname) : SystemResolve(hostname);
  if (ip != 0) ips_[numIps_++] = ip;
}

ClusterConfParser::ClusterConfParser(const char* confFile) {
  std::string path = confFile != nullptr ? std::string(confFile) : DefaultClusterConfPath();
  confFp_ = std::fopen(path.c_str(), "re");
  if (confFp_ == nullptr) {
    int err = errno;
    std::printf("error opening %s, err=%s\n", path.c_str(), std::strerror(err));
  }
}

ClusterConfParser::~ClusterConfParser() {
  if (confFp_ != nullptr) std::fclose(confFp_);
}

int ClusterConfParser::ParseLine(char* line) {
  // Cleared first, so that a refused line leaves no entry of the previous one behind.
  entry_ = ClusterConfEntry{};
  vec_.clear();
  if (line == nullptr) return EINVAL;
  char* save = nullptr;
  char* name = strtok_r(line, " ", &save);
  if (name == nullptr) return EINVAL;
  const ClusterOptionHandlers* h = GetClusterOptionHandlers();
  int used = 0;
  for (char* f = strtok_r(nullptr, " ", &save); f != nullptr; f = strtok_r(nullptr, " ", &save)) {
    if (std::strchr(f, '=') != nullptr) {
      if (h == nullptr) return EINVAL;
      // Options are handed over as they are met, before it is known whether the line has a usable
      // host.
      int rc = h->parseClusterOptions(name, f);
      if (rc != 0) {
        vec_.clear();
        return rc;
      }
    } else if (used < MaxCLDBHosts) {
      cldbHost_[used].Parse(f);
      // A field without an address does not advance used, so the next field reuses its slot.
      if (cldbHost_[used].numIps_ > 0) {
        vec_.push_back(&cldbHost_[used]);
        used++;
      }
    }
  }
  if (vec_.empty()) return EINVAL;
  if (h != nullptr) h->setClusterConfParsingDone();
  entry_.name_ = name;
  entry_.vec_ = &vec_;
  return 0;
}

ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  entry_ = ClusterConfEntry{};
  vec_.clear();
  if (confFp_ == nullptr) return nullptr;
  while (ReadClusterConfLine(confFp_, &line_)) {
    if (IsClusterConfCommentOrEmpty(line_.c_str())) continue;
    if (ParseLine(line_.data()) == 0) return &entry_;
  }
  return nullptr;
}

ClusterConfEntry* ClusterConfParser::FindEntry(const char* clustername) {
  if (confFp_ == nullptr || clustername == nullptr) return nullptr;
  std::rewind(confFp_);
  // Entries ahead of the match are parsed in full, including their name lookups and option calls.
  for (ClusterConfEntry* e = GetNextEntry(); e != nullptr; e = GetNextEntry()) {
    if (strcasecmp(e->name_, clustername) == 0) return e;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  if (confFp_ == nullptr) return nullptr;
  std::rewind(confFp_);
  // A first line without a resolvable host is skipped, and the next valid line names the default.
  ClusterConfEntry* e = GetNextEntry();
  return e != nullptr ? e->name_ : nullptr;
}

}  // namespace velk::fs
