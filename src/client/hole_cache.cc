/*
 * Keeps chunk-map replies as groups of hole bits and answers reads from them. Note adds or
 * replaces a group, and the two queries scan all groups, since groups of different start or length
 * may overlap. Each change also updates empty_ under the lock, so that Empty can be asked without
 * it.
 */
#include "client/hole_cache.h"

#include "client/inode.h"

namespace velk::fs {
namespace {
constexpr int64_t kFreshMs = static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;
}  // namespace

void HoleCache::Note(uint64_t firstChunk, int count, uint32_t holeBits, int64_t bornMs,
                     uint64_t gen, uint64_t attrsTaken, bool mayReachEnd) {
  MutexLock l(mu_);
  Group* slot = nullptr;
  for (Group& g : groups_) {
    if (g.first == firstChunk && g.count == count) {
      slot = &g;
      break;
    }
  }
  if (slot == nullptr) {
    // A reply without holes is stored only over a group of the same range, where it wipes the old
    // hole bits.
    if (holeBits == 0) return;  // nothing to forget either
    if (groups_.size() < kMaxGroups) {
      slot = &groups_.emplace_back();
    } else {
      slot = &groups_[0];
      for (Group& g : groups_) {
        if (g.bornMs < slot->bornMs) slot = &g;
      }
    }
  } else if (slot->bornMs > bornMs) {
    return;  // a later reply is already in
  }
  *slot = Group{firstChunk, count, holeBits, bornMs, gen, attrsTaken, mayReachEnd};
  empty_.store(false, std::memory_order_release);
}

bool HoleCache::IsHole(uint64_t chunkIdx, int64_t nowMs, uint64_t gen) const {
  MutexLock l(mu_);
  for (const Group& g : groups_) {
    if (chunkIdx < g.first || chunkIdx >= g.first + static_cast<uint64_t>(g.count)) continue;
    // A reply dated after nowMs, as when the clock was set back, is not used either.
    if (g.gen != gen || nowMs - g.bornMs >= kFreshMs || nowMs < g.bornMs) continue;
    if ((g.holes >> (chunkIdx - g.first)) & 1u) return true;
  }
  return false;
}

void HoleCache::Rebase(uint64_t from, uint64_t to) {
  MutexLock l(mu_);
  // Groups of other generations must go first, or the loop below would relabel their outdated
  // holes as current.
  std::erase_if(groups_, [from](const Group& g) { return g.gen != from; });
  // Older than any attributes the new record takes: no reply newer than them.
  for (Group& g : groups_) {
    g.gen = to;
    g.attrsTaken = UINT64_MAX;
  }
  empty_.store(groups_.empty(), std::memory_order_release);
}

bool HoleCache::PastKnownEnd(uint64_t chunkIdx, uint64_t attrsTaken) const {
  MutexLock l(mu_);
  for (const Group& g : groups_) {
    if (chunkIdx < g.first || chunkIdx >= g.first + static_cast<uint64_t>(g.count)) continue;
    if (!g.mayReachEnd || g.attrsTaken != attrsTaken) continue;
    const uint32_t bit = static_cast<uint32_t>(chunkIdx - g.first);
    if (((g.holes >> bit) & 1u) == 0) continue;
    // A chunk with storage after the hole puts that file's end past it.
    const uint32_t all = g.count >= 32 ? ~0u : (1u << g.count) - 1;
    // For 4 chunks and bit 1 this is 1111 & ~0011 = 1100. Holes 1110 then put chunk 1 past the
    // end, while 0110 do not, as chunk 3 has storage.
    const uint32_t after = all & ~((2u << bit) - 1);
    if ((g.holes & after) == after) return true;
  }
  return false;
}

void HoleCache::Clear() {
  MutexLock l(mu_);
  groups_.clear();
  empty_.store(true, std::memory_order_release);
}

}  // namespace velk::fs
