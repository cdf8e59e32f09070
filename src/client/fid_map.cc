/*
 * Answers which fid holds a file offset, and asks the file client only when neither the caller's
 * one-entry cache nor the map can tell. An entry is found through its hash chain and reused
 * through a list ordered by last use. GetFidForOffset marks an entry as filling, drops the lock
 * for the request, takes it again to install the result, and wakes the waiters, which search anew.
 * The list, hash and slot helpers take no lock themselves and rely on the caller holding mtx_.
 */
#include "client/fid_map.h"

#include <cerrno>

#include "client/inode.h"
#include "common/common_records.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientFidMap;

void FillSfid(SecondaryFid* sfid, uint64_t chunkIdx, const FidMsg& fid) {
  if (sfid == nullptr) return;
  sfid->chunkIdx = chunkIdx;
  sfid->cid = fid.cid();
  sfid->cinum = fid.cinum();
  sfid->uniq = fid.uniq();
}
}  // namespace

Fidmap::~Fidmap() = default;

// Neighbouring groups of a file land in neighbouring buckets: uniq 10, cinum 5 and feId 2 give 17
// % 4097 = 17, and feId 3 gives 18. The 32-bit sum may wrap, which only changes the bucket.
uint32_t Fidmap::Bucket(const FidMsg& pfid, uint64_t feId) {
  uint32_t fsum = pfid.uniq() + pfid.cinum();
  return static_cast<uint32_t>((feId + fsum) % kFidTabSz);
}

int32_t Fidmap::numEntries() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return lruLen_;
}

int Fidmap::numWaiters() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return waiting_;
}

Fidmap::FidEntry* Fidmap::FindLocked(const FidMsg& pfid, uint64_t feId, uint32_t hv) const {
  for (FidEntry* fe = map_[hv]; fe != nullptr; fe = fe->hashNext) {
    if (fe->feId == feId && SameFid(fe->pfid, pfid)) return fe;
  }
  return nullptr;
}

void Fidmap::LruPop(FidEntry* fe) {
  if (!fe->inlru) return;
  if (fe->lruPrev != nullptr) {
    fe->lruPrev->lruNext = fe->lruNext;
  } else {
    lruHead_ = fe->lruNext;
  }
  if (fe->lruNext != nullptr) {
    fe->lruNext->lruPrev = fe->lruPrev;
  } else {
    lruTail_ = fe->lruPrev;
  }
  fe->lruNext = fe->lruPrev = nullptr;
  fe->inlru = false;
}

void Fidmap::LruPushHead(FidEntry* fe) {
  if (fe->inlru) return;
  fe->lruPrev = nullptr;
  fe->lruNext = lruHead_;
  if (lruHead_ != nullptr) {
    lruHead_->lruPrev = fe;
  } else {
    lruTail_ = fe;
  }
  lruHead_ = fe;
  fe->inlru = true;
}

void Fidmap::LruPushTail(FidEntry* fe) {
  if (fe->inlru) return;
  fe->lruNext = nullptr;
  fe->lruPrev = lruTail_;
  if (lruTail_ != nullptr) {
    lruTail_->lruNext = fe;
  } else {
    lruHead_ = fe;
  }
  lruTail_ = fe;
  fe->inlru = true;
}

// hv must be the bucket the entry was linked under. With another one the scan would miss it, and
// clearing hashNext would cut the chain behind it.
void Fidmap::RemoveFromHash(FidEntry* fe, uint32_t hv) {
  if (!fe->inhash) return;
  for (FidEntry** link = &map_[hv]; *link != nullptr; link = &(*link)->hashNext) {
    if (*link == fe) {
      *link = fe->hashNext;
      break;
    }
  }
  fe->hashNext = nullptr;
  fe->inhash = false;
}

// lruLen_ counts the entries made and does not drop when one leaves the list. With 4097 made, the
// head is reused; if the list is empty because all are being filled, one more is made rather than
// waiting.
Fidmap::FidEntry* Fidmap::LruPopHead() {
  if (lruHead_ != nullptr && lruLen_ > kFidLruSz) {
    FidEntry* fe = lruHead_;
    LruPop(fe);
    return fe;
  }
  all_.push_back(std::make_unique<FidEntry>());
  lruLen_++;
  return all_.back().get();
}

