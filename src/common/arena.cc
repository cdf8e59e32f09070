/*
 * Small requests advance allocPtr_ through the current block; when one does not fit, a fresh block
 * becomes current and the old remainder stays unused until destruction. Every block is linked into
 * blocks_ and added to blocksMemSz_, and the destructor checks that the two agree. A failed check
 * aborts, while a failed system allocation returns null.
 */
#include "common/arena.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/trace.h"

namespace velk::fs {

std::atomic<bool> ArenaDbg::MemDebugEnabled{false};
std::atomic<int64_t> ArenaDbg::AllocCnt[ArenaDbg::TagMax];
std::atomic<int64_t> ArenaDbg::AllocByteCnt[ArenaDbg::TagMax];
const char* const ArenaDbg::Names[ArenaDbg::TagMax + 1] = {
    "TagMisc",      "TagPut",   "TagLogWriter",       "TagMemIndex",
    "TagBucketRec", "TagSpill", "TagPrefetchScanner", "TagColSet",
    "TagMax"};

namespace {

// A broken invariant of the caller or of the arena itself: report and stop.
[[noreturn]] void ArenaAssertFailed(const char* what) {
  VELK_TRACE(Global, Fatal, "Arena: assertion failed: %s\n", what);
  abort();
}

#define ARENA_CHECK(cond)                  \
  do {                                     \
    if (!(cond)) ArenaAssertFailed(#cond); \
  } while (0)

}  // namespace

Arena::Arena(int tag) : tag_(tag) {
  if (ArenaDbg::MemDebugEnabled.load(std::memory_order_relaxed) && Counted()) {
    ArenaDbg::AllocCnt[tag_].fetch_add(1, std::memory_order_relaxed);
  }
}

Arena::~Arena() {
  // The list is summed before anything is freed, so a damaged list or total stops the process
  // first.
  size_t sum = 0;
  for (Block* b = blocks_; b != nullptr; b = b->prev) sum += b->len;
  ARENA_CHECK(sum == blocksMemSz_);
  size_t freedBytes = 0;
  while (blocks_ != nullptr) {
    Block* b = blocks_;
    blocks_ = b->prev;
    freedBytes += b->len;
    free(b->addr);
    delete b;
  }
  ARENA_CHECK(freedBytes == blocksMemSz_);
  if (ArenaDbg::MemDebugEnabled.load(std::memory_order_relaxed) && Counted()) {
    ArenaDbg::AllocCnt[tag_].fetch_sub(1, std::memory_order_relaxed);
    ArenaDbg::AllocByteCnt[tag_].fetch_sub(static_cast<int64_t>(blocksMemSz_),
                                           std::memory_order_relaxed);
  }
  tag_ = ArenaDbg::TagMax;
}

char* Arena::Allocate(size_t bytes) {
  ARENA_CHECK(bytes > 0);
  // A new arena has no bytes left, so its first request takes the fallback path and no block is
  // allocated before it is needed.
  if (bytes <= allocBytesLeft_) {
    char* result = allocPtr_;
    allocPtr_ += bytes;
    allocBytesLeft_ -= bytes;
    return result;
  }
  return AllocateFallback(bytes);
}

char* Arena::AllocateAligned(size_t bytes) {
  constexpr size_t align = kAlign;
  ARENA_CHECK(bytes > 0);
  // If allocPtr_ is 5 past a multiple of 8, slop is 3, and a 10-byte request uses up 13 bytes.
  size_t mod = reinterpret_cast<uintptr_t>(allocPtr_) & (align - 1);
  size_t slop = mod == 0 ? 0 : align - mod;
  char* result;
  // Testing slop first keeps the unsigned subtraction from wrapping round to a huge free size.
  if (allocBytesLeft_ >= slop && bytes <= allocBytesLeft_ - slop) {
    result = allocPtr_ + slop;
    allocPtr_ += bytes + slop;
    allocBytesLeft_ -= bytes + slop;
  } else {
    result = AllocateFallback(bytes);  // blocks come from malloc, so they are aligned
    if (result == nullptr) return nullptr;
  }
  ARENA_CHECK((reinterpret_cast<uintptr_t>(result) & (align - 1)) == 0);
  return result;
}

char* Arena::AllocateFallback(size_t bytes) {
  // 1025 bytes go to a separate block. 1024 bytes start a new current block and leave 3072 bytes
  // in it.
  if (bytes > kOwnBlockAbove) {
    // A large piece gets a block of its own; the current block stays current.
    return AllocateNewBlock(bytes);
  }
  char* block = AllocateNewBlock(kBlockSize);
  if (block == nullptr) return nullptr;
  // Changed only once the block exists, so after a failure the old current block still serves
  // smaller requests.
  allocPtr_ = block + bytes;
  allocBytesLeft_ = kBlockSize - bytes;
  return block;
}

char* Arena::AllocateNewBlock(size_t n) {
  char* addr = static_cast<char*>(malloc(n));
  if (addr == nullptr) return nullptr;
  // The block is linked and counted only after both allocations succeed; a failure leaves the list
  // and total unchanged.
  Block* b = new (std::nothrow) Block{addr, n, blocks_};
  if (b == nullptr) {
    free(addr);
    return nullptr;
  }
  blocks_ = b;
  blocksMemSz_ += n;
  if (ArenaDbg::MemDebugEnabled.load(std::memory_order_relaxed) && Counted()) {
    ArenaDbg::AllocByteCnt[tag_].fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  return addr;
}

}  // namespace velk::fs
