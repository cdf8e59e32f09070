// The C API's functions on names and attributes, and the block-size and
// capacity functions.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/cldb_client.h"
#include "client/identity.h"
#include "client/vel_client.h"
#include "common/errors.h"
#include "hdfs/hdfs_ops.h"
#include "hdfs/hdfs_paths.h"

namespace velk::fs::hdfs {

// 256 MiB, the answer of hdfsGetDefaultBlockSizeAtPath when neither the path nor a parent it tries
// can be looked up.
constexpr tOffset kDefaultBlockSize = 268435456;

namespace {
constexpr uint16_t kFile = FileId::HdfsNames;

// The copy comes from malloc because FreeFileInfoFields gives it back with free. Null means out of
// memory, which CreateHdfsFileInfo checks for all three strings at once.
char* CopyText(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Attributes of the path with the retry rules; the resolve step does not
// follow a symbolic link at the end (resolve_last) unless asked.
int LookupWith(PathOp* op, bool resolveLast, VelClntFileAttr* attr, FidMsg* fid) {
  // A pass starts from op's client and path again, since OtherCluster may have replaced both. The
  // loop ends because hops are capped at kMaxHops and the stale retry is granted once per cluster.
  for (;;) {
    *attr = VelClntFileAttr();
    std::string trail;
    int err = op->client->LookupFid(op->path.c_str(), nullptr, &trail, fid, resolveLast, nullptr,
                                    attr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      // This comes before the trace and the return because it may turn err into ELOOP, and the
      // caller should get that code.
      if (op->OtherCluster(&err, trail)) continue;
      VELK_GTRACE(LibHdfsApiSupport, Debug, "lookupattr: File %s, LookupFid rpc error = %lld",
                  op->path.c_str(), static_cast<int64_t>(err));
      return err;
    }
    // The lookup may already have delivered the attributes, which saves the second request.
    // Otherwise they are fetched by fid.
    if (attr->valid) return 0;
    err = op->client->GetAttr(*fid, attr, nullptr);
    if (err < 0) err = -err;
    if (err == 0) return 0;
    // The fid may have come from a cache entry that outlived its file. Dropping the path and
    // looking it up again tells a stale entry from a file that is really gone.
    if (op->StaleEntry(err, op->path)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "lookupattr failed for file %s, rpc error %s(%lld)",
                op->path.c_str(), strerror(err), static_cast<int64_t>(err));
    return err;
  }
}

// -1 with errno for a failed disk-status request: a ticket the CLDBs do not
// accept (or none) is EACCES.
tOffset DiskStatusFailed(int err) {
  if (err == cldbstatus::kErrNoTicket || err == cldbstatus::kErrInvalidTicket) err = EACCES;
  Fail(err);
  return -1;
}

// Changes the attributes selected by mask; the other fields of attr are filler. Returns 0 or an
// error code and leaves errno to the caller. A mode of -1 means that the mode is not being
// changed, and it also decides how the lookup treats a link at the end of the path.
int SetAttrPath(PathOp* op, int32_t mask, const char* user, const char* group, int64_t mtimeMs,
                int64_t atimeMs, int32_t mode) {
  VelClntFileAttr attr;
  attr.uid = -1;
  attr.gid = -1;
  if (user != nullptr) {
    int32_t uid;
    int rc = GetUid(user, &uid);
    // Names are turned into ids before the path is looked up, so a name that cannot be resolved
    // fails the call with the file unchanged.
    if (rc != 0) return rc;
    attr.uid = uid;
  }
  if (group != nullptr) {
    int32_t gid;
    int rc = GetGid(group, &gid, false);
    if (rc != 0) return rc;
    attr.gid = gid;
  }
  attr.mtime = static_cast<uint64_t>(mtimeMs);
  attr.atime = static_cast<uint64_t>(atimeMs);
  attr.keytype = 0;
  attr.mode = mode;
  attr.canCompress = true;
  attr.mask = mask;
  VELK_GTRACE(LibHdfsApiSupport, Debug, "setattr: File %s, mode %o", op->path.c_str(),
              static_cast<int64_t>(mode));
  // attr is built once and reused by each pass. The fid is looked up afresh, because a fid from
  // before a retry may be stale or belong to another cluster.
  for (;;) {
    FidMsg fid;
    std::string trail;
    // With a mode to set, a symbolic link at the end is followed and its target changed. With mode
    // -1, as hdfsChown and hdfsUtime pass, the link itself is changed.
    int err = op->client->LookupFid(op->path.c_str(), nullptr, &trail, &fid, mode != -1, nullptr,
                                    nullptr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->OtherCluster(&err, trail)) continue;
      VELK_GTRACE(LibHdfsApiSupport, Debug, "setattr: File %s, LookupFid rpc error = %lld",
                  op->path.c_str(), static_cast<int64_t>(err));
      return err;
    }
    err = op->client->SetAttr(fid, attr);
    if (err < 0) err = -err;
    if (err == 0) return 0;
    if (op->StaleEntry(err, op->path)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "setattr failed for file %s, %s(%lld)", op->path.c_str(),
                strerror(err), static_cast<int64_t>(err));
    return err;
  }
}

}  // namespace

bool CheckPath(hdfsFS fs, const char* path, std::string* abs) {
  if (fs == nullptr) return BadArg("NULL fs", false);
  if (path == nullptr || *path == '\0') return BadArg("NULL or Invalid path", false);
  // p points into path, so nothing is to be freed. It is null for a foreign scheme or a missing
  // path part, and empty for a bare "velkfs:".
  const char* p = ParsePath(path);
  if (p == nullptr || *p == '\0') return BadArg("Failed to parse uri", false);
  int err = 0;
  if (!AbsolutePath(WorkingDirectory::Get(), p, abs, &err)) {
    errno = err;
    return false;
  }
  return true;
}

// A false return leaves client and path as they were, so the caller can still report the failure
// with the path it tried. On true the caller must start its loop again, since fids got from the
// former client do not belong to the new one.
bool PathOp::OtherCluster(int* err, const std::string& trail) {
  if (*err != kErrCrossCluster || trail.empty()) return false;
  // Eight moves are allowed; the ninth gives ELOOP. Without the cap, links in two clusters that
  // point at each other would keep the operation going round for good.
  if (++hops > kMaxHops) {
    *err = ELOOP;
    return false;
  }
  std::string inCluster = TrailPathInCluster(trail);
  if (inCluster.empty()) return false;
  VelClient* other = ConnectPath(trail.c_str());
  if (other == nullptr) return false;
  // Client and path change together, and only after the connection succeeded: the in-cluster path
  // has no meaning on the former client.
  client = other;
  path = std::move(inCluster);
  // The stale-entry rule gets a new turn, because the retry already used concerned a path on the
  // former client.
  staleRetried = false;
  return true;
}

// ENOENT counts as well as ESTALE, since a cached entry can lead to a file that has been replaced.
// The flag limits this to one retry, so a path that is really missing fails on the second pass.
bool PathOp::StaleEntry(int err, const std::string& cachePath, bool includeStale) {
  if (staleRetried || !(err == ENOENT || (includeStale && err == ESTALE))) return false;
  staleRetried = true;
  client->DeletePathFromCache(cachePath);
  return true;
}

// Passes false for resolveLast, so a symbolic link at the end is described itself rather than its
// target. hdfsExists and hdfsGetPathInfo both inherit this.
int LookupAttr(PathOp* op, VelClntFileAttr* attr, FidMsg* fid) {
  return LookupWith(op, false, attr, fid);
}

// Frees the strings but not the record, because the records of a listing share one allocated
// array. Null fields are fine for free, so a partly filled record can be passed.
void FreeFileInfoFields(hdfsFileInfo* info) {
  free(info->mName);
  free(info->mOwner);
  free(info->mGroup);
}

// Returns a malloc'ed record that owns its three strings, or null with errno ENOMEM. It is
// released with FreeFileInfoFields and then free, or by hdfsFreeFileInfo with a count of 1.
hdfsFileInfo* CreateHdfsFileInfo(const std::string& name, const VelClntFileAttr& attr) {
  auto* info = static_cast<hdfsFileInfo*>(calloc(1, sizeof(hdfsFileInfo)));
  if (info == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  info->mOwner = CopyText(GetUserName(attr.uid));
  info->mGroup = CopyText(GetGroupName(attr.gid));
  info->mName = CopyText(name);
  if (info->mOwner == nullptr || info->mGroup == nullptr || info->mName == nullptr) {
    FreeFileInfoFields(info);
    free(info);
    errno = ENOMEM;
    return nullptr;
  }
  // Whatever is not a directory is reported as a file, symbolic links included.
  info->mKind = attr.fileType == FTDirectory ? kObjectKindDirectory : kObjectKindFile;
  // Attributes hold milliseconds and the record holds seconds, so the fraction is cut off:
  // 1700000000123 becomes 1700000000. hdfsUtime converts the other way.
  info->mLastMod = static_cast<tTime>(attr.mtime / 1000);
  info->mSize = static_cast<tOffset>(attr.fileSize);
  info->mReplication = static_cast<short>(attr.replication);
  info->mBlockSize = static_cast<tOffset>(attr.chunkSize);
  info->mPermissions = static_cast<short>(attr.mode);
  info->mLastAccess = static_cast<tTime>(attr.atime / 1000);
  return info;
}

}  // namespace velk::fs::hdfs

using velk::fs::BitMask;
using velk::fs::FidMsg;
using velk::fs::VelClient;
using velk::fs::VelClntFileAttr;
using velk::fs::hdfs::BadArg;
using velk::fs::hdfs::CheckPath;
using velk::fs::hdfs::Fail;
using velk::fs::hdfs::PathOp;

extern "C" {

// Returns 0 when the path exists and -1 with errno otherwise, so the result must not be read as a
// boolean. Failures other than a missing path give -1 too; errno tells them apart.
int hdfsExists(hdfsFS fs, const char* path) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  PathOp op(fs, abs);
  VelClntFileAttr attr;
  FidMsg fid;
  int err = velk::fs::hdfs::LookupAttr(&op, &attr, &fid);
  return err == 0 ? 0 : Fail(err);
}

// The caller owns the record and releases it with hdfsFreeFileInfo(info, 1).
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return nullptr;
  PathOp op(fs, abs);
  VelClntFileAttr attr;
  FidMsg fid;
  int err = velk::fs::hdfs::LookupAttr(&op, &attr, &fid);
  if (err != 0) {
    Fail(err);
    return nullptr;
  }
  // The record names the path as the caller gave it (joined).
  return velk::fs::hdfs::CreateHdfsFileInfo(abs, attr);
}