int Fidmap::GetFidForOffset(FidmapSource* client, Inode* inode, uint64_t offset, bool isUpdate,
                            FidMsg* fid, SecondaryFid* sfid) {
  uint64_t chunkSize = inode->ChunkSize();
  if (offset < kPrimarySize || chunkSize == 0) {
    *fid = inode->primaryFid();
    return 0;
  }
  uint64_t chunkIdx = offset / chunkSize;
  // A chunk without storage may have been given some since it was cached (by
  // another client): it is looked up again, by a read as by a write.
  if (sfid != nullptr && sfid->chunkIdx == chunkIdx && sfid->cid != 0) {
    // Only the chunk index was compared, so a SecondaryFid must not be carried from one file to
    // another.
    fid->set_cid(sfid->cid);
    fid->set_cinum(sfid->cinum);
    fid->set_uniq(sfid->uniq);
    return 0;
  }
  const FidMsg& pfid = inode->primaryFid();
  // With 64 MiB chunks, offset 600 MiB is chunk 9: group 2, slot 1, bit value 2.
  uint64_t feId = chunkIdx / kMaxFids;
  int idx = static_cast<int>(chunkIdx % kMaxFids);
  uint8_t bit = static_cast<uint8_t>(1u << idx);
  uint32_t hv = Bucket(pfid, feId);

  std::unique_lock<std::mutex> lk(mtx_);
  FidEntry* fe;
  for (;;) {
    fe = FindLocked(pfid, feId, hv);
    if (fe == nullptr) break;
    // A valid slot with cid 0 is a known hole and counts as a miss, so it is asked for again.
    bool hit = (fe->valid & bit) != 0 && fe->fids[idx].cid() != 0;
    if (hit) {
      *fid = fe->fids[idx];
      // A group being filled is off the LRU and stays off it.
      if (fe->inlru) {
        LruPop(fe);
        LruPushTail(fe);
      }
      lk.unlock();
      FillSfid(sfid, chunkIdx, *fid);
      return 0;
    }
    if (!fe->filling) {
      // Off the list, the entry cannot be picked by LruPopHead for another group while the lock is
      // down.
      LruPop(fe);
      fe->filling = true;
      break;
    }
    // The waiter lives on this thread's stack. That works because this function does not return
    // before the filler has unlinked and signalled it.
    FidWaiter w;
    w.next = fe->waiters;
    fe->waiters = &w;
    waiting_++;
    // Waking proves only that the fill ended. It may have failed or allocated a different chunk,
    // so the loop looks the group up again.
    w.cv.wait(lk, [&w] { return w.signalled; });
    waiting_--;
  }
  if (fe == nullptr) {
    fe = LruPopHead();
    // The old bucket comes from the old pfid and feId, so this must run before they are
    // overwritten.
    if (fe->inhash) RemoveFromHash(fe, Bucket(fe->pfid, fe->feId));
    fe->hashNext = map_[hv];
    map_[hv] = fe;
    fe->inhash = true;
    fe->pfid = pfid;
    fe->feId = feId;
    fe->waiters = nullptr;
    fe->valid = 0;
    // A reused entry starts empty: nothing of the group it held is kept.
    for (int i = 0; i < kMaxFids; i++) SetSlotLocked(fe, i, FidMsg());
    fe->filling = true;
  }
  // The fill works on a copy; other threads may still read the entry's fids.
  // The copy starts empty, so that a chunk a fetch's reply leaves out has no
  // fid (a hole), whatever the entry held for it before (a stale fid).
  FidMsg fids[kMaxFids];
  lk.unlock();

  int err;
  uint32_t validBitmap = 0;
  if (isUpdate) {
    err = client->AllocateFid(inode, chunkIdx, &fids[idx]);
  } else {
    err = client->FetchFidsForChunks(inode, feId * kMaxFids, kMaxFids, fids, &validBitmap);
  }

  lk.lock();
  FidWaiter* waiters = fe->waiters;
  fe->waiters = nullptr;
  fe->filling = false;
  if (err == 0 && isUpdate && UsedByAnotherChunkLocked(pfid, chunkIdx, fids[idx])) {
    // Two chunks of one file never share a fid: data written under this one
    // would land in the other chunk.
    VELK_GTRACE(Client, Err,
                "AllocateFid for chunk %llu of %llu.%llu.%llu gave %llu.%llu.%llu, the fid of "
                "another of its chunks",
                chunkIdx, VELK_FID_ARGS(pfid), VELK_FID_ARGS(fids[idx]));
    err = EIO;
  }
  if (err != 0) {
    // A failed group leaves the hash, so woken waiters do not find it and one of them starts a new
    // fill. At the list's head it is the first to be reused.
    RemoveFromHash(fe, hv);
    fe->valid = 0;
    LruPushHead(fe);
  } else {
    if (isUpdate) {
      SetSlotLocked(fe, idx, fids[idx]);
      // An allocation answers for one chunk, so the other three slots and their bits stay as they
      // were. A fetch replaces all four.
      fe->valid |= bit;
    } else {
      for (int i = 0; i < kMaxFids; i++) SetSlotLocked(fe, i, fids[i]);
      fe->valid = static_cast<uint8_t>(validBitmap & 0xF);
    }
    *fid = fe->fids[idx];
    LruPushTail(fe);
  }
  for (FidWaiter* w = waiters; w != nullptr;) {
    FidWaiter* next = w->next;  // w may be gone once signalled
    w->signalled = true;
    w->cv.notify_one();
    w = next;
  }
  lk.unlock();
  // Uses the caller's own copy, since the entry may change as soon as the lock is released.
  if (err == 0) FillSfid(sfid, chunkIdx, *fid);
  return err;
}

