// Container entries, the hash and LRU list, the server table, and the reads and
// writes of entries that need no CLDB request.
#include "client/cid_cache.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/rpc_channel.h"
#include "common/clock.h"
#include "common/trace.h"
#include "rpc/client.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientCidCache;
constexpr int kMaxRows = 65535;  // rows are 16-bit

inline uint32_t NowSecs32() { return static_cast<uint32_t>(NowSecs()); }

// The IPv4 text parts of an address, for the a.b.c.d traces.
#define IP4(ip) ((ip) >> 24) & 0xff, ((ip) >> 16) & 0xff, ((ip) >> 8) & 0xff, (ip)&0xff

}  // namespace

// With an entry added at 1000 and a limit of 60, it is still good at 1060 and expired at 1061. A
// limit of 0 turns ageing off. An invalid entry does not count as expired, because it may be in
// the middle of a fill and must not be claimed by a second thread.
bool CidCache::CidCacheEntry::Expired(uint32_t nowSecs) const {
  uint32_t limit = ExpireCidCacheInSecs();
  return valid && !noDelete && limit != 0 && static_cast<uint32_t>(addedTime + limit) < nowSecs;
}

// CreateCache must run before lookups: it allocates the entries and the first server rows.
CidCache::CidCache(const char* clusterName)
    : clusterName_(clusterName != nullptr ? clusterName : ""), rpc_(DefaultRpcChannel()) {}

CidCache::~CidCache() {
  for (auto& head : volnameTab_) {
    while (head != nullptr) {
      VolnameCacheEntry* e = head;
      head = e->hashNext;
      delete e;
    }
  }
}

// Puts the cache in its empty state and may be called again to reset it. FastHit reads entries and
// rows without the mutex, so no lookup may run while the arrays are replaced. Locks are taken in
// the order cidMtx_, then volnameMtx_.
void CidCache::CreateCache(CidCacheOwner* client, bool dontCache) {
  std::lock_guard<std::mutex> g(cidMtx_);
  hardMount_.store(false);
  client_ = client;
  for (auto& b : cidTab_) b = nullptr;
  {
    std::lock_guard<std::mutex> v(volnameMtx_);
    for (auto& head : volnameTab_) {
      while (head != nullptr) {
        VolnameCacheEntry* e = head;
        head = e->hashNext;
        delete e;
      }
    }
  }
  serverTabSz_ = kFirstChunkRows;
  // Counting starts at 1 because row 0 means "no server" in entries and in returned server ids.
  serverCount_ = 1;
  dontCache_ = dontCache;
  for (auto& c : serverChunks_) c.reset();
  serverChunks_[0] = std::make_unique<FServer[]>(kFirstChunkRows);
  lruHead_ = lruTail_ = nullptr;
  cidcachep_ = std::make_unique<CidCacheEntry[]>(NumCacheEntries);
  // Each entry starts on the LRU list and in no bucket, ready to be claimed by LookupOrCreate.
  for (int i = 0; i < NumCacheEntries; i++) LruPushTail(&cidcachep_[i]);
  created_ = true;
}

// ---- LRU list and hash (caller holds cidMtx_) ----

void CidCache::LruPop(CidCacheEntry* e) {
  // Popping an entry that is already off the list does nothing, so callers need not test first.
  // Being off the list marks an entry as in use, which keeps LookupOrCreate from giving it to
  // another container.
  if (!e->inlru) return;
  if (e->lruPrev != nullptr) {
    e->lruPrev->lruNext = e->lruNext;
  } else {
    lruHead_ = e->lruNext;
  }
  if (e->lruNext != nullptr) {
    e->lruNext->lruPrev = e->lruPrev;
  } else {
    lruTail_ = e->lruPrev;
  }
  e->lruNext = e->lruPrev = nullptr;
  e->inlru = false;
}

CidCache::CidCacheEntry* CidCache::LruPopOldest() {
  // Hits served without the mutex only mark their entry; such an entry gets a
  // second round at the tail instead of being reused.
  for (int i = 0; i < NumCacheEntries && lruHead_ != nullptr; i++) {
    CidCacheEntry* e = lruHead_;
    // The exchange clears the mark, so a hit buys one more round. The loop is bounded because new
    // hits can set marks again while it runs. An invalid entry is taken at once, as it holds
    // nothing worth keeping.
    if (!e->referenced.exchange(false, std::memory_order_relaxed) || !e->valid) break;
    LruPop(e);
    LruPushTail(e);
  }
  CidCacheEntry* e = lruHead_;
  // The entry may still be valid and in its bucket; the caller must unhash it before giving it a
  // new cid.
  if (e != nullptr) LruPop(e);
  return e;
}

