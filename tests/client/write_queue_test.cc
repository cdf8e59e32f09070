// The write queue: its limit, the wake-up of waiting producers, FIFO delivery by
// several flushers, the flushers' stacks and Java environment slot.
#include "client/write_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::fs {
namespace {

// One-shot gate. The flag is set under the mutex and stays set, so a WaitOpen that comes after
// Open returns at once and no wake-up can be lost.
struct Latch {
  std::mutex m;
  std::condition_variable c;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lk(m);
    open = true;
    c.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lk(m);
    c.wait(lk, [this] { return open; });
  }
};

// Shared record of what the flushers did. Flusher threads change it under m; the tests read order
// and stackSize without the lock, but only after WaitFreed has seen the full count, when no buffer
// is left to append.
struct Sink {
  std::mutex m;
  std::condition_variable c;
  std::vector<int> order;
  int freed = 0;
  size_t stackSize = 0;
  void WaitFreed(int n) {
    std::unique_lock<std::mutex> lk(m);
    c.wait(lk, [&] { return freed >= n; });
  }
};

class TestBuffer final : public WriteBuffer {
 public:
  TestBuffer() = default;
  TestBuffer(Sink* sink, int id, Latch* gate = nullptr) : sink_(sink), id_(id), gate_(gate) {}
  // Waits at the gate before taking the sink's lock, so a held buffer blocks just the flusher that
  // sends it. The env slot is read and then overwritten with a marker made from the id, which lets
  // the next buffer on the same thread show that the slot was carried over. The marker is only
  // compared, never dereferenced.
  int FlushWrite(JNIEnv** env) override {
    if (gate_ != nullptr) gate_->WaitOpen();
    pthread_attr_t a;
    size_t sz = 0;
    // Asks about the running thread, so the size is that of the flusher's own stack. If the call
    // fails sz stays 0 and the stack size check fails.
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
      pthread_attr_getstacksize(&a, &sz);
      pthread_attr_destroy(&a);
    }
    sawEnv_ = *env;
    *env = reinterpret_cast<JNIEnv*>(0x1000 + id_);
    std::lock_guard<std::mutex> lk(sink_->m);
    sink_->order.push_back(id_);
    sink_->stackSize = sz;
    return 0;
  }
  void Free() override {
    std::lock_guard<std::mutex> lk(sink_->m);
    sink_->freed++;
    sink_->c.notify_all();
  }
  Sink* sink_ = nullptr;
  int id_ = 0;
  Latch* gate_ = nullptr;
  JNIEnv* sawEnv_ = nullptr;
};

TEST(WriteQueueTest, LimitAndWaitReleasedWhenAFlusherTakesOne) {
  Sink sink;
  Latch gate;
  std::vector<TestBuffer> bufs;
  bufs.reserve(1001);
  for (int i = 0; i < 1001; i++) bufs.emplace_back(&sink, i, i == 0 ? &gate : nullptr);
  {
    WriteQueue q;
    // With no flusher nothing drains the queue, so the counts below are exact.
    EXPECT_EQ(q.Init(0), 0);
    for (int i = 0; i < 1000; i++) EXPECT_FALSE(q.Enq(&bufs[i])) << i;
    // The buffer over the limit is still queued; true only tells the producer to call Wait.
    EXPECT_TRUE(q.Enq(&bufs[1000]));
    EXPECT_EQ(q.NumQueued(), 1001);

    std::atomic<bool> waited{false};
    std::thread producer([&] {
      q.Wait();
      waited = true;
    });
    // One flusher takes the first buffer and blocks in it: 1000 remain queued.
    EXPECT_EQ(q.Init(1), 1);
    producer.join();
    EXPECT_TRUE(waited);
    // Must be read before the gate opens: until then the only flusher is stuck in buffer 0 and the
    // count cannot move.
    EXPECT_EQ(q.NumQueued(), 1000);
    gate.Open();
    sink.WaitFreed(1001);
  }
  ASSERT_EQ(sink.order.size(), 1001u);
  for (int i = 0; i < 1001; i++) EXPECT_EQ(sink.order[i], i);
  // One thread: each buffer saw the environment its predecessor left.
  for (int i = 1; i < 1001; i++)
    EXPECT_EQ(bufs[i].sawEnv_, reinterpret_cast<JNIEnv*>(0x1000 + i - 1));
  EXPECT_EQ(bufs[0].sawEnv_, nullptr);
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(sink.stackSize, WriteQueue::kFlusherStackSize);  // the sanitizer adds its own
#else
  EXPECT_EQ(sink.stackSize, WriteQueue::kFlusherStackSize);
#endif
}

