// VelClient: the client of one cluster. It holds the cluster's name and paths,
// its root volume, the caches every file operation consults, and the choice
// between older and newer file-server procedures. Every file operation is a
// member; all of them run on the calling application thread and block in the
// RPC layer while a request is out. Any number of threads may use one client.
//
// Implemented across several files: vel_client.cc (life cycle, credentials),
// attr_ops.cc (GetAttr, SetAttr), path_resolve.cc (path walks, links, roots).
//
// Results: 0 or a positive errno value; kNoServer (-2) when no file server is
// known for a container; -1 when a named user is unknown to the user database;
// EACCES when the process may not act for a named user; 136 (kErrCrossCluster)
// with a trail path when a link leads into another cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/attributes.h"
#include "client/client_caches.h"
#include "client/identity.h"
#include "client/retry.h"
#include "common/errors.h"
#include "proto/fileserver.pb.h"

namespace velk::fs {

constexpr int kMaxPathLen = 4095;  // characters of a walked path
constexpr uint32_t kMaxLinksPerWalk = 31;

class VelClient {
 public:
  explicit VelClient(const char* clusterName);
  ~VelClient();
  VelClient(const VelClient&) = delete;
  VelClient& operator=(const VelClient&) = delete;

  // Wires the client to its container routes, caches and sender, with the
  // cluster's root container (cluster form: rootVolumeName set). The caller
  // keeps the three objects alive for the client's life.
  void Attach(ContainerRoutes* routes, ClientCaches* caches, FsSender* sender, uint32_t rootCid,
              const char* rootVolumeName, bool dontCache);

  // ---- credentials ----
  // AddCredentials with the impersonation gate for a named user.
  int AddCreds(CredentialsMsg* c, const char* username, SetattrMsg* sattr);
  bool UserValidForOperation(uint32_t userID, const char* userName) {
    return gate_.UserValidForOperation(userID, userName);
  }
  ImpersonationGate& gate() { return gate_; }

  // ---- attributes ----
  int GetAttr(const FidMsg& fid, VelClntFileAttr* fattr, const char* username);
  int SetAttr(const FidMsg& fid, const VelClntFileAttr& fattr);

  // ---- paths ----
  int LookupFid(const char* start, const char* end, std::string* trailpath, FidMsg* returnFid,
                bool resolve_last, const FidMsg* startFid, VelClntFileAttr* fattr,
                const char* username);
  int PathWalk(const char* start, const char* end, std::string* trailpath, FidMsg* returnFid,
               bool resolve_last, PathWalkPlusRequest* req, PathWalkPlusResponse* resp,
               const FidMsg* startFid, VelClntFileAttr* fattr, const char* username);
  void GetRootFid(FidMsg* fid);
  int GetVolumeRootFidAndAttr(const std::string& volName, int vtype, FidMsg* f,
                              VelClntFileAttr* fattr, const FidMsg* pfid);
  // The target of a symbolic link; ENAMETOOLONG when it has more than maxLen
  // characters.
  int Readlink(const FidMsg& fid, std::string* target, size_t maxLen = kMaxPathLen);
  void DeletePathFromCache(const std::string& path);

  ReplyClassifier& classifier() { return classifier_; }
  const std::string& clusterName() const { return clusterName_; }
  const std::string& clusterPath() const { return clusterPath_; }
  uint32_t rootCid() const { return rootCid_.load(std::memory_order_relaxed); }

  // The retry loop of this client for one request.
  template <class Resp, class ProcFn>
  int Rpc(const FidMsg& fid, bool isUpdate, ProcFn proc, const google::protobuf::MessageLite& req,
          Resp* resp, const rpc::CallArgs& args = rpc::CallArgs()) {
    return FsRetryLoop(
        &classifier_, sender_, fid, isUpdate, proc, req, resp, [resp] { return resp->status(); },
        args);
  }

 private:
  int ProcessSymLinkInResponse(PathWalkPlusRequest* req, const PathWalkComponentResult& pwResult,
                               std::string* path, std::string* trailpath, int numSentEntries,
                               int numRcvdEntries);

  class NullRoutes;
  std::unique_ptr<NullRoutes> nullRoutes_;
  ContainerRoutes* routes_;
  ClientCaches* caches_ = nullptr;
  FsSender* sender_ = nullptr;
  ReplyClassifier classifier_;
  ImpersonationGate gate_;

  std::string clusterName_;
  std::string clusterPath_;
  std::string clusterPathSlash_;
  std::optional<std::string> rootVolumeName_;
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<uint32_t> rootCidLastRefreshed_{0};
  bool dontCache_ = false;
  bool securityEnabled_ = false;
  bool dataSecurityOn_ = false;
};

// Path text helpers of the walk.
// Components of a path: runs of '/' separate them; "." when there are none.
void GetPathComponents(const std::string& path, PathWalkPlusRequest* req);
// The request's components from index rsize on ("." when none are left).
void InitWithUnresolvedPath(PathWalkPlusRequest* req, int rsize);

}  // namespace velk::fs
