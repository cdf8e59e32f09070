// VelClient's path resolution (see vel_client.h): one PathWalkPlus request
// resolves as many components as its server can; the walk follows symbolic
// links (targets walked from the cluster root), crosses volume links through
// the volume lookups, resumes at another container with only the unresolved
// rest, and refuses links into another cluster with a trail path. A text that
// would not fit the walk's 4095 characters is refused with ENAMETOOLONG, never
// cut and walked as another path.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/common_records.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientPathResolve;
}
namespace {

constexpr char kPrefix[] = "/velk/";
constexpr size_t kPrefixLen = 6;
constexpr char kUri[] = "velkfs://";
constexpr size_t kUriLen = 9;
constexpr uint32_t kRootCinum = 16, kRootUniq = 2;

void RootOf(uint32_t cid, FidMsg* fid) {
  fid->set_cid(cid);
  fid->set_cinum(kRootCinum);
  fid->set_uniq(kRootUniq);
}

#define VC_FIDARGS(f)                                                   \
  static_cast<uint64_t>((f).cid()), static_cast<uint64_t>((f).cinum()), \
      static_cast<uint64_t>((f).uniq())

// Appends '/' and the sent components from index `from` on (below both
// numSent and the request's count) to *path; false when it would not fit.
bool AppendRest(const PathWalkPlusRequest& sent, int from, int numSent, std::string* path) {
  int count = sent.pathcomponents_size();
  for (int i = from; i < numSent && i < count; i++) {
    const std::string& c = sent.pathcomponents(i);
    if (path->size() + 1 + c.size() > static_cast<size_t>(kMaxPathLen)) return false;
    path->push_back('/');
    path->append(c);
  }
  return true;
}

// A walk status outside PathWalkStatus never reaches the field: the parser
// keeps it with the unknown fields, where it is looked for. A reply without
// the field at all reads as WalkDone.
bool HasUnknownWalkStatus(const PathWalkPlusResponse& resp) {
  using google::protobuf::internal::WireFormatLite;
  const std::string& u = resp.unknown_fields();
  if (u.empty()) return false;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(u.data()),
                                            static_cast<int>(u.size()));
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) == PathWalkPlusResponse::kPstatusFieldNumber) {
      return true;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// Whether one of the first numSent components of the request is "." or "..".
bool NamesDotOrDotDot(const PathWalkPlusRequest& req, int numSent) {
  for (int i = 0; i < numSent && i < req.pathcomponents_size(); i++) {
    const std::string& c = req.pathcomponents(i);
    if (c == "." || c == "..") return true;
  }
  return false;
}

// Names lead down from the directory walked: only "." or ".." can lead back
// to it. True unless the reply's last result names the request's parent after
// components that cannot.
bool EndsBelowParent(const PathWalkPlusRequest& req, const PathWalkPlusResponse& resp) {
  const int n = resp.presult_size();
  if (n == 0 || !SameFid(resp.presult(n - 1).node(), req.parent()) || NamesDotOrDotDot(req, n)) {
    return true;
  }
  VELK_GTRACE(Client, Err,
              "PathWalk: stopped at its own parent %llu.%llu.%llu after %lld components",
              VC_FIDARGS(req.parent()), static_cast<int64_t>(n));
  return false;
}

// A walk that failed names the components it resolved before the one it
// could not: fewer results than components, the last one not the walk's own
// parent (but through "." or "..").
bool AbortedWalkSound(const PathWalkPlusRequest& req, const PathWalkPlusResponse& resp) {
  if (resp.presult_size() >= req.pathcomponents_size()) {
    VELK_GTRACE(Client, Err,
                "PathWalk: failed with %lld results for %lld components, fid %llu.%llu.%llu",
                static_cast<int64_t>(resp.presult_size()),
                static_cast<int64_t>(req.pathcomponents_size()), VC_FIDARGS(req.parent()));
    return false;
  }
  return EndsBelowParent(req, resp);
}

}  // namespace

void GetPathComponents(const std::string& path, PathWalkPlusRequest* req) {
  req->clear_pathcomponents();
  size_t i = 0, n = path.size();
  while (i < n) {
    while (i < n && path[i] == '/') i++;
    size_t j = i;
    while (j < n && path[j] != '/') j++;
    if (j > i) req->add_pathcomponents(path.substr(i, j - i));
    i = j;
  }
  if (req->pathcomponents_size() == 0) req->add_pathcomponents(".");
}