// The head is the end that is reused first, so this is for entries whose contents are dropped.
// Entries that were just used go to the tail.
void CidCache::LruPushFront(CidCacheEntry* e) {
  e->referenced.store(false, std::memory_order_relaxed);
  e->lruPrev = nullptr;
  e->lruNext = lruHead_;
  if (lruHead_ != nullptr) {
    lruHead_->lruPrev = e;
  } else {
    lruTail_ = e;
  }
  lruHead_ = e;
  e->inlru = true;
  // A thread in LookupOrCreate may be waiting because every entry was in use; this one can now be
  // claimed.
  if (lruWaiters_ > 0) lruCv_.notify_all();
}

void CidCache::LruPushTail(CidCacheEntry* e) {
  e->lruNext = nullptr;
  e->lruPrev = lruTail_;
  if (lruTail_ != nullptr) {
    lruTail_->lruNext = e;
  } else {
    lruHead_ = e;
  }
  lruTail_ = e;
  e->inlru = true;
  if (lruWaiters_ > 0) lruCv_.notify_all();
}

// pp points at the link that leads to p, so the bucket head and a later link are unlinked the same
// way. The bucket is found from e->cid, so this must run before the cid is changed. An entry that
// is in no bucket is left alone.
void CidCache::RemoveFromHash(CidCacheEntry* e) {
  std::atomic<CidCacheEntry*>* pp = &cidTab_[e->cid % CidTabSz];
  for (CidCacheEntry* p = pp->load(); p != nullptr; p = pp->load()) {
    if (p == e) {
      pp->store(e->hashNext.load());
      // A walker in FastHit that stands on this entry now ends early, which only sends it to the
      // locked path.
      e->hashNext.store(nullptr);
      return;
    }
    pp = &p->hashNext;
  }
}

// Packs what a lock-free hit needs into one word: cid in the upper 32 bits, first server in bits
// 16 to 31, master in the lower 16. Cid 5 with server row 3 and master row 2 gives
// 0x0000000500030002. Call it after a change to valid, the servers, the master, addedTime or
// noDelete, or FastHit goes on serving the old state.
void CidCache::Publish(CidCacheEntry* e) {
  uint64_t hit = 0;
  if (e->valid && e->numServers > 0) {
    hit = (uint64_t{e->cid} << 32) | (uint64_t{e->server[0]} << 16) | e->master;
  }
  // Stored before the release store of hit, so a reader that acquires the new hit also sees this
  // time and pin or later ones.
  e->hitMeta.store(e->addedTime | (uint64_t{e->noDelete} << 32), std::memory_order_relaxed);
  e->hit.store(hit, std::memory_order_release);
}

// Serves a hit without cidMtx_. A null result is not a failure; it means that the caller must take
// the locked path, which can refill the entry.
RpcBinding* CidCache::FastHit(uint32_t cid, bool isUpdate, uint32_t nowSecs, int* serverId) {
  // Entries are never freed, so walking a chain that changes under us is safe;
  // what is returned is checked on the entry's own published word. A walk that
  // goes astray only ends in the locked path.
  int steps = 0;
  for (CidCacheEntry* e = cidTab_[cid % CidTabSz].load(std::memory_order_acquire);
       e != nullptr && steps < NumCacheEntries; e = e->hashNext.load(std::memory_order_acquire)) {
    steps++;
    uint64_t hit = e->hit.load(std::memory_order_acquire);
    // An unpublished entry holds 0, which could match only cid 0, and GetBinding turns that away
    // first.
    if (static_cast<uint32_t>(hit >> 32) != cid) continue;
    uint64_t meta = e->hitMeta.load(std::memory_order_relaxed);
    uint32_t limit = ExpireCidCacheInSecs();
    bool pinned = (meta >> 32) != 0;
    // The same age rule as Expired, applied to the published copy because addedTime and noDelete
    // may be changing under the mutex.
    if (!pinned && limit != 0 &&
        static_cast<uint32_t>(static_cast<uint32_t>(meta) + limit) < nowSecs) {
      return nullptr;
    }
    int row = isUpdate ? static_cast<int>(hit & 0xffff) : static_cast<int>((hit >> 16) & 0xffff);
    // For an update, row 0 means that no master is known; the locked path refills the entry
    // instead of failing here.
    if (row == 0) return nullptr;
    RpcBinding* b = Row(row).rpcBinding_.load(std::memory_order_relaxed);
    if (b == nullptr) return nullptr;
    // Testing first spares repeated hits a write, which would make the processors pass the cache
    // line back and forth.
    if (!e->referenced.load(std::memory_order_relaxed)) {
      e->referenced.store(true, std::memory_order_relaxed);
    }
    if (serverId != nullptr) *serverId = row;
    return b;
  }
  return nullptr;
}

