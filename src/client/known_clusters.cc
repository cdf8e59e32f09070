/*
 * Keeps an ordered table of clusters, filled from core-site.xml, conf/velk-clusters.conf and
 * run-time calls, and searched by name or by CLDB host. A configuration line goes through
 * ParseLine, a host with a port through HostEntry; both build an entry outside the table, and
 * Append or InsertConfEntries then publishes it under clusterTableMutex. Entries sit on the heap,
 * so the raw pointers handed out survive growth of the table. Order matters: the first match wins
 * a lookup and entry 0 is the default, which is why the constructor loads core-site.xml before it
 * notes confAt_ and reads the configuration file.
 */
#include "client/known_clusters.h"

#include <strings.h>
#include <tinyxml.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/trace.h"
#include "security/cluster_options.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientKnownClusters;

// A host the run-time forms may name: a host name (letters, digits, '-', '_' and
// '.') or a dotted IPv4 address. Nothing that the configuration syntax gives a
// meaning to (blanks, '=', ';', ',', ':') gets through.
bool IsPlainHost(const char* host) {
  size_t n = std::strlen(host);
  // 253 characters is the longest a DNS host name can be as text. The empty string needs its own
  // test because the loop below would accept it.
  if (n == 0 || n > 253) return false;
  for (size_t i = 0; i < n; i++) {
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string InstallDir() {
  // Read from the environment on each call, so ReadConfAgain looks under the VELK_HOME in force at
  // that time.
  const char* home = std::getenv("VELK_HOME");
  return home != nullptr ? std::string(home) : std::string("/opt/velk/");
}

}  // namespace

FCClusterConfParser::FCClusterConfParser(ReleaseClientFn releaseClient)
    : releaseClient_(releaseClient) {
  const std::string home = InstallDir();
  LoadCoreSite(home);
  // LoadCoreSite adds at most one entry, so this is 0 or 1. It stays fixed, so that a later
  // ReadConfAgain inserts at the same place.
  confAt_ = clusterTable.size();
  std::vector<std::unique_ptr<FCClusterConfEntry>> read;
  confError_.store(LoadConf(home, &read), std::memory_order_release);
  InsertConfEntries(&read);
}

int FCClusterConfParser::ReadConfAgain() {
  // Held over the whole read, so two callers cannot both insert the file's entries: the second
  // finds 0 and returns. The table's mutex is not held while the file is parsed and names are
  // resolved, so lookups are not held up.
  std::lock_guard<std::mutex> c(confMutex_);
  if (confError_.load(std::memory_order_relaxed) == 0) return 0;
  std::vector<std::unique_ptr<FCClusterConfEntry>> read;
  int err = LoadConf(InstallDir(), &read);
  InsertConfEntries(&read);
  // Stored after the insert: together with the acquire load in ConfError(), a thread that sees 0
  // from here also finds the file's entries in the table.
  confError_.store(err, std::memory_order_release);
  return err;
}

int FCClusterConfParser::LoadConf(const std::string& home,
                                  std::vector<std::unique_ptr<FCClusterConfEntry>>* out) {
  const std::string conf = home + "/conf/velk-clusters.conf";
  FILE* f = std::fopen(conf.c_str(), "re");
  if (f == nullptr) {
    int err = errno;
    if (err == ENOENT) {
      VELK_GTRACE(LibHdfsFCClusterconf, Warn, "File %s not found", conf.c_str());
    } else {
      VELK_GTRACE(LibHdfsFCClusterconf, Err, "error opening %s, err: %s", conf.c_str(),
                  std::strerror(err));
    }
    // 0 would tell ReadConfAgain that the file had been read, so a failed open that left no errno
    // becomes EIO.
    return err != 0 ? err : EIO;
  }
  std::string line;
  while (ReadClusterConfLine(f, &line)) {
    if (IsClusterConfCommentOrEmpty(line.c_str())) continue;
    size_t start = line.find_first_not_of(' ');
    // A line that ParseLine rejects is dropped and reading goes on, so one bad line does not cost
    // the others.
    if (auto e = ParseLine(line.c_str() + start)) out->push_back(std::move(e));
  }
  // Added last, and even when no line was valid, so it is the default only when neither
  // core-site.xml nor the file gave a cluster.
  if (auto e = HostEntry("127.0.0.1", DefaultCLDBPort)) out->push_back(std::move(e));
  std::fclose(f);
  return 0;
}

FCClusterConfParser::~FCClusterConfParser() {
  std::lock_guard<std::mutex> g(clusterTableMutex);
  while (!clusterTable.empty()) {
    FCClusterConfEntry* e = clusterTable.back().get();
    // The client is given back while its entry still exists.
    if (e->client_ != nullptr && releaseClient_ != nullptr) releaseClient_(e->client_);
    clusterTable.pop_back();
  }
}

void FCClusterConfParser::LoadCoreSite(const std::string& home) {
  const std::string path = home + "/hadoop/hadoop-0.20.2/conf/core-site.xml";
  TiXmlDocument doc(path.c_str());
  // A missing or malformed core-site.xml is no error; the table just gets no entry from it.
  if (!doc.LoadFile()) return;
  TiXmlElement* root = doc.FirstChildElement();
  if (root == nullptr) return;
  for (TiXmlElement* prop = root->FirstChildElement(); prop != nullptr;
       prop = prop->NextSiblingElement()) {
    TiXmlElement* name = prop->FirstChildElement("name");
    if (name == nullptr || name->GetText() == nullptr) continue;
    if (strcasecmp(name->GetText(), "fs.default.name") != 0) continue;
    TiXmlElement* value = prop->FirstChildElement("value");
    if (value != nullptr && value->GetText() != nullptr && value->GetText()[0] != '\0') {
      ParseURI(value->GetText());
    }
    // The first fs.default.name decides, even when its value is empty or refused. This also keeps
    // confAt_ at 1 or less.
    break;
  }
}

int FCClusterConfParser::ParseURI(const char* uri) {
  if (uri == nullptr) return EINVAL;
  UriUriA u;
  const char* errorPos = nullptr;
  // The parsed ranges point into uri and are not null-terminated, hence the copies below. On
  // failure the library has already freed its members, so this return needs no uriFreeUriMembersA.
  if (uriParseSingleUriA(&u, uri, &errorPos) != URI_SUCCESS) return EINVAL;
  int rc = 0;
  std::string scheme(u.scheme.first != nullptr ? u.scheme.first : "",
                     u.scheme.first != nullptr ? u.scheme.afterLast - u.scheme.first : 0);
  if (scheme.size() < 6 || strncasecmp(scheme.c_str(), "velkfs", 6) != 0) {
    rc = EINVAL;
  } else if (u.hostText.first != nullptr && u.hostText.afterLast != u.hostText.first) {
    std::string host(u.hostText.first, u.hostText.afterLast - u.hostText.first);
    long port = 0;
    if (u.portText.first != nullptr && u.portText.afterLast != u.portText.first) {
      std::string p(u.portText.first, u.portText.afterLast - u.portText.first);
      errno = 0;
      port = std::strtol(p.c_str(), nullptr, 10);
      // strtol reports an out-of-range number through errno, and the INT_MAX test keeps the later
      // cast to int from changing the value.
      if (errno != 0 || port > INT_MAX) port = 0;
    }
    if (port <= 0) port = DefaultCLDBPort;
    AddCluster(host.c_str(), static_cast<int>(port));
  }
  uriFreeUriMembersA(&u);
  return rc;
}

void FCClusterConfParser::Append(std::unique_ptr<FCClusterConfEntry> e) {
  // Set before the lock, as no other thread can see the entry yet. The pointers outlast the move
  // below because only the unique_ptr moves, not the entry.
  e->name_ = e->name_s_.c_str();
  e->vec_ = &e->hosts_;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  clusterTable.push_back(std::move(e));
}

void FCClusterConfParser::InsertConfEntries(
    std::vector<std::unique_ptr<FCClusterConfEntry>>* read) {
  for (auto& e : *read) {
    e->name_ = e->name_s_.c_str();
    e->vec_ = &e->hosts_;
  }
  std::lock_guard<std::mutex> g(clusterTableMutex);
  // With confAt_ 1, a table of core, x and a read of a, b, local give core, a, b, local, x. After
  // a failed open the read is empty and nothing changes.
  clusterTable.insert(clusterTable.begin() + static_cast<std::ptrdiff_t>(confAt_),
                      std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
}

std::unique_ptr<FCClusterConfEntry> FCClusterConfParser::HostEntry(const char* host, int port) {
  if (host == nullptr || !IsPlainHost(host) || port <= 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  auto e = std::make_unique<FCClusterConfEntry>();
  e->name_s_ = std::string(host) + ":" + std::to_string(port);
  // The entry is built from the host and port themselves, never from a line that
  // would be parsed again.
  e->texts_.push_back(std::make_unique<std::string>(host));
  auto h = std::make_unique<CLDBHost>();
  uint32_t ip;
  const bool address = ConvertIP(host, &ip);
  if (address) {
    if (ip != 0) h->ips_[h->numIps_++] = ip;
  } else {
    // host_ points into the string the entry owns through texts_, so it lives as long as the
    // entry. A dotted address is not recorded as a name; lookups find it through ips_.
    h->host_ = e->texts_.back()->c_str();
    h->ResolveName(h->host_);
  }
  h->port_ = port;
  if (h->numIps_ == 0) {
    errno = address ? EINVAL : ENOENT;  // 0.0.0.0, or a name without an address
    return nullptr;
  }
  // The plain pointer must be taken before the next line moves h away.
  e->hosts_.push_back(h.get());
  e->owned_.push_back(std::move(h));
  SetClusterConfParsingDone();
  return e;
}

FCClusterConfEntry* FCClusterConfParser::AddCluster(const char* host, int port) {
  std::unique_ptr<FCClusterConfEntry> e = HostEntry(host, port);
  if (e == nullptr) return nullptr;
  FCClusterConfEntry* out = e.get();
  Append(std::move(e));
  return out;
}

// Splits the line at blanks: the first field is the name, a later one with '=' an option, the rest
// CLDBs. So "alpha k=v n1:7222 n2:7222" makes alpha with one option and up to two hosts.
std::unique_ptr<FCClusterConfEntry> FCClusterConfParser::ParseLine(const char* line) {
  if (line == nullptr) return nullptr;
  std::vector<std::string> fields;
  for (const char* p = line; *p != '\0';) {
    while (*p == ' ') p++;
    const char* start = p;
    while (*p != '\0' && *p != ' ') p++;
    if (p > start) fields.emplace_back(start, p - start);
  }
  if (fields.empty()) return nullptr;
  auto e = std::make_unique<FCClusterConfEntry>();
  e->name_s_ = fields[0];
  for (size_t i = 1; i < fields.size(); i++) {
    auto text = std::make_unique<std::string>(fields[i]);
    if (text->find('=') != std::string::npos) {
      // A refused option rejects the whole line, whatever hosts came before it.
      if (ParseClusterOptions(e->name_s_.c_str(), text->data()) != 0) return nullptr;
      continue;
    }
    // Hosts beyond the limit are skipped, but the loop goes on because options may still follow.
    if (e->hosts_.size() >= static_cast<size_t>(MaxCLDBHosts)) continue;
    auto h = std::make_unique<CLDBHost>(text->data());
    // The string has its own heap block, so pointers into it hold when texts_ grows.
    e->texts_.push_back(std::move(text));
    // A host without an address is left out, here as in HostEntry, so GetClusterHostPorts can read
    // ips_[0] of each member of hosts_.
    if (h->numIps_ > 0) {
      e->hosts_.push_back(h.get());
      e->owned_.push_back(std::move(h));
    }
  }
  if (e->hosts_.empty()) return nullptr;
  SetClusterConfParsingDone();
  return e;
}

FCClusterConfEntry* FCClusterConfParser::ParseAndAddCluster(const char* line) {
  std::unique_ptr<FCClusterConfEntry> e = ParseLine(line);
  if (e == nullptr) return nullptr;
  FCClusterConfEntry* out = e.get();
  Append(std::move(e));
  return out;
}

FCClusterConfEntry* FCClusterConfParser::GetNextEntry(FILE* file) {
  if (file == nullptr) return nullptr;
  std::string line;
  while (ReadClusterConfLine(file, &line)) {
    if (IsClusterConfCommentOrEmpty(line.c_str())) continue;
    size_t start = line.find_first_not_of(' ');
    if (FCClusterConfEntry* e = ParseAndAddCluster(line.c_str() + start); e != nullptr) return e;
  }
  return nullptr;
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const char* cluster) {
  if (cluster == nullptr || cluster[0] == '\0') return nullptr;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  for (auto& e : clusterTable) {
    if (strcasecmp(e->name_s_.c_str(), cluster) == 0) return e.get();
  }
  return nullptr;
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const char* host, uint16_t port) {
  if (host == nullptr || host[0] == '\0') return nullptr;
  uint32_t ip = 0;
  // Done before the lock is taken. A host name is not resolved here, so it matches only a CLDB
  // listed under that name.
  bool isIp = ConvertIP(host, &ip);
  std::lock_guard<std::mutex> g(clusterTableMutex);
  for (auto& e : clusterTable) {
    for (CLDBHost* h : e->hosts_) {
      if (port != 0 && h->port_ != port) continue;
      if (h->host_ != nullptr && strcasecmp(h->host_, host) == 0) return e.get();
      if (isIp) {
        for (int i = 0; i < h->numIps_; i++) {
          if (h->ips_[i] == ip) return e.get();
        }
      }
    }
  }
  return nullptr;
}

const char* FCClusterConfParser::GetDefaultClusterName() {
  FCClusterConfEntry* e = GetDefaultClusterEntry();
  return e != nullptr ? e->name_s_.c_str() : nullptr;
}

FCClusterConfEntry* FCClusterConfParser::GetDefaultClusterEntry() {
  std::lock_guard<std::mutex> g(clusterTableMutex);
  // The default can change: when confAt_ is 0, a successful ReadConfAgain puts the file's entries
  // in front of those added earlier.
  return clusterTable.empty() ? nullptr : clusterTable.front().get();
}

int FCClusterConfParser::GetClusterHostPorts(const FCClusterConfEntry* entry, uint64_t** ipPorts) {
  if (entry == nullptr) return 0;
  int n = static_cast<int>(entry->hosts_.size());
  if (ipPorts != nullptr) {
    // malloc(0) may return null, which would look like a lack of memory, so room for at least one
    // element is asked for.
    auto* a = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (n > 0 ? n : 1)));
    if (a == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    for (int i = 0; i < n; i++) {
      const CLDBHost* h = entry->hosts_[i];
      // The halves cannot overlap: address 0x0A000001 and port 7222 (0x1C36) give
      // 0x0A00000100001C36.
      a[i] = (static_cast<uint64_t>(h->ips_[0]) << 32) + static_cast<uint32_t>(h->port_);
    }
    *ipPorts = a;
  }
  return n;
}

VelClient* FCClusterConfParser::SetClient(FCClusterConfEntry* entry, VelClient* client) {
  if (entry == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  // Test and store happen under one lock, so two racing callers both get the client that was
  // stored first.
  if (entry->client_ == nullptr && client != nullptr) entry->client_ = client;
  return entry->client_;
}

VelClient* FCClusterConfParser::GetClient(const FCClusterConfEntry* entry) {
  if (entry == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  return entry->client_;
}

int FCClusterConfParser::NumClusters() {
  std::lock_guard<std::mutex> g(clusterTableMutex);
  return static_cast<int>(clusterTable.size());
}

}  // namespace velk::fs