void InitWithUnresolvedPath(PathWalkPlusRequest* req, int rsize) {
  int count = req->pathcomponents_size();
  if (rsize >= count) {
    req->clear_pathcomponents();
    req->add_pathcomponents(".");
    return;
  }
  if (rsize > 0) req->mutable_pathcomponents()->DeleteSubrange(0, rsize);
}

void VelClient::GetRootFid(FidMsg* fid) {
  if (dontCache_ && rootVolumeName_) {
    GetVolumeRootFidAndAttr(*rootVolumeName_, VolLinkAttrTypeMirror, fid, nullptr, nullptr);
    return;
  }
  int64_t expire = caches_ != nullptr ? caches_->ExpireCidCacheInSecs() : 0;
  if (expire != 0 && rootVolumeName_) {
    uint32_t now = static_cast<uint32_t>(NowSecs());
    if (rootCidLastRefreshed_.load(std::memory_order_relaxed) + static_cast<uint32_t>(expire) <
        now) {
      uint32_t cid = 0;
      if (caches_->GetCidForVolume(*rootVolumeName_, VolLinkAttrTypeMirror, &cid, nullptr) == 0) {
        rootCid_.store(cid, std::memory_order_relaxed);
        rootCidLastRefreshed_.store(now, std::memory_order_relaxed);
      }
    }
  }
  RootOf(rootCid_.load(std::memory_order_relaxed), fid);
}

int VelClient::GetVolumeRootFidAndAttr(const std::string& volName, int vtype, FidMsg* f,
                                       VelClntFileAttr* fattr, const FidMsg* pfid) {
  if (caches_ == nullptr) return kNoServer;
  uint32_t cid = 0;
  int rc = caches_->GetCidForVolume(volName, vtype, &cid, pfid);
  if (rc != 0) return rc;
  RootOf(cid, f);
  if (fattr != nullptr) return GetAttr(*f, fattr, nullptr);
  return 0;
}

int VelClient::Readlink(const FidMsg& fid, std::string* target, size_t maxLen) {
  ReadlinkRequest req;
  *req.mutable_node() = fid;
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  ReadlinkResponse resp;
  int rc = Rpc(
      fid, false, [] { return FsProc::Readlink; }, req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(rc),
                static_cast<int64_t>(rc), VC_FIDARGS(fid));
    return rc;
  }
  if (resp.has_symname()) {
    if (resp.symname().size() > maxLen) return ENAMETOOLONG;
    *target = resp.symname();
    VELK_GTRACE(Client, Debug, "Readlink: resp target %s", target->c_str());
  } else {
    target->clear();
  }
  return resp.status();
}

void VelClient::DeletePathFromCache(const std::string& path) {
  if (caches_ == nullptr) return;
  FidMsg fid;
  if (caches_->DeleteFidCacheEntry(path, &fid)) caches_->InvalidateInode(fid);
}

void VelClient::ForgetPathFid(const std::string& path) {
  if (caches_ == nullptr) return;
  FidMsg fid;
  caches_->DeleteFidCacheEntry(path, &fid);
}

int VelClient::LookupFid(const char* start, const char* end, std::string* trailpath,
                         FidMsg* returnFid, bool resolve_last, const FidMsg* startFid,
                         VelClntFileAttr* fattr, const char* username) {
  VELK_GTRACE(Client, Debug, "Lookupfid : start = %s, end = %s", start, end);
  PathWalkPlusRequest req;
  PathWalkPlusResponse resp;
  return PathWalk(start, end, trailpath, returnFid, resolve_last, &req, &resp, startFid, fattr,
                  username);
}

int VelClient::ProcessSymLinkInResponse(PathWalkPlusRequest* req,
                                        const PathWalkComponentResult& pwResult, std::string* path,
                                        std::string* trailpath, int numSentEntries,
                                        int numRcvdEntries) {
  std::string target;
  int rc = Readlink(pwResult.node(), &target, kMaxPathLen);
  if (rc != 0) return rc;
  *path = target;
  auto addTrail = [&]() {
    if (!AppendRest(*req, numRcvdEntries, numSentEntries, path)) return ENAMETOOLONG;
    if (trailpath != nullptr) *trailpath = *path;
    VELK_GTRACE(Client, Debug, "AddTrailPath: trailpath %s", path->c_str());
    return kErrCrossCluster;
  };
  std::string rest = target;
  if (target.compare(0, kPrefixLen, kPrefix) == 0) {
    size_t nameEnd = target.find('/', kPrefixLen);
    std::string name = target.substr(
        kPrefixLen, nameEnd == std::string::npos ? std::string::npos : nameEnd - kPrefixLen);
    if (name != clusterName_) return addTrail();
    rest = nameEnd == std::string::npos ? std::string() : target.substr(nameEnd + 1);
  } else if (target.compare(0, kUriLen, kUri) == 0) {
    return addTrail();
  }
  // The target is walked from the cluster root, relative or not.
  PathWalkPlusRequest next;
  GetPathComponents(rest, &next);
  *path = rest;
  int count = req->pathcomponents_size();
  for (int i = numRcvdEntries; i < numSentEntries && i < count; i++) {
    next.add_pathcomponents(req->pathcomponents(i));
  }
  if (!AppendRest(*req, numRcvdEntries, numSentEntries, path)) return ENAMETOOLONG;
  req->mutable_pathcomponents()->Swap(next.mutable_pathcomponents());
  GetRootFid(req->mutable_parent());
  VELK_GTRACE(Client, Debug, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld",
              path->c_str(), static_cast<int64_t>(numRcvdEntries),
              static_cast<int64_t>(numSentEntries));
  return 0;
}