// Ids are p * kPer + i, so producer 2's item 3 is 1003 and no two buffers share one. Order is not
// checked, since four flushers may record their buffers in any interleaving.
TEST(WriteQueueTest, ManyProducersManyFlushersDeliverEveryBufferOnce) {
  Sink sink;
  constexpr int kProducers = 8, kPer = 500;
  std::vector<TestBuffer> bufs;
  bufs.reserve(kProducers * kPer);
  for (int i = 0; i < kProducers * kPer; i++) bufs.emplace_back(&sink, i);
  {
    WriteQueue q;
    EXPECT_EQ(q.Init(4), 4);
    EXPECT_EQ(q.NumFlushers(), 4);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; p++) {
      ts.emplace_back([&, p] {
        for (int i = 0; i < kPer; i++) {
          // A true result must not lead to a second Enq of the same buffer, which would then be
          // delivered twice.
          if (q.Enq(&bufs[p * kPer + i])) q.Wait();
        }
      });
    }
    for (auto& t : ts) t.join();
    sink.WaitFreed(kProducers * kPer);
  }
  std::vector<int> seen(kProducers * kPer, 0);
  for (int id : sink.order) seen[id]++;
  for (int i = 0; i < kProducers * kPer; i++) EXPECT_EQ(seen[i], 1) << i;
}

TEST(WriteQueueTest, BufferQueuedWhileFlusherBusyIsSentWhenItFinishes) {
  Sink sink;
  Latch gate;
  TestBuffer a(&sink, 1, &gate), b(&sink, 2);
  WriteQueue q;
  ASSERT_EQ(q.Init(1), 1);
  q.Enq(&a);
  // The gate is still shut, so b is queued before a can finish, whether or not the flusher has
  // already taken a.
  q.Enq(&b);
  gate.Open();
  sink.WaitFreed(2);
  EXPECT_EQ(sink.order, (std::vector<int>{1, 2}));
}

// A queue started with no flusher (a host may ask for none) gets exactly one
// on demand, however many producers ask at once, and it sends what was queued.
TEST(WriteQueueTest, EnsureFlusherStartsOneWhenNoneRuns) {
  Sink sink;
  TestBuffer a(&sink, 1), b(&sink, 2);
  WriteQueue q;
  ASSERT_EQ(q.Init(0), 0);
  q.Enq(&a);
  std::vector<std::thread> ts;
  // Eight callers race, so a check for a running flusher that is not atomic with starting one
  // would show up as a count above 1.
  for (int i = 0; i < 8; i++) ts.emplace_back([&q] { EXPECT_TRUE(q.EnsureFlusher()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.NumFlushers(), 1);
  q.Enq(&b);
  sink.WaitFreed(2);
  EXPECT_EQ(sink.order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.EnsureFlusher());
  EXPECT_EQ(q.NumFlushers(), 1);
}

// The expected values fit one buffer per 18 pages: 9000 / 18 = 500 and 1800 / 18 = 100. Where that
// division gives 0, as for 0 or 17 pages, 500 is expected instead.
TEST(WriteQueueTest, BuffersToWaitBehindFollowThePool) {
  EXPECT_EQ(WBufToWaitBehindForPages(9000), 500u);
  EXPECT_EQ(WBufToWaitBehindForPages(1800), 100u);
  EXPECT_EQ(WBufToWaitBehindForPages(0), 500u);
  EXPECT_EQ(WBufToWaitBehindForPages(17), 500u);
}

}  // namespace
}  // namespace velk::fs