// The caller holds cidMtx_. Each CidWaiter lives on the stack of its waiting thread, so next is
// read before the flag is set, and the held mutex keeps that thread from returning before
// notify_one is done.
void CidCache::WakeupWaitersForEntry(CidCacheEntry* e) {
  CidWaiter* w = e->waiter;
  e->waiter = nullptr;
  while (w != nullptr) {
    CidWaiter* next = w->next;
    w->signalled = true;  // the waiter may return as soon as it sees this
    w->cond.notify_one();
    w = next;
  }
}

// Nothing is freed: the entry leaves its bucket and goes to the front of the LRU list for early
// reuse. Woken waiters look the cid up again, and the first to find no entry becomes the one that
// fills it. An entry still on the list keeps its place, which is why callers pop it first.
void CidCache::RemoveAndDeleteUnlocked(CidCacheEntry* e) {
  WakeupWaitersForEntry(e);
  RemoveFromHash(e);
  e->valid = false;
  Publish(e);
  if (!e->inlru) LruPushFront(e);
}

void CidCache::RemoveAndDelete(CidCacheEntry* e) {
  std::lock_guard<std::mutex> g(cidMtx_);
  RemoveAndDeleteUnlocked(e);
}

// Returns the entry off the LRU list, so the caller must put it back. When created is true the
// caller has to fill it; when false it is either valid or being filled by another thread. lk must
// hold cidMtx_ and may be released for a while during the call.
CidCache::CidCacheEntry* CidCache::LookupOrCreate(uint32_t cid, bool* created,
                                                  std::unique_lock<std::mutex>& lk) {
  for (;;) {
    for (CidCacheEntry* e = cidTab_[cid % CidTabSz]; e != nullptr; e = e->hashNext) {
      if (e->cid != cid) continue;
      LruPop(e);
      if (e->Expired(NowSecs32())) {
        VELK_GTRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, refreshing", cid);
        e->valid = false;
        // The expired entry stays in its bucket during the refill, so other threads that want this
        // cid find it and wait rather than start a second fill.
        Publish(e);
        *created = true;
      } else {
        *created = false;
      }
      return e;
    }
    CidCacheEntry* e = LruPopOldest();
    if (e == nullptr) {
      // Every entry is being filled or used: wait until one comes back. An entry
      // in use is never claimed.
      lruWaiters_++;
      lruCv_.wait(lk);
      lruWaiters_--;
      continue;  // the container may have been added meanwhile
    }
    // An invalid entry on the LRU list has already left its bucket, so only a valid one needs
    // unhashing.
    if (e->valid) RemoveFromHash(e);
    // The source cluster is kept when the entry is claimed again for the same container.
    if (e->cid != cid) e->srcCluster.reset();
    e->cid = cid;
    e->valid = false;
    e->numServers = 0;
    e->master = 0;
    e->isSnapOrMirror = false;
    e->noDelete = false;
    e->referenced.store(false, std::memory_order_relaxed);
    // Clears the old container's word before the entry joins its new bucket.
    Publish(e);
    // The new entry's own link is set before the bucket points to it, so a lock-free walker does
    // not lose the rest of the chain.
    e->hashNext.store(cidTab_[cid % CidTabSz].load());
    cidTab_[cid % CidTabSz].store(e);
    *created = true;
    return e;
  }
}

// Finds an entry without claiming it or starting a fill. The result may be an entry that is still
// being filled, so callers test valid.
CidCache::CidCacheEntry* CidCache::Lookup(uint32_t cid) {
  for (CidCacheEntry* e = cidTab_[cid % CidTabSz]; e != nullptr; e = e->hashNext) {
    if (e->cid != cid) continue;
    if (e->Expired(NowSecs32())) {
      VELK_GTRACE(Cidcache, Debug, "cidcache entry for cid %llu has expired, discarding", cid);
      // Popped first so that the removal can put it at the front of the list.
      LruPop(e);
      RemoveAndDeleteUnlocked(e);
      return nullptr;
    }
    return e;
  }
  return nullptr;
}