// numEntries must be the count that came with the array: a smaller one leaks the strings of the
// remaining entries, a larger one can run past the end of the array. A negative count frees
// nothing.
void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries) {
  if (hdfsInfo == nullptr) {
    BadArg("NULL hdfsInfo", 0);
    return;
  }
  if (numEntries < 0) {
    BadArg("numEntries should be greater than 0", 0);
    return;
  }
  // 0 frees the array of an empty listing.
  for (int i = 0; i < numEntries; i++) velk::fs::hdfs::FreeFileInfoFields(&hdfsInfo[i]);
  free(hdfsInfo);
}

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  if (path == nullptr || *path == '\0') return BadArg("NULL or Invalid path", -1);
  if (owner == nullptr && group == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  // A null owner or group leaves its bit clear, so that id is not changed. With an owner alone,
  // mask is UserBit and attr.gid stays at its filler value of -1.
  int32_t mask =
      (owner != nullptr ? BitMask::UserBit : 0) | (group != nullptr ? BitMask::GroupBit : 0);
  PathOp op(fs, abs);
  int err = velk::fs::hdfs::SetAttrPath(&op, mask, owner, group, 0, 0, -1);
  return err == 0 ? 0 : Fail(err);
}

// Only ModeBit is set, so the null names and the zero times passed along are not applied.
int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  PathOp op(fs, abs);
  int err = velk::fs::hdfs::SetAttrPath(&op, BitMask::ModeBit, nullptr, nullptr, 0, 0, mode);
  return err == 0 ? 0 : Fail(err);
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  if (path == nullptr || *path == '\0') return BadArg("NULL or Invalid path", -1);
  // A time of 0, or below 0 (libhdfs programs pass -1), leaves that time.
  bool setM = mtime > 0, setA = atime > 0;
  if (!setM && !setA) {
    errno = EINVAL;
    return -1;
  }
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  int32_t mask = (setM ? BitMask::MtimeBit : 0) | (setA ? BitMask::AtimeBit : 0);
  PathOp op(fs, abs);
  // Seconds become the milliseconds of the attributes. For mtime 1700000000 and atime -1, mask is
  // MtimeBit alone, the modification time is 1700000000000 and the access time is an unused 0.
  int err = velk::fs::hdfs::SetAttrPath(&op, mask, nullptr, nullptr, setM ? mtime * 1000 : 0,
                                        setA ? atime * 1000 : 0, -1);
  return err == 0 ? 0 : Fail(err);
}

