// Fidmap: a client's cache of the fids of the chunks of its files. Beyond its
// first 64 KiB a file lives in chunks of its chunk size, each with a fid of its
// own. The map keeps groups of four consecutive chunks of one file: a read miss
// fetches the whole group in one request, a write miss has the file server
// allocate the one chunk it needs. While one thread fills a group, the others
// that need it wait for the fill instead of sending the same request. Up to
// 4097 groups are made, then the least recently used one is reused.
//
// The fills go through FidmapSource (the file client), called without the
// map's lock. A fill writes into an empty copy that is installed under the
// lock (a chunk a fetch's reply leaves out is a hole), and a group being
// filled is never handed to another file. An allocation that names a fid
// another chunk of the file holds in the map is refused.
//
// Thread safety: one mutex guards the map; it is never held during a fill.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/common.pb.h"

namespace velk::fs {

class Inode;

// What the map needs of the file client: the two fill requests.
class FidmapSource {
 public:
  // The fids of `count` chunks from chunkIdx on into fids[0..count-1]; bit i
  // of *validBitmap set for each fid returned. 0 or an error number.
  virtual int FetchFidsForChunks(Inode* inode, uint64_t chunkIdx, int count, FidMsg* fids,
                                 uint32_t* validBitmap) = 0;
  // The same, and whether the reply may reach the file's end: false only when
  // it said that the file goes on past the chunks asked for.
  virtual int FetchFidsToEnd(Inode* inode, uint64_t chunkIdx, int count, FidMsg* fids,
                             uint32_t* validBitmap, bool* mayReachEnd) {
    *mayReachEnd = true;
    return FetchFidsForChunks(inode, chunkIdx, count, fids, validBitmap);
  }
  // Has the file server allocate chunk chunkIdx; its fid into *fid. 0 or an error.
  virtual int AllocateFid(Inode* inode, uint64_t chunkIdx, FidMsg* fid) = 0;

 protected:
  ~FidmapSource() = default;
};

// A caller's one-entry cache of the last chunk fid it used.
struct SecondaryFid {
  uint64_t chunkIdx = ~0ull;  // all ones: empty
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

class Fidmap {
 public:
  static constexpr int kMaxFids = 4;
  static constexpr uint32_t kFidTabSz = 4097;
  static constexpr int32_t kFidLruSz = 4096;
  static constexpr uint64_t kPrimarySize = 65536;

  Fidmap() = default;
  ~Fidmap();
  Fidmap(const Fidmap&) = delete;
  Fidmap& operator=(const Fidmap&) = delete;

  // The fid that holds file offset `offset`: the primary fid below 64 KiB or
  // for a chunk size of 0, else the chunk's. isUpdate asks for a chunk with
  // storage (allocated when needed); a read accepts a chunk without storage
  // (cid 0, a hole) only as the servers give it now: a cached one, in the map
  // or in sfid, is fetched again. Returns 0 or the fill's error; an
  // allocation naming a fid that another chunk of the file has in the map
  // fails with EIO and leaves nothing of the group cached.
  int GetFidForOffset(FidmapSource* client, Inode* inode, uint64_t offset, bool isUpdate,
                      FidMsg* fid, SecondaryFid* sfid);
  // Forgets the cached fid of the chunk of `offset` (after a stale-fid error).
  void ClearEntryForOffset(Inode* inode, uint64_t offset);
  // Forgets every cached chunk fid of a file (after truncation).
  void ClearAllEntriesForFid(const FidMsg* fid);

  // Groups made so far, and threads waiting for fills now (for tests).
  int32_t numEntries() const;
  int numWaiters() const;

 private:
  struct FidWaiter {
    FidWaiter* next = nullptr;
    std::condition_variable cv;
    bool signalled = false;
  };
  struct FidEntry {
    uint64_t feId = 0;
    FidMsg pfid;
    uint8_t valid = 0;  // 4 bits
    bool filling = false;
    bool inlru = false;
    bool inhash = false;
    FidMsg fids[kMaxFids];
    FidEntry* lruNext = nullptr;
    FidEntry* lruPrev = nullptr;
    FidEntry* hashNext = nullptr;
    FidWaiter* waiters = nullptr;
  };

  static uint32_t Bucket(const FidMsg& pfid, uint64_t feId);
  FidEntry* FindLocked(const FidMsg& pfid, uint64_t feId, uint32_t hv) const;
  void LruPop(FidEntry* fe);
  void LruPushHead(FidEntry* fe);
  void LruPushTail(FidEntry* fe);
  void RemoveFromHash(FidEntry* fe, uint32_t hv);
  FidEntry* LruPopHead();
  // A chunk fid as a key: cid and cinum, uniq.
  struct SlotKey {
    uint64_t cidCinum;
    uint32_t uniq;
    bool operator==(const SlotKey& o) const { return cidCinum == o.cidCinum && uniq == o.uniq; }
  };
  struct SlotKeyHash {
    size_t operator()(const SlotKey& k) const {
      return std::hash<uint64_t>()((k.cidCinum ^ k.uniq) * 0x9E3779B97F4A7C15ull);
    }
  };
  static SlotKey KeyOf(const FidMsg& f);
  // Every write of a slot goes through here, so that slots_ names each slot
  // that holds a fid.
  void SetSlotLocked(FidEntry* fe, int i, const FidMsg& fid);
  // Whether a chunk of file pfid other than chunkIdx has fid in the map.
  bool UsedByAnotherChunkLocked(const FidMsg& pfid, uint64_t chunkIdx, const FidMsg& fid) const;

  mutable std::mutex mtx_;
  int32_t lruLen_ = 0;
  int waiting_ = 0;
  FidEntry* lruHead_ = nullptr;
  FidEntry* lruTail_ = nullptr;
  FidEntry* map_[kFidTabSz] = {};
  std::vector<std::unique_ptr<FidEntry>> all_;
  // The slots that hold each fid (cid not 0), whatever their valid bits: at
  // most four per entry.
  std::unordered_multimap<SlotKey, std::pair<FidEntry*, int>, SlotKeyHash> slots_;
};

}  // namespace velk::fs