// Returns with cidMtx_ held through lk and the entry off the LRU list. If created is true, this
// thread alone fills the entry and later wakes its waiters; otherwise the entry is valid and has
// servers.
CidCache::CidCacheEntry* CidCache::AllocateEntry(uint32_t cid, bool isUpdate, bool* created,
                                                 std::unique_lock<std::mutex>& lk) {
  lk = std::unique_lock<std::mutex>(cidMtx_);
  for (;;) {
    CidCacheEntry* e = LookupOrCreate(cid, created, lk);
    if (*created) {
      VELK_GTRACE(Cidcache, Debug, "Created new entry for cid %llu", cid);
      return e;
    }
    if (e->valid && e->numServers > 0) {
      // A pinned entry is returned even without a master, since a refill would replace what was
      // pinned.
      if (isUpdate && e->master == 0 && !e->noDelete) {
        // No master known: fill it again for the update instead of failing until
        // the entry ages out.
        e->valid = false;
        Publish(e);
        *created = true;
        VELK_GTRACE(Cidcache, Debug, "Created new entry for cid %llu", cid);
        return e;
      }
      VELK_GTRACE(Cidcache, Debug, "Found valid entry for cid %llu, numSer %lld", cid,
                  e->numServers);
      return e;
    }
    if (e->valid) {
      // A valid entry without servers cannot serve; this thread refills it.
      e->valid = false;
      Publish(e);
      *created = true;
      return e;
    }
    // Another thread is filling it; wait for that fill to end (a loop on our own
    // flag: wake-ups without it are spurious).
    CidWaiter w;
    // Waiting releases cidMtx_ so that the filler can finish. Afterwards the loop looks the cid up
    // again instead of using e, because the fill may have failed and the entry may by now belong
    // to another container.
    w.next = e->waiter;
    e->waiter = &w;
    while (!w.signalled) w.cond.wait(lk);
  }
}

// ---- server table (caller holds cidMtx_) ----

CidCache::FServer& CidCache::Row(int row) const {
  // Chunk 0 has its own size and later chunks hold 32 rows each: row kFirstChunkRows + 40 is slot
  // 8 of chunk 2.
  if (row < kFirstChunkRows) return serverChunks_[0][row];
  int r = row - kFirstChunkRows;
  return serverChunks_[1 + r / kChunkRows][r % kChunkRows];
}

RpcBinding* CidCache::RowBinding(int row) const {
  // Row 0 gives null, so an entry without a known master needs no separate test by callers.
  if (row <= 0 || row >= serverCount_) return nullptr;
  return Row(row).rpcBinding_.load(std::memory_order_relaxed);
}

void CidCache::GrowServerTab() {
  if (serverCount_ < serverTabSz_) return;
  // The table grows by 32 rows; rows already handed out never move.
  serverChunks_[1 + (serverTabSz_ - kFirstChunkRows) / kChunkRows] =
      std::make_unique<FServer[]>(kChunkRows);
  serverTabSz_ += kChunkRows;
}

void CidCache::AddServer(int idx, RpcBinding* b, const std::string& hostname) {
  Row(idx).rpcBinding_.store(b, std::memory_order_relaxed);
  rpc_->SetServerIndexHint(b, static_cast<uint16_t>(idx));
  // A known hostname is not wiped when the server is reported again without one.
  if (!hostname.empty()) Row(idx).hostname_ = hostname;
}

// The index hint is stored with the binding and may not fit this table, so it counts only if that
// row really holds b. Otherwise the rows are searched one by one; 0 means not found.
int CidCache::RowOf(RpcBinding* b) {
  int hint = rpc_->ServerIndexHint(b);
  if (hint != 0 && hint < serverCount_ && Row(hint).rpcBinding_.load() == b) return hint;
  for (int i = 1; i < serverCount_; i++) {
    if (Row(i).rpcBinding_.load() == b) return i;
  }
  return 0;
}

// The row of b, added when b has none; 0 when the table is full.
int CidCache::AddRowFor(RpcBinding* b, const std::string& hostname) {
  int hint = rpc_->ServerIndexHint(b);
  if (hint != 0 && hint < serverCount_ && Row(hint).rpcBinding_.load() == b) {
    VELK_GTRACE(Cidcache, Debug,
                "PopulateEntry: Matched binding %p with index %lld and host IP "
                "%lld.%lld.%lld.%lld:%lld",
                b, hint, IP4(rpc_->PeerAddress(b) >> 32), rpc_->PeerAddress(b) & 0xffff);
    if (!hostname.empty()) Row(hint).hostname_ = hostname;
    return hint;
  }
  uint64_t peer = rpc_->PeerAddress(b);
  VELK_GTRACE(Cidcache, Debug,
              "PopulateEntry: Mismatch of server index %lld of binding %p, for peer "
              "%lld.%lld.%lld.%lld:%lld",
              hint, b, IP4(peer >> 32), peer & 0xffff);
  int row = 0;
  for (int i = 1; i < serverCount_; i++) {
    if (Row(i).rpcBinding_.load() == b) {
      row = i;
      VELK_GTRACE(Cidcache, Debug,
                  "PopulateEntry: Found binding %p with index %lldand host IP "
                  "%lld.%lld.%lld.%lld:%lld",
                  b, i, IP4(peer >> 32), peer & 0xffff);
      break;
    }
  }
  if (row == 0) {
    // Rows are stored in 16 bits, so the last row given out is 65534.
    if (serverCount_ >= kMaxRows) return 0;
    GrowServerTab();
    row = serverCount_++;
  }
  VELK_GTRACE(Cidcache, Debug,
              "PopulateEntry: Adding binding %p with server index %lld for peer with %lld IPs:", b,
              row, 1);
  VELK_GTRACE(Cidcache, Debug, "PopulateEntry: binding <%p> IP address: %lld.%lld.%lld.%lld:%lld",
              b, IP4(peer >> 32), peer & 0xffff);
  AddServer(row, b, hostname);
  return row;
}