int VelClient::PathWalk(const char* start, const char* end, std::string* trailpath,
                        FidMsg* returnFid, bool resolve_last, PathWalkPlusRequest* req,
                        PathWalkPlusResponse* resp, const FidMsg* startFid, VelClntFileAttr* fattr,
                        const char* username) {
  if (start == nullptr) return EINVAL;
  size_t len = end != nullptr ? static_cast<size_t>(end - start) + 1 : strlen(start);
  if (len > static_cast<size_t>(kMaxPathLen)) return ENAMETOOLONG;
  std::string path(start, len);
  if (fattr != nullptr) fattr->volAttr.reset();
  if (path.size() >= 2 && path.back() == '/') path.pop_back();

  if (startFid == nullptr && caches_ != nullptr) {
    FidMsg cached;
    if (caches_->GetFidFromCache(path, &cached)) {
      *returnFid = cached;
      VELK_GTRACE(Client, Debug, "Path %s fid:%llu.%llu.%llu found in fidcache", path.c_str(),
                  VC_FIDARGS(cached));
      if (fattr == nullptr) return 0;
      if (GetAttr(cached, fattr, username) == 0) return 0;
    }
    DeletePathFromCache(path);
  }

  GetPathComponents(path, req);
  const int numComponents = req->pathcomponents_size();
  if (startFid != nullptr) {
    *req->mutable_parent() = *startFid;
  } else {
    GetRootFid(req->mutable_parent());
  }
  int rc = AddCreds(req->mutable_creds(), username, nullptr);
  if (rc != 0) return rc;
  int numCompRcvd = 0;
  uint32_t numSymlinks = 0, numVollinks = 0;
  std::optional<VelClntVolAttr> volAttr;

  for (;;) {
    VELK_GTRACE(Client, Debug, "Pathwalk of %s started, pfid %llu.%llu.%llu", path.c_str(),
                VC_FIDARGS(req->parent()));
    const int numSentEntries = req->pathcomponents_size();
    resp->Clear();
    FidMsg parent = req->parent();
    rc = Rpc(
        parent, false, [] { return FsProc::PathWalkPlus; }, *req, resp);
    if (rc != 0) {
      // The caller may go on from where a walk that failed stopped (the
      // creation of missing directories does): that node is held to the
      // checks of a done walk.
      if (resp->pstatus() == WalkAbortedOnError && !AbortedWalkSound(*req, *resp)) return EIO;
      return rc;
    }
    const int numRcvdEntries = resp->presult_size();
    // Every status names the last resolved component; a reply without one, or
    // with more results than components sent, is not a walk's answer.
    if (numRcvdEntries == 0 || numRcvdEntries > numSentEntries) {
      VELK_GTRACE(Client, Err,
                  "PathWalk: reply with %lld results for %lld components, fid %llu.%llu.%llu",
                  static_cast<int64_t>(numRcvdEntries), static_cast<int64_t>(numSentEntries),
                  VC_FIDARGS(parent));
      return EIO;
    }
    if (HasUnknownWalkStatus(*resp)) {
      VELK_GTRACE(Client, Err, "PathWalk failed with unknown status for fid %llu.%llu.%llu",
                  VC_FIDARGS(parent));
      return EINVAL;
    }
    numCompRcvd += numRcvdEntries;
    const PathWalkComponentResult& pwResult = resp->presult(numRcvdEntries - 1);
    // The attributes a walk hands out are those of its last entry.
    const bool lastTaken = resp->pstatus() == WalkDone || resp->pstatus() == WalkAbortedAtSymlink;
    if (lastTaken && !AttrAccepted(pwResult.attr())) {
      VELK_GTRACE(Client, Err,
                  "PathWalk: reply with chunk size %llu for fid %llu.%llu.%llu, parent "
                  "%llu.%llu.%llu",
                  static_cast<unsigned long long>(pwResult.attr().chunksize()),
                  VC_FIDARGS(pwResult.node()), VC_FIDARGS(parent));
      return EIO;
    }
    switch (resp->pstatus()) {
      case WalkDone: {
        // Done names the object of the whole path: one entry per component.
        if (numRcvdEntries != numSentEntries) {
          VELK_GTRACE(Client, Err,
                      "PathWalk: done with %lld results for %lld components, fid %llu.%llu.%llu",
                      static_cast<int64_t>(numRcvdEntries), static_cast<int64_t>(numSentEntries),
                      VC_FIDARGS(parent));
          return EIO;
        }
        if (!EndsBelowParent(*req, *resp)) return EIO;
        *returnFid = pwResult.node();
        if (caches_ != nullptr) caches_->UpdateInodeFromAttr(*returnFid, pwResult.attr());
        if (fattr != nullptr) {
          GetAttrFromMsg(pwResult.attr(), fattr);
          fattr->volAttr = std::move(volAttr);
        }
        if (startFid == nullptr && caches_ != nullptr) {
          VELK_GTRACE(Client, Debug, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache",
                      path.c_str(), VC_FIDARGS(*returnFid));
          caches_->CreateFidCacheEntry(path, *returnFid);
        }
        return 0;
      }
      case WalkAbortedAtSymlink: {
        if (++numSymlinks > kMaxLinksPerWalk) return ELOOP;
        if (!resolve_last && numSentEntries <= numRcvdEntries) {
          *returnFid = pwResult.node();
          if (caches_ != nullptr) caches_->UpdateInodeFromAttr(*returnFid, pwResult.attr());
          if (fattr != nullptr) GetAttrFromMsg(pwResult.attr(), fattr);
          return 0;
        }
        rc = ProcessSymLinkInResponse(req, pwResult, &path, trailpath, numSentEntries,
                                      numRcvdEntries);
        VELK_GTRACE(Client, Debug,
                    "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld",
                    path.c_str(), static_cast<int64_t>(rc));
        if (rc != 0) return rc;
        break;
      }
      case WalkAbortedAtVolLink: {
        if (++numVollinks > kMaxLinksPerWalk) return ELOOP;
        uint32_t volCid = 0;
        const std::string& volName = pwResult.attr().volname();
        int vtype = pwResult.attr().vollinkattr().type();
        VELK_GTRACE(Client, Debug, "PathWalk: crossing volume %s vtype %llu", volName.c_str(),
                    static_cast<uint64_t>(vtype));
        rc = caches_ != nullptr ? caches_->GetCidForVolume(volName, vtype, &volCid, &parent)
                                : kNoServer;
        if (rc == 0) {
          InitWithUnresolvedPath(req, numRcvdEntries);
          RootOf(volCid, req->mutable_parent());
          // The link ends the path only when it also ends this request: the
          // count alone also matches a link met after a symbolic link's
          // target replaced some of the path's components.
          if (numCompRcvd == numComponents && numRcvdEntries == numSentEntries &&
              fattr != nullptr) {
            volAttr.emplace();
            if (pwResult.attr().has_volname()) volAttr->volName = volName;
            volAttr->volLinkAttrType = static_cast<VolLinkAttributeType>(vtype);
            volAttr->cid = pwResult.node().cid();
            volAttr->cinum = pwResult.node().cinum();
            volAttr->uniq = pwResult.node().uniq();
          }
        }
        VELK_GTRACE(Client, Debug,
                    "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld",
                    path.c_str(), static_cast<int64_t>(rc));
        if (rc != 0) return rc;
        break;
      }
      case WalkAbortedAtContainer:
        // Resuming in the container just walked would take the entry for
        // more of the path than the server resolved.
        if (pwResult.node().cid() == parent.cid()) {
          VELK_GTRACE(Client, Err,
                      "PathWalk: aborted at container with fid %llu.%llu.%llu in the same "
                      "container as %llu.%llu.%llu",
                      VC_FIDARGS(pwResult.node()), VC_FIDARGS(parent));
          return EIO;
        }
        InitWithUnresolvedPath(req, numRcvdEntries);
        *req->mutable_parent() = pwResult.node();
        break;
      default:
        VELK_GTRACE(Client, Err, "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
                    static_cast<int64_t>(resp->pstatus()), VC_FIDARGS(parent));
        return EINVAL;
    }
  }
}

}  // namespace velk::fs
