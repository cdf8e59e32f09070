// The volume-name cache of CidCache and its other CLDB requests: root lookups
// (with the cluster's CLDB list and the client's topology), mount points,
// snapshot removal and cluster information.
#include <cstdlib>
#include <cstring>
#include <random>

#include "client/backoff.h"
#include "client/cid_cache.h"
#include "client/cldb_client.h"
#include "client/rpc_channel.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/trace.h"
#include "rpc/client.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientVolumeLookup;

// Expands to four comma-separated values, highest byte first, so it fits only in an argument list
// such as that of a trace call: 0x0A000001 gives 10, 0, 0, 1. The argument is evaluated once for
// each byte, so it must have no side effects.
#define IP4(ip) ((ip) >> 24) & 0xff, ((ip) >> 16) & 0xff, ((ip) >> 8) & 0xff, (ip)&0xff
#define ADDR(a) IP4((a) >> 32), ((a)&0xffff)

inline uint32_t NowSecs32() { return static_cast<uint32_t>(NowSecs()); }

}  // namespace

// A limit of 0 turns expiry off. Otherwise the entry is good up to and including the second
// addedTime + limit: added at 1000 with a limit of 300, it is still used at 1300 and expired at
// 1301.
bool CidCache::VolnameCacheEntry::Expired(uint32_t nowSecs) const {
  uint32_t limit = ExpireCidCacheInSecs();
  return limit != 0 && static_cast<uint32_t>(addedTime + limit) < nowSecs;
}

// Only the first two bytes count, so "ab" and "abc" share the bucket (97 + 98) % VolnameTabSz. The
// source cluster is left out on purpose of the key: all variants of one name sit in one chain,
// which RemoveVolume and WaitersForVolume rely on. The unsigned casts keep bytes above 127 from
// giving a negative index.
int CidCache::HashVolname(const char* name) {
  unsigned a = static_cast<unsigned char>(name[0]);
  // name[1] is read only after a non-zero first byte, since in an empty name it would lie past the
  // terminator. A one-character name reads its terminator and adds 0.
  unsigned b = a != 0 ? static_cast<unsigned char>(name[1]) : 0;
  return static_cast<int>((a + b) % VolnameTabSz);
}

// Caller holds volnameMtx_.
void CidCache::WakeVolnameWaiters(VolnameCacheEntry* e) {
  // The waiters are stack objects of the threads blocked in GetCidForVolume, so nothing is freed
  // here. volnameMtx_ must stay held for the whole walk: a thread that saw its signalled flag
  // early could return and destroy the node while it is still in use.
  VolnameWaiter* w = e->waiter;
  e->waiter = nullptr;
  while (w != nullptr) {
    VolnameWaiter* next = w->next;
    w->signalled = true;
    w->cond.notify_one();
    w = next;
  }
}

// Caller holds volnameMtx_; the entry is not freed.
void CidCache::UnlinkVolname(VolnameCacheEntry* e) {
  // pp points at the link that leads to the entry, so the head of the chain needs no case of its
  // own. An entry that is not in the chain leaves the table as it was.
  VolnameCacheEntry** pp = &volnameTab_[HashVolname(e->volname.c_str())];
  while (*pp != nullptr) {
    if (*pp == e) {
      *pp = e->hashNext;
      e->hashNext = nullptr;
      return;
    }
    pp = &(*pp)->hashNext;
  }
}

// Takes cidMtx_, a plain std::mutex, so a caller that already holds it would deadlock. A topology
// that was never received counts as stale; one that was received ages by the same limit as the
// volume names, with 0 meaning it does not age.
bool CidCache::myTopologyNeedsRefresh() {
  std::lock_guard<std::mutex> g(cidMtx_);
  uint32_t limit = ExpireCidCacheInSecs();
  return !myTopology_ ||
         (limit != 0 && static_cast<uint32_t>(myTopologyLastRefreshed_ + limit) < NowSecs32());
}