Fidmap::SlotKey Fidmap::KeyOf(const FidMsg& f) {
  return SlotKey{uint64_t{f.cid()} << 32 | f.cinum(), f.uniq()};
}

void Fidmap::SetSlotLocked(FidEntry* fe, int i, const FidMsg& fid) {
  // This is a reference into the slot, so its key must leave slots_ before the assignment below
  // overwrites it.
  const FidMsg& old = fe->fids[i];
  if (old.cid() != 0) {
    auto [it, end] = slots_.equal_range(KeyOf(old));
    for (; it != end; ++it) {
      if (it->second.first == fe && it->second.second == i) {
        slots_.erase(it);
        break;
      }
    }
  }
  fe->fids[i] = fid;
  if (fid.cid() != 0) slots_.emplace(KeyOf(fid), std::make_pair(fe, i));
}

bool Fidmap::UsedByAnotherChunkLocked(const FidMsg& pfid, uint64_t chunkIdx,
                                      const FidMsg& fid) const {
  auto [it, end] = slots_.equal_range(KeyOf(fid));
  for (; it != end; ++it) {
    const FidEntry* e = it->second.first;
    const int i = it->second.second;
    // slots_ also lists slots whose bit was cleared or whose entry left the hash, and those do not
    // count as use. The chunk number is rebuilt from the entry: feId 2, slot 1 is 2 * 4 + 1 = 9,
    // so finding chunk 9's own slot is no conflict.
    if (e->inhash && (e->valid & (1u << i)) != 0 && SameFid(e->pfid, pfid) &&
        e->feId * kMaxFids + static_cast<uint64_t>(i) != chunkIdx) {
      return true;
    }
  }
  return false;
}

void Fidmap::ClearEntryForOffset(Inode* inode, uint64_t offset) {
  uint64_t chunkSize = inode->ChunkSize();
  if (chunkSize == 0 || offset < kPrimarySize) return;
  uint64_t chunkIdx = offset / chunkSize;
  uint64_t feId = chunkIdx / kMaxFids;
  const FidMsg& pfid = inode->primaryFid();
  std::lock_guard<std::mutex> lk(mtx_);
  FidEntry* fe = FindLocked(pfid, feId, Bucket(pfid, feId));
  // Only the bit goes. The fid stays in the slot and in slots_ until SetSlotLocked replaces it.
  if (fe != nullptr) fe->valid &= static_cast<uint8_t>(~(1u << (chunkIdx % kMaxFids)));
}

void Fidmap::ClearAllEntriesForFid(const FidMsg* fid) {
  std::lock_guard<std::mutex> lk(mtx_);
  for (uint32_t b = 0; b < kFidTabSz; b++) {
    for (FidEntry* fe = map_[b]; fe != nullptr; fe = fe->hashNext) {
      if (SameFid(fe->pfid, *fid)) fe->valid = 0;
    }
  }
}

}  // namespace velk::fs
