// VelClient's volume operations (see vel_client.h): volume links, mounting,
// the full path of a fid across mount points, snapshots and container roots.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientVolumeOps;

constexpr int kMountPathBuf = 4096;  // at most 4095 characters and the zero
constexpr uint32_t kVolLinkMode = 0666;

uint16_t P(FSProg p) { return static_cast<uint16_t>(p); }

// A snapshot verifier: unique per create call, the same on every try of it.
uint64_t MakeVerifier() {
  // The cast comes before the shift, so the seconds are not cut off at 32 bits. They are placed
  // above the low 31 bits, to which husec is added: sec 1 and husec 5 give 2147483653.
  uint32_t sec = 0, husec = 0;
  GetTime(&sec, &husec);
  return (static_cast<uint64_t>(sec) << 31) + husec;
}
}  // namespace

// Writes src directly in front of dest and returns the new start, so a string is built from its
// end to its beginning. sentinel is the first byte of the buffer. With 7 bytes free, "/a/b" leaves
// 3, and a further "/mnt" returns null with the buffer unchanged. No terminator is written; the
// caller puts one at the end first.
char* prepend(char* dest, const char* src, const char* sentinel) {
  size_t len = std::strlen(src);
  if (len == 0) return dest;
  if (dest < sentinel || static_cast<size_t>(dest - sentinel) < len) return nullptr;
  std::memcpy(dest - len, src, len);
  return dest - len;
}

// The link is a directory entry named vLink under parentFid that refers to the volume by name. Its
// type later steers CidCache::GetCidForVolume: a writable link looks up the volume itself, any
// other a mirror.
int VelClient::createVolLink(const char* vName, const FidMsg& parentFid, const char* vLink,
                             bool writeable, bool hidden) {
  VolLinkAddRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(vLink);
  req.set_volname(vName);
  req.set_needrespattrs(true);
  SetattrMsg* s = req.mutable_sattr();
  s->set_mode(kVolLinkMode);
  // The link is owned by the identity that is current at the time of the call; no user name can be
  // passed in.
  auto id = CurrentIdentity();
  s->set_uid(id->uid);
  s->set_gid(id->gid);
  VolLinkAttrMsg* la = s->mutable_vollinkattr();
  la->set_type(writeable ? VolLinkAttrTypeWritable : VolLinkAttrTypeMirror);
  la->set_hidden(hidden);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  VolLinkAddResponse resp;
  int rc = Rpc(
      parentFid, true, [] { return P(VolLinkAddProc); }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", vLink,
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(parentFid));
  }
  return rc;
}

int VelClient::deleteVolLink(const FidMsg& parentFid, const char* vLink) {
  VolLinkRemoveRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(vLink);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  VolLinkRemoveResponse resp;
  int rc = Rpc(
      parentFid, true, [] { return P(VolLinkRemoveProc); }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", vLink,
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(parentFid));
  }
  return rc;
}

// dirEntryName is the entry made under parentFid, while mountPath is the whole path sent along
// with it. If the credentials for username cannot be built, that error is returned and no RPC is
// sent.
int VelClient::MountVolume(const FidMsg& parentFid, const char* dirEntryName, const char* mountPath,
                           const char* volName, const char* username, uint32_t mode) {
  VolMountRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(dirEntryName);
  req.set_volname(volName);
  req.set_pathname(mountPath);
  req.set_needrespattrs(true);
  req.mutable_sattr()->set_mode(mode);
  int rc = AddCreds(req.mutable_creds(), username, req.mutable_sattr());
  if (rc != 0) return rc;
  VolMountResponse resp;
  rc = Rpc(
      parentFid, true, [] { return P(VolMountProc); }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "Volume mount failed for volume %s, Path %s, error %lld, for parent fid "
                "%llu.%llu.%llu",
                volName, mountPath, static_cast<int64_t>(rc), VELK_FID_ARGS(parentFid));
  }
  return rc;
}

// The mount is identified by parent and entry name alone; the volume name is accepted but plays no
// part.
int VelClient::UnmountVolume(const FidMsg& parentFid, const char* dirEntryName,
                             const char* /*volName*/, const char* username) {
  VolUnmountRequest req;
  *req.mutable_parent() = parentFid;
  req.set_name(dirEntryName);
  int rc = AddCreds(req.mutable_creds(), username, nullptr);
  if (rc != 0) return rc;
  VolUnmountResponse resp;
  rc = Rpc(
      parentFid, true, [] { return P(VolUnmountProc); }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "Unmount volume failed, could not unmount volume DirEntry %s, error "
                "%s(%lld), for parent fid %llu.%llu.%llu",
                dirEntryName, STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(parentFid));
  }
  return rc;
}

