// CidCache: the container location cache of one cluster, with its CLDB client.
//
// It turns a container id into the binding of the server to use: the master for
// updates, the nearest replica for reads (servers on this host first). Up to
// 2048 entries, all allocated when the cache is made, each with up to 7 servers
// kept as 16-bit rows of a per-cache server table; a 513-bucket hash, an LRU list
// for reuse and an optional age limit. On a miss exactly one thread asks the CLDB
// while the others that want the same container wait for it.
//
// The same class is the cache's CLDB client: up to 7 CLDB slots with one shared
// current slot, fail-over and back-off (every sleep through common/clock.h), the
// hard and soft mount, and the volume-name cache with the other CLDB requests.
// Implemented in cid_cache.cc (entries and servers), cldb_client.cc (slots, the
// call loop, fills, batch lookups, failure reports, Init) and volume_lookup.cc
// (volume names, mount points, snapshots, cluster information).
//
// Thread rules: every public member may be called from any application thread at
// once (never from the RPC thread: some block in an RPC). Three mutexes: cidMtx_
// (entries, hash, LRU, server table, topology), volnameMtx_ (volume names) and
// cldbMtx_ (slot indexes). None is held during an RPC or a sleep, and never two at
// a time. Bindings returned stay valid for the life of the process.
#ifndef VELK_CLIENT_CID_CACHE_H_
#define VELK_CLIENT_CID_CACHE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "proto/cldb.pb.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"

namespace velk::fs {

class RpcBinding;
class RpcChannel;

// What the cache needs of the client that owns it. The file client implements it;
// a cache without an owner sends the process's real uid and gid.
class CidCacheOwner {
 public:
  // Fills the calling identity of a request.
  virtual void AddCredentials(CredentialsMsg* creds) = 0;
  // The ZooKeeper connect string of the cluster, when a root lookup brings one.
  virtual void SetZkConnectString(const std::string& zk) = 0;

 protected:
  ~CidCacheOwner() = default;
};

class CidCache {
 public:
  static constexpr int CidTabSz = 513;
  static constexpr int VolnameTabSz = 513;
  static constexpr int NumCacheEntries = 2048;
  static constexpr int CldbTabSz = 7;

  struct CidWaiter {
    std::condition_variable cond;
    CidWaiter* next = nullptr;
    bool signalled = false;
  };

  struct CidCacheEntry {
    static constexpr int MaxReplicas = 7;
    uint32_t cid = 0;
    uint16_t server[MaxReplicas + 1] = {};  // rows of the server table, in order of use
    uint8_t numServers = 0;
    uint16_t master = 0;  // 0: no master known
    bool valid = false;
    bool inlru = false;
    bool noDelete = false;  // pinned: never expires, not dropped by RemoveServer/RemoveEntryForCid
    bool isSnapOrMirror = false;
    uint32_t addedTime = 0;  // wall-clock second of the last fill
    CidCacheEntry* lruNext = nullptr;
    CidCacheEntry* lruPrev = nullptr;
    std::atomic<CidCacheEntry*> hashNext{nullptr};
    CidWaiter* waiter = nullptr;
    std::optional<std::string> srcCluster;  // a mirror of another cluster's container
    // What a hit needs, published under cidMtx_ after every change and read
    // without it: cid << 32 | first server row << 16 | master row, or 0 when the
    // entry cannot serve (not valid, no servers); addedTime | noDelete << 32.
    std::atomic<uint64_t> hit{0};
    std::atomic<uint64_t> hitMeta{0};
    std::atomic<bool> referenced{false};  // hit since it was last put on the LRU list

    bool Expired(uint32_t nowSecs) const;
  };

  struct FServer {
    std::string hostname_;  // empty until a record names the host; under cidMtx_
    std::atomic<RpcBinding*> rpcBinding_{nullptr};
  };

  struct VolnameWaiter {
    std::condition_variable cond;
    VolnameWaiter* next = nullptr;
    bool signalled = false;
  };

