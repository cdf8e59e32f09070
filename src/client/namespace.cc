// VelClient's namespace operations (see vel_client.h): creating files,
// directories and symbolic links, removing, renaming and listing. All of them
// run the retry loop on the calling thread against the container of the
// directory they change (updates to its master, listings to any replica).
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/trace.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientNamespace;
// RemoveVolLink hands this number to Rpc directly, where the other operations here pass an FsProc
// name.
constexpr uint16_t kVolLinkRemoveProc = 88;
// Limits sent with each listing request. A directory that needs more is read in several pages,
// which ReaddirPlus joins by cookie.
constexpr uint32_t kReaddirCount = 16384;
constexpr uint32_t kReaddirBytes = 1048576;
// Turns the block count in a reply into the bytes stored in *nameSizeInBytes: 3 blocks are
// reported as 24576.
constexpr uint64_t kBlockSize = 8192;
constexpr int kMaxTreeDepth = 4096;  // directories nested in one Rmdirs

// Each part of a usable fid fits in 31 bits: 2147483647 passes, while 2147483648 in one part is
// enough to reject the fid.
bool FidIsValid(const FidMsg& f) {
  return f.cid() < (1u << 31) && f.cinum() < (1u << 31) && f.uniq() < (1u << 31);
}

}  // namespace

// Returns the file's inode and puts the outcome in *perror. A non-null inode does not prove that
// the file is new: when the name is already taken, the inode describes the existing object and
// *perror is EEXIST, so a caller that needs to be the creator must look at both. If caches_ is
// null, the inode is null even when *perror is 0, and *respFattr is not filled.
Inode* VelClient::Create(const FidMsg& parent, const char* file, const VelClntFileAttr& fattr,
                         const char* parent_path, int* perror, VelClntFileAttr* respFattr,
                         uint64_t* nameSizeInBytes) {
  VELK_GTRACE(Client, Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, parent_path,
              VELK_FID_ARGS(parent));
  CreateRequest req;
  req.set_name(file);
  if (nameSizeInBytes != nullptr) req.set_needcontainersize(true);
  *req.mutable_parent() = parent;
  req.set_needrespattrs(true);
  SetattrMsg* s = req.mutable_sattr();
  auto id = CurrentIdentity();
  s->set_mode(static_cast<uint32_t>(fattr.mode));
  s->set_uid(id->uid);
  s->set_gid(id->gid);
  if (fattr.mask & BitMask::ChunkSizeBit) s->set_chunksize(fattr.chunkSize);
  // The time is taken once, before Rpc, so that each try of this call carries the same stamp. The
  // EEXIST test below relies on that to recognise the call's own file.
  uint32_t sec, husec;
  GetTime(&sec, &husec);
  s->mutable_mtime()->set_sec(sec);
  s->mutable_mtime()->set_husec(husec);
  *s->mutable_atime() = s->mtime();
  AddCreds(req.mutable_creds(), nullptr, s);
  CreateResponse resp;
  int rc = Rpc(
      parent, true, [] { return FsProc::Create; }, req, &resp);
  // EEXIST goes on, because its reply may describe a file that this very call made.
  if (rc != 0 && rc != EEXIST) {
    VELK_GTRACE(Client, Err, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu", file,
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(parent));
    *perror = rc;
    return nullptr;
  }
  Inode* inode = nullptr;
  if (!resp.has_postchildattr() || !resp.has_child()) {
    // Without the new object's attributes (or fid) there is nothing to hand out.
    VELK_GTRACE(Client, Err,
                "Create failed for file %s, No attributes returned in response. fid "
                "%llu.%llu.%llu",
                file, VELK_FID_ARGS(parent));
    *perror = EIO;
    return nullptr;
  }
  const AttrMsg& pa = resp.postchildattr();
  // Kept apart from rc, which the next test may set to 0 for a file made by an earlier try. Only a
  // plain success clears what the client holds under the fid; after a repeat the cached inode is
  // merely updated.
  const bool madeNow = rc == 0;
  // The file counts as this call's own if it is empty and both of its times equal the stamp sent.
  // With a stamp of sec 1000 and husec 25, an existing file of size 0 with mtime and atime 1000/25
  // turns EEXIST into 0; a size of 1 or an atime of 1000/26 leaves EEXIST standing.
  if (rc == EEXIST && pa.size() == 0 && pa.mtime().sec() == sec && pa.mtime().husec() == husec &&
      pa.atime().sec() == sec && pa.atime().husec() == husec) {
    rc = 0;  // an earlier try of this call made it; its reply was lost
  }
  FidMsg child = resp.child();
  if (!FidIsValid(child)) {
    VELK_GTRACE(Client, Err, "INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
                VELK_FID_ARGS(child), file, parent_path);
  }
  if (caches_ != nullptr) {
    VelClntFileAttr fa;
    if (GetAttrFromMsg(pa, &fa) != 0) {
      // A chunk size no caller could set: the file's data would land elsewhere.
      *perror = EIO;
      return nullptr;
    }
    fa.name = file;
    fa.fid = child;
    if (madeNow) {
      // The server has just made this fid, so whatever this client still
      // keeps under it (a file server that restarted hands fids out again)
      // describes an earlier object: its chunk fids and its inode go first.
      fidmap_.ClearAllEntriesForFid(&child);
      caches_->Inodes()->Invalidate(&child, true);
    }
    inode = caches_->Inodes()->CreateOrUpdate(&child, &fa, nullptr, true, true, false);
    *respFattr = inode->Attrs();
    respFattr->volAttr.reset();
    // The entry pairs parent_path with the fid of the created file, not with that of parent. A
    // null path makes no entry.
    if (parent_path != nullptr) caches_->CreateFidCacheEntry(parent_path, child);
  }
  VELK_GTRACE(Client, Debug, "Create: File %s using chunkSize %llu", file, pa.chunksize());
  if (nameSizeInBytes != nullptr && resp.has_containernumblocks()) {
    *nameSizeInBytes = resp.containernumblocks() * kBlockSize;
  }
  VELK_GTRACE(Client, Debug, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, parent_path,
              VELK_FID_ARGS(parent));
  *perror = rc;
  return inode;
}