// s must have at least one address, which callers check. The port of the first address is used for
// all, and addresses after the fifth are ignored.
RpcBinding* CidCache::GetBindingTo(const Server& s) {
  uint32_t ips[5];
  int n = 0;
  for (const IPAddress& a : s.ips()) {
    if (n == 5) break;
    ips[n++] = static_cast<uint32_t>(a.host());
  }
  uint16_t port = static_cast<uint16_t>(s.ips(0).port() & 0xffff);
  return rpc_->GetBinding(ips, n, port, clusterName_.c_str());
}

// Replaces the servers, master and time of an entry that the caller holds under cidMtx_, and
// returns the number of servers. valid is left as it was: the caller sets it after a fill, or
// removes the entry when the result is 0.
int CidCache::PopulateEntry(CidCacheEntry* e, const cldb::ContainerInfo& rawCinfo,
                            const char* srcClusterName) {
  e->isSnapOrMirror = rawCinfo.has_snapshotid() || rawCinfo.has_mirrorcontainer();
  cldb::ContainerInfo cinfo;
  *cinfo.mutable_aservers() = rawCinfo.aservers();
  // The sort works in place, hence the copy; a single server needs no ordering.
  if (rawCinfo.aservers_size() > 1) {
    rpc::SortActiveServers(&cinfo, myTopology_ ? myTopology_->data() : nullptr,
                           myTopology_ ? static_cast<int>(myTopology_->size()) : 0);
  }
  uint16_t local[CidCacheEntry::MaxReplicas];
  uint16_t remote[CidCacheEntry::MaxReplicas];
  int nl = 0, nr = 0;
  int visited = 0;
  for (const Server& s : cinfo.aservers()) {
    // Counts servers looked at, not those accepted, so one without addresses uses up a place too.
    // The limit also keeps the two local arrays in bounds.
    if (visited++ == CidCacheEntry::MaxReplicas) break;
    if (s.ips_size() == 0) {
      VELK_GTRACE(Cidcache, Err, "ContainerInfo reported with a server with no ips for cid: %llu",
                  e->cid);
      continue;
    }
    std::string hostname;
    for (const IPAddress& a : s.ips()) {
      uint32_t ip = static_cast<uint32_t>(a.host());
      VELK_GTRACE(Cidcache, Debug,
                  "PopulateEntry: For CID %llu received host IP %llu.%llu.%llu.%llu", e->cid,
                  IP4(ip));
      if (hostname.empty() && a.has_hostname()) hostname = a.hostname();
    }
    RpcBinding* b = GetBindingTo(s);
    int row = AddRowFor(b, hostname);
    if (row == 0) continue;
    // Servers on this host go before the others because reads use server[0]. If the sorted rows
    // are 4, 7 and 2 and only 7 is local, the entry gets 7, 4, 2.
    if (rpc_->IsPeerLocal(b)) {
      local[nl++] = static_cast<uint16_t>(row);
    } else {
      remote[nr++] = static_cast<uint16_t>(row);
    }
  }
  int n = 0;
  for (int i = 0; i < nl; i++) e->server[n++] = local[i];
  for (int i = 0; i < nr; i++) e->server[n++] = remote[i];
  e->numServers = static_cast<uint8_t>(n);
  e->master = 0;
  if (rawCinfo.has_mserver() && rawCinfo.mserver().ips_size() > 0) {
    RpcBinding* mb = GetBindingTo(rawCinfo.mserver());
    // Look the master up in our own table whatever the shared hint says; a master
    // we have not met yet gets a row of its own (it serves updates only).
    int row = RowOf(mb);
    // With no usable server the caller drops the entry, so no row is spent on its master.
    if (row == 0 && n > 0) {
      std::string hostname;
      for (const IPAddress& a : rawCinfo.mserver().ips()) {
        if (hostname.empty() && a.has_hostname()) hostname = a.hostname();
      }
      row = AddRowFor(mb, hostname);
    }
    e->master = static_cast<uint16_t>(row);
  }
  if (srcClusterName != nullptr) e->srcCluster = std::string(srcClusterName);
  e->addedTime = NowSecs32();
  // During a fill valid is still false and this publishes 0; the caller publishes again once it
  // sets valid. For an entry that was already valid, this is what makes the new servers visible.
  Publish(e);
  return n;
}