// Builds the new table in a local array first and takes cldbMtx_ only to publish it, so no binding
// is requested under the lock. The limit of CldbTabSz applies to the records read, including those
// skipped for having no host.
void CidCache::ReplaceCldbs(const google::protobuf::RepeatedPtrField<IPPort>& ipPorts) {
  RpcBinding* b[CldbTabSz] = {};
  int n = 0;
  for (int k = 0; k < ipPorts.size() && k < CldbTabSz; k++) {
    const IPPort& ipp = ipPorts.Get(k);
    // Skipping here leaves n alone, so the bindings stay packed at the front of b: with records A,
    // an empty one and C, b holds A and C in slots 0 and 1.
    if (ipp.hosts_size() == 0) continue;
    uint32_t ips[5];
    int m = 0;
    for (int32_t h : ipp.hosts()) {
      if (m == 5) break;
      // The message carries each address as a signed 32-bit number; the cast keeps its bits, so
      // -1062731775 becomes 0xC0A80001, which is 192.168.0.1. At most five addresses of one CLDB
      // are kept, as ips has room for no more.
      ips[m++] = static_cast<uint32_t>(h);
    }
    b[n] =
        rpc_->GetBinding(ips, m, static_cast<uint16_t>(ipp.port() & 0xffff), clusterName_.c_str());
    VELK_GTRACE(Cidcache, Debug, "Received Cldb Ip : %lld.%lld.%lld.%lld:%lld", IP4(ips[0]),
                ipp.port() & 0xffff);
    n++;
  }
  // A list that names no host would leave the cache without any CLDB: keep the
  // slots it has.
  if (n == 0) return;
  // Spread the clients of a cluster over its CLDBs; a generator of our own, so
  // the host's C library generator is left alone.
  static thread_local std::mt19937 gen(std::random_device{}());
  // Only the n filled slots are shuffled, so the null ones stay at the end.
  std::shuffle(b, b + n, gen);
  std::lock_guard<std::mutex> g(cldbMtx_);
  // Every slot is written, the unused ones with null, so no binding of the former list survives
  // beside the new ones. Slot numbers a caller read before this point no longer name the same
  // CLDB; GetCidForVolume therefore reads its slot again.
  for (int i = 0; i < CldbTabSz; i++) cldbBinding_[i].store(i < n ? b[i] : nullptr);
  curCldb_ = 0;
}