// Makes one directory and sorts out a name that is taken. If a directory is there, its fid goes to
// *childFid and rc stays EEXIST. A symbolic link or volume link is resolved, and rc becomes the
// result of that. For anything else *notDir is set and *childFid is left alone. Callers that
// accept an existing directory therefore test for 0, or for EEXIST with notDir false.
int VelClient::Mkdir(const FidMsg& parentFid, const char* name, int32_t mask, int32_t mode,
                     FidMsg* childFid, bool compress, uint64_t chunkSize, std::string* trailpath,
                     uint64_t* nameSizeInBytes, bool* notDir) {
  // Cleared on each call, so a caller can use one flag for a series of calls.
  if (notDir != nullptr) *notDir = false;
  MkdirRequest req;
  req.set_name(name);
  req.set_needrespattrs(true);
  if (nameSizeInBytes != nullptr) req.set_needcontainersize(true);
  *req.mutable_parent() = parentFid;
  SetattrMsg* s = req.mutable_sattr();
  auto id = CurrentIdentity();
  s->set_mode(static_cast<uint32_t>(mode));
  s->set_uid(id->uid);
  s->set_gid(id->gid);
  // An option is sent only when its mask bit is set; otherwise the field stays unset in the
  // request and the argument is ignored.
  if (mask & BitMask::CompressBit) s->set_cancompress(compress);
  if (mask & BitMask::ChunkSizeBit) s->set_chunksize(chunkSize);
  AddCreds(req.mutable_creds(), nullptr, s);
  MkdirResponse resp;
  // The procedure is chosen inside the callable, so useSUProc() is read when Rpc invokes it, not
  // when the request is built.
  int rc = Rpc(
      parentFid, true, [this] { return classifier_.useSUProc() ? FsProc::MkdirSU : FsProc::Mkdir; },
      req, &resp);
  if (rc == 0) {
    // A success without a fid would leave *childFid unset while the caller goes on to use it, so
    // it is turned into an error.
    if (!resp.has_child()) {
      VELK_GTRACE(Client, Err,
                  "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response", name,
                  VELK_FID_ARGS(parentFid));
      rc = EINVAL;
    } else {
      *childFid = resp.child();
    }
  } else if (rc == EEXIST) {
    if (!resp.has_child() || !resp.has_postchildattr()) {
      VELK_GTRACE(Client, Err,
                  "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response",
                  name, VELK_FID_ARGS(parentFid));
      rc = EINVAL;
    } else {
      const AttrMsg& pa = resp.postchildattr();
      switch (pa.type()) {
        case FTDirectory:
          *childFid = resp.child();
          break;
        case FTSymlink:
          VELK_GTRACE(Client, Debug, "Mkdir: symlink encountered for %s", name);
          // Follows the link, starting from parentFid. When it resolves, rc becomes 0 and
          // *childFid is the object the link leads to, so callers cannot tell this from a
          // directory just made.
          rc = LookupFid(name, nullptr, trailpath, childFid, true, &parentFid, nullptr, nullptr);
          break;
        case FTVolLink:
          VELK_GTRACE(Client, Debug, "Mkdir: vol link encountered for %s", name);
          // The result is the root of the volume the link names, so the caller continues inside
          // that volume and not at the link.
          rc = GetVolumeRootFidAndAttr(pa.volname(), pa.vollinkattr().type(), childFid, nullptr,
                                       &parentFid);
          break;
        default:
          // rc is still EEXIST here; the flag is what separates another kind of object in the way
          // from a directory that was already there.
          if (notDir != nullptr) *notDir = true;
          break;
      }
    }
  }
  if (nameSizeInBytes != nullptr && resp.has_containernumblocks()) {
    *nameSizeInBytes = resp.containernumblocks() * kBlockSize;
  }
  VELK_GTRACE(Client, Debug, "Mkdir: Dir %s, resp status %lld", name, static_cast<int64_t>(rc));
  return rc;
}