// ---- public operations ----

RpcBinding* CidCache::GetBinding(uint32_t cid, bool isUpdate, int* serverId) {
  VELK_GTRACE(Cidcache, Debug, "GetBinding: for cid %lld", cid);
  if (serverId != nullptr) *serverId = 0;
  if (cid == 0) {
    VELK_GTRACE(Cidcache, Err, "GetBinding failed, req for invalid cid 0");
    return nullptr;
  }
  // Most calls are hits on a valid entry: served from its published word.
  if (RpcBinding* b = FastHit(cid, isUpdate, NowSecs32(), serverId); b != nullptr) return b;
  std::unique_lock<std::mutex> lk;
  CidCacheEntry* e = AllocateAndFillEntry(cid, isUpdate, lk);
  if (e == nullptr) {
    VELK_GTRACE(Cidcache, Err,
                "GetBinding failed, could not allocate entry for cid %llu, in cidcache", cid);
    return nullptr;
  }
  // Reads fall back to the master when the entry lists no servers. Row 0 then yields a null
  // binding.
  int row = (isUpdate || e->numServers == 0) ? e->master : e->server[0];
  if (serverId != nullptr) *serverId = row;
  RpcBinding* b = RowBinding(row);
  // An entry left off the list could not be reused, and enough of them would leave LookupOrCreate
  // waiting. The tail marks it as just used.
  if (!e->inlru) LruPushTail(e);
  return b;
}

// Stores servers the caller already knows. A valid entry is overwritten, not merged, and its age
// starts again.
RpcBinding* CidCache::AddContainerInfo(uint32_t cid, const cldb::ContainerInfo& cinfo,
                                       bool isUpdate, const char* srcClusterName) {
  if (cinfo.aservers_size() == 0 || cid == 0) {
    VELK_GTRACE(Cidcache, Err, "AddContainerInfo failed, no servers found for cid %lld", cid);
    return nullptr;
  }
  bool created;
  std::unique_lock<std::mutex> lk;
  // isUpdate is not passed on: the entry is rewritten below in either case, so a missing master
  // needs no special refill.
  CidCacheEntry* e = AllocateEntry(cid, false, &created, lk);
  if (srcClusterName != nullptr) {
    VELK_GTRACE(Cidcache, Debug, "Setting srcCluster %s, Cid %llu", srcClusterName, cid);
  }
  if (PopulateEntry(e, cinfo, srcClusterName) == 0) {
    // This drops the entry even if it was valid before, since its old servers are already
    // overwritten. It also wakes any waiters, which would otherwise sleep on.
    RemoveAndDeleteUnlocked(e);
    lk.unlock();
    VELK_GTRACE(Cidcache, Err, "AddContainerInfo failed, no servers found for cid %lld", cid);
    return nullptr;
  }
  // Threads wait only on invalid entries, so one that was found valid has nobody to wake and
  // PopulateEntry has published it.
  if (created) {
    e->valid = true;
    Publish(e);
    WakeupWaitersForEntry(e);
  }
  RpcBinding* b = RowBinding(isUpdate ? e->master : e->server[0]);
  if (!e->inlru) LruPushTail(e);
  return b;
}

// Takes a server that failed out of the entry; serverId is the row that GetBinding handed out.
// Pinned entries keep their servers, and an entry being filled is left to its filler.
void CidCache::RemoveServer(uint32_t cid, RpcBinding* /*binding*/, bool isUpdate, int serverId) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry* e = cidTab_[cid % CidTabSz];
  while (e != nullptr && e->cid != cid) e = e->hashNext;
  if (e == nullptr || !e->valid || e->noDelete) return;
  int n = 0;
  // Closes the gap and keeps the order, so the next read goes to the next choice: 7, 4, 2 without
  // 7 becomes 4, 2.
  for (int i = 0; i < e->numServers; i++) {
    if (e->server[i] != serverId) e->server[n++] = e->server[i];
  }
  e->numServers = static_cast<uint8_t>(n);
  Publish(e);
  // With no server left, or after an update failed at the master, the whole entry goes, so the
  // next lookup fills it afresh. A failed read at the master's row leaves master as it is.
  if (n == 0 || (isUpdate && serverId == e->master)) {
    LruPop(e);
    RemoveAndDeleteUnlocked(e);
  }
}

