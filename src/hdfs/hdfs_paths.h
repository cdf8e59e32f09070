// Path arguments of the C API: URIs and paths, the cluster a path names, and
// the process-wide working directory against which relative paths are taken.
// Paths are never normalised: "." and ".." and repeated slashes stand.
#ifndef VELK_HDFS_HDFS_PATHS_H_
#define VELK_HDFS_HDFS_PATHS_H_

#include <cstddef>
#include <string>

namespace velk::fs::hdfs {

// Paths inside the cluster, the terminating zero included, fit in this.
constexpr size_t kMaxPathLen = 4096;

// The path part of a path argument, pointing into `uri`, or null:
// "/..." as it is; "velkfs://authority/path" -> "/path" (null without a '/'
// after the authority); "velkfs:rest" -> "rest"; any other "scheme://" -> null;
// anything else as it is (a relative path). Scheme letters in any case.
const char* ParsePath(const char* uri);

// The cluster a path names: after "/velk/", its first component (leading '/'
// skipped); otherwise `defaultCluster`. Empty when there is none.
std::string ParseClusterName(const char* uri, const std::string& defaultCluster);

// `path` when absolute, else "<base>/<path>". False (ENAMETOOLONG in *err)
// when the result would not fit in kMaxPathLen bytes.
bool AbsolutePath(const std::string& base, const char* path, std::string* out, int* err);

// Every "$USERNAME" in `path` replaced by `user`.
std::string ExpandUserName(const std::string& path, const std::string& user);

// The process-wide working directory. Readers get a copy, so a concurrent
// setter never frees what a reader holds.
class WorkingDirectory {
 public:
  static std::string Get();
  static void Set(std::string dir);
};

}  // namespace velk::fs::hdfs

#endif  // VELK_HDFS_HDFS_PATHS_H_