// Answers from the volume-name cache when it can. Otherwise one thread marks the entry as in
// flight by setting its cid to 0, asks the CLDB without holding volnameMtx_, and then fills or
// removes the entry, while other threads with the same key wait. Returns 0 or an error; *volcid is
// written only on success, and volcid may be null.
int CidCache::GetCidForVolume(const char* volname, VolLinkAttributeType vtype, uint32_t* volcid,
                              const FidMsg* pfid, bool needZkInfo, bool needCldbInfo) {
  if (volname == nullptr) return EINVAL;
  bool wantMirror = false;
  std::optional<std::string> src;  // the request's srcClusterName
  // Finds the source cluster recorded for the parent's container. It returns a copy, so the result
  // stays usable after cidMtx_ is released. No parent, no valid cache entry or no recorded source
  // all give nullopt.
  auto srcOfParent = [&]() -> std::optional<std::string> {
    if (pfid == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> g(cidMtx_);
    CidCacheEntry* e = Lookup(pfid->cid());
    if (e != nullptr && e->valid && e->srcCluster) return e->srcCluster;
    return std::nullopt;
  };
  switch (vtype) {
    case VolLinkAttrTypeWritable:
      break;
    case VolLinkAttrTypeMirror:
      wantMirror = true;
      src = srcOfParent();
      break;
    // The default type follows the parent: under a container with a recorded source cluster the
    // mirror is wanted, elsewhere the writable volume.
    case VolLinkAttrTypeDefault:
      src = srcOfParent();
      wantMirror = src.has_value();
      break;
    default:
      VELK_GTRACE(Cidcache, Err,
                  "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld",
                  volname, STRERROR(ENOENT), ENOENT, static_cast<int>(vtype));
      return ENOENT;
  }
  const std::string name(volname);
  std::optional<std::string> keySrc;
  // A mirror lookup has a key with a value even if the source is unknown, namely "", while a
  // writable lookup has none. So the two kinds of lookup for one name do not share a key.
  if (wantMirror) keySrc = src.value_or("");

  VolnameCacheEntry* entry = nullptr;
  {
    std::unique_lock<std::mutex> lk(volnameMtx_);
    const int bucket = HashVolname(volname);
    // Each round scans the chain afresh, because the table may have changed while this thread
    // slept. The loop ends with a fresh hit, with an expired entry to take over, or with entry
    // null when the key is absent.
    for (bool again = true; again;) {
      again = false;
      entry = nullptr;
      for (VolnameCacheEntry* e = volnameTab_[bucket]; e != nullptr; e = e->hashNext) {
        if (!e->matches(name, keySrc)) continue;
        if (e->cid != 0) {
          if (!e->Expired(NowSecs32())) {
            if (volcid != nullptr) *volcid = e->cid;
            return 0;
          }
          VELK_GTRACE(Cidcache, Debug,
                      "volcache entry for Volume %s srcCluster %s has expired, refreshing", volname,
                      keySrc ? keySrc->c_str() : "null");
          // The expired entry stays linked and is reused, so threads that come later find it in
          // flight and wait rather than send a request of their own.
          entry = e;
          break;
        }
        // Another thread is looking it up: wait for it, then look again.
        VolnameWaiter w;
        // The wait releases volnameMtx_, and the entry may be freed before this thread runs again.
        // That is why e is not touched afterwards and the scan starts over. If the other lookup
        // failed, the entry is gone and one of the woken threads becomes the next to ask.
        w.next = e->waiter;
        e->waiter = &w;
        while (!w.signalled) w.cond.wait(lk);
        again = true;
        break;
      }
    }
    if (entry == nullptr) {
      entry = new VolnameCacheEntry();
      entry->volname = name;
      entry->srcClusterName = keySrc;
      entry->hashNext = volnameTab_[bucket];
      volnameTab_[bucket] = entry;
    }
    // With cid 0 the entry belongs to this thread, and the raw pointer stays valid after the lock
    // is dropped: AddVolumeEntry, RemoveVolume and RemoveVolumeEntryForCid all leave entries with
    // cid 0 alone.
    entry->cid = 0;  // this thread's now
  }

  cldb::ContainerRootLookupRequest req;
  req.set_rootpath(name);
  req.set_wantmirror(wantMirror);
  if (src) req.set_srcclustername(*src);
  // Called with no lock held, since it takes cidMtx_ itself. The topology is asked for only when
  // it is absent or stale, so most of the time the answer need not carry it.
  req.set_wantclienttopo(myTopologyNeedsRefresh());
  AddCredentials(req.mutable_creds());
  if (needZkInfo) req.set_needzkinfo(true);
  if (needCldbInfo) {
    VELK_GTRACE(Cidcache, Debug, "Requesting for cldb information");
    req.set_wantcldbips(true);
  }
  VELK_GTRACE(Cidcache, Debug, "Requesting Volume %s srcCluster %s vtype %lld wantMirror %lld",
              volname, src ? src->c_str() : "null", static_cast<int>(vtype), wantMirror);

  cldb::ContainerRootLookupResponse reply;
  // From here to the block that settles the entry there must be no return: leaving early would
  // keep cid at 0 and block the waiters for good. Failures therefore set result and leave the
  // loop.
  int result = 0;
  bool ok = false;
  int slot = CurrentCldb();
  if (!AnyCldbBound()) {
    result = kErrNoCldb;
  } else {
    bool allCldbsChecked = false;
    for (int tries = 1;; tries++) {
      reply.Clear();
      uint64_t a = CldbAddress(slot);
      int err = CallCldb(slot, cldbproc::ContainerRootLookupProc, req, &reply);
      // The reply holds a status only if the call itself went through; otherwise status stays 0
      // and err alone tells the failure, so err has to be tested before a status of 0 is taken as
      // success.
      int status = err == 0 ? ServerStatus(reply.status()) : 0;
      // A ticket problem ends the lookup at once, even on a hard mount, because the user has to
      // obtain a ticket before another try can help.
      if (TicketError(err,
                      "Lookup of volume %s failed since there is no ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry",
                      "Lookup of volume %s failed due to an invalid ticket to reach CLDB. Use "
                      "velklogin to obtain a ticket and retry",
                      volname)) {
        result = err;
        break;
      }
      // A failed call and a CLDB that declines the request are handled alike: go on to the next
      // CLDB. A hard mount backs off and repeats without limit; a soft mount gives up with the
      // last error once all CLDBs have been tried.
      if (err != 0 || status == cldbstatus::kNotThisCldb) {
        result = err != 0 ? err : status;
        if (isHardMount()) {
          VELK_GTRACE(Cidcache, Err,
                      "Lookup of volume %s failed, error %s(%lld), CLDB: "
                      "%lld.%lld.%lld.%lld:%lld backing off ...",
                      volname, STRERROR(result), result, ADDR(a));
          allCldbsChecked = MoveToNextCldb(&slot);
          CldbFastBackoff(allCldbsChecked, tries, true);
        } else {
          allCldbsChecked = MoveToNextCldb(&slot);
          if (!allCldbsChecked) {
            VELK_GTRACE(Cidcache, Info,
                        "Lookup of volume %s failed, error %s(%lld), CLDB: "
                        "%lld.%lld.%lld.%lld:%lld trying another CLDB",
                        volname, STRERROR(result), result, ADDR(a));
          }
        }
        if (!allCldbsChecked || isHardMount()) continue;
        break;
      }
      if (status == cldbstatus::kTryAgain) {
        result = status;
        if (!HardMountDisabled()) {
          // The switch to a hard mount outlives this lookup: it is a member of the cache, so later
          // requests see it as well.
          hardMount_.store(true);
          allCldbsChecked = MoveToNextCldb(&slot);
          CldbFastBackoff(allCldbsChecked, tries, true);
          continue;
        }
        if (needZkInfo) {
          CldbBackoff(tries, true);
          if (!allCldbsChecked || isHardMount()) continue;
          break;
        }
        allCldbsChecked = MoveToNextCldb(&slot);
        if (allCldbsChecked && !isHardMount()) break;
        CldbFastBackoff(allCldbsChecked, tries, isHardMount());
        continue;
      }
      // Any other status is the CLDB's final answer, for example that the volume does not exist,
      // so no other CLDB is asked.
      if (status != 0) {
        VELK_GTRACE(Cidcache, Err,
                    "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld , "
                    "CLDB: %lld.%lld.%lld.%lld:%lld",
                    volname, STRERROR(status), status, static_cast<int>(vtype), wantMirror,
                    ADDR(a));
        result = status;
        break;
      }
      ok = true;
      break;
    }
  }

  uint32_t cid = 0;
  if (ok) {
    if (needCldbInfo && reply.ipports_size() > 0) {
      // The address is read before the table is replaced, so the trace names the CLDB that sent
      // the list.
      uint64_t a = CldbAddress(slot);
      VELK_GTRACE(Cidcache, Debug, "Received Cldb Ips from %lld.%lld.%lld.%lld:%lld", ADDR(a));
      ReplaceCldbs(reply.ipports());
      // The old slot number refers to the former table, so it is read again before SetLastGoodCLDB
      // uses it.
      slot = CurrentCldb();
    }
    SetLastGoodCLDB(slot);
    if (reply.has_clienttopo()) {
      std::lock_guard<std::mutex> g(cidMtx_);
      // The time is renewed even if the topology is unchanged; otherwise an old but correct value
      // would be requested again on every lookup.
      myTopologyLastRefreshed_ = NowSecs32();
      if (!myTopology_ || *myTopology_ != reply.clienttopo()) {
        myTopology_ = reply.clienttopo();
        VELK_GTRACE(Cidcache, Debug, "Setting myTopology to %s ", myTopology_->c_str());
      }
    }
    cldb::ContainerInfo record;
    if (wantMirror && reply.mirrorcontainers_size() > 0) {
      // The lock is held through the sort because it reads myTopology_ through a raw pointer. It
      // comes after the topology update above, so a topology from this same reply already decides
      // the order.
      std::lock_guard<std::mutex> g(cidMtx_);
      rpc::SortMirrorContainers(&reply, myTopology_ ? myTopology_->data() : nullptr,
                                myTopology_ ? static_cast<int>(myTopology_->size()) : 0);
      // The size is checked again after the sort. With no mirror left, record stays empty, its
      // container id reads as 0 and the lookup ends in ENOENT below.
      if (reply.mirrorcontainers_size() > 0) record = reply.mirrorcontainers(0);
    } else {
      // Also taken when a mirror was wanted but the reply lists no mirror containers.
      record = reply.container();
    }
    cid = static_cast<uint32_t>(record.containerid());
    if (cid == 0) {
      // A good answer without a container cannot be cached as a lookup result
      // (0 marks a lookup in flight): the lookup fails.
      VELK_GTRACE(Cidcache, Err,
                  "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld , "
                  "CLDB: %lld.%lld.%lld.%lld:%lld",
                  volname, STRERROR(ENOENT), ENOENT, static_cast<int>(vtype), wantMirror,
                  ADDR(CldbAddress(slot)));
      ok = false;
      result = ENOENT;
    } else {
      // source points into reply, which lives until the function returns; a null source means the
      // container is not recorded as a mirror's.
      const char* source =
          reply.ismirror() && reply.has_srcclustername() ? reply.srcclustername().c_str() : nullptr;
      // The container goes into the cid cache before the name entry is filled, so a thread that
      // gets the cid from the name cache comes after its details were added.
      AddContainerInfo(cid, record, false, source);
      if (reply.has_zkconnectstring() && client_ != nullptr) {
        client_->SetZkConnectString(reply.zkconnectstring());
      }
    }
  }

  VolnameCacheEntry* toFree = nullptr;
  {
    std::lock_guard<std::mutex> g(volnameMtx_);
    if (ok) {
      // cid and addedTime are both set before the waiters can run, so their new scan finds a
      // complete, fresh entry. With dontCache_ the entry is unlinked in the same locked section:
      // the woken threads do not find it and look the name up again themselves.
      entry->cid = cid;
      entry->addedTime = NowSecs32();
      WakeVolnameWaiters(entry);
      if (dontCache_) {
        UnlinkVolname(entry);
        toFree = entry;
      }
    } else {
      UnlinkVolname(entry);
      WakeVolnameWaiters(entry);
      toFree = entry;
    }
  }
  // The entry was unlinked under the lock and its waiters hold no reference they still use, so it
  // can be deleted with the lock released.
  delete toFree;
  if (!ok) return result;
  if (volcid != nullptr) *volcid = cid;
  return 0;
}

// Stores a cid learned elsewhere under the key without a source cluster, the one writable lookups
// use; mirror entries of the same name are untouched. An existing entry takes the new cid and its
// expiry time starts again.
void CidCache::AddVolumeEntry(const char* volname, uint32_t cid) {
  if (volname == nullptr || cid == 0) return;  // 0 would read as a lookup in flight
  std::lock_guard<std::mutex> g(volnameMtx_);
  const int bucket = HashVolname(volname);
  const std::string name(volname);
  const std::optional<std::string> none;
  for (VolnameCacheEntry* e = volnameTab_[bucket]; e != nullptr; e = e->hashNext) {
    if (!e->matches(name, none)) continue;
    if (e->cid == 0) return;  // a lookup owns it and will fill it
    e->cid = cid;
    e->addedTime = NowSecs32();
    return;
  }
  auto* e = new VolnameCacheEntry();
  e->volname = name;
  e->cid = cid;
  e->addedTime = NowSecs32();
  e->hashNext = volnameTab_[bucket];
  volnameTab_[bucket] = e;
}

// Drops the writable entry and the mirror entries of every source cluster for this name. An entry
// in flight is skipped, because the thread doing the lookup still holds a pointer to it and will
// settle it.
void CidCache::RemoveVolume(const char* volname) {
  if (volname == nullptr) return;
  std::vector<VolnameCacheEntry*> dead;
  {
    std::lock_guard<std::mutex> g(volnameMtx_);
    VolnameCacheEntry** pp = &volnameTab_[HashVolname(volname)];
    // After a removal pp is not advanced, since *pp already leads to the next entry; stepping on
    // would skip one.
    while (*pp != nullptr) {
      VolnameCacheEntry* e = *pp;
      if (e->cid != 0 && e->volname == volname) {
        *pp = e->hashNext;
        WakeVolnameWaiters(e);
        dead.push_back(e);
      } else {
        pp = &e->hashNext;
      }
    }
  }
  for (VolnameCacheEntry* e : dead) delete e;
}

// The table is hashed by name, so finding a cid takes a walk through every bucket. Several names
// or source variants may hold the same cid, and all of them go.
void CidCache::RemoveVolumeEntryForCid(uint32_t cid) {
  // 0 would match every entry in flight and free it while its lookup thread still uses it.
  if (cid == 0) return;
  std::vector<VolnameCacheEntry*> dead;
  {
    std::lock_guard<std::mutex> g(volnameMtx_);
    for (auto& head : volnameTab_) {
      VolnameCacheEntry** pp = &head;
      while (*pp != nullptr) {
        VolnameCacheEntry* e = *pp;
        if (e->cid == cid) {
          *pp = e->hashNext;
          WakeVolnameWaiters(e);
          dead.push_back(e);
        } else {
          pp = &e->hashNext;
        }
      }
    }
  }
  for (VolnameCacheEntry* e : dead) delete e;
}

// Adds up the waiters over all source clusters of the name. volname must not be null, as it is
// hashed without a check.
int CidCache::WaitersForVolume(const char* volname) {
  std::lock_guard<std::mutex> g(volnameMtx_);
  int n = 0;
  for (VolnameCacheEntry* e = volnameTab_[HashVolname(volname)]; e != nullptr; e = e->hashNext) {
    if (e->volname != volname) continue;
    for (VolnameWaiter* w = e->waiter; w != nullptr; w = w->next) n++;
  }
  return n;
}

// Returns 0 with the outputs filled, kErrNoCldb if no CLDB is bound, -2 if the volume is not
// mounted, or the error of the last try. Either output may be null, and both are written only on
// success.
int CidCache::GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot) {
  cldb::VolumePropertiesLookupRequest req;
  req.set_volumeid(static_cast<int32_t>(volId));
  AddCredentials(req.mutable_creds());
  cldb::VolumePropertiesLookupResponse reply;
  if (!AnyCldbBound()) return kErrNoCldb;
  int slot = CurrentCldb();
  bool allCldbsChecked = false;
  int result = 0;
  // Kept outside the loop because the trace after it reports the last CLDB asked.
  uint64_t a = 0;
  for (int tries = 1;; tries++) {
    reply.Clear();
    a = CldbAddress(slot);
    int err = CallCldb(slot, cldbproc::VolumePropertiesLookupProc, req, &reply);
    int status = err == 0 ? ServerStatus(reply.status()) : 0;
    VELK_GTRACE(Cidcache, Debug, "GetVolMntPnt returns: %lld, numTries:%lld",
                err != 0 ? err : status, tries);
    if (TicketError(err,
                    "VolumePropertiesLookupRequest failed since there is no ticket to reach "
                    "CLDB. Use velklogin to obtain a ticket and retry",
                    "VolumePropertiesLookupRequest failed due to an invalid ticket to reach "
                    "CLDB. Use velklogin to obtain a ticket and retry")) {
      result = err;
      break;
    }
    if (err != 0 || status == cldbstatus::kNotThisCldb) {
      result = err != 0 ? err : status;
      if (isHardMount()) {
        VELK_GTRACE(Cidcache, Err,
                    "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%lluCLDB: "
                    "%lld.%lld.%lld.%lld:%lld backing off ...",
                    STRERROR(result), result, volId, ADDR(a));
        allCldbsChecked = MoveToNextCldb(&slot);
        CldbFastBackoff(allCldbsChecked, tries, true);
      } else {
        allCldbsChecked = MoveToNextCldb(&slot);
        if (!allCldbsChecked) {
          VELK_GTRACE(Cidcache, Err,
                      "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%llu, CLDB: "
                      "%lld.%lld.%lld.%lld:%lld backing off ...",
                      STRERROR(result), result, volId, ADDR(a));
        }
      }
      if (!allCldbsChecked || isHardMount()) continue;
      break;
    }
    if (status == cldbstatus::kTryAgain) {
      result = status;
      // The mount mode is changed before the tests below, so a request that began on a soft mount
      // can go on retrying instead of ending when all CLDBs have been tried.
      if (!HardMountDisabled()) hardMount_.store(true);
      allCldbsChecked = MoveToNextCldb(&slot);
      if (allCldbsChecked && !isHardMount()) break;
      CldbFastBackoff(allCldbsChecked, tries, isHardMount());
      continue;
    }
    if (status != 0) {
      VELK_GTRACE(Cidcache, Err,
                  "VolumePropertiesLookupRequest failed, cldb returned err %s(%lld), CLDB: "
                  "%lld.%lld.%lld.%lld:%lld",
                  STRERROR(status), status, ADDR(a));
      return status;
    }
    // The CLDB answered properly, so it is recorded as good even if the volume then proves to be
    // unmounted.
    SetLastGoodCLDB(slot);
    const cldb::VolumeProperties& props = reply.volproperties();
    if (!props.mounted()) {
      VELK_GTRACE(Cidcache, Err, "VolumePropertiesLookupRequest: volume %llu is not mounted",
                  volId);
      return -2;
    }
    if (mntPnt != nullptr) *mntPnt = props.mountdirfid();
    if (isClusterRoot != nullptr) {
      *isClusterRoot =
          props.volumename() == VelkClusterDefaults::default_instance().clusterrootname();
    }
    return 0;
  }
  VELK_GTRACE(Cidcache, Err,
              "VolumePropertiesLookupRequest failed, RPC returned err %s(%lld), CLDB: "
              "%lld.%lld.%lld.%lld:%lld",
              STRERROR(result), result, ADDR(a));
  return result;
}