// Builds the path from right to left, one volume at a time: ask for the path of the fid inside its
// volume, put it in front, then go on from the directory where that volume is mounted. If the
// answers are "/x" and then "/projects", the result is "/projects/x". Returns a string to be
// released with free(), or null on any failure.
char* VelClient::GetMountPath(const FidMsg& parentFid, const char* username) {
  GetPathForFidRequest req;
  if (AddCreds(req.mutable_creds(), username, nullptr) != 0) return nullptr;
  char buf[kMountPathBuf];
  // Starts on the last byte, which holds the terminator; every part goes in front of it.
  char* pos = buf + kMountPathBuf - 1;
  *pos = '\0';
  FidMsg curFid = parentFid;
  for (;;) {
    *req.mutable_node() = curFid;
    // A new response for each round, while req keeps its credentials and only its node changes.
    GetPathForFidResponse resp;
    int rc = Rpc(
        curFid, false, [] { return P(GetPathForFidProc); }, req, &resp);
    VELK_GTRACE(Client, Debug, "MakeRpcCall returns: %lld", static_cast<int64_t>(rc));
    if (rc != 0) return nullptr;
    char* np = prepend(pos, resp.pathname().c_str(), buf);
    if (np == nullptr) {
      VELK_GTRACE(Client, Err, "mount path longer than %lld characters",
                  static_cast<int64_t>(kMountPathBuf));
      return nullptr;
    }
    pos = np;
    const uint64_t volId = resp.volid();
    VELK_GTRACE(Client, Debug, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu",
                static_cast<const char*>(pos), volId);
    FidMsg mnt;
    bool isClusterRoot = false;
    rc = cidCache_.GetVolumeMountPoint(static_cast<uint32_t>(volId), &mnt, &isClusterRoot);
    VELK_GTRACE(Client, Debug, "GetVolumeMountPoint returns: %lld", static_cast<int64_t>(rc));
    if (rc != 0) {
      VELK_GTRACE(Client, Err,
                  "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu", volId,
                  static_cast<int64_t>(rc), VELK_FID_ARGS(curFid));
      return nullptr;
    }
    // Tested only after this volume's own part was added, so the path within the root volume is
    // included. buf is on the stack, hence the copy.
    if (isClusterRoot) return strdup(pos);
    curFid = mnt;
  }
}

// Creates the snapshot so that a repeated request does no harm. If the name exists, the verifier
// tells whether this very call made it: a finished one counts as success, an unfinished one is
// deleted and created again, and one with another or no verifier gives EEXIST.
int VelClient::createSnapshot(const char* vName, uint32_t volId, uint32_t rootCid,
                              const char* sName, bool mirrorSnapshot,
                              const CredentialsMsg* userCreds) {
  SnapVolumeV2Request req;
  req.set_snapname(sName);
  req.set_volid(volId);
  req.set_rwrootcid(rootCid);
  req.set_ismirrorsnapshot(mirrorSnapshot);
  if (mirrorSnapshot) req.set_matchfeaturelist(false);
  // Made once before the loop; a new value on each round would make this call's own snapshot look
  // like somebody else's.
  const uint64_t verifier = MakeVerifier();
  req.set_verifier(verifier);
  if (userCreds != nullptr) *req.mutable_creds() = *userCreds;
  // Only the container matters for addressing the request, so the other two parts of the fid are
  // 0.
  FidMsg fid;
  fid.set_cid(rootCid);
  fid.set_cinum(0);
  fid.set_uniq(0);
  int rc;
  for (;;) {
    SnapVolumeResponse resp;
    rc = Rpc(
        fid, true, [] { return P(SnapVolumeV2Proc); }, req, &resp);
    if (rc != EEXIST) break;
    if (!resp.has_snapshotinfo() || !resp.snapshotinfo().has_verifier()) {
      VELK_GTRACE(Client, Debug,
                  "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                  "missing",
                  vName, sName);
      break;
    }
    const cldb::SnapshotInfo& si = resp.snapshotinfo();
    if (si.verifier() != verifier) {
      VELK_GTRACE(Client, Debug,
                  "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                  "mismatches",
                  vName, sName);
      break;
    }
    if (!si.snapshotinprogress()) {
      // An earlier try of this very call made it; only its reply was lost.
      VELK_GTRACE(Client, Debug,
                  "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                  "matches. Treating this as successful",
                  vName, sName);
      return 0;
    }
    VELK_GTRACE(Client, Info,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                "matches, but snapshot create is incomplete. Deleting snapshot and retrying",
                vName, sName);
    int d = cidCache_.DeleteSnapshot(static_cast<uint32_t>(si.snapshotid()), userCreds);
    // ENOENT means the unfinished snapshot is already gone, which is all the retry needs. The loop
    // then sends the same request again.
    if (d != 0 && d != ENOENT) {
      VELK_GTRACE(Client, Err,
                  "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion "
                  "of incomplete snapshot failed %lld",
                  vName, sName, static_cast<int64_t>(d));
      rc = EEXIST;
      break;
    }
  }
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Snapshot create failed for Volume %s, snapshot %s, error %lld", vName,
                sName, static_cast<int64_t>(rc));
  }
  return rc;
}

// Resolves the user once and hands the same credentials to the create and to any cleanup delete.
// The two overloads differ only in the last pointer type, so a bare nullptr there is ambiguous and
// needs a cast.
int VelClient::createSnapshot(const char* vName, uint32_t volId, uint32_t rootCid,
                              const char* sName, bool mirrorSnapshot, const char* username) {
  CredentialsMsg creds;
  int rc = AddCreds(&creds, username, nullptr);
  if (rc != 0) return rc;
  return createSnapshot(vName, volId, rootCid, sName, mirrorSnapshot, &creds);
}

// f is both input and output: its cid selects the container, and it is replaced by the root fid
// only on success. On an error it keeps the caller's value.
int VelClient::GetRootInfo(FidMsg* f) {
  GetRootRequest req;
  req.set_cid(f->cid());
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  GetRootResponse resp;
  // A copy keeps the fid that was asked for, for the call and the error trace, apart from *f,
  // which is overwritten below.
  const FidMsg addressed = *f;
  int rc = Rpc(
      addressed, false, [] { return P(GetRootProc); }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu",
                static_cast<int64_t>(rc), VELK_FID_ARGS(addressed));
    return rc;
  }
  // A success without the fid it stands for is no answer.
  if (!resp.has_fid()) return EIO;
  *f = resp.fid();
  VELK_GTRACE(Client, Debug, "root fid : %llu.%llu.%llu", VELK_FID_ARGS(*f));
  return 0;
}

}  // namespace velk::fs
