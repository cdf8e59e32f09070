/*
 * Hands out memory pages and keeps returned ones on a free list for reuse. Allocation takes from
 * the list first and turns to the heap when it is empty or the size exceeds kPageSize. Freed pages
 * of up to kPageSize go back on the list and stay there until reused, while larger ones are
 * deleted. List and count change only under availMtx_.
 */
#include "client/page_pool.h"

#include <atomic>
#include <mutex>

#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientPagePool;
}
namespace {

// Free pages are linked through their first 8 bytes.
struct FreePage {
  FreePage* next;
};

std::mutex availMtx_;
std::atomic<FreePage*> availM_{nullptr};  // written under availMtx_; peeked without it
size_t freeCount_ = 0;                    // guarded by availMtx_

// Small requests still get a full page, so that it can later serve any request from the free list.
uint8_t* NewPage(size_t size) { return new uint8_t[size < kPageSize ? kPageSize : size]; }

FreePage* PopLocked() {
  FreePage* p = availM_.load(std::memory_order_relaxed);
  if (p != nullptr) {
    availM_.store(p->next, std::memory_order_relaxed);
    freeCount_--;
  }
  return p;
}

void PushLocked(void* page) {
  auto* p = static_cast<FreePage*>(page);
  p->next = availM_.load(std::memory_order_relaxed);
  availM_.store(p, std::memory_order_relaxed);
  freeCount_++;
}

}  // namespace

void AllocRegIov(iovec* iov, int numIov, int pageSize) {
  if (numIov <= 0) return;
  int i = 0;
  // The unlocked peek may be out of date; PopLocked decides, and the loop below fills the
  // remaining entries from the heap.
  if (pageSize <= kPageSize && availM_.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard<std::mutex> l(availMtx_);
    for (; i < numIov; i++) {
      FreePage* p = PopLocked();
      if (p == nullptr) break;
      iov[i].iov_base = p;
      iov[i].iov_len = static_cast<size_t>(pageSize);
    }
  }
  VELK_GTRACE(Client, Debug, "Allocated iov");
  for (; i < numIov; i++) {
    iov[i].iov_base = NewPage(static_cast<size_t>(pageSize));
    iov[i].iov_len = static_cast<size_t>(pageSize);
  }
}

void AllocRegIov(iovec* iov, int numIov) { AllocRegIov(iov, numIov, kPageSize); }

void FreeRegIov(iovec* iov, int numIov) {
  if (numIov <= 0) return;
  {
    std::lock_guard<std::mutex> l(availMtx_);
    for (int i = 0; i < numIov; i++) {
      // iov_len chooses between list and heap, so it must still reflect the allocated size.
      // Clearing iov_base keeps the second loop off listed pages.
      if (iov[i].iov_base == nullptr || iov[i].iov_len > kPageSize) continue;
      PushLocked(iov[i].iov_base);
      iov[i].iov_base = nullptr;
    }
    VELK_GTRACE(Client, Debug, "Freed iov");
  }
  // Pages of a larger size go back to the heap, outside the lock.
  for (int i = 0; i < numIov; i++) {
    if (iov[i].iov_base == nullptr) continue;
    delete[] static_cast<uint8_t*>(iov[i].iov_base);
    iov[i].iov_base = nullptr;
  }
}

uint8_t* AllocOnePage() {
  uint8_t* b = nullptr;
  if (availM_.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard<std::mutex> l(availMtx_);
    b = reinterpret_cast<uint8_t*>(PopLocked());
  }
  if (b == nullptr) b = NewPage(kPageSize);
  VELK_GTRACE(Client, Debug, "Allocated page");
  return b;
}

void FreeOnePage(uint8_t* b) {
  if (b == nullptr) return;
  std::lock_guard<std::mutex> l(availMtx_);
  // The page must hold at least kPageSize bytes, and its first bytes are overwritten by the link.
  PushLocked(b);
  VELK_GTRACE(Client, Debug, "Freed page");
}

size_t PagePoolFreeCount() {
  std::lock_guard<std::mutex> l(availMtx_);
  return freeCount_;
}

}  // namespace velk::fs
