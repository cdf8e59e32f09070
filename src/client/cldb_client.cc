// The CLDB slots and the call loop of CidCache: fail-over, back-off, hard and
// soft mount, both Init forms, the fill of an entry, the batch lookup and the
// report of a failed file server.
#include "client/cldb_client.h"

#include <unistd.h>

#include <algorithm>

#include "client/backoff.h"
#include "client/cid_cache.h"
#include "client/rpc_channel.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/trace.h"

namespace velk::fs {
namespace {

// Sends CLDB requests from a shared current slot and turns each answer into one of three moves: go
// on to the next slot, back off and ask again, or stop. The container fill, the batch lookup and
// the failure report each run their own copy of that loop. They share the slot indexes, the flag
// for a finished round and the mount mode, so one thread's failure or good answer steers the
// others. An Init form must run first, because it creates the cache and sets the slots. The fill
// gives up cidMtx_ around its RPC and takes it again to publish or drop the entry.
constexpr uint16_t kFile = FileId::ClientCldbClient;

std::atomic<bool> g_disableHardMount{false};
// 43200 seconds is 12 hours (12 * 3600). Like the flag above, it is one value for the whole
// process, shared by every cache.
std::atomic<uint32_t> g_expireCidCacheInSecs{43200};

// Expands to four arguments, so the format needs four conversions, and ip is evaluated four times.
// The first octet is the highest byte: 0x0a000105 gives 10, 0, 1, 5.
#define IP4(ip) ((ip) >> 24) & 0xff, ((ip) >> 16) & 0xff, ((ip) >> 8) & 0xff, (ip)&0xff
// An address (IPv4 << 32 | port) as a.b.c.d:port arguments.
#define ADDR(a) IP4((a) >> 32), ((a)&0xffff)

}  // namespace

// Read only at the moments a mount would turn hard, so setting it later does not soften a cache
// that is already hard-mounted. The direct Init form does not consult it.
void DisableHardMount(bool flag) { g_disableHardMount.store(flag); }
bool HardMountDisabled() { return g_disableHardMount.load(); }
void SetExpireCidCacheInSecs(uint32_t nsec) { g_expireCidCacheInSecs.store(nsec); }
uint32_t ExpireCidCacheInSecs() { return g_expireCidCacheInSecs.load(std::memory_order_relaxed); }

// While some CLDB of the round is still untried, a fixed second is enough, whatever numTries says.
// Once all have failed, waiting is left to CldbBackoff, which gets the number of tries and the
// mount mode.
int CldbFastBackoff(bool allCldbsChecked, int numTries, bool isHardMount) {
  if (!allCldbsChecked) {
    VELK_GTRACE(Cidcache, Debug,
                "CldbFastBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
                numTries, isHardMount ? 1 : 0, 1);
    SleepSecs(1);
    return 1;
  }
  VELK_GTRACE(Cidcache, Debug, "CldbFastBackoff: doing regular backoff");
  return CldbBackoff(numTries, isHardMount);
}

// ---- slots ----

int CidCache::CurrentCldb() {
  std::lock_guard<std::mutex> g(cldbMtx_);
  return curCldb_;
}

void CidCache::SetLastGoodCLDB(int slot) {
  // Every good answer ends a round of "all CLDBs tried", also one that comes from
  // the slot that answered last time.
  std::lock_guard<std::mutex> g(cldbMtx_);
  allCldbServersChecked_.store(false);
  lastGoodCLDB_ = slot;
}

// The caller passes the slot it failed on and gets back the slot to use next. With slots 0, 1 and
// 2 bound and 0 last good, failures lead 0 to 1 and 1 to 2, both returning false. From 2 the
// search passes the empty slots 3 to 6, reaches 0 and returns true.
bool CidCache::MoveToNextCldb(int* cldbEntry) {
  std::unique_lock<std::mutex> g(cldbMtx_);
  // Another thread has already moved on from the failed slot. Adopting its choice keeps several
  // threads that failed together from skipping CLDBs nobody has tried.
  if (curCldb_ != *cldbEntry) {
    *cldbEntry = curCldb_;
    return allCldbServersChecked_.load();
  }
  int i = curCldb_;
  for (;;) {
    i = (i + 1) % CldbTabSz;
    // Tested before the slot is checked for a binding, so the search ends within seven steps even
    // when no slot is bound. The flag then stays set until a good answer or a new Init clears it.
    if (i == lastGoodCLDB_) {
      allCldbServersChecked_.store(true);
      break;
    }
    if (CldbSlot(i) != nullptr) break;
  }
  curCldb_ = i;
  *cldbEntry = i;
  bool all = allCldbServersChecked_.load();
  bool empty = CldbSlot(i) == nullptr;
  // Unlocked before the possible sleep, so other threads can still read or move the current slot
  // during those 5 seconds.
  g.unlock();
  if (empty) {
    VELK_GTRACE(Cidcache, Err, "MoveToNextCldb: No CLDB entries, cannot run, sleeping 5 seconds!");
    SleepSecs(5);
  }
  return all;
}

// Reads the atomic slots one by one without cldbMtx_, so it is no snapshot of the whole table.
bool CidCache::AnyCldbBound() const {
  for (int i = 0; i < CldbTabSz; i++) {
    if (CldbSlot(i) != nullptr) return true;
  }
  return false;
}

uint64_t CidCache::CldbAddress(int slot) {
  RpcBinding* b = CldbSlot(slot);
  return b != nullptr ? rpc_->PeerAddress(b) : 0;
}

int CidCache::CallCldb(int slot, uint16_t procedure, const google::protobuf::MessageLite& req,
                       google::protobuf::MessageLite* reply) {
  // The slot is loaded once and the same pointer is tested and used, so a concurrent replacement
  // of the slot cannot put a null between the two. The call loops handle the error for an empty
  // slot like a failed RPC and move on.
  RpcBinding* b = CldbSlot(slot);
  if (b == nullptr) return kErrNoCldb;
  return rpc_->Call(b, kCldbProgram, procedure, req, reply);
}

namespace {
const char* TicketErrorText(int err, const char* noTicket, const char* invalidTicket) {
  return err == cldbstatus::kErrNoTicket        ? noTicket
         : err == cldbstatus::kErrInvalidTicket ? invalidTicket
                                                : nullptr;
}
}  // namespace

// The chosen text is itself the trace format. It must hold no conversion here, and exactly one %s
// in the form with arg.
bool CidCache::TicketError(int err, const char* noTicket, const char* invalidTicket) {
  const char* text = TicketErrorText(err, noTicket, invalidTicket);
  if (text != nullptr) VELK_GTRACE(Cidcache, Err, text);
  return text != nullptr;
}

bool CidCache::TicketError(int err, const char* noTicket, const char* invalidTicket,
                           const char* arg) {
  const char* text = TicketErrorText(err, noTicket, invalidTicket);
  if (text != nullptr) VELK_GTRACE(Cidcache, Err, text, arg);
  return text != nullptr;
}

void CidCache::AddCredentials(CredentialsMsg* creds) {
  if (client_ != nullptr) {
    client_->AddCredentials(creds);
    return;
  }
  // Without an owner, only the real primary group is sent, not the supplementary ones.
  creds->set_uid(getuid());
  creds->add_gids(getgid());
}

// ---- Init ----

int CidCache::Init(const char* rootVolName, int count, const uint64_t* cldbIps,
                   uint32_t* rootVolCid, CidCacheOwner* client, bool dontCache) {
  // Checked before CreateCache, so a bad address list leaves the cache untouched.
  if (count < 1 || cldbIps == nullptr) {
    VELK_GTRACE(Cidcache, Err, "Cluster's CLDB ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  CreateCache(client, dontCache);
  // All seven slots are emptied, so a list shorter than an earlier one leaves no old address
  // behind.
  for (auto& s : cldbBinding_) s.store(nullptr);
  int n = std::min(count, CldbTabSz);
  for (int i = 0; i < n; i++) {
    uint32_t ip = static_cast<uint32_t>(cldbIps[i] >> 32);
    uint16_t port = static_cast<uint16_t>(cldbIps[i] & 0xffff);
    cldbBinding_[i].store(rpc_->GetBinding(&ip, 1, port, clusterName_.c_str()));
  }
  // The root lookup starts soft-mounted. The mount is made hard below only once the lookup has
  // succeeded.
  hardMount_.store(false);
  {
    std::lock_guard<std::mutex> g(cldbMtx_);
    allCldbServersChecked_.store(false);
    // With both indexes at 0, a round of fail-over counts as complete when the search comes back
    // to slot 0.
    lastGoodCLDB_ = 0;
    curCldb_ = 0;
  }
  // There is no directory fid to give for the root volume. The last argument lets the cluster's
  // own CLDB list replace the slots bound above.
  int err = GetCidForVolume(rootVolName, VolLinkAttrTypeMirror, rootVolCid, nullptr, true, true);
  if (err == 0) {
    hardMount_.store(!HardMountDisabled());
    return 0;
  }
  uint64_t a = CldbAddress(CurrentCldb());
  VELK_GTRACE(Cidcache, Debug,
              "Lookup of volume %s failed, error %s(%lld), CLDB: %lld.%lld.%lld.%lld:%lld",
              rootVolName, STRERROR(err), err, ADDR(a));
  return err;
}

int CidCache::Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char* hostname,
                   uint32_t* cidp, CidCacheOwner* client, bool dontCache) {
  CreateCache(client, dontCache);
  hardMount_.store(true);
  if (cidp != nullptr) *cidp = rootCid;
  // With every slot empty, AnyCldbBound is false, so a later miss in the fill drops its entry
  // without an RPC or a retry.
  for (auto& s : cldbBinding_) s.store(nullptr);
  RpcBinding* b = AddEntryForCid(rootCid, ip, port, hostname, false);
  // A null binding only changes the traced address to zeros; the result is 0 all the same.
  uint64_t a = b != nullptr ? rpc_->PeerAddress(b) : 0;
  VELK_GTRACE(Cidcache, Info, " qox binding (%lld.%lld.%lld.%lld:%lld) ", ADDR(a));
  return 0;
}

// ---- the fill ----

CidCache::CidCacheEntry* CidCache::AllocateAndFillEntry(uint32_t cid, bool isUpdate,
                                                        std::unique_lock<std::mutex>& lk) {
  VELK_GTRACE(Cidcache, Debug, ">allocate and fill for cid %llu, isUpd %lld", cid, isUpdate);
  bool created;
  CidCacheEntry* e = AllocateEntry(cid, isUpdate, &created, lk);
  // Another thread's fill or a cached entry was enough. The lock stays held, so the caller can
  // read the entry before it changes.
  if (!created) return e;
  // From here this thread alone must fill or drop the entry, while others that want the container
  // wait for it. The lock is released because the loop below does RPCs and sleeps.
  lk.unlock();

  bool ok = false;
  if (AnyCldbBound()) {
    cldb::ContainerLookupRequest req;
    req.add_containerid(static_cast<int32_t>(cid));
    AddCredentials(req.mutable_creds());
    cldb::ContainerLookupResponse reply;
    int slot = CurrentCldb();
    for (int tries = 1;; tries++) {
      reply.Clear();
      uint64_t a = CldbAddress(slot);
      VELK_GTRACE(Cidcache, Debug,
                  "Sending rpc to fill new entry, cid %llu, cldb %lld.%lld.%lld.%lld:%lld", cid,
                  ADDR(a));
      int err = CallCldb(slot, cldbproc::ContainerLookupProc, req, &reply);
      // The reply's status counts only when the RPC itself succeeded; otherwise err decides.
      int status = err == 0 ? ServerStatus(reply.status()) : 0;
      VELK_GTRACE(Cidcache, Debug,
                  "lookup cid %llu, at CLDB %lld.%lld.%lld.%lld:%lld, hardmnt %lld, return %lld",
                  cid, ADDR(a), isHardMount(), err != 0 ? err : status);
      // A ticket error ends the fill at once, even on a hard mount, and does not move the shared
      // slot.
      if (TicketError(err,
                      "ContainerLookup RPC failed since there is no ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry",
                      "ContainerLookup RPC failed due to an invalid ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry")) {
        break;
      }
      // A CLDB that answers but is not the one to ask is passed over just like one that cannot be
      // reached.
      if (err != 0 || status == cldbstatus::kNotThisCldb) {
        if (err != 0) {
          VELK_GTRACE(Cidcache, Err,
                      "ContainerLookup RPC error %s(%lld) to CLDB %lld.%lld.%lld.%lld:%lld for "
                      "cid %llu failed",
                      STRERROR(err), err, ADDR(a), cid);
        }
        bool all = MoveToNextCldb(&slot);
        // A soft mount that has finished the round leaves without the back-off sleep.
        if (all && !isHardMount()) break;
        CldbFastBackoff(all, tries, isHardMount());
      } else if (status == cldbstatus::kTryAgain) {
        // This lasts beyond the current request: a soft mount becomes hard for all later calls
        // too, unless hard mounts are disabled.
        if (!HardMountDisabled()) hardMount_.store(true);
        CldbBackoff(tries, isHardMount());
        // Other threads may have moved the shared slot during the sleep.
        slot = CurrentCldb();
      } else if (status == cldbstatus::kNoEntry) {
        VELK_GTRACE(Cidcache, Err,
                    "ContainerLookup failed, %s(%lld), No servers found for cid %llu at CLDB: "
                    "%lld.%lld.%lld.%lld:%lld",
                    STRERROR(status), status, cid, ADDR(a));
        // The container no longer exists, so volume names that lead to it are stale. cidMtx_ is
        // free here, which keeps the rule that no two of the cache's mutexes are held together.
        RemoveVolumeEntryForCid(cid);
        break;
      } else if (status != 0) {
        VELK_GTRACE(Cidcache, Err,
                    "ContainerLookup failed, cldb returned error %s(%lld) for cid %llu, CLDB: "
                    "%lld.%lld.%lld.%lld:%lld",
                    STRERROR(status), status, cid, ADDR(a));
        break;
      } else {
        // The CLDB did its job even if the record turns out unusable below, so the round of tries
        // is reset first.
        SetLastGoodCLDB(slot);
        // A reply without containers becomes an empty record, which the master and server checks
        // below reject. rec can point into reply, so it must not be used after the next Clear.
        const cldb::ContainerInfo& rec = reply.containers_size() > 0
                                             ? reply.containers(0)
                                             : cldb::ContainerInfo::default_instance();
        if (isUpdate && !rec.has_mserver()) {
          VELK_GTRACE(Cidcache, Err,
                      "ContainerLookup failed, No master found for cid %llu, CLDB: ", cid);
          break;
        }
        if (rec.aservers_size() == 0) {
          VELK_GTRACE(Cidcache, Err,
                      "ContainerLookup failed, cldb returned empty list, no servers found for "
                      "cid %llu, CLDB: %lld.%lld.%lld.%lld:%lld",
                      cid, ADDR(a));
          break;
        }
        VELK_GTRACE(Cidcache, Debug, "ContainerLookup: CLDB returned %llu servers for cid %llu",
                    rec.aservers_size(), cid);
        lk.lock();
        // This break leaves the loop with the lock held, unlike the others; that is why the code
        // after the loop tests owns_lock.
        if (PopulateEntry(e, rec, nullptr) == 0) {
          VELK_GTRACE(Cidcache, Err,
                      "ContainerLookup failed, cldb returned empty list, no servers found for "
                      "cid %llu, CLDB: %lld.%lld.%lld.%lld:%lld",
                      cid, ADDR(a));
          break;
        }
        ok = true;
        break;
      }
      // Reached after a fail-over or a back-off. A soft mount gives up here, with the shared slot
      // perhaps moved for the next request; a hard mount repeats without limit.
      if (!isHardMount()) break;
    }
  }
  if (!lk.owns_lock()) lk.lock();
  if (ok) {
    // Set before Publish, which offers nothing to lock-free hits while the entry is not valid. The
    // waiters are woken last, when the entry is complete.
    e->valid = true;
    Publish(e);
    WakeupWaitersForEntry(e);
    return e;
  }
  // Despite the name, this runs with cidMtx_ held. The lock is released only afterwards, so a null
  // result means lk is free.
  RemoveAndDeleteUnlocked(e);
  lk.unlock();
  return nullptr;
}

// ---- batch lookup ----

int CidCache::getContainerInfo(const uint32_t* cidList, uint32_t cidLen,
                               cldb::ContainerLookupResponse* resp) {
  if (resp == nullptr) return EINVAL;
  resp->Clear();
  if (!AnyCldbBound()) return kErrNoCldb;
  cldb::ContainerLookupRequest req;
  for (uint32_t i = 0; i < cidLen; i++) req.add_containerid(static_cast<int32_t>(cidList[i]));
  AddCredentials(req.mutable_creds());
  int slot = CurrentCldb();
  int result = 0;
  for (int tries = 1;; tries++) {
    // Cleared before each try, so nothing of a failed answer remains in the caller's response.
    resp->Clear();
    uint64_t a = CldbAddress(slot);
    int err = CallCldb(slot, cldbproc::ContainerLookupProc, req, resp);
    int status = err == 0 ? ServerStatus(resp->status()) : 0;
    if (TicketError(err,
                    "GetContainerInfo failed since there is no ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry",
                    "GetContainerInfo failed due to an invalid ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry")) {
      return err;
    }
    if (err != 0 || status == cldbstatus::kNotThisCldb) {
      if (err != 0) {
        VELK_GTRACE(Cidcache, Err,
                    "ContainerLookupProc failed, error %s(%lld)  CLDB: %lld.%lld.%lld.%lld:%lld",
                    STRERROR(err), err, ADDR(a));
      } else {
        VELK_GTRACE(
            Cidcache, Debug,
            "GetContainerInfo, cldb %lld.%lld.%lld.%lld:%lld says try-again with errno %lld",
            ADDR(a), status);
      }
      result = err != 0 ? err : status;
      bool all = MoveToNextCldb(&slot);
      CldbFastBackoff(all, tries, isHardMount());
    } else if (status == cldbstatus::kTryAgain || status == cldbstatus::kServerRetry) {
      if (status == cldbstatus::kTryAgain && !HardMountDisabled()) hardMount_.store(true);
      VELK_GTRACE(Cidcache, Debug,
                  "GetContainerInfo, cldb %lld.%lld.%lld.%lld:%lld says try-again with errno %lld",
                  ADDR(a), status);
      result = status;
      CldbBackoff(tries, isHardMount());
      slot = CurrentCldb();
    } else if (status == 0) {
      SetLastGoodCLDB(slot);
      return 0;
    } else {
      // Any other status goes straight back to the caller without a retry, and resp keeps the
      // reply that carried it.
      return status;
    }
    // result was set by whichever branch led here, so a soft mount returns the error of this try.
    if (!isHardMount()) return result;
  }
}

// ---- failure report ----

int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId) {
  uint64_t peer = binding != nullptr ? rpc_->PeerAddress(binding) : 0;
  VELK_GTRACE(Cidcache, Debug, "ReportNodeFailure: for cid: %llu, server: %lld.%lld.%lld.%lld:%lld",
              cid, ADDR(peer));
  cldb::ContainerOnFileServerFailRequest req;
  req.set_containerid(static_cast<int32_t>(cid));
  req.mutable_fileserver()->set_host(static_cast<int32_t>(peer >> 32));
  req.mutable_fileserver()->set_port(static_cast<int32_t>(peer & 0xffff));
  AddCredentials(req.mutable_creds());
  cldb::ContainerOnFileServerFailResponse reply;
  // Stays the result when no CLDB is bound; the failed server is still removed from the cache
  // below.
  int result = kErrNoCldb;
  int slot = CurrentCldb();
  uint64_t a = 0;
  if (AnyCldbBound()) {
    for (int tries = 1;; tries++) {
      reply.Clear();
      a = CldbAddress(slot);
      int err = CallCldb(slot, cldbproc::ContainerOnFileServerFailProc, req, &reply);
      int status = err == 0 ? ServerStatus(reply.status()) : 0;
      if (TicketError(err,
                      "ReportNodeFailure RPC failed since there is no ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry",
                      "ReportNodeFailure RPC failed due to an invalid ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry")) {
        result = err;
        break;
      }
      if (err != 0 || status == cldbstatus::kNotThisCldb) {
        result = err != 0 ? err : status;
        VELK_GTRACE(Cidcache, Err,
                    "ReportNodeFailure failed, error %s(%lld) for cid %llu, server: "
                    "%lld.%lld.%lld.%lld:%lldCLDB: %lld.%lld.%lld.%lld:%lld",
                    STRERROR(result), result, cid, ADDR(peer), ADDR(a));
        bool all = MoveToNextCldb(&slot);
        if (all && !isHardMount()) break;
        CldbFastBackoff(all, tries, isHardMount());
      } else if (status == cldbstatus::kTryAgain) {
        result = status;
        if (!HardMountDisabled()) hardMount_.store(true);
        VELK_GTRACE(Cidcache, Debug,
                    "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, CLDB: "
                    "%lld.%lld.%lld.%lld:%lld, error: ESRCH ",
                    cid, ADDR(peer), ADDR(a));
        CldbBackoff(tries, isHardMount());
        slot = CurrentCldb();
      } else if (status == cldbstatus::kAgain) {
        // Returns before RemoveServer, so the cached entry keeps the reported server.
        return 0;
      } else {
        // Status 0 also comes through here and overwrites an error left by an earlier try.
        result = status;
        break;
      }
      if (!isHardMount()) break;
    }
  }
  // Done whether or not the report succeeded, so the failed server is not handed out again from an
  // unpinned entry. It must come before AddContainerInfo, or it could remove a server that the new
  // record has just named.
  RemoveServer(cid, binding, true, serverId);
  if (result != 0) {
    VELK_GTRACE(Cidcache, Err,
                "ReportNodeFailure failed, error %s(%lld),Could not allocate new master for "
                "cid %llu, CLDB: %lld.%lld.%lld.%lld:%lld",
                STRERROR(result), result, cid, ADDR(a));
    return result;
  }
  const cldb::ContainerInfo& rec = reply.container();
  // Both branches only trace. A reply without a master is still passed to AddContainerInfo.
  if (rec.has_mserver() && rec.mserver().ips_size() > 0) {
    uint32_t mip = static_cast<uint32_t>(rec.mserver().ips(0).host());
    uint32_t mport = static_cast<uint32_t>(rec.mserver().ips(0).port()) & 0xffff;
    VELK_GTRACE(Cidcache, Debug,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, CLDB: "
                "%lld.%lld.%lld.%lld:%lld, allocated new master: %lld.%lld.%lld.%lld:%lld",
                cid, ADDR(peer), ADDR(a), IP4(mip), mport);
  } else {
    VELK_GTRACE(Cidcache, Debug,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, CLDB: "
                "%lld.%lld.%lld.%lld:%lld, cannot parse new master %lld.%lld.%lld.%lld:%lld",
                cid, ADDR(peer), ADDR(a), 0, 0, 0, 0, 0);
  }
  // The returned binding is not needed; the call is made to store the location, so isUpdate is
  // false.
  AddContainerInfo(cid, rec, false, nullptr);
  SetLastGoodCLDB(slot);
  return 0;
}

}  // namespace velk::fs
