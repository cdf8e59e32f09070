// VelClient's opens and close (see vel_client.h).
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/trace.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientNamespace;

// Words for the error messages of the opens; a type outside these cases gives "unknown".
const char* TypeWord(int t) {
  switch (t) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

}  // namespace

// Resolves file to a fid and attributes, checks access and type, then hands out an inode from the
// inode cache. On failure it returns null with the cause in *ret. The pass is repeated at most
// once, when fetching the attributes shows that the fid is out of date.
Inode* VelClient::Open(const char* file, int* ret, bool failIfNotRegular, std::string* trailpath,
                       AccessCheckType accessCheckType) {
  VELK_GTRACE(Client, Debug, ">Open: file %s", file);
  if (strlen(file) > static_cast<size_t>(kMaxPathLen)) {
    *ret = ENAMETOOLONG;
    return nullptr;
  }
  bool removedStaleEntry = false;
  for (;;) {
    VelClntFileAttr fattr;
    FidMsg fid;
    FidMsg cached;
    int rc = 0;
    bool viaParent = false;
    // The cache is asked here only to choose the route; the fids used come from LookupFid. If the
    // file is not cached but its directory is, a single name is looked up under that directory.
    if (caches_ == nullptr || !caches_->GetFidFromCache(file, &cached)) {
      VELK_GTRACE(Client, Debug, ">Open: file %s not found in cache", file);
      const char* slash = strrchr(file, '/');
      FidMsg parentFid;
      if (slash != nullptr && caches_ != nullptr) {
        // /a/b/f is split into /a/b and f. For /f the parent is empty, so the whole path is looked
        // up below.
        std::string parent(file, static_cast<size_t>(slash - file));
        std::string name(slash + 1);
        if (!parent.empty() && caches_->GetFidFromCache(parent, &parentFid)) {
          viaParent = true;
          rc = LookupFid(parent.c_str(), nullptr, trailpath, &parentFid, true, nullptr, nullptr,
                         nullptr);
          if (rc != 0) {
            VELK_GTRACE(Client, Debug, "Open failed for file %s, parent LookupFid error %s(%lld)",
                        file, STRERROR(rc), static_cast<int64_t>(rc));
            // Only the directory was looked up, so the file's name is still missing from the trail
            // and is added here.
            if (rc == kErrCrossCluster && trailpath != nullptr) *trailpath += "/" + name;
            *ret = rc;
            return nullptr;
          }
          rc = LookupFid(name.c_str(), nullptr, trailpath, &fid, true, &parentFid, &fattr, nullptr);
          // Entered before the attributes are known. If GetAttr below finds the fid stale,
          // DeletePathFromCache is called for the same path.
          if (rc == 0) caches_->CreateFidCacheEntry(file, fid);
        } else {
          VELK_GTRACE(Client, Debug, ">Open: parent dir %s not found in cache", parent.c_str());
        }
      }
    }
    // viaParent also covers a failed lookup by name: its rc goes to the error handling below and
    // the full path is not tried.
    if (!viaParent) rc = LookupFid(file, nullptr, trailpath, &fid, true, nullptr, &fattr, nullptr);
    if (rc != 0) {
      if (rc == kErrCrossCluster) {
        VELK_GTRACE(Client, Debug, "Open failed for file %s, LookupFid error %s(%lld)", file,
                    STRERROR(rc), static_cast<int64_t>(rc));
      } else {
        VELK_GTRACE(Client, Err, "Open failed for file %s, LookupFid error %s(%lld)", file,
                    STRERROR(rc), static_cast<int64_t>(rc));
      }
      *ret = rc;
      return nullptr;
    }
    if (!fattr.valid) {
      VELK_GTRACE(Client, Debug, ">Open: getattr for file %s", file);
      rc = GetAttr(fid, &fattr, nullptr);
      // The next pass starts again from the lookup with fresh local variables. A second ENOENT or
      // ESTALE is returned to the caller.
      if ((rc == ENOENT || rc == ESTALE) && !removedStaleEntry) {
        DeletePathFromCache(file);
        removedStaleEntry = true;
        continue;
      }
      if (rc != 0) {
        VELK_GTRACE(Client, Err, "Open failed for file %s, GetAttr failed error %s(%lld)", file,
                    STRERROR(rc), static_cast<int64_t>(rc));
        *ret = rc;
        return nullptr;
      }
    }
    // Access is checked before type, so a user without it gets EACCES even when the path is a
    // directory.
    if (!CheckUserAccess(fattr, accessCheckType)) {
      VELK_GTRACE(Client, Err, "User does not have access to open file %s", file);
      *ret = EACCES;
      return nullptr;
    }
    // A symbolic link passes this test as well as a regular file; with failIfNotRegular false,
    // types are not checked.
    if (failIfNotRegular && fattr.fileType != FTRegular && fattr.fileType != FTSymlink) {
      VELK_GTRACE(Client, Err, "Open failed for file %s, attempt to open a %s", file,
                  TypeWord(fattr.fileType));
      *ret = EINVAL;
      return nullptr;
    }
    // Inodes are held by the caches, so without them even a successful lookup has nothing to
    // return.
    if (caches_ == nullptr) {
      *ret = kNoServer;
      return nullptr;
    }
    fattr.volAttr.reset();
    fattr.name = file;
    fattr.fid = fid;
    Inode* inode = caches_->Inodes()->CreateOrUpdate(&fid, &fattr, nullptr, true, false, false);
    VELK_GTRACE(Client, Debug, "<Open: File %s, chunksize %llu, allocated inode %p", file,
                fattr.chunkSize, static_cast<void*>(inode));
    *ret = 0;
    return inode;
  }
}