// Sends the caller's credentials when given, else the cache's own. On a soft mount it returns
// after a single failed try, unlike the lookups above, which go through the other CLDBs first. A
// hard mount repeats until there is a final answer; an unknown snapshot comes back as the CLDB's
// status, which createSnapshot checks for ENOENT.
int CidCache::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg* userCreds) {
  cldb::SnapshotRemoveRequest req;
  req.set_snapshotid(static_cast<int32_t>(snapshotId));
  if (userCreds != nullptr) {
    *req.mutable_creds() = *userCreds;
  } else {
    AddCredentials(req.mutable_creds());
  }
  cldb::SnapshotRemoveResponse reply;
  if (!AnyCldbBound()) return kErrNoCldb;
  int slot = CurrentCldb();
  int result = 0;
  for (int tries = 1;; tries++) {
    reply.Clear();
    uint64_t a = CldbAddress(slot);
    int err = CallCldb(slot, cldbproc::SnapshotRemoveProc, req, &reply);
    int status = err == 0 ? ServerStatus(reply.status()) : 0;
    if (TicketError(err,
                    "SnapshotRemove failed since there is no ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry",
                    "SnapshotRemove failed due to an invalid ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry")) {
      return err;
    }
    if (err != 0) {
      VELK_GTRACE(Cidcache, Err,
                  "SnapshotRemove failed, error %s(%lld) for snapshotId %llu, CLDB: "
                  "%lld.%lld.%lld.%lld:%lld",
                  STRERROR(err), err, snapshotId, ADDR(a));
      result = err;
      CldbFastBackoff(MoveToNextCldb(&slot), tries, isHardMount());
    } else if (status == cldbstatus::kNotThisCldb) {
      VELK_GTRACE(Cidcache, Debug,
                  "SnapshotRemove: snapshotId %llu, cldb %lld.%lld.%lld.%lld:%lld says "
                  "try-again with errno %lld",
                  snapshotId, ADDR(a), status);
      result = status;
      CldbFastBackoff(MoveToNextCldb(&slot), tries, isHardMount());
    } else if (status == cldbstatus::kTryAgain || status == cldbstatus::kServerRetry) {
      if (status == cldbstatus::kTryAgain && !HardMountDisabled()) hardMount_.store(true);
      VELK_GTRACE(Cidcache, Debug,
                  "SnapshotRemove: snapshotId %llu, cldb %lld.%lld.%lld.%lld:%lld says "
                  "try-again with errno %lld",
                  snapshotId, ADDR(a), status);
      result = status;
      // These two answers do not move on to the next CLDB: the call backs off and then reads the
      // current slot, which another thread may have changed in the meantime.
      CldbBackoff(tries, isHardMount());
      slot = CurrentCldb();
    } else if (status == 0) {
      SetLastGoodCLDB(slot);
      return 0;
    } else {
      return status;
    }
    // Tested after the mode may have been switched on above, so the first kTryAgain need not end
    // the call.
    if (!isHardMount()) return result;
  }
}