// Gives the chunk size of the path or, if it cannot be looked up, of its nearest parent that can,
// so it also serves files not yet created. A failed probe of whatever kind moves one level up
// instead of failing the call.
tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path) {
  if (fs == nullptr) return BadArg("NULL fs", tOffset{-1});
  if (path == nullptr) return BadArg("NULL path", tOffset{-1});
  std::string probe = path;
  while (!probe.empty()) {
    if (hdfsFileInfo* info = hdfsGetPathInfo(fs, probe.c_str())) {
      tOffset size = info->mBlockSize;
      hdfsFreeFileInfo(info, 1);
      return size;
    }
    size_t slash = probe.rfind('/');
    if (slash == std::string::npos) break;
    // Cuts the last component with its slash. "/a/b" is tried as "/a/b" and then "/a"; the next
    // cut leaves an empty string, which ends the loop without probing "/". A relative "a/b" ends
    // after "a", where no slash is left.
    probe.resize(slash);
  }
  return velk::fs::hdfs::kDefaultBlockSize;
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  if (fs == nullptr) return BadArg("NULL fs", tOffset{-1});
  // Starts as all ones, which reads as -1 in the signed result, so a request that succeeded
  // without filling in the value would not be taken for a capacity of 0.
  uint64_t capacity = static_cast<uint64_t>(-1);
  int err = static_cast<VelClient*>(fs)->cidCache().getDiskStatus(&capacity, nullptr);
  if (err != 0) return velk::fs::hdfs::DiskStatusFailed(err);
  return static_cast<tOffset>(capacity);
}

