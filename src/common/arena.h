// Arena: many small pieces of memory for one short-lived job, all freed at once
// when the arena is destroyed. Allocation is a pointer bump inside 4096-byte
// blocks; a request above 1024 bytes gets a block of its own. One thread at a
// time; only the process-wide debug counters (ArenaDbg) are shared.
#ifndef VELK_COMMON_ARENA_H_
#define VELK_COMMON_ARENA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velk::fs {

// Process-wide debug counters of live arenas and their block bytes, per tag.
// Counting happens only while MemDebugEnabled is set.
struct ArenaDbg {
  enum Id {
    TagMisc = 0,
    TagPut = 1,
    TagLogWriter = 2,
    TagMemIndex = 3,
    TagBucketRec = 4,
    TagSpill = 5,
    TagPrefetchScanner = 6,
    TagColSet = 7,
    TagMax = 8,
  };
  static std::atomic<bool> MemDebugEnabled;
  static std::atomic<int64_t> AllocCnt[TagMax];
  static std::atomic<int64_t> AllocByteCnt[TagMax];
  static const char* const Names[TagMax + 1];
};

class Arena {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kOwnBlockAbove = kBlockSize / 4;
  static constexpr size_t kAlign = 8;

  Arena() : Arena(ArenaDbg::TagMisc) {}
  explicit Arena(int tag);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A piece of `bytes` (> 0) bytes, unaligned. Null only when the system has no
  // memory for a new block.
  char* Allocate(size_t bytes);
  // The same, aligned to 8 bytes.
  char* AllocateAligned(size_t bytes);

  // Bytes of all blocks taken from the system so far.
  size_t MemoryUsage() const { return blocksMemSz_; }
  int tag() const { return tag_; }

 private:
  struct Block {
    char* addr;
    size_t len;
    Block* prev;
  };

  char* AllocateFallback(size_t bytes);
  char* AllocateNewBlock(size_t n);
  bool Counted() const { return tag_ >= 0 && tag_ < ArenaDbg::TagMax; }

  Block* blocks_ = nullptr;
  int tag_;
  size_t blocksMemSz_ = 0;
  char* allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_ARENA_H_