void CidCache::RemoveEntryForCid(uint32_t cid) {
  bool pinned = false;
  {
    std::lock_guard<std::mutex> g(cidMtx_);
    CidCacheEntry* e = cidTab_[cid % CidTabSz];
    while (e != nullptr && e->cid != cid) e = e->hashNext;
    if (e != nullptr) {
      pinned = e->noDelete;
      // An entry being filled is left alone because its filler and waiters still use it.
      if (e->valid && !e->noDelete) {
        LruPop(e);
        RemoveAndDeleteUnlocked(e);
      }
    }
  }
  // Done after cidMtx_ is released, and also when the cid had no entry. A pin protects the volume
  // entry as well.
  if (!pinned) RemoveVolumeEntryForCid(cid);
}

// Answers from the cache alone: 0 for a container that is unknown, expired or still being filled.
int CidCache::NumFileServers(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry* e = Lookup(cid);
  return e != nullptr && e->valid ? e->numServers : 0;
}

bool CidCache::IsSnapOrMirror(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry* e = Lookup(cid);
  return e != nullptr && e->valid && e->isSnapOrMirror;
}

// Pins a container that is already cached and valid; for others it does nothing. A pinned entry
// does not age and is skipped by RemoveServer and RemoveEntryForCid.
void CidCache::setNoDelete(uint32_t cid, bool val) {
  std::lock_guard<std::mutex> g(cidMtx_);
  CidCacheEntry* e = Lookup(cid);
  if (e != nullptr && e->valid) {
    e->noDelete = val;
    // FastHit reads the pin from the published word, so the change must be published.
    Publish(e);
  }
}

// The one address becomes both the only server and the master, so reads and updates go to the same
// place.
RpcBinding* CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                                     bool isUpdate) {
  cldb::ContainerInfo ci;
  IPAddress* a = ci.add_aservers()->add_ips();
  a->set_host(static_cast<int32_t>(ip));
  a->set_port(port);
  if (hostname != nullptr && hostname[0] != '\0') a->set_hostname(hostname);
  *ci.mutable_mserver()->add_ips() = *a;
  VELK_GTRACE(Cidcache, Debug, "AddEntryForCid: cid %lld, ip:%lld, port: %lld", cid, ip, port);
  return AddContainerInfo(cid, ci, isUpdate, nullptr);
}

RpcBinding* CidCache::AddEntriesForCid(uint32_t cid, int numServers, const uint32_t* ip,
                                       const uint16_t* port, bool isUpdate) {
  if (numServers < 1 || ip == nullptr || port == nullptr) return nullptr;
  cldb::ContainerInfo ci;
  // Each address becomes a server of its own, not a further address of one server.
  for (int i = 0; i < numServers; i++) {
    IPAddress* a = ci.add_aservers()->add_ips();
    a->set_host(static_cast<int32_t>(ip[i]));
    a->set_port(port[i]);
    VELK_GTRACE(Cidcache, Debug, "AddEntriesForCid: cid %lld, ip %lld, port %lld", cid, ip[i],
                port[i]);
  }
  // The first address is also the master, the target of updates.
  IPAddress* m = ci.mutable_mserver()->add_ips();
  m->set_host(static_cast<int32_t>(ip[0]));
  m->set_port(port[0]);
  return AddContainerInfo(cid, ci, isUpdate, nullptr);
}

// The host names, and *master when it is set, are copies made with strdup that the caller must
// free. Returns -1 when no entry can be had.
int CidCache::GetHostsPortsForCid(uint32_t cid, std::vector<char*>* hostnames,
                                  std::vector<uint16_t>* ports, const char** master,
                                  uint16_t* master_port) {
  std::unique_lock<std::mutex> lk;
  CidCacheEntry* e = AllocateAndFillEntry(cid, false, lk);
  if (e == nullptr) return -1;
  if (hostnames != nullptr && ports != nullptr) {
    for (int i = 0; i < e->numServers; i++) {
      const FServer& row = Row(e->server[i]);
      // Skips the port along with the missing name, so both vectors stay in step; there may be
      // fewer pairs than servers.
      if (row.hostname_.empty()) continue;
      char* copy = strdup(row.hostname_.c_str());
      if (copy == nullptr) {
        VELK_GTRACE(Cidcache, Err, "Failed to allocate hostname %s for cid %llu",
                    row.hostname_.c_str(), cid);
        break;
      }
      hostnames->push_back(copy);
      ports->push_back(static_cast<uint16_t>(rpc_->PeerAddress(row.rpcBinding_.load()) & 0xffff));
    }
  }
  RpcBinding* mb = RowBinding(e->master);
  // *master is left untouched when the master or its name is unknown, so the caller should set it
  // beforehand. The port is 0 if there is no master.
  if (master != nullptr && mb != nullptr && !Row(e->master).hostname_.empty()) {
    char* copy = strdup(Row(e->master).hostname_.c_str());
    if (copy != nullptr) *master = copy;
  }
  if (master_port != nullptr) {
    *master_port = mb != nullptr ? static_cast<uint16_t>(rpc_->PeerAddress(mb) & 0xffff) : 0;
  }
  if (!e->inlru) LruPushTail(e);
  return 0;
}