tOffset hdfsGetUsed(hdfsFS fs) {
  if (fs == nullptr) return BadArg("NULL fs", tOffset{-1});
  uint64_t used = static_cast<uint64_t>(-1);
  // The null first argument leaves out the capacity, the mirror image of hdfsGetCapacity.
  int err = static_cast<VelClient*>(fs)->cidCache().getDiskStatus(nullptr, &used);
  if (err != 0) return velk::fs::hdfs::DiskStatusFailed(err);
  return static_cast<tOffset>(used);
}

}  // extern "C"

// ---- removing, renaming, creating directories, listing ----

namespace velk::fs::hdfs {
namespace {

// Works in two steps: the parent directory is resolved first, possibly in another cluster, then
// the last component is looked up beneath it. The removal calls take a parent fid and a name, so
// both are needed. Returns 0 or a positive error.
int Remove(PathOp* op, bool recursive) {
  for (;;) {
    const std::string& name = op->path;
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return EINVAL;
    std::string parentPart = name.substr(0, slash);
    std::string last = name.substr(slash + 1);
    FidMsg parentFid;
    std::string trail;
    // The second argument marks where the resolved part ends: for "/a/b/c" it points at the last
    // slash, so "/a/b" is looked up and parentFid is its fid.
    int err = op->client->LookupFid(name.c_str(), name.c_str() + slash, &trail, &parentFid, false,
                                    nullptr, nullptr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->OtherCluster(&err, trail)) continue;
      VELK_GTRACE(LibHdfsApiSupport, Debug, "remove: File %s, LookupFid rpc error = %lld",
                  name.c_str(), static_cast<int64_t>(err));
      return err;
    }
    // The last component itself: a symbolic link is removed, not its target.
    VelClntFileAttr attr;
    FidMsg fid;
    err = op->client->LookupFid(last.c_str(), nullptr, nullptr, &fid, false, &parentFid, &attr,
                                nullptr);
    if (err < 0) err = -err;
    // The file type must be known before going on, because it chooses between Unlink and the
    // directory calls.
    if (err == 0 && !attr.valid) err = op->client->GetAttr(fid, &attr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->StaleEntry(err, name)) {
        // StaleEntry dropped only the full name, but the stale fid may be the parent's. Without
        // this the second pass could find the same parent in the cache and fail again.
        op->client->DeletePathFromCache(parentPart);
        continue;
      }
      VELK_GTRACE(LibHdfsApiSupport, Debug, "remove: File %s, LookupFid rpc error = %s(%lld)",
                  name.c_str(), strerror(err), static_cast<int64_t>(err));
      return err;
    }
    // The recursive flag matters for directories alone. Anything else, a symbolic link included,
    // is unlinked either way.
    if (attr.fileType == FTDirectory) {
      err = recursive ? op->client->Rmdirs(parentFid, last.c_str())
                      : op->client->Rmdir(parentFid, last.c_str());
    } else {
      err = op->client->Unlink(parentFid, last.c_str());
    }
    if (err < 0) err = -err;
    // A recursive remove that failed part way has still removed entries below
    // `name`: they leave the cache as after a success.
    if (err == 0 || (recursive && attr.fileType == FTDirectory)) {
      const char* paths[1] = {name.c_str()};
      op->client->fidCache().PurgeFidCacheEntries(1, paths);
    }
    if (err != 0) {
      VELK_GTRACE(LibHdfsApiSupport, Err, "remove: File %s, rpc error, %s(%lld)", name.c_str(),
                  strerror(err), static_cast<int64_t>(err));
    }
    // Done after a failure too, since a recursive remove may have changed the tree before it
    // stopped. Errors of the removal itself are returned without another try.
    op->client->itab().Invalidate(&parentFid, false);
    return err;
  }
}

