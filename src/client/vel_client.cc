/*
 * Builds, wires up and tears down the client of one cluster. Construction settles identity and
 * security, and initialisation then finds the root container, through CLDB addresses or one given
 * file server, before pointing the client at its embedded caches. Two small adapters pass calls on
 * to those caches, so the retry loop and the file operations see interfaces that a caller can
 * replace with its own objects. A client is usable only after initialisation or attachment,
 * because the pointer to its metadata caches is null until then. Teardown first stops the
 * background flusher, which works on the client itself.
 */
#include "client/vel_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/cldb_client.h"
#include "client/client_init.h"
#include "common/clock.h"
#include "common/trace.h"
#include "rpc/client.h"
#include "security/security.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientVelClient;

int64_t Octet(uint64_t a, int i) { return static_cast<int64_t>((a >> (56 - 8 * i)) & 0xff); }
int64_t PortOf(uint64_t a) { return static_cast<int64_t>(a & 0xffff); }

// The errno of a failed initialisation: its error; a ticket the servers do
// not accept, or none, as EACCES; no server known as EIO.
int InitErrno(int rc) {
  // The ticket codes are tested in both signs, since a failure may arrive as either, and before
  // the general sign flip below, which would pass them on as plain numbers.
  if (rc == cldbstatus::kErrNoTicket || rc == cldbstatus::kErrInvalidTicket) return EACCES;
  if (rc == -cldbstatus::kErrNoTicket || rc == -cldbstatus::kErrInvalidTicket) return EACCES;
  // Without this test the flip below would turn kNoServer (-2) into 2 and -1 into 1, which are
  // ENOENT and EPERM on Linux.
  if (rc == kNoServer || rc == -1) return EIO;
  // Either sign ends up positive: -5 and 5 both give 5.
  return rc < 0 ? -rc : rc;
}
}  // namespace

// The retry loop's face of the container location cache.
class VelClient::CacheRoutes : public ContainerRoutes {
 public:
  explicit CacheRoutes(CidCache* c) : c_(c) {}
  RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId) override {
    return c_->GetBinding(cid, isUpdate, serverId);
  }
  void RemoveServer(uint32_t cid, RpcBinding* b, bool isUpdate, int serverId) override {
    c_->RemoveServer(cid, b, isUpdate, serverId);
  }
  void RemoveEntryForCid(uint32_t cid) override { c_->RemoveEntryForCid(cid); }
  int ReportNodeFailure(uint32_t cid, RpcBinding* b, int serverId) override {
    return c_->ReportNodeFailure(cid, b, serverId);
  }
  int NumFileServers(uint32_t cid) override { return c_->NumFileServers(cid); }
  bool IsHardMount() override { return c_->isHardMount(); }
  // Gives 0 for a null binding, so a caller may ask before it has found a server.
  uint64_t PeerOf(RpcBinding* b) override { return b != nullptr ? rpc::PeerAddress(b) : 0; }

 private:
  // Borrowed: it points at the cidCache_ of the client that owns this adapter.
  CidCache* c_;
};

// The file operations' face of the embedded metadata caches.
class VelClient::CacheFace : public ClientCaches {
 public:
  explicit CacheFace(VelClient* v) : v_(v) {}
  bool GetFidFromCache(const std::string& path, FidMsg* fid) override {
    return v_->fidCache_.GetFidFromCache(path.c_str(), fid);
  }
  void CreateFidCacheEntry(const std::string& path, const FidMsg& fid) override {
    v_->fidCache_.CreateFidCacheEntry(path.c_str(), &fid);
  }
  bool DeleteFidCacheEntry(const std::string& path, FidMsg* fid) override {
    return v_->fidCache_.DeleteFidCacheEntry(path.c_str(), fid);
  }
  bool FillFattrFromInodeCache(const FidMsg& fid, VelClntFileAttr* fattr) override {
    return v_->itab_.FillFattrFromInodeCache(&fid, fattr);
  }
  void UpdateInodeFromAttr(const FidMsg& fid, const AttrMsg& attr) override {
    // CreateOrUpdate takes attributes in two forms, and the one not at hand is passed as null:
    // here the wire message is given, in the next method the client's own structure.
    v_->itab_.CreateOrUpdate(&fid, nullptr, &attr, false, true, false);
  }
  void UpdateInodeFromFattr(const FidMsg& fid, const VelClntFileAttr& fattr) override {
    v_->itab_.CreateOrUpdate(&fid, &fattr, nullptr, false, true, false);
  }
  void InvalidateInode(const FidMsg& fid) override { v_->itab_.Invalidate(&fid, true); }
  InodeTab* Inodes() override { return &v_->itab_; }
  void ClearChunkFids(const FidMsg& fid) override { v_->fidmap_.ClearAllEntriesForFid(&fid); }
  int GetCidForVolume(const std::string& volName, int vtype, uint32_t* cid,
                      const FidMsg* pfid) override {
    return v_->cidCache_.GetCidForVolume(volName.c_str(), static_cast<VolLinkAttributeType>(vtype),
                                         cid, pfid, false, false);
  }
  // The qualified name is needed: a plain call would find this method itself and recurse without
  // end.
  int64_t ExpireCidCacheInSecs() override { return velk::fs::ExpireCidCacheInSecs(); }

