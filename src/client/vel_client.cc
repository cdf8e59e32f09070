#include "client/vel_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_init.h"
#include "client/client_trace.h"
#include "common/clock.h"
#include "security/security.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientVelClient;
}
namespace {}

// Routes of a client that is not attached yet: no container has a server.
class VelClient::NullRoutes : public ContainerRoutes {
 public:
  RpcBinding* GetBinding(uint32_t, bool, int*) override { return nullptr; }
  void RemoveServer(uint32_t, RpcBinding*, bool, int) override {}
  void RemoveEntryForCid(uint32_t) override {}
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override { return EINVAL; }
  int NumFileServers(uint32_t) override { return 0; }
  bool IsHardMount() override { return false; }
  uint64_t PeerOf(RpcBinding*) override { return 0; }
};

VelClient::VelClient(const char* clusterName)
    : nullRoutes_(std::make_unique<NullRoutes>()),
      routes_(nullRoutes_.get()),
      sender_(&DefaultSender()),
      classifier_(nullRoutes_.get()) {
  InitCreds();
  if (clusterName != nullptr) {
    clusterName_ = clusterName;
    clusterPath_ = "/velk/" + clusterName_;
    clusterPathSlash_ = clusterPath_ + "/";
    Security* sec = Security::GetSecurityInstance();
    if (sec->IsSecurityEnabled(clusterName)) {
      securityEnabled_ = dataSecurityOn_ = true;
      VELK_CLIENT_TRACE(Client, Debug, "Getting ticket and key");
      SetImpersonationEnabled(true);
      gate_.setPerformCheck(false);
      TicketAndKey tk;
      int rc = sec->GetTicketAndKeyForCluster(ServerKey, clusterName, &tk);
      if (rc != 0) {
        int e = errno;
        VELK_CLIENT_TRACE(Client, Err, "Failed to get ticket Info %s(%lld)", strerror(e),
                          static_cast<int64_t>(e));
      } else {
        const CredentialsMsg& u = tk.usercreds();
        SetIdentityFromTicket(u.uid(), std::vector<uint32_t>(u.gids().begin(), u.gids().end()));
      }
    } else {
      securityEnabled_ = dataSecurityOn_ = false;
      VELK_CLIENT_TRACE(Client, Debug, "Security not enabled");
      gate_.setPerformCheck(true);
      gate_.CheckImpersonation(GetUserName(static_cast<int32_t>(getuid())).c_str());
    }
  }
  // A ticket naming another user: the local file server would see the wrong owner.
  if (getuid() != CurrentIdentity()->uid) {
    configuredLocalIO.store(false, std::memory_order_relaxed);
  }
}

VelClient::~VelClient() { VELK_CLIENT_TRACE(Client, Debug, "VelClient object destroyed"); }

void VelClient::Attach(ContainerRoutes* routes, ClientCaches* caches, FsSender* sender,
                       uint32_t rootCid, const char* rootVolumeName, bool dontCache) {
  routes_ = routes;
  classifier_.SetRoutes(routes);
  classifier_.ResetProcs();
  caches_ = caches;
  sender_ = sender != nullptr ? sender : &DefaultSender();
  rootCid_.store(rootCid, std::memory_order_relaxed);
  rootCidLastRefreshed_.store(static_cast<uint32_t>(NowSecs()), std::memory_order_relaxed);
  if (rootVolumeName != nullptr) {
    rootVolumeName_ = rootVolumeName;
    dontCache_ = dontCache;
  } else {
    rootVolumeName_.reset();
    dontCache_ = false;
  }
}

int VelClient::AddCreds(CredentialsMsg* c, const char* username, SetattrMsg* sattr) {
  int rc = AddCredentials(c, username, sattr);
  if (rc != 0 || username == nullptr) return rc;
  // Acting for another named user needs the impersonation gate's consent.
  if (c->uid() != CurrentIdentity()->uid && !gate_.UserValidForOperation(c->uid(), username)) {
    c->Clear();
    return EACCES;
  }
  return 0;
}

}  // namespace velk::fs