// The parent fid of `path` (up to its last '/') and the last component.
int ParentOf(VelClient* c, const std::string& path, std::string* trail, FidMsg* parent,
             std::string* last) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return EINVAL;
  *last = path.substr(slash + 1);
  // For "/a/b/c" this looks up "/a/b", with "c" already stored in *last. A trail, if the caller
  // gave one, lets it follow a link into another cluster.
  int err = c->LookupFid(path.c_str(), path.c_str() + slash, trail, parent, false, nullptr, nullptr,
                         nullptr);
  return err < 0 ? -err : err;
}

// Both parents are looked up through the same client, because the rename is a single call on one
// cluster. The source goes first, as its lookup can move the operation to another client.
int RenamePaths(PathOp* src, const std::string& dst) {
  VELK_GTRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs rename -- %s <-> %s", src->path.c_str(),
              dst.c_str());
  for (;;) {
    FidMsg srcParent, dstParent;
    std::string srcName, dstName, trail;
    int err = ParentOf(src->client, src->path, &trail, &srcParent, &srcName);
    if (err != 0) {
      if (src->OtherCluster(&err, trail)) continue;
      return err;
    }
    VelClntFileAttr attr;
    FidMsg dstFid;
    // A link at the end is followed here, so a link to a directory counts as a directory. If dst
    // cannot be looked up, it is taken as the new name and only its parent has to exist.
    err = src->client->LookupFid(dst.c_str(), nullptr, nullptr, &dstFid, true, nullptr, &attr,
                                 nullptr);
    if (err < 0) err = -err;
    if (err == 0 && !attr.valid) {
      err = src->client->GetAttr(dstFid, &attr, nullptr);
      if (err < 0) err = -err;
    }
    if (err == 0 && attr.fileType == FTDirectory) {
      // Into that directory, under its own name.
      dstParent = dstFid;
      // As with the mv command: renaming "/a/f" to an existing directory "/d" gives "/d/f".
      dstName = srcName;
    } else {
      err = ParentOf(src->client, dst, nullptr, &dstParent, &dstName);
      if (err != 0) return err;
    }
    err = src->client->Rename(srcParent, dstParent, srcName.c_str(), dstName.c_str());
    if (err < 0) err = -err;
    if (err == 0) {
      const char* paths[2] = {src->path.c_str(), dst.c_str()};
      // Cached fids for both paths date from before the rename; left in place, they could lead
      // later lookups to the wrong entry.
      src->client->fidCache().PurgeFidCacheEntries(2, paths);
      return 0;
    }
    // The retry repeats the lookups of both sides, not just the rename, so fids from the failed
    // pass are not used again.
    if (src->StaleEntry(err, src->path)) continue;
    return err;
  }
}