 private:
  VelClient* v_;
};

// cidCache_ is declared before cacheRoutes_, so it exists when its address is taken, and the
// adapter in turn exists when the classifier receives it. With a null cluster name the name and
// paths stay empty, both security flags stay false and no ticket is looked up.
VelClient::VelClient(const char* clusterName)
    : cidCache_(clusterName),
      cacheRoutes_(std::make_unique<CacheRoutes>(&cidCache_)),
      cacheFace_(std::make_unique<CacheFace>(this)),
      routes_(cacheRoutes_.get()),
      sender_(&DefaultSender()),
      classifier_(cacheRoutes_.get()) {
  InitCreds();
  if (clusterName != nullptr) {
    clusterName_ = clusterName;
    // For a cluster named "prod" this gives "/velk/prod", and "/velk/prod/" on the next line.
    clusterPath_ = "/velk/" + clusterName_;
    clusterPathSlash_ = clusterPath_ + "/";
    Security* sec = Security::GetSecurityInstance();
    if (sec->IsSecurityEnabled(clusterName)) {
      securityEnabled_ = dataSecurityOn_ = true;
      VELK_GTRACE(Client, Debug, "Getting ticket and key");
      SetImpersonationEnabled(true);
      gate_.setPerformCheck(false);
      TicketAndKey tk;
      int rc = sec->GetTicketAndKeyForCluster(ServerKey, clusterName, &tk);
      if (rc != 0) {
        // Saved at once, because tracing may change errno. A missing ticket does not stop
        // construction: the identity set up by InitCreds stays in force.
        int e = errno;
        VELK_GTRACE(Client, Err, "Failed to get ticket Info %s(%lld)", STRERROR(e),
                    static_cast<int64_t>(e));
      } else {
        const CredentialsMsg& u = tk.usercreds();
        // From here on CurrentIdentity() answers with the ticket's user, which the uid comparison
        // at the end of the constructor relies on.
        SetIdentityFromTicket(u.uid(), std::vector<uint32_t>(u.gids().begin(), u.gids().end()));
      }
    } else {
      securityEnabled_ = dataSecurityOn_ = false;
      VELK_GTRACE(Client, Debug, "Security not enabled");
      gate_.setPerformCheck(true);
      gate_.CheckImpersonation(GetUserName(static_cast<int32_t>(getuid())).c_str());
    }
  }
  // A ticket naming another user: the local file server would see the wrong owner.
  if (getuid() != CurrentIdentity()->uid) {
    configuredLocalIO.store(false, std::memory_order_relaxed);
  }
}

VelClient::~VelClient() {
  VELK_GTRACE(Client, Debug, "VelClient object destructor");
  // Must come before the join: the flusher returns only once it sees this flag, so the opposite
  // order would wait forever.
  closeInProgress_.store(true, std::memory_order_release);
  if (periodicFlusherStarted_.load(std::memory_order_acquire)) {
    // The thread was started with this client as its argument, so it has to end before the members
    // are destroyed.
    pthread_join(periodicFlusher_, nullptr);
  }
  VELK_GTRACE(Client, Debug, "VelClient object destroyed");
}

