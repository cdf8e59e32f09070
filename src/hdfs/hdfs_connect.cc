// The C API's one-time initialisation and its connect functions. The library
// keeps one client per known cluster for the life of the process.
#include <strings.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/identity.h"
#include "client/known_clusters.h"
#include "client/read_ahead.h"
#include "client/vel_client.h"
#include "hdfs/hdfs_internal.h"
#include "hdfs/hdfs_paths.h"

namespace velk::fs::hdfs {

extern std::atomic<int32_t> pendingRpcTimeout;

namespace {
constexpr uint16_t kFile = FileId::HdfsApi;
constexpr uint16_t kDefaultCldbPort = 7222;

// The C API's own state, made once even when a Java host initialised the
// process first.
std::atomic<bool> g_hdfsInit{false};
// Never destroyed: the clients it holds live as long as the process, and a
// thread still in the API at exit must not find it gone.
FCClusterConfParser* g_ccp = nullptr;
// The C API's part of the process-wide start (trace, RPC runtime, identity,
// write queue: CommonInitOnce and HadoopCommonInitOnce) has run.
std::atomic<bool> g_processInit{false};

std::mutex g_userMu;
std::string g_globalUsername;

}  // namespace

FCClusterConfParser* ccp() { return g_ccp; }

int SetWorkingDirectoryPath(const char* path) {
  constexpr uint16_t kFile = FileId::HdfsApi;
  if (path == nullptr || *path == '\0') {
    VELK_GTRACE(LibHdfsApiSupport, Err, "NULL or Invalid path");
    errno = EINVAL;
    return -1;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const char* p = ParsePath(path);
  if (p == nullptr || *p == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string joined;
  int err = 0;
  if (!AbsolutePath(WorkingDirectory::Get(), p, &joined, &err)) {
    errno = err;
    return -1;
  }
  std::string user;
  {
    std::lock_guard<std::mutex> l(g_userMu);
    if (g_globalUsername.empty()) g_globalUsername = GetUserName(static_cast<int32_t>(getuid()));
    user = g_globalUsername;
  }
  if (user.empty()) {
    errno = ENOMEM;
    return -1;
  }
  std::string dir = ExpandUserName(joined, user);
  if (dir.size() >= kMaxPathLen) {
    errno = ENAMETOOLONG;
    return -1;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug,
              "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s", path, dir.c_str());
  WorkingDirectory::Set(std::move(dir));
  return 0;
}

int Init() {
  if (g_hdfsInit.load(std::memory_order_acquire)) {
    // Until conf/velk-clusters.conf has been read, each connect looks for it
    // again, so that a program that waits for its configuration gets it.
    if (g_ccp->ConfError() != 0) g_ccp->ReadConfAgain();
    return 0;
  }
  std::lock_guard<std::mutex> l(clientInitMutex);
  if (g_hdfsInit.load(std::memory_order_relaxed)) return 0;
  Settings s = settings();
  ReadCoreSite(CoreSitePath(), &s);
  if (!g_processInit.load()) {
    int r = CommonInitOnce();
    if (r != 0) return r;
    int32_t threads = WriterThreads(hdfsNumWriterThreads.load(), s);
    r = HadoopCommonInitOnce(nullptr, s.memPoolSize, s.traceSet ? s.trace.c_str() : nullptr,
                             s.disableLocalIO, s.jaggregateWrites, threads, s.rpcTimeout, 0, 0, 0,
                             s.slowOpsThreshold, 0, 0);
    if (r != 0) return r;
    // A time-out the program set before connecting wins over the default.
    int32_t t = pendingRpcTimeout.load();
    if (t > 0) SetRpcTimeout(t);
    g_processInit = true;
  }
  settings() = s;
  if (s.readSpansInFlight > 0) SetReadSpansInFlight(s.readSpansInFlight);
  if (s.readAheadBytes >= 0) SetReadAheadBytes(static_cast<uint64_t>(s.readAheadBytes));
  if (g_ccp == nullptr) {
    g_ccp = new FCClusterConfParser();
  } else {
    g_ccp->ReadConfAgain();
  }
  DisableHardMount(!needHardMount.load());
  if (s.workingDirSet && SetWorkingDirectoryPath(s.workingDir.c_str()) != 0) return -1;
  if (WorkingDirectory::Get().empty() && SetWorkingDirectoryPath("/user/$USERNAME") != 0) {
    return -1;
  }
  g_hdfsInit.store(true, std::memory_order_release);
  return 0;
}

namespace {

// Init() with errno set when it fails: its code, or the errno of the step that
// returned -1.
int InitOrErrno() {
  int r = Init();
  if (r != 0 && r != -1) errno = r < 0 ? -r : r;
  return r;
}

// errno for a cluster that is not in the table: why the configuration could not
// be read, else ENOENT (no such cluster).
int NoClusterErrno() {
  int err = g_ccp != nullptr ? g_ccp->ConfError() : 0;
  return err != 0 ? err : ENOENT;
}

}  // namespace

VelClient* GetClient(FCClusterConfEntry* cce) {
  if (cce == nullptr) {
    errno = NoClusterErrno();
    return nullptr;
  }
  if (VelClient* c = g_ccp->GetClient(cce)) return c;
  uint64_t* ipPorts = nullptr;
  int n = g_ccp->GetClusterHostPorts(cce, &ipPorts);
  if (n <= 0) {
    free(ipPorts);
    if (n == 0 && errno != ENOMEM) errno = EINVAL;  // an entry without a CLDB
    return nullptr;
  }
  VelClient* c = VelClient::GetClient(cce->name().c_str(), ipPorts, n, 0, 0, 0, nullptr, nullptr,
                                      settings().disableNameCache);
  free(ipPorts);
  if (c == nullptr) return nullptr;
  // Two first connects to one cluster may both have made a client: the one
  // kept is the entry's, the other is released.
  VelClient* kept = g_ccp->SetClient(cce, c);
  if (kept != c) VelClient::PutClient(c);
  return kept;
}

VelClient* ConnectCluster(const char* host, tPort port) {
  if (InitOrErrno() != 0) return nullptr;
  if (host == nullptr) {
    VELK_GTRACE(LibHdfsApiSupport, Err, "NULL host");
    errno = EINVAL;
    return nullptr;
  }
  FCClusterConfEntry* e = nullptr;
  if (strcasecmp(host, "default") == 0) {
    e = g_ccp->GetDefaultClusterEntry();
  } else {
    e = g_ccp->LookupCluster(host, port);
    if (e == nullptr) {
      e = g_ccp->AddCluster(host, port);
      if (e == nullptr) return nullptr;  // AddCluster set errno
    }
  }
  return GetClient(e);
}

VelClient* ConnectClusterByName(const std::string& cluster) {
  if (cluster.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  if (InitOrErrno() != 0) return nullptr;
  return GetClient(g_ccp->LookupCluster(cluster.c_str()));
}

std::string DefaultClusterName() {
  if (g_ccp == nullptr) return std::string();
  const char* n = g_ccp->GetDefaultClusterName();
  return n == nullptr ? std::string() : std::string(n);
}

VelClient* ConnectPath(const char* uri) {
  if (uri == nullptr || *uri == '\0') {
    VELK_GTRACE(LibHdfsApiSupport, Err, "NULL uri");
    errno = EINVAL;
    return nullptr;
  }
  if (uri[0] == '/') {
    if (Init() != 0) return nullptr;
    return ConnectClusterByName(ParseClusterName(uri, DefaultClusterName()));
  }
  UriUriA parsed;
  const char* errPos = nullptr;
  if (uriParseSingleUriA(&parsed, uri, &errPos) != URI_SUCCESS) return nullptr;
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } guard{&parsed};
  size_t schemeLen = parsed.scheme.afterLast - parsed.scheme.first;
  if (parsed.scheme.first == nullptr || schemeLen < 6 ||
      strncasecmp(parsed.scheme.first, "velkfs", 6) != 0) {
    return nullptr;
  }
  if (parsed.hostText.first != nullptr && parsed.hostText.afterLast > parsed.hostText.first) {
    std::string host(parsed.hostText.first, parsed.hostText.afterLast);
    long port = 0;
    if (parsed.portText.first != nullptr) {
      std::string p(parsed.portText.first, parsed.portText.afterLast);
      port = strtol(p.c_str(), nullptr, 10);
    }
    if (port <= 0 || port > 65535) port = kDefaultCldbPort;
    return ConnectCluster(host.c_str(), static_cast<tPort>(port));
  }
  if (strlen(uri) < 9) return nullptr;
  const char* rest = uri + 9;
  if (*rest != '/') return nullptr;
  if (Init() != 0) return nullptr;
  return ConnectClusterByName(ParseClusterName(rest, DefaultClusterName()));
}

// The in-cluster path of a trail path: "/velk/<cluster>" or a URI's authority
// dropped; empty when there is none.
std::string TrailPathInCluster(const std::string& trail) {
  const char* p = ParsePath(trail.c_str());
  if (p == nullptr) return std::string();
  static constexpr char kPrefix[] = "/velk/";
  if (strncmp(p, kPrefix, sizeof(kPrefix) - 1) == 0) {
    const char* q = p + sizeof(kPrefix) - 1;
    while (*q == '/') q++;
    const char* slash = strchr(q, '/');
    return slash == nullptr ? std::string("/") : std::string(slash);
  }
  return std::string(p);
}

}  // namespace velk::fs::hdfs

using velk::fs::hdfs::BadArg;

extern "C" {

hdfsFS hdfsConnect(const char* host, tPort port) {
  return velk::fs::hdfs::ConnectCluster(host, port);
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) {
  return velk::fs::hdfs::ConnectCluster(host, port);
}

// Calls run as the process user; a program that asks for another user gets no
// handle rather than silently running as the process user.
static bool UserIsProcessUser(const char* user) {
  if (user == nullptr || *user == '\0') return true;
  std::string me = velk::fs::GetUserName(static_cast<int32_t>(getuid()));
  return me == user;
}

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user) {
  if (!UserIsProcessUser(user)) {
    errno = EPERM;
    return nullptr;
  }
  return velk::fs::hdfs::ConnectCluster(host, port);
}

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user) {
  return hdfsConnectAsUser(host, port, user);
}

hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld) {
  return velk::fs::hdfs::ConnectCluster(bld->nn, bld->port);
}

int hdfsDisconnect(hdfsFS fs) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  return 0;
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) {
  if (fs == nullptr) return BadArg("NULL fs", static_cast<char*>(nullptr));
  if (buffer == nullptr) return BadArg("NULL buffer", static_cast<char*>(nullptr));
  std::string wd = velk::fs::hdfs::WorkingDirectory::Get();
  if (wd.size() + 1 > bufferSize) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(buffer, wd.c_str(), wd.size() + 1);
  return buffer;
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  return velk::fs::hdfs::SetWorkingDirectoryPath(path);
}

}  // extern "C"