// Opens a name directly under the directory pfid. The name is not followed, so a symbolic link
// ends in EINVAL like other types that are not regular. Unlike Open, it does not try again after
// ENOENT or ESTALE.
Inode* VelClient::OpenFid(const FidMsg& pfid, const char* file, const uint64_t* ipPorts, int numIps,
                          int* ret) {
  VELK_GTRACE(Client, Debug, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", file,
              static_cast<uint64_t>(pfid.cid()), static_cast<uint64_t>(pfid.cinum()),
              static_cast<uint64_t>(pfid.uniq()), static_cast<int64_t>(numIps));
  // Done first, so that the addresses given for the directory's container are known before the
  // lookup needs them.
  AddIpsToCache(pfid.cid(), ipPorts, numIps);
  VelClntFileAttr fattr;
  FidMsg fid;
  int rc = LookupFid(file, nullptr, nullptr, &fid, false, &pfid, &fattr, nullptr);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "OpenFid failed for file %s, LookupFid error %s(%lld)", file,
                STRERROR(rc), static_cast<int64_t>(rc));
    *ret = rc;
    return nullptr;
  }
  if (!fattr.valid) {
    rc = GetAttr(fid, &fattr, nullptr);
    if (rc != 0) {
      VELK_GTRACE(Client, Err, "OpenFid failed for file %s, Gettatr failed error %s(%lld)", file,
                  STRERROR(rc), static_cast<int64_t>(rc));
      *ret = rc;
      return nullptr;
    }
  }
  if (fattr.fileType != FTRegular) {
    VELK_GTRACE(Client, Err, "OpenFid failed for file %s, attempt to open a %s", file,
                TypeWord(fattr.fileType));
    *ret = EINVAL;
    return nullptr;
  }
  if (caches_ == nullptr) {
    *ret = kNoServer;
    return nullptr;
  }
  fattr.volAttr.reset();
  fattr.fid = fid;
  return caches_->Inodes()->CreateOrUpdate(&fid, &fattr, nullptr, true, false, false);
}

// Opens without a lookup or attribute request: chunk size and file size come from the caller and
// the type is set to regular. The caller must know these to be right, as they are not compared
// with the server here.
Inode* VelClient::OpenFidWithParams(const FidMsg& fid, const uint64_t* ipPorts, int numIps,
                                    uint64_t chunkSize, uint64_t fileSize, int* ret) {
  AddIpsToCache(fid.cid(), ipPorts, numIps);
  if (caches_ == nullptr) {
    *ret = kNoServer;
    return nullptr;
  }
  VelClntFileAttr fattr;
  fattr.chunkSize = chunkSize;
  fattr.fileSize = fileSize;
  fattr.fileType = FTRegular;
  fattr.fid = fid;
  Inode* inode = caches_->Inodes()->CreateOrUpdate(&fid, &fattr, nullptr, true, false, true);
  VELK_GTRACE(Client, Debug,
              "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filszie %llu, allocated inode %p",
              static_cast<uint64_t>(fid.cid()), static_cast<uint64_t>(fid.cinum()),
              static_cast<uint64_t>(fid.uniq()), chunkSize, fileSize, static_cast<void*>(inode));
  return inode;
}

// Sends what is still buffered and gives the inode back. One error is returned: a failed put wins
// over a recorded write error, which wins over the flush result. A null inode returns 0.
int VelClient::Close(Inode* inode) {
  if (inode == nullptr) return 0;
  // Flushed before WriteError is read, so that a failure recorded during this flush is seen too.
  int rc = inode->FlushBuffers(&writeFace_, 0, true);
  // A write that failed in the background is lost data: the closer hears of it.
  int kept = inode->WriteError();
  if (kept != 0) {
    rc = kept;
  } else if (rc > 0) {
    // A positive flush result changes sign, so 5 becomes -5. Results of WriteError and
    // FlushPutBuffers are passed on as they are.
    rc = -rc;
  }
  // A table's buffered puts are sent and waited for; their failure is the
  // closer's result.
  const int putRc = inode->FlushPutBuffers(this);
  if (putRc != 0) rc = putRc;
  // Comes last because the steps above still use the inode. It runs after a failure too, so the
  // caller must not use the inode again whatever Close returns.
  Inodes()->Release(inode);
  return rc;
}

}  // namespace velk::fs