int CidCache::GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts) {
  std::unique_lock<std::mutex> lk;
  CidCacheEntry* e = AllocateAndFillEntry(cid, false, lk);
  if (e == nullptr) return -1;
  if (ipPorts != nullptr) {
    for (int i = 0; i < e->numServers; i++) {
      // Each value has the IPv4 address in its upper 32 bits and the port in the lowest 16.
      ipPorts->push_back(rpc_->PeerAddress(Row(e->server[i]).rpcBinding_.load()));
    }
  }
  if (!e->inlru) LruPushTail(e);
  return 0;
}

// ---- checks for tests ----

std::string CidCache::CheckInvariants() {
  // Returns the first broken rule as text, or an empty string. It holds cidMtx_ throughout, so
  // fills in progress are seen in a settled state.
  std::lock_guard<std::mutex> g(cidMtx_);
  if (!created_) return "not created";
  int onList = 0;
  for (CidCacheEntry* e = lruHead_; e != nullptr; e = e->lruNext) {
    if (!e->inlru) return "entry on the list without inlru";
    if (++onList > NumCacheEntries) return "LRU list has a cycle";
    if (e->lruNext == nullptr && e != lruTail_) return "LRU tail mismatch";
  }
  int inHash = 0;
  for (int b = 0; b < CidTabSz; b++) {
    for (CidCacheEntry* e = cidTab_[b]; e != nullptr; e = e->hashNext) {
      if (e->cid % CidTabSz != static_cast<uint32_t>(b)) return "entry in the wrong bucket";
      if (++inHash > NumCacheEntries) return "bucket chain has a cycle";
      // An invalid entry stays in a bucket only while it is being filled, and then it must be off
      // the list or it could be claimed twice.
      if (!e->valid && e->inlru) return "invalid entry in a bucket and on the LRU list";
    }
  }
  int inlru = 0;
  for (int i = 0; i < NumCacheEntries; i++) {
    CidCacheEntry& e = cidcachep_[i];
    if (e.inlru) inlru++;
    bool hashed = false;
    for (CidCacheEntry* p = cidTab_[e.cid % CidTabSz]; p != nullptr; p = p->hashNext) {
      if (p == &e) hashed = true;
    }
    if (e.valid && !hashed) return "valid entry outside its bucket";
    // Such an entry could be reached by neither lookup nor reuse and would be lost.
    if (!e.inlru && !hashed) return "entry neither hashed nor on the LRU list";
    if (e.waiter != nullptr && e.inlru) return "waiters on an idle entry";
    if (e.valid) {
      if (e.numServers > CidCacheEntry::MaxReplicas) return "too many servers";
      for (int k = 0; k < e.numServers; k++) {
        if (e.server[k] == 0 || e.server[k] >= serverCount_ ||
            Row(e.server[k]).rpcBinding_.load() == nullptr) {
          return "server row without binding";
        }
      }
      if (e.master >= serverCount_ ||
          (e.master != 0 && Row(e.master).rpcBinding_.load() == nullptr)) {
        return "master row without binding";
      }
    }
  }
  if (inlru != onList) return "inlru count differs from the list";
  if (Row(0).rpcBinding_.load() != nullptr) return "row 0 holds a server";
  for (int i = 0; i < NumCacheEntries; i++) {
    CidCacheEntry& e = cidcachep_[i];
    // Rebuilds the word as Publish packs it, to catch a change that was not followed by a Publish.
    uint64_t hit = e.hit.load();
    uint64_t want = e.valid && e.numServers > 0
                        ? (uint64_t{e.cid} << 32) | (uint64_t{e.server[0]} << 16) | e.master
                        : 0;
    if (hit != want) return "published hit differs from the entry";
  }
  return "";
}

// Lets a test see that threads have really blocked on a fill before it lets that fill end.
int CidCache::WaitersForCid(uint32_t cid) {
  std::lock_guard<std::mutex> g(cidMtx_);
  int n = 0;
  for (CidCacheEntry* e = cidTab_[cid % CidTabSz]; e != nullptr; e = e->hashNext) {
    if (e->cid != cid) continue;
    for (CidWaiter* w = e->waiter; w != nullptr; w = w->next) n++;
  }
  return n;
}

int CidCache::ServerTabSize() {
  std::lock_guard<std::mutex> g(cidMtx_);
  return serverTabSz_;
}

}  // namespace velk::fs