int Mkdirs(PathOp* op, int32_t mask, int32_t mode, bool compress, uint64_t chunkSize,
           uint64_t* nameSize) {
  for (;;) {
    const std::string& name = op->path;
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return EINVAL;
    // The root has to stay "/", since cutting at slash 0 would leave an empty parent: "/a" splits
    // into "/" and "a".
    std::string parent = slash == 0 ? std::string("/") : name.substr(0, slash);
    std::string child = name.substr(slash + 1);
    std::string trail;
    FidMsg fid;
    // A path ending in a slash has an empty last part, so null is passed for the child and the
    // whole path counts as the parent: "/a/b/" gives parent "/a/b" and no child.
    int err = op->client->TraverseAndCreateDirs(
        parent.c_str(), child.empty() ? nullptr : child.c_str(), &trail, mask, mode, &fid, compress,
        chunkSize, true, nameSize);
    if (err < 0) err = -err;
    if (err == 0) return 0;
    if (op->StaleEntry(err, parent)) continue;
    if (op->OtherCluster(&err, trail)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "mkdirs failed for %s, error %s(%lld)", name.c_str(),
                strerror(err), static_cast<int64_t>(err));
    return err;
  }
}

// Returns an array the caller frees with hdfsFreeFileInfo and the count in *numEntries. On failure
// it returns null, with the error in *perr and a count of 0. numEntries may be null; perr may not.
hdfsFileInfo* Readdirplus(PathOp* op, int* numEntries, int* perr) {
  if (numEntries != nullptr) *numEntries = 0;
  for (;;) {
    FidMsg dirFid;
    std::string trail;
    // Unlike LookupAttr, this follows a link at the end, so listing a link to a directory lists
    // the directory.
    int err = op->client->LookupFid(op->path.c_str(), nullptr, &trail, &dirFid, true, nullptr,
                                    nullptr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->OtherCluster(&err, trail)) continue;
      *perr = err;
      return nullptr;
    }
    std::vector<VelClntFileAttr> entries;
    err = op->client->ReaddirPlus(dirFid, op->path.c_str(), &entries, false, false, false);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->StaleEntry(err, op->path)) continue;
      VELK_GTRACE(LibHdfsApiSupport, Err, "readdirplus failed for dir %s, error = %s(%lld)",
                  op->path.c_str(), strerror(err), static_cast<int64_t>(err));
      *perr = err;
      return nullptr;
    }
    // One spare slot, so that an empty directory still gives an array.
    auto* arr = static_cast<hdfsFileInfo*>(calloc(entries.size() + 1, sizeof(hdfsFileInfo)));
    if (arr == nullptr) {
      *perr = ENOMEM;
      return nullptr;
    }
    const std::string& dir = op->path;
    // Avoids a doubled slash: an entry "x" of "/" becomes "/x", and of "/a" becomes "/a/x".
    const char* sep = !dir.empty() && dir.back() == '/' ? "" : "/";
    int n = 0;
    for (const VelClntFileAttr& e : entries) {
      std::string full = dir + sep + e.name;
      // Together with its terminating zero such a path would not fit in kMaxPathLen bytes, and
      // CheckPath would refuse it later. The entry is left out, so the count can be below the
      // number of entries read.
      if (full.size() >= kMaxPathLen) {
        VELK_GTRACE(LibHdfsApiSupport, Err,
                    "readdirplus failed, could not create hdfsFileInfo object for %s",
                    e.name.c_str());
        continue;
      }
      hdfsFileInfo* one = CreateHdfsFileInfo(full, e);
      if (one == nullptr) {
        VELK_GTRACE(LibHdfsApiSupport, Err,
                    "readdirplus failed, could not create hdfsFileInfo object for %s",
                    full.c_str());
        continue;
      }
      // The copy takes over the string pointers, so only the record's own block is freed next.
      // Freeing its fields as well would leave the array with dangling names.
      arr[n++] = *one;
      free(one);
    }
    if (numEntries != nullptr) *numEntries = n;
    *perr = 0;
    return arr;
  }
}

}  // namespace
}  // namespace velk::fs::hdfs