  struct VolnameCacheEntry {
    std::string volname;
    std::optional<std::string> srcClusterName;
    uint32_t cid = 0;  // 0 while one thread looks it up
    uint32_t addedTime = 0;
    VolnameCacheEntry* hashNext = nullptr;
    VolnameWaiter* waiter = nullptr;

    bool matches(const std::string& name, const std::optional<std::string>& src) const {
      return volname == name && srcClusterName == src;
    }
    bool Expired(uint32_t nowSecs) const;
  };

  explicit CidCache(const char* clusterName);
  ~CidCache();
  CidCache(const CidCache&) = delete;
  CidCache& operator=(const CidCache&) = delete;

  // Builds the empty cache; the Init forms call it. Must run before any other
  // member.
  void CreateCache(CidCacheOwner* client, bool dontCache);

  // ---- initialisation and mount mode ----

  // Cluster form: binds the first min(count, 7) CLDB addresses (IPv4 << 32 |
  // port) and looks up the root volume rootVolName (which may bring the cluster's
  // own CLDB list). 0 with *rootVolCid set; 11 when count < 1; else the lookup's
  // error. Hard-mounted afterwards unless DisableHardMount(true).
  int Init(const char* rootVolName, int count, const uint64_t* cldbIps, uint32_t* rootVolCid,
           CidCacheOwner* client, bool dontCache);
  // Direct form: one file server serves rootCid; no CLDB is bound (CLDB requests
  // then fail at once with kErrNoCldb). Always 0, *cidp = rootCid, hard-mounted.
  int Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char* hostname, uint32_t* cidp,
           CidCacheOwner* client, bool dontCache);
  bool isHardMount() const { return hardMount_.load(std::memory_order_relaxed); }

  // ---- container locations ----