// Makes parentName/childName, or just resolves or makes parentName if childName is null. It first
// tries the cached fid of the parent, then walks the path, and with createIntermediate makes the
// missing directories from the point where the walk stopped. A directory that already exists
// counts as success. Nothing is undone on failure: directories made before the failing one stay.
int VelClient::TraverseAndCreateDirs(const char* parentName, const char* childName,
                                     std::string* trailpath, int32_t mask, int32_t mode,
                                     FidMsg* returnFid, bool compress, uint64_t chunkSize,
                                     bool createIntermediate, uint64_t* nameSizeInBytes) {
  VELK_GTRACE(Client, Debug, ">TraverseAndCreateDirs: parentName %s, child %s", parentName,
              childName);
  // Length of the joined path, with one byte for the slash: "/a/b" and "c" give 4 + 1 + 1 = 6. It
  // is checked before a request is sent.
  size_t n = strlen(parentName) + (childName != nullptr ? strlen(childName) + 1 : 0);
  if (n > static_cast<size_t>(kMaxPathLen)) {
    VELK_GTRACE(Client, Err,
                "mkdirs failed, path length %lld greater than %lld or less than minimum",
                static_cast<int64_t>(n + 1), static_cast<int64_t>(kMaxPathLen + 1));
    return EINVAL;
  }
  std::string parent = parentName;
  auto cache = [&](const std::string& path, const FidMsg& fid) {
    if (caches_ != nullptr && path.size() <= static_cast<size_t>(kMaxPathLen)) {
      caches_->CreateFidCacheEntry(path, fid);
    }
  };
  auto childPath = [&](const std::string& dir) { return dir + "/" + childName; };
  bool notDir = false;
  FidMsg cached;
  // With the parent's fid in the cache one Mkdir is enough and the walk is skipped. If childName
  // is null, the cached fid is returned without asking the server.
  if (caches_ != nullptr && caches_->GetFidFromCache(parent, &cached)) {
    if (childName == nullptr) {
      *returnFid = cached;
      return 0;
    }
    int rc = Mkdir(cached, childName, mask, mode, returnFid, compress, chunkSize, trailpath,
                   nameSizeInBytes, &notDir);
    if (rc == 0 || (rc == EEXIST && !notDir)) {
      cache(childPath(parent), *returnFid);
      return 0;
    }
    // ESTALE says that the cached fid is out of date, so the entry is dropped and the walk below
    // finds a fresh one. Other errors are final.
    if (rc != ESTALE) return rc;
    VELK_GTRACE(Client, Debug, ">TraverseAndCreateDirs:%s stale fid, doing lookup again",
                parentName);
    DeletePathFromCache(parent);
  }
  PathWalkPlusRequest req;
  PathWalkPlusResponse resp;
  FidMsg parentFid;
  // req and resp are the caller's own, so that a failed walk still shows how far it got: the names
  // it asked for and those it resolved.
  int rc = PathWalk(parentName, nullptr, trailpath, returnFid, true, &req, &resp, nullptr, nullptr,
                    nullptr);
  if (rc == 0) {
    parentFid = *returnFid;
    cache(parent, parentFid);
  } else if (rc == ENOENT && resp.pstatus() == WalkAbortedOnError && createIntermediate) {
    // For /a/b/c/d with a and b present, resultSize is 2, names is 4 and namesLeft is 2, so
    // creation starts under the fid of b. If not even the first name was resolved, it starts at
    // req.parent().
    int resultSize = resp.presult_size();
    int names = req.pathcomponents_size();
    int namesLeft = names - resultSize;
    parentFid = resultSize > 0 ? resp.presult(resultSize - 1).node() : req.parent();
    VELK_GTRACE(Client, Debug,
                "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, "
                "namesLeft %lld",
                parentName, static_cast<int64_t>(namesLeft));
    // The directories' paths: the last names of parentName, counted from its end,
    // so that a link crossed on the way never gives a wrong key.
    PathWalkPlusRequest all;
    GetPathComponents(parent, &all);
    int total = all.pathcomponents_size();
    // If the path as given has fewer names than are left to make, its keys cannot be counted from
    // the end. The directories are still made, but the loop enters none of them in the cache.
    bool keysValid = total >= namesLeft;
    std::string prefix;
    // The part of the path in front of the names to be made: with 4 names and 2 left this gives
    // /a/b, and the loop extends it to /a/b/c and then /a/b/c/d.
    for (int i = 0; keysValid && i < total - namesLeft; i++) prefix += "/" + all.pathcomponents(i);
    for (int i = resultSize; i < names; i++) {
      const std::string& nm = req.pathcomponents(i);
      rc = Mkdir(parentFid, nm.c_str(), mask, mode, returnFid, compress, chunkSize, trailpath,
                 nameSizeInBytes, &notDir);
      // Another client may make the same directory between the walk and this call. That one serves
      // as well, so EEXIST is accepted unless something other than a directory holds the name.
      if (rc == 0 || (rc == EEXIST && !notDir)) {
        parentFid = *returnFid;
        prefix += "/" + nm;
        if (keysValid) cache(prefix, parentFid);
        rc = 0;
        continue;
      }
      VELK_GTRACE(Client, Err,
                  "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                  nm.c_str(), VELK_FID_ARGS(parentFid));
      return rc;
    }
  } else {
    return rc;
  }
  // The last name is made whether or not createIntermediate is set; that flag governs only the
  // directories above it.
  if (childName != nullptr) {
    rc = Mkdir(parentFid, childName, mask, mode, returnFid, compress, chunkSize, trailpath,
               nameSizeInBytes, &notDir);
    if (rc == 0 || (rc == EEXIST && !notDir)) {
      cache(childPath(parent), *returnFid);
      rc = 0;
    }
  } else {
    *returnFid = parentFid;
    rc = 0;
  }
  VELK_GTRACE(Client, Debug, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld",
              parentName, childName, static_cast<int64_t>(rc));
  return rc;
}

// The target is sent as text and is not looked up here, so a link to a path that does not exist is
// requested like any other.
int VelClient::createSymlink(const FidMsg& ParentFid, const char* target, const char* fname) {
  SymlinkRequest req;
  *req.mutable_parent() = ParentFid;
  req.set_name(fname);
  req.set_symname(target);
  auto id = CurrentIdentity();
  req.mutable_sattr()->set_mode(0777);
  req.mutable_sattr()->set_uid(id->uid);
  req.mutable_sattr()->set_gid(id->gid);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  SymlinkResponse resp;
  int rc = Rpc(
      ParentFid, true, [] { return FsProc::Symlink; }, req, &resp);
  VELK_GTRACE(Client, Debug, "createSymlink: Target = %s, File = %s, Err = %lld", target, fname,
              static_cast<int64_t>(rc));
  return rc;
}

// Sends one removal for name. The type of the object is not checked here, so RmdirsInner has to
// choose between Unlink, RemoveVolLink and a descent before it calls.
int VelClient::Unlink(const FidMsg& parentFid, const char* name) {
  UnlinkRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(name);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  UnlinkResponse resp;
  int rc = Rpc(
      parentFid, true, [] { return FsProc::Unlink; }, req, &resp);
  if (rc == 0) {
    VELK_GTRACE(Client, Debug, "Unlink: File %s, Success", name);
  } else if (rc != kNoServer) {
    // kNoServer is returned like other errors but is not logged here.
    VELK_GTRACE(Client, Err, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(rc),
                static_cast<int64_t>(rc));
  }
  return rc;
}

// Removes a single directory and does not empty it first. RmdirsInner calls it last, after the
// contents are gone.
int VelClient::Rmdir(const FidMsg& parent, const char* name) {
  VELK_GTRACE(Client, Debug, "removing dir %s", name);
  RmdirRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  RmdirResponse resp;
  int rc = Rpc(
      parent, true, [] { return FsProc::Rmdir; }, req, &resp);
  if (rc != 0 && rc != kNoServer) {
    VELK_GTRACE(Client, Err, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(rc),
                static_cast<int64_t>(rc));
  }
  VELK_GTRACE(Client, Debug, "Rmdir: Dir %s, err %lld", name, static_cast<int64_t>(rc));
  return rc;
}

// The request names the link by its parent and name alone; nothing in it refers to the contents of
// the linked volume.
int VelClient::RemoveVolLink(const FidMsg& parent, const char* name) {
  VolLinkRemoveRequest req;
  *req.mutable_parent() = parent;
  req.set_name(name);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  VolLinkRemoveResponse resp;
  return Rpc(
      parent, true, [] { return kVolLinkRemoveProc; }, req, &resp);
}

// The two directories may differ, and the call then goes to the container of the destination, not
// to that of the source.
int VelClient::Rename(const FidMsg& srcParentFid, const FidMsg& dstParentFid, const char* src,
                      const char* dst) {
  RenameRequest req;
  *req.mutable_srcparent() = srcParentFid;
  *req.mutable_dstparent() = dstParentFid;
  req.set_srcname(src);
  req.set_dstname(dst);
  req.set_needrespattrs(true);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  RenameResponse resp;
  int rc = Rpc(
      dstParentFid, true, [] { return FsProc::Rename; }, req, &resp);
  VELK_GTRACE(Client, Debug,
              "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu", src,
              dst, VELK_FID_ARGS(srcParentFid), VELK_FID_ARGS(dstParentFid),
              static_cast<uint64_t>(rc));
  // Both directories have changed, so their cached inodes must not keep the old attributes.
  // Attributes in the reply are applied; where they are absent the inode is invalidated instead. A
  // rename within one directory runs both steps on the same fid.
  if (rc == 0 && caches_ != nullptr) {
    if (resp.has_postsrcparentattr()) {
      caches_->UpdateInodeFromAttr(srcParentFid, resp.postsrcparentattr());
    } else {
      caches_->InvalidateInode(srcParentFid);
    }
    if (resp.has_postdstparentattr()) {
      caches_->UpdateInodeFromAttr(dstParentFid, resp.postdstparentattr());
    } else {
      caches_->InvalidateInode(dstParentFid);
    }
  }
  return rc;
}

// Appends the directory's entries, page by page, to *fattrs. The vector is not cleared first, and
// after an error it keeps the entries read so far, so a caller should use the list only when 0 is
// returned.
int VelClient::ReaddirPlus(const FidMsg& dirFid, const char* dirname,
                           std::vector<VelClntFileAttr>* fattrs, bool showVols, bool showHidden,
                           bool dontCacheFids) {
  ReaddirRequest req;
  req.set_needrespattrschild(true);
  req.set_dircount(kReaddirCount);
  req.set_bytecount(kReaddirBytes);
  if (showHidden) req.set_showhidden(true);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  uint64_t cookie = 0;
  ReaddirResponse resp;
  for (;;) {
    resp.Clear();
    *req.mutable_parent() = dirFid;
    // Where the page starts: 0 for the first one, then the cookie of the last entry of the page
    // before.
    req.set_cookie(cookie);
    int rc = Rpc(
        dirFid, false, [] { return FsProc::Readdir; }, req, &resp);
    if (rc != 0) return rc;
    VELK_GTRACE(Client, Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld", dirname,
                static_cast<int64_t>(resp.eod()), static_cast<int64_t>(resp.ent_size()));
    uint64_t before = cookie;
    for (const ReaddirEnt& e : resp.ent()) {
      // Taken ahead of each continue, so that skipped entries also move the listing on. Otherwise
      // a page holding just "." and ".." would seem to make no progress and end in EIO.
      cookie = e.cookie();
      if (e.name() == "." || e.name() == "..") continue;
      VelClntFileAttr rec;
      bool isVolLink = false;
      if (e.has_attr()) {
        if (e.attr().type() == FTVolLink) {
          isVolLink = true;
          VELK_GTRACE(Client, Debug, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus",
                      e.attr().volname().c_str(),
                      static_cast<int64_t>(e.attr().vollinkattr().type()));
          // Fills rec with the fid and attributes of the linked volume's root, so the link looks
          // like the directory it leads to. If this fails, only this entry is dropped and the
          // listing goes on.
          int vrc = GetVolumeRootFidAndAttr(e.attr().volname(), e.attr().vollinkattr().type(),
                                            &rec.fid, &rec, &dirFid);
          if (vrc != 0) {
            VELK_GTRACE(Client, Err,
                        "Failed to fetch attributes for volume %s, error %lldfor fid "
                        "%llu.%llu.%llu",
                        e.attr().volname().c_str(), static_cast<int64_t>(vrc),
                        VELK_FID_ARGS(dirFid));
            continue;
          }
          // With showVols rec.fid remains the fid of the volume's root, while volAttr takes the
          // fid of the link itself and the type becomes FTVolLink. RmdirsInner depends on that
          // type.
          if (showVols) {
            VelClntVolAttr v;
            v.volName = e.attr().volname();
            v.volLinkAttrType = e.attr().vollinkattr().type();
            v.cid = e.node().cid();
            v.cinum = e.node().cinum();
            v.uniq = e.node().uniq();
            rec.volAttr = std::move(v);
            rec.fileType = FTVolLink;
          }
        } else {
          if (GetAttrFromMsg(e.attr(), &rec) != 0) return EIO;
          rec.fid = e.node();
        }
      }
      rec.name = e.name();  // the full name: removals and cache keys use it
      VELK_GTRACE(Client, Debug, "Readdirplus: name = %s", rec.name.c_str());
      // The key is dirname plus the entry's name, so dirname must be a full path. RmdirsInner
      // passes a bare name, which would give keys such as b/c, and therefore sets dontCacheFids.
      // Volume links are left out because rec then describes the root of another volume.
      if (!dontCacheFids && e.has_attr() && !isVolLink && caches_ != nullptr &&
          dirname != nullptr) {
        std::string key = std::string(dirname) + "/" + e.name();
        // A key that does not fit would name another path: no entry for it.
        if (key.size() <= static_cast<size_t>(kMaxPathLen)) {
          caches_->CreateFidCacheEntry(key, rec.fid);
        }
        // Done even when the path was too long for a key, since the inode is found by fid.
        caches_->UpdateInodeFromFattr(rec.fid, rec);
      }
      fattrs->push_back(std::move(rec));
    }
    if (resp.eod()) break;
    // A page that does not move the listing on would repeat for ever.
    if (resp.ent_size() == 0 || cookie == before) return EIO;
  }
  VELK_GTRACE(Client, Debug, "Readdirplus: resp status %lld", static_cast<int64_t>(resp.status()));
  return resp.status();
}

// Removes a whole tree. With a null name the contents of parentFid are removed but the directory
// itself stays.
int VelClient::Rmdirs(const FidMsg& parentFid, const char* name) {
  return RmdirsInner(parentFid, name, 0);
}

// Works depth first: it looks up name, lists it, removes each entry and then the directory. The
// first removal that fails ends the whole call with its error, and what was removed before that
// stays removed.
int VelClient::RmdirsInner(const FidMsg& parentFid, const char* name, int depth) {
  VELK_GTRACE(Client, Debug, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", name,
              VELK_FID_ARGS(parentFid));
  // The top call has depth 0, and depth 4096 is still handled; 4097 returns ELOOP. This bounds the
  // recursion and so the stack it uses.
  if (depth > kMaxTreeDepth) return ELOOP;
  bool removedStaleEntry = false;
  for (;;) {
    FidMsg dirFid = parentFid;
    if (name != nullptr) {
      // The name itself is not followed: a link is removed as a link.
      VelClntFileAttr fa;
      int rc = LookupFid(name, nullptr, nullptr, &dirFid, false, &parentFid, &fa, nullptr);
      if (rc != 0) {
        VELK_GTRACE(Client, Err,
                    "Rmdirs failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu", name,
                    STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(parentFid));
        return rc;
      }
      // Both kinds of link end here, before a listing is made, so what lies behind the link is not
      // touched.
      if (fa.volAttr.has_value()) return RemoveVolLink(parentFid, name);
      if (fa.fileType == FTSymlink) return Unlink(parentFid, name);
    }
    std::vector<VelClntFileAttr> list;
    // The listing is complete before the first removal, so no page is requested while this loop is
    // changing the directory. showVols must be true: without it a volume link carries the type of
    // the linked volume's root, and the loop could descend into that volume and empty it.
    int rc = ReaddirPlus(dirFid, name, &list, true, false, true);
    if (rc == ENOENT || rc == ESTALE) {
      // Allows one more pass with a new lookup. The flag sends a second ENOENT or ESTALE to the
      // error return, so the loop ends. With a null name there is nothing to look up again.
      if (name != nullptr && !removedStaleEntry) {
        DeletePathFromCache(name);
        removedStaleEntry = true;
        continue;
      }
    }
    if (rc != 0) {
      VELK_GTRACE(Client, Err,
                  "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu",
                  name, STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(dirFid));
      return rc;
    }
    for (const VelClntFileAttr& e : list) {
      const char* en = e.name.c_str();
      if (e.fileType == FTVolLink) {
        rc = RemoveVolLink(dirFid, en);  // never into the linked volume
      } else if (e.fileType == FTDirectory) {
        rc = RmdirsInner(dirFid, en, depth + 1);
      } else {
        VELK_GTRACE(Client, Debug, "Unlink: File %s in fid %llu.%llu.%llu", en,
                    VELK_FID_ARGS(dirFid));
        rc = Unlink(dirFid, en);
      }
      if (rc != 0) {
        VELK_GTRACE(Client, Err, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu",
                    en, static_cast<int64_t>(rc), VELK_FID_ARGS(dirFid));
        return rc;
      }
    }
    return name != nullptr ? Rmdir(parentFid, name) : 0;
  }
}

}  // namespace velk::fs