extern "C" {

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  // One trailing slash is dropped, so "/a/b/" removes "/a/b". With two, "/a/b//" still ends in a
  // slash and is refused below for its empty last part.
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // The root directory is never removed.
  if (abs == "/" || abs.find_first_not_of('/') == std::string::npos) {
    errno = EBUSY;
    return -1;
  }
  // "." and ".." would name the parent's directory (or its parent), and an
  // empty last part the parent itself: none names an entry to remove.
  const std::string last = abs.substr(abs.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return BadArg("Invalid path, no entry name", -1);
  }
  PathOp op(fs, abs);
  int err = velk::fs::hdfs::Remove(&op, recursive != 0);
  return err == 0 ? 0 : Fail(err);
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  if (oldPath == nullptr || *oldPath == '\0' || newPath == nullptr || *newPath == '\0') {
    return BadArg("Either oldPath or newPath is invalid", -1);
  }
  // Read once for both paths, so that two relative names are joined to the same directory even if
  // another thread changes it in between.
  std::string wd = velk::fs::hdfs::WorkingDirectory::Get();
  std::string src, dst;
  int err = 0;
  if (!velk::fs::hdfs::AbsolutePath(wd, oldPath, &src, &err) ||
      !velk::fs::hdfs::AbsolutePath(wd, newPath, &dst, &err)) {
    return Fail(err);
  }
  PathOp op(fs, src);
  err = velk::fs::hdfs::RenamePaths(&op, dst);
  return err == 0 ? 0 : Fail(err);
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return -1;
  const velk::fs::hdfs::Settings& s = velk::fs::hdfs::settings();
  uint64_t size = 0;
  PathOp op(fs, abs);
  // The mode is 0777 less the configured umask: a umask of 022 gives 0755. The chunk size is
  // always passed, but its mask bit is set only when the configuration named one.
  int err = velk::fs::hdfs::Mkdirs(&op, s.chunkSizePresentInConf ? BitMask::ChunkSizeBit : 0,
                                   0777 & ~s.globalUmask, true, s.chunkSize, &size);
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = velk::fs::hdfs::SaturateSize(size);
  return err == 0 ? 0 : Fail(err);
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);
}

// An empty directory gives a non-null array with a count of 0, which still has to be freed. Null
// means failure, with the reason in errno.
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  std::string abs;
  if (!CheckPath(fs, path, &abs)) return nullptr;
  PathOp op(fs, abs);
  int err = 0;
  hdfsFileInfo* r = velk::fs::hdfs::Readdirplus(&op, numEntries, &err);
  if (err != 0) errno = err;
  return r;
}

}  // extern "C"
