#include "common/thread_local_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velk::fs {
namespace {

// Records every block the destructor function sees.
std::mutex g_seenMu;
std::multiset<void*> g_seen;
void Record(void* block) {
  std::lock_guard<std::mutex> l(g_seenMu);
  g_seen.insert(block);
}
size_t Seen() {
  std::lock_guard<std::mutex> l(g_seenMu);
  return g_seen.size();
}
size_t SeenCount(void* block) {
  std::lock_guard<std::mutex> l(g_seenMu);
  return g_seen.count(block);
}

// Counts exit releases by the index each thread wrote into its block (block
// addresses are reused once freed).
std::atomic<int> g_byIndex[8];
void CountByIndex(void* block) { g_byIndex[*static_cast<int*>(block)]++; }

class ThreadLocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> l(g_seenMu);
    g_seen.clear();
  }
};

TEST_F(ThreadLocalStoreTest, OneBlockPerThread) {
  ThreadLocalStore store(Record);
  EXPECT_EQ(store.getLocalStore(), nullptr);
  void* mine = store.createLocalStore(64);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 16, 0u);  // malloc alignment kept
  EXPECT_EQ(store.getLocalStore(), mine);
  EXPECT_EQ(store.getLocalStore(), mine);
  void* other = reinterpret_cast<void*>(1);
  std::thread([&] { other = store.getLocalStore(); }).join();
  EXPECT_EQ(other, nullptr);

  store.deleteLocalStore(nullptr);  // nothing happens
  EXPECT_EQ(store.getLocalStore(), mine);
  store.deleteLocalStore();
  EXPECT_EQ(store.getLocalStore(), nullptr);
  EXPECT_EQ(SeenCount(mine), 1u);
  store.deleteLocalStore();  // no block: nothing happens
  EXPECT_EQ(Seen(), 1u);
}

TEST_F(ThreadLocalStoreTest, OversizedRequestFailsCleanly) {
  ThreadLocalStore store(nullptr);
  EXPECT_EQ(store.createLocalStore(SIZE_MAX), nullptr);
  EXPECT_EQ(store.createLocalStore(SIZE_MAX - 16), nullptr);
  EXPECT_EQ(store.getLocalStore(), nullptr);
  EXPECT_NE(store.createLocalStore(0), nullptr);  // no destructor function: just freed
}

TEST_F(ThreadLocalStoreTest, ThreadExitRunsTheDestructorOncePerBlock) {
  ThreadLocalStore store(CountByIndex);
  for (auto& c : g_byIndex) c = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { *static_cast<int*>(store.createLocalStore(sizeof(int))) = i; });
  }
  for (auto& t : threads) t.join();
  for (auto& c : g_byIndex) EXPECT_EQ(c, 1);
}

// Blocks of several live threads, a replaced block of the main thread, and no
// second call when those threads end after the store is gone.
TEST_F(ThreadLocalStoreTest, DestroyingTheStoreReleasesEveryThreadsBlocks) {
  auto* store = new ThreadLocalStore(Record);
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      store->createLocalStore(8);
      std::unique_lock<std::mutex> l(mu);
      ready++;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ready == 4; });
  }
  void* first = store->createLocalStore(8);
  void* second = store->createLocalStore(8);  // replaces the first as this thread's block
  EXPECT_EQ(store->getLocalStore(), second);
  delete store;
  EXPECT_EQ(Seen(), 6u);
  EXPECT_EQ(SeenCount(first), 1u);
  EXPECT_EQ(SeenCount(second), 1u);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(Seen(), 6u);
}

TEST_F(ThreadLocalStoreTest, DeleteAllReleasesTheThreadsBlockOfEveryStore) {
  ThreadLocalStore a(Record), b(Record), c(Record);
  void* ba = a.createLocalStore(8);
  void* bb = b.createLocalStore(8);
  void* otherThreads = nullptr;
  std::thread([&] {
    otherThreads = c.createLocalStore(8);
    ThreadLocalStore::deleteAllLocalStoreForThread();  // releases only its own
    EXPECT_EQ(c.getLocalStore(), nullptr);
  }).join();
  EXPECT_EQ(SeenCount(otherThreads), 1u);
  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);
  EXPECT_EQ(a.getLocalStore(), nullptr);
  EXPECT_EQ(b.getLocalStore(), nullptr);
  EXPECT_EQ(SeenCount(ba), 1u);
  EXPECT_EQ(SeenCount(bb), 1u);
  EXPECT_EQ(Seen(), 3u);
  EXPECT_EQ(ThreadLocalStore::deleteAllLocalStoreForThread(), 0);  // nothing left
  EXPECT_EQ(Seen(), 3u);
}

// Releasing an older block of this thread keeps its current block reachable.
TEST_F(ThreadLocalStoreTest, ReleasingAReplacedBlockKeepsTheCurrentOne) {
  ThreadLocalStore store(Record);
  void* first = store.createLocalStore(8);
  void* second = store.createLocalStore(8);
  store.deleteLocalStore(static_cast<thrdMemPrefix*>(first) - 1);
  EXPECT_EQ(SeenCount(first), 1u);
  EXPECT_EQ(store.getLocalStore(), second);
  store.deleteLocalStore();
  EXPECT_EQ(SeenCount(second), 1u);
}

// Threads making and releasing blocks of shared stores at once (meant for the
// sanitizer builds): every block is released exactly once, the replaced ones
// when their store goes.
TEST_F(ThreadLocalStoreTest, ConcurrentUseReleasesEveryBlockOnce) {
  std::atomic<int> made{0};
  {
    ThreadLocalStore a(Record), b(Record);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; i++) {
          ThreadLocalStore& s = (i + t) % 2 ? a : b;
          if (s.createLocalStore(24) != nullptr) made++;
          if (i % 3 == 0) s.deleteLocalStore();
          if (i % 7 == 0) ThreadLocalStore::deleteAllLocalStoreForThread();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Seen(), static_cast<size_t>(made.load()));
}

}  // namespace
}  // namespace velk::fs