VelClient* VelClient::GetClient(const char* clusterName, const uint64_t* ips, int numIps,
                                uint32_t rootCid, uint32_t fsIpAddr, uint32_t fsPort,
                                const char* fsHostname, void* authority, bool dontCache) {
  auto c = std::make_unique<VelClient>(clusterName);
  int rc = c->Init(ips, numIps, rootCid, fsIpAddr, fsPort, fsHostname, authority, dontCache);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Failed to initialize client for cluster %s, error %s(%lld)",
                clusterName != nullptr ? clusterName : "(no-name)", STRERROR(rc),
                static_cast<int64_t>(rc));
    // The destructor runs before errno is set, so nothing it does can overwrite the value the
    // caller reads.
    c.reset();
    errno = InitErrno(rc);
    return nullptr;
  }
  // Ownership passes to the caller, who ends it with PutClient.
  return c.release();
}

void VelClient::PutClient(VelClient* clnt) { delete clnt; }

// Returns 0 or the first error. The root container, the CLDB addresses and the routes and caches
// are set only at the end, so a failed call leaves rootCid_ and caches_ as they were.
int VelClient::Init(const uint64_t* ips, int numIps, uint32_t rootCid, uint32_t fsIpAddr,
                    uint32_t fsPort, const char* fsHostname, void* authority, bool dontCache) {
  const char* name = clusterName_.empty() ? "(no-name)" : clusterName_.c_str();
  uint64_t first = (ips != nullptr && numIps > 0) ? ips[0] : 0;
  VELK_GTRACE(Client, Debug,
              "Init: cluster %s pid %lld, CLDB %lld.%lld.%lld.%lld:%lld, numCLDBs %lld", name,
              static_cast<int64_t>(getpid()), Octet(first, 0), Octet(first, 1), Octet(first, 2),
              Octet(first, 3), PortOf(first), static_cast<int64_t>(numIps));
  classifier_.ResetProcs();
  fidCache_.Init(&itab_, dontCache);
  uint32_t cid = 0;
  int rc;
  // Either value alone selects the direct form, which leaves the root volume name unset.
  // StartPeriodicFlusher later tells the two forms apart by that name.
  bool direct = fsIpAddr != 0 || rootCid != 0;
  if (direct) {
    rootVolumeName_.reset();
    dontCache_ = false;
    SetExpireCidCacheInSecs(0);
    rc = cidCache_.Init(rootCid, fsIpAddr, static_cast<uint16_t>(fsPort), fsHostname, &cid, this,
                        false);
  } else {
    rootVolumeName_ = VelkClusterDefaults::default_instance().clusterrootname();
    dontCache_ = dontCache;
    if (ips == nullptr || numIps < 1) {
      // Without an address there is nobody to ask; this error skips the ticket step and is
      // returned by the common test below.
      rc = EAGAIN;
    } else {
      rc = cidCache_.Init(rootVolumeName_->c_str(), numIps, ips, &cid, this, dontCache);
    }
    if (rc == 0) {
      VELK_GTRACE(Client, Info, "Populating Server Ticket And Key");
      int prc = PopulateServerTicketAndKey(ips, numIps);
      if (prc != 0) {
        VELK_GTRACE(Client, Err, "Error %d returned during population of server ticket and key.",
                    prc);
        return prc;
      }
      VELK_GTRACE(Client, Info, "Populated the server key and ticket successfully");
    }
  }
  if (rc != 0) {
    VELK_GTRACE(Client, Debug,
                "Init: Failed to initialize cidCache for cluster %s, CLDB "
                "%lld.%lld.%lld.%lld:%lld, error %lld",
                name, Octet(first, 0), Octet(first, 1), Octet(first, 2), Octet(first, 3),
                PortOf(first), static_cast<int64_t>(rc));
    return rc;
  }
  rootCid_.store(cid, std::memory_order_relaxed);
  rootCidLastRefreshed_.store(static_cast<uint32_t>(NowSecs()), std::memory_order_relaxed);
  authority_ = authority;
  if (ips != nullptr && numIps > 0) cldbIps_.assign(ips, ips + numIps);
  routes_ = cacheRoutes_.get();
  // The classifier keeps its own pointer to the routes, so it has to change together with routes_.
  classifier_.SetRoutes(routes_);
  caches_ = cacheFace_.get();
  VELK_GTRACE(Client, Debug, "Init: cluster %s, CLDB %lld.%lld.%lld.%lld:%lld",
              clusterName_.empty() ? "(noname)" : clusterName_.c_str(), Octet(first, 0),
              Octet(first, 1), Octet(first, 2), Octet(first, 3), PortOf(first));
  return 0;
}

