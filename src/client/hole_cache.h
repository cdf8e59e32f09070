// HoleCache: what the chunk-map replies of one file said about chunks without
// storage (holes), kept for the reads of the file. A hole is taken from it
// while the reply is younger than the attributes' freshness
// (InodeTab::kFreshSeconds, on the clock of common/clock.h) and the file's
// data generation (Inode::DataGeneration) is the one the reply was asked
// under; an older one, or one from before a change of the file through this
// process, is asked of the servers again. A chunk the reply gave a fid is not
// kept here (the chunk-fid map keeps it).
//
// Thread safety: any thread; one lock per file, never held during a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/mutex.h"

namespace velk::fs {

class HoleCache {
 public:
  // Groups of chunks kept at most; beyond, the oldest is replaced.
  static constexpr size_t kMaxGroups = 64;

  // A chunk-map reply for `count` chunks from firstChunk, asked at bornMs under
  // data generation gen: bit i of holeBits set for each chunk without storage.
  // `attrsTaken` is the file's Inode::AttrsTaken when it was asked;
  // `mayReachEnd` unless the reply said that the file goes on past its chunks.
  void Note(uint64_t firstChunk, int count, uint32_t holeBits, int64_t bornMs, uint64_t gen,
            uint64_t attrsTaken = 0, bool mayReachEnd = false) EXCLUDES(mu_);
  // Whether chunkIdx is a hole by a reply younger than the freshness at nowMs,
  // asked under generation gen.
  bool IsHole(uint64_t chunkIdx, int64_t nowMs, uint64_t gen) const EXCLUDES(mu_);
  // Whether chunkIdx is a hole by a reply that may reach past the file's end
  // and was asked while the attributes were those of `attrsTaken` (older than
  // the reply): the cached end is no end of the file the reply saw, and the
  // zeros it would give may be of no version of the file.
  bool PastKnownEnd(uint64_t chunkIdx, uint64_t attrsTaken) const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // Keeps only what was noted under generation `from`, as noted under `to`
  // (the file's record made anew with nothing changed in between).
  void Rebase(uint64_t from, uint64_t to) EXCLUDES(mu_);
  // Nothing noted (a read of a file without holes asks no lock).
  bool Empty() const { return empty_.load(std::memory_order_acquire); }

 private:
  struct Group {
    uint64_t first = 0;
    int count = 0;
    uint32_t holes = 0;
    int64_t bornMs = 0;
    uint64_t gen = 0;
    uint64_t attrsTaken = 0;
    bool mayReachEnd = false;
  };
  mutable Mutex mu_;
  std::vector<Group> groups_ GUARDED_BY(mu_);
  std::atomic<bool> empty_{true};
};

}  // namespace velk::fs
