/*
 * Turns path arguments into absolute paths by plain text work, without asking a cluster. A caller
 * such as CheckPath first strips the scheme with ParsePath, then joins what is left to the working
 * directory with AbsolutePath. The working directory is the one piece of shared state, guarded by
 * a mutex.
 */
#include "hdfs/hdfs_paths.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace velk::fs::hdfs {

namespace {
constexpr char kSchemeSlashes[] = "velkfs://";
constexpr size_t kSchemeSlashesLen = sizeof(kSchemeSlashes) - 1;
constexpr char kScheme[] = "velkfs:";
constexpr size_t kSchemeLen = sizeof(kScheme) - 1;
constexpr char kVelkPrefix[] = "/velk/";
constexpr size_t kVelkPrefixLen = sizeof(kVelkPrefix) - 1;

std::mutex g_wdMu;
std::string g_workingDir;
}  // namespace

const char* ParsePath(const char* uri) {
  if (uri == nullptr) return nullptr;
  if (uri[0] == '/') return uri;
  if (strncasecmp(uri, kSchemeSlashes, kSchemeSlashesLen) == 0) {
    return strchr(uri + kSchemeSlashesLen, '/');
  }
  if (strncasecmp(uri, kScheme, kSchemeLen) == 0) return uri + kSchemeLen;
  if (strstr(uri, "://") != nullptr) return nullptr;
  return uri;
}

std::string ParseClusterName(const char* uri, const std::string& defaultCluster) {
  if (uri == nullptr) return std::string();
  if (strncmp(uri, kVelkPrefix, kVelkPrefixLen) != 0) return defaultCluster;
  const char* p = uri + kVelkPrefixLen;
  while (*p == '/') p++;
  const char* end = strchr(p, '/');
  return end == nullptr ? std::string(p) : std::string(p, end - p);
}

bool AbsolutePath(const std::string& base, const char* path, std::string* out, int* err) {
  size_t len = strlen(path);
  if (path[0] == '/') {
    if (len >= kMaxPathLen) {
      *err = ENAMETOOLONG;
      return false;
    }
    out->assign(path, len);
    return true;
  }
  // The 1 is the joining slash; reaching kMaxPathLen is already too long, as the terminating zero
  // needs a byte.
  if (base.size() + 1 + len >= kMaxPathLen) {
    *err = ENAMETOOLONG;
    return false;
  }
  out->reserve(base.size() + 1 + len);
  out->assign(base);
  out->push_back('/');
  out->append(path, len);
  return true;
}

std::string ExpandUserName(const std::string& path, const std::string& user) {
  static constexpr char kVar[] = "$USERNAME";
  static constexpr size_t kVarLen = sizeof(kVar) - 1;
  std::string r;
  size_t at = 0;
  for (;;) {
    size_t hit = path.find(kVar, at);
    if (hit == std::string::npos) break;
    r.append(path, at, hit - at);
    r.append(user);
    // The search goes on behind the variable in the original text, so a user name containing
    // "$USERNAME" is not expanded again.
    at = hit + kVarLen;
  }
  r.append(path, at, std::string::npos);
  return r;
}

std::string WorkingDirectory::Get() {
  std::lock_guard<std::mutex> l(g_wdMu);
  return g_workingDir;
}

void WorkingDirectory::Set(std::string dir) {
  std::lock_guard<std::mutex> l(g_wdMu);
  // After the swap the old text sits in the parameter, which is destroyed after the lock is
  // released.
  g_workingDir.swap(dir);
}

}  // namespace velk::fs::hdfs