  // The binding for cid: the master when isUpdate, else the first server. Null
  // for cid 0 or when the CLDB gives no usable answer. *serverId is the row used;
  // hand it back to RemoveServer / ReportNodeFailure when that server fails. May
  // block while another thread fills the entry and while asking the CLDB.
  RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId);
  // Stores a location record obtained elsewhere; returns the binding GetBinding
  // would now give, or null when the record has no usable server.
  RpcBinding* AddContainerInfo(uint32_t cid, const cldb::ContainerInfo& cinfo, bool isUpdate,
                               const char* srcClusterName);
  // The server of row serverId failed for cid: drops it, or the whole entry when
  // none is left or (isUpdate) it was the master. Pinned entries are left alone.
  void RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpdate, int serverId);
  // Forgets cid and then the volume names that lead to it (unless pinned).
  void RemoveEntryForCid(uint32_t cid);
  // Cached facts; never ask the CLDB. An entry being filled counts as absent.
  int NumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  void setNoDelete(uint32_t cid, bool val);
  // Entries from known addresses: one server which is also the master, or
  // numServers servers of which the first is the master.
  RpcBinding* AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                             bool isUpdate);
  RpcBinding* AddEntriesForCid(uint32_t cid, int numServers, const uint32_t* ip,
                               const uint16_t* port, bool isUpdate);
  // Host names and ports of the container's servers (those with a name), in entry
  // order; copies with malloc that the caller frees (also *master). May ask the
  // CLDB. 0, or -1 when the container cannot be found.
  int GetHostsPortsForCid(uint32_t cid, std::vector<char*>* hostnames, std::vector<uint16_t>* ports,
                          const char** master, uint16_t* master_port);
  // IPv4 << 32 | port of each server, in entry order. 0, or -1.
  int GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts);

  // ---- CLDB requests ----

  // One lookup of a list of containers; nothing is cached. 0 with resp filled, an
  // RPC error, or the reply's status.
  int getContainerInfo(const uint32_t* cidList, uint32_t cidLen,
                       cldb::ContainerLookupResponse* resp);
  // Tells the CLDB that the server of binding failed for cid and stores the new
  // location. 0 (also when the CLDB answers 11), else the error or status.
  int ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId);

  // Volume name -> root container (or its mirror's); one CLDB request per name at
  // a time. 0, 2 for an unknown vtype, else an RPC error or the CLDB's status.
  // pfid: the directory holding the volume link (its container's source cluster
  // decides where the name is seen from). needCldbInfo replaces the CLDB slots by
  // the cluster's own list.
  int GetCidForVolume(const char* volname, VolLinkAttributeType vtype, uint32_t* volcid,
                      const FidMsg* pfid, bool needZkInfo, bool needCldbInfo);
  void AddVolumeEntry(const char* volname, uint32_t cid);
  void RemoveVolume(const char* volname);
  void RemoveVolumeEntryForCid(uint32_t cid);
  // 0 with the mount directory's fid and whether it is the cluster's root volume;
  // -2 when not mounted; else an RPC error or the CLDB's status.
  int GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot);
  // Removes a snapshot with the caller's credentials. 0, an RPC error or status.
  int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg* userCreds);
  // Fills resp from the CLDB (the caller reads the fields present). 0, a
  // ticket or RPC error, or the CLDB's status; a soft mount tries each CLDB
  // once, at once.
  int getClusterInfo(cldb::ClusterInfoResponse* resp);
  // malloc'd copy of the ZooKeeper connect string, or null; the caller frees it.
  char* getZkConnectString();
  // Capacity and used bytes, each only when asked for and known; the result
  // of getClusterInfo.
  int getDiskStatus(uint64_t* capacity, uint64_t* used);

  // ---- pieces of the CLDB call loop ----

  int CurrentCldb();
  void SetLastGoodCLDB(int slot);
  // After a failure on *cldbEntry: moves the shared slot on (once for all threads
  // that failed on the same slot); true when every CLDB has been tried since the
  // last good answer.
  bool MoveToNextCldb(int* cldbEntry);

  // Bucket of a volume name: its first two bytes (the terminating zero for a
  // one-byte name) as unsigned values, summed, modulo 513.
  static int HashVolname(const char* name);

  // ---- seams and checks for tests ----

  // Replaces the RPC layer (before CreateCache/Init; not owned).
  void SetRpcChannel(RpcChannel* channel) { rpc_ = channel; }
  // Empty when the entry invariants hold, else what is wrong.
  std::string CheckInvariants();
  // Threads waiting for the fill of cid / the lookup of a volume name.
  int WaitersForCid(uint32_t cid);
  int WaitersForVolume(const char* volname);
  RpcBinding* CldbSlot(int i) const { return cldbBinding_[i].load(std::memory_order_acquire); }
  int ServerTabSize();
  const char* clusterName() const { return clusterName_.c_str(); }

 private:
  // cid_cache.cc; "caller holds" = cidMtx_ held.
  CidCacheEntry* LookupOrCreate(uint32_t cid, bool* created, std::unique_lock<std::mutex>& lk);
  CidCacheEntry* Lookup(uint32_t cid);
  void RemoveFromHash(CidCacheEntry* e);
  void RemoveAndDeleteUnlocked(CidCacheEntry* e);
  static void WakeupWaitersForEntry(CidCacheEntry* e);
  void LruPop(CidCacheEntry* e);
  CidCacheEntry* LruPopOldest();
  void LruPushFront(CidCacheEntry* e);
  void LruPushTail(CidCacheEntry* e);
  int PopulateEntry(CidCacheEntry* e, const cldb::ContainerInfo& rawCinfo,
                    const char* srcClusterName);
  RpcBinding* GetBindingTo(const Server& s);
  int RowOf(RpcBinding* b);  // 0 when the binding has no row
  int AddRowFor(RpcBinding* b, const std::string& hostname);
  void AddServer(int idx, RpcBinding* b, const std::string& hostname);
  void GrowServerTab();
  RpcBinding* RowBinding(int row) const;
  FServer& Row(int row) const;
  // Publishes what hits read of e (caller holds cidMtx_).
  static void Publish(CidCacheEntry* e);
  // A hit served without cidMtx_, or null when the locked path must decide.
  RpcBinding* FastHit(uint32_t cid, bool isUpdate, uint32_t nowSecs, int* serverId);
  // Locks lk (cidMtx_) and returns the entry for cid with the lock held: created
  // (this thread must fill or drop it) or valid with servers. An update on an
  // entry without master is reported created, so it is filled again.
  CidCacheEntry* AllocateEntry(uint32_t cid, bool isUpdate, bool* created,
                               std::unique_lock<std::mutex>& lk);
  // cldb_client.cc: a valid entry with servers and lk held, or null with lk free.
  CidCacheEntry* AllocateAndFillEntry(uint32_t cid, bool isUpdate,
                                      std::unique_lock<std::mutex>& lk);
  void RemoveAndDelete(CidCacheEntry* e);
  void AddCredentials(CredentialsMsg* creds);
  int CallCldb(int slot, uint16_t procedure, const google::protobuf::MessageLite& req,
               google::protobuf::MessageLite* reply);
  // When err is one of the transport's two ticket errors, traces its text (a
  // literal naming the operation; arg fills its one %s) and returns true.
  static bool TicketError(int err, const char* noTicket, const char* invalidTicket);
  static bool TicketError(int err, const char* noTicket, const char* invalidTicket,
                          const char* arg);
  uint64_t CldbAddress(int slot);
  bool AnyCldbBound() const;
  void ReplaceCldbs(const google::protobuf::RepeatedPtrField<IPPort>& ipPorts);
  // volume_lookup.cc
  void WakeVolnameWaiters(VolnameCacheEntry* e);
  void UnlinkVolname(VolnameCacheEntry* e);
  bool myTopologyNeedsRefresh();

  // Flags each thread may write are separate atomics.
  std::atomic<bool> hardMount_{false};
  std::atomic<bool> allCldbServersChecked_{false};  // written under cldbMtx_
  bool dontCache_ = true;
  bool created_ = false;

  int32_t serverTabSz_ = 0;
  int32_t serverCount_ = 0;
  // The server table in chunks that never move (rows 0-7, then 32 rows each), so
  // that hits read a row's binding without cidMtx_.
  static constexpr int kFirstChunkRows = 8;
  static constexpr int kChunkRows = 32;
  static constexpr int kMaxChunks = 1 + (65536 - kFirstChunkRows + kChunkRows - 1) / kChunkRows;
  std::unique_ptr<FServer[]> serverChunks_[kMaxChunks];
  std::unique_ptr<CidCacheEntry[]> cidcachep_;
  CidCacheEntry* lruHead_ = nullptr;
  CidCacheEntry* lruTail_ = nullptr;
  int lruWaiters_ = 0;  // threads waiting for an entry to come back to the LRU list
  std::condition_variable lruCv_;

  std::atomic<RpcBinding*> cldbBinding_[CldbTabSz] = {};
  int32_t curCldb_ = 0;
  int32_t lastGoodCLDB_ = 0;
  std::mutex cldbMtx_;

  std::mutex cidMtx_;
  std::atomic<CidCacheEntry*> cidTab_[CidTabSz] = {};  // written under cidMtx_

  std::mutex volnameMtx_;
  VolnameCacheEntry* volnameTab_[VolnameTabSz] = {};

  CidCacheOwner* client_ = nullptr;
  std::string clusterName_;
  std::optional<std::string> myTopology_;  // under cidMtx_
  uint32_t myTopologyLastRefreshed_ = 0;   // under cidMtx_

  RpcChannel* rpc_;
};

}  // namespace velk::fs

#endif  // VELK_CLIENT_CID_CACHE_H_