// Fills resp directly instead of a local reply, and clears it before each try so that no fields of
// an earlier answer remain. It is also cleared when no CLDB is bound, and after a ticket or RPC
// error.
int CidCache::getClusterInfo(cldb::ClusterInfoResponse* resp) {
  if (resp == nullptr) return EINVAL;
  cldb::ClusterInfoRequest req;
  AddCredentials(req.mutable_creds());
  resp->Clear();
  if (!AnyCldbBound()) return kErrNoCldb;
  int slot = CurrentCldb();
  for (int tries = 1;; tries++) {
    resp->Clear();
    uint64_t a = CldbAddress(slot);
    int err = CallCldb(slot, cldbproc::ClusterInfoProc, req, resp);
    int status = err == 0 ? ServerStatus(resp->status()) : 0;
    VELK_GTRACE(Cidcache, Debug, "ClusterInfoRequest to CLDB %lld.%lld.%lld.%lld:%lld, return %lld",
                ADDR(a), err != 0 ? err : status);
    if (TicketError(err,
                    "ClusterInfoRequest RPC failed since there is no ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry",
                    "ClusterInfoRequest RPC failed due to an invalid ticket to reach CLDB. Use "
                    "velklogin to obtain a ticket and retry")) {
      resp->Clear();
      return err;
    }
    if (err != 0 || status == cldbstatus::kTryAgain || status == cldbstatus::kNotThisCldb) {
      if (err != 0) {
        VELK_GTRACE(Cidcache, Err,
                    "ClusterInfoRequest RPC error %s(%lld) for CLDB %lld.%lld.%lld.%lld:%lld",
                    STRERROR(err), err, ADDR(a));
        resp->Clear();  // nothing of a failed call is read
      }
      if (status == cldbstatus::kTryAgain && !HardMountDisabled()) hardMount_.store(true);
      // Moves on before the mount mode is looked at, so even a call that fails here leaves the
      // next CLDB selected. all tells whether every CLDB has had its turn.
      const bool all = MoveToNextCldb(&slot);
      // On a soft mount the next CLDB is asked at once, as the volume lookup
      // does; the call fails once every CLDB has been tried.
      if (!isHardMount()) {
        if (all) return err != 0 ? err : status;
        slot = CurrentCldb();
        continue;
      }
      CldbFastBackoff(all, tries, true);
      slot = CurrentCldb();
      continue;
    }
    if (status != 0) {
      VELK_GTRACE(Cidcache, Err,
                  "ClusterInfoRequest failed, cldb returned error %s(%lld), CLDB: "
                  "%lld.%lld.%lld.%lld:%lld",
                  STRERROR(status), status, ADDR(a));
      return status;
    }
    SetLastGoodCLDB(slot);
    return 0;
  }
}

// Returns a copy made by strdup, which the caller must release with free(), or null if the
// response has no such string. The presence of the field decides, not the result of the request.
char* CidCache::getZkConnectString() {
  cldb::ClusterInfoResponse resp;
  getClusterInfo(&resp);
  return resp.has_zkconnectstring() ? strdup(resp.zkconnectstring().c_str()) : nullptr;
}

// The CLDB reports megabytes and the shift by 20 turns them into bytes: 5 becomes 5242880. An
// output whose field is absent is left as it was, so callers should set it beforehand. With both
// pointers null no request is sent.
int CidCache::getDiskStatus(uint64_t* capacity, uint64_t* used) {
  if (capacity == nullptr && used == nullptr) return 0;
  cldb::ClusterInfoResponse resp;
  int err = getClusterInfo(&resp);
  if (capacity != nullptr && resp.has_clustercapacitysizemb()) {
    *capacity = resp.clustercapacitysizemb() << 20;
  }
  if (used != nullptr && resp.has_clusteroccupiedsizemb()) {
    *used = resp.clusteroccupiedsizemb() << 20;
  }
  return err;
}

}  // namespace velk::fs
