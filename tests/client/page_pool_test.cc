/*
 * Checks the page pool by what it hands back: which addresses return, how long the pages are, and
 * how PagePoolFreeCount moves as vectors of pages and single pages are taken and freed. The free
 * list is shared by the whole process and outlives a test, so tests that count pages drain it
 * first. The last test has several threads allocate and free at once and looks for pages held by
 * two of them.
 */
#include "client/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace velk::fs {
namespace {

// Empties the free list so each test starts from a known state.
void DrainPool() {
  // While the count is above zero, AllocOnePage takes its page from the list, so each round lowers
  // the count by one. FreeOnePage here would put the page back and the loop would not end.
  while (PagePoolFreeCount() > 0) {
    uint8_t* p = AllocOnePage();
    delete[] p;
  }
}

TEST(PagePool, RecyclesMostRecentlyFreedFirstThenUsesTheHeap) {
  DrainPool();
  iovec ten[10];
  AllocRegIov(ten, 10);
  std::vector<void*> freedOrder;
  for (auto& v : ten) freedOrder.push_back(v.iov_base);
  FreeRegIov(ten, 10);
  EXPECT_EQ(PagePoolFreeCount(), 10u);
  for (auto& v : ten) EXPECT_EQ(v.iov_base, nullptr);

  iovec sixteen[16];
  AllocRegIov(sixteen, 16);
  EXPECT_EQ(PagePoolFreeCount(), 0u);
  // Last in, first out: ten[9] was freed last and returns as sixteen[0], ten[0] as sixteen[9]. The
  // other six entries come from the heap.
  for (int i = 0; i < 10; i++) EXPECT_EQ(sixteen[i].iov_base, freedOrder[9 - i]) << i;
  std::set<void*> distinct;
  for (auto& v : sixteen) {
    EXPECT_EQ(v.iov_len, 8192u);
    distinct.insert(v.iov_base);
    memset(v.iov_base, 0xab, v.iov_len);  // every page is whole (ASan checks)
  }
  EXPECT_EQ(distinct.size(), 16u);
  FreeRegIov(sixteen, 16);
}

TEST(PagePool, FreeSkipsNullEntriesAndIsIdempotent) {
  DrainPool();
  iovec v[4];
  AllocRegIov(v, 4);
  // This page leaves the vector but stays allocated, so freeing the vector adds three pages, not
  // four.
  void* kept = v[1].iov_base;
  v[1].iov_base = nullptr;
  FreeRegIov(v, 4);
  EXPECT_EQ(PagePoolFreeCount(), 3u);
  for (auto& e : v) EXPECT_EQ(e.iov_base, nullptr);
  EXPECT_EQ(v[2].iov_len, 8192u);
  // The first call nulled the bases, so this one finds nothing to free.
  FreeRegIov(v, 4);
  EXPECT_EQ(PagePoolFreeCount(), 3u);
  uint8_t* p = static_cast<uint8_t*>(kept);
  FreeOnePage(p);
  uint8_t* again = AllocOnePage();
  EXPECT_EQ(again, p);
  FreeOnePage(again);

  AllocRegIov(v, 0);
  FreeRegIov(v, 0);
  EXPECT_EQ(PagePoolFreeCount(), 4u);
  DrainPool();
}

TEST(PagePool, LargerPagesNeverGetARecycledSmallPage) {
  DrainPool();
  iovec small[4];
  AllocRegIov(small, 4);
  std::set<void*> smallPages;
  for (auto& v : small) smallPages.insert(v.iov_base);
  FreeRegIov(small, 4);

  iovec big[3];
  AllocRegIov(big, 3, 16384);
  for (auto& v : big) {
    EXPECT_EQ(v.iov_len, 16384u);
    EXPECT_EQ(smallPages.count(v.iov_base), 0u);
    memset(v.iov_base, 0x5a, v.iov_len);  // overflow of a small page shows under ASan
  }
  EXPECT_EQ(PagePoolFreeCount(), 4u);
  // Large pages go back to the heap, not to the list of 8 KiB pages.
  FreeRegIov(big, 3);
  EXPECT_EQ(PagePoolFreeCount(), 4u);
  for (auto& v : big) EXPECT_EQ(v.iov_base, nullptr);
  DrainPool();
}

TEST(PagePool, ConcurrentUseNeverHandsOutOnePageTwice) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t, &bad] {
      iovec v[5];
      for (int r = 0; r < kRounds; r++) {
        AllocRegIov(v, 5);
        // Each thread marks its pages with its own number and reads the marks back while it still
        // holds them; a page shared with another thread would show the other number.
        for (auto& e : v) memset(e.iov_base, t, 64);
        uint8_t* one = AllocOnePage();
        memset(one, t, 64);
        for (auto& e : v) {
          auto* b = static_cast<uint8_t*>(e.iov_base);
          if (b[8] != t || b[63] != t) bad++;
        }
        if (one[8] != t) bad++;
        FreeOnePage(one);
        FreeRegIov(v, 5);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  DrainPool();
}

}  // namespace
}  // namespace velk::fs
