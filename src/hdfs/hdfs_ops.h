// The support operations beneath the C API's exported functions: the path
// checks every path function starts with, and the two retry rules of path
// operations (another cluster; a stale cache entry).
#ifndef VELK_HDFS_HDFS_OPS_H_
#define VELK_HDFS_HDFS_OPS_H_

#include <string>

#include "client/attributes.h"
#include "hdfs/hdfs_internal.h"

namespace velk::fs {
class VelClient;
class FCClusterConfParser;
}  // namespace velk::fs

namespace velk::fs::hdfs {

int Init();
FCClusterConfParser* ccp();
VelClient* ConnectCluster(const char* host, tPort port);
VelClient* ConnectPath(const char* uri);
std::string TrailPathInCluster(const std::string& trail);
int SetWorkingDirectoryPath(const char* path);

// Checks fs and path ("NULL fs", "NULL or Invalid path", "Failed to parse
// uri"), joins a relative path to the working directory into *abs. False
// with errno set (EINVAL, ENAMETOOLONG) when a check fails.
bool CheckPath(hdfsFS fs, const char* path, std::string* abs);

// One path operation's state across its retries: the client and the path it
// runs on (both change when a link leads into another cluster), and the
// once-only flag of the stale-entry rule.
struct PathOp {
  PathOp(hdfsFS fs, std::string p) : client(static_cast<VelClient*>(fs)), path(std::move(p)) {}
  VelClient* client;
  std::string path;
  int hops = 0;
  bool staleRetried = false;

  // After `err` from the step that resolves the path: true when it led into
  // another cluster that could be reached (the operation starts again there
  // with the trail path's in-cluster part). Beyond kMaxHops: *err = ELOOP.
  bool OtherCluster(int* err, const std::string& trail);
  // True the first time err is ENOENT or ESTALE (ENOENT only when
  // !includeStale): `cachePath` is dropped from the client's caches.
  bool StaleEntry(int err, const std::string& cachePath, bool includeStale = true);
};
constexpr int kMaxHops = 8;

int LookupAttr(PathOp* op, VelClntFileAttr* attr, FidMsg* fid);
hdfsFileInfo* CreateHdfsFileInfo(const std::string& name, const VelClntFileAttr& attr);
void FreeFileInfoFields(hdfsFileInfo* info);

// The error code of a failed call as errno (and the -1 to return).
inline int Fail(int err) {
  errno = err < 0 ? -err : err;
  return -1;
}

// A failed flush or close of a file's writes as errno: the error, or EIO for
// a write that found no server (-1).
inline int FailWrite(int rc) { return Fail(rc == -1 ? EIO : rc); }

}  // namespace velk::fs::hdfs

#endif  // VELK_HDFS_HDFS_OPS_H_