// Collects a binding for each CLDB address that yields one and hands them over together. Addresses
// without a binding are skipped; EINVAL means that none was left, which includes an empty list.
int VelClient::PopulateServerTicketAndKey(const uint64_t* ips, int numIps) {
  std::vector<RpcBinding*> bindings;
  for (int i = 0; i < numIps; i++) {
    uint32_t ip = static_cast<uint32_t>(ips[i] >> 32);
    rpc::Peer p;
    // Points at a variable of this loop pass, so p must not be used beyond it.
    p.ips = &ip;
    p.numIps = 1;
    p.port = static_cast<uint16_t>(ips[i] & 0xffff);
    p.clusterName = clusterName_.empty() ? nullptr : clusterName_.c_str();
    p.keyType = ServerKey;
    RpcBinding* b = rpc::GetBinding(p);
    if (b != nullptr) bindings.push_back(b);
  }
  if (bindings.empty()) return EINVAL;
  return rpc::PopulateServerKey(bindings.data(), static_cast<int>(bindings.size()),
                                clusterName_.empty() ? nullptr : clusterName_.c_str());
}

void VelClient::StartPeriodicFlusher(void* (*routine)(void*)) {
  if (!rootVolumeName_ || periodicFlusherStarted_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> l(clientInitMutex);
  // Checked again under the lock, as another thread may have started the flusher since the first
  // test. A relaxed load is enough here because the flag is set under the same mutex.
  if (periodicFlusherStarted_.load(std::memory_order_relaxed)) return;
  // pthread_create returns its error instead of setting errno, hence strerror(rc) below.
  int rc = pthread_create(&periodicFlusher_, nullptr, routine, this);
  if (rc != 0) {
    l.unlock();
    VELK_GTRACE(Client, Err, "StartPeriodicFlusher: Flusher start failed %s (%d)", strerror(rc),
                rc);
    return;
  }
  // The release store publishes periodicFlusher_ as well: the destructor's acquire load that sees
  // true also sees the thread handle it must join.
  periodicFlusherStarted_.store(true, std::memory_order_release);
  l.unlock();
  VELK_GTRACE(Client, Debug, "StartPeriodicFlusher: Flusher started");
}

// Splits each packed address into two parallel arrays, where index i of both describes the same
// server: 0x0A00000500000050 becomes ip 0x0A000005 and port 80. A null or empty list changes
// nothing.
void VelClient::AddIpsToCache(uint32_t cid, const uint64_t* ipPorts, int numIps) {
  if (ipPorts == nullptr || numIps <= 0) return;
  std::vector<uint32_t> ips(static_cast<size_t>(numIps));
  std::vector<uint16_t> ports(static_cast<size_t>(numIps));
  for (int i = 0; i < numIps; i++) {
    ips[static_cast<size_t>(i)] = static_cast<uint32_t>(ipPorts[i] >> 32);
    ports[static_cast<size_t>(i)] = static_cast<uint16_t>(ipPorts[i] & 0xffff);
  }
  cidCache_.AddEntriesForCid(cid, numIps, ips.data(), ports.data(), false);
}

void VelClient::SetZkConnectString(const std::string& zk) {
  std::lock_guard<std::mutex> l(zkMu_);
  zkConnectString_ = zk;
}

// Returns a copy made under the lock, so a later SetZkConnectString cannot change the text in the
// caller's hands.
std::string VelClient::ZkConnectString() {
  std::lock_guard<std::mutex> l(zkMu_);
  return zkConnectString_;
}

// Takes no lock, and routes_, caches_ and sender_ are plain pointers, so call it before other
// threads use the client. A null sender means the default one; a null rootVolumeName selects the
// direct form, where the dontCache argument is ignored.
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
  // Qualified because the member AddCredentials hides the namespace's function of that name. It
  // runs before the gate is asked, as the gate needs the uid it puts into the message.
  int rc = velk::fs::AddCredentials(c, username, sattr);
  if (rc != 0 || username == nullptr) return rc;
  // Acting for another named user needs the impersonation gate's consent.
  if (c->uid() != CurrentIdentity()->uid && !gate_.UserValidForOperation(c->uid(), username)) {
    // Emptied so that a caller holding the message after a refusal does not still hold the other
    // user's credentials.
    c->Clear();
    return EACCES;
  }
  return 0;
}

}  // namespace velk::fs
