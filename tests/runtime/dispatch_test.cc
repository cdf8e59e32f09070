// Dispatch queues: posting from many threads, the 31-per-pass rule of queue 1,
// timers (on a test clock), the history ring and the completion rule.
#include "runtime/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using velk::fs::CallbackFunc;
using velk::fs::g_Dispatch;
using velk::fs::GlobalDispatch;
using velk::fs::GlobalDispatchWA;

namespace {

// Test time in milliseconds, shared by the timer tests and not reset between them, so they step it
// by differences and do not rely on its absolute value.
std::atomic<uint64_t> g_now{1000000};
// Gives the same instant in both forms: 1000005 ms becomes 1000 s and 5000 us, and the return
// value is the full 1000005. The timeval may be null.
uint64_t FakeClock(timeval* tv) {
  uint64_t ms = g_now.load();
  if (tv != nullptr) {
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  return ms;
}

struct ClockGuard {
  ClockGuard() { GlobalDispatch::SetClockForTest(FakeClock); }
  ~ClockGuard() { GlobalDispatch::SetClockForTest(nullptr); }
};

// The work area sits inside the entry, so an entry must stay in place until its callback has run.
struct Entry {
  GlobalDispatchWA wa;
  std::vector<int>* log;
  int id;
};

void LogId(void* arg, int) {
  auto* e = static_cast<Entry*>(arg);
  e->log->push_back(e->id);
}

// Eight posters with 2000 entries each feed one queue drained by a single worker. The callback
// checks that every source's sequence numbers arrive without gaps or swaps; the order between
// sources is left open.
TEST(Dispatch, ManyPostersEachEntryRunsOnceInOrderPerSource) {
  constexpr unsigned kQ = GlobalDispatch::CpuQ_DBMain;
  static constexpr int kThreads = 8, kPerThread = 2000;
  struct Post {
    GlobalDispatchWA wa;
    int src, seq;
  };
  // Static, because the captureless callbacks cannot reach ordinary locals and the detached worker
  // outlives the test. lastSeq needs no lock, as only callbacks on the worker thread touch it.
  static std::vector<int> lastSeq(kThreads, -1);
  static std::atomic<int> ran{0}, outOfOrder{0};
  static std::mutex m;
  static std::condition_variable cv;
  std::thread worker([] {
    g_Dispatch.SetMyCpuQid(kQ);
    g_Dispatch.Dispatch(true);  // never returns
  });
  worker.detach();
  std::vector<std::vector<Post>> posts(kThreads, std::vector<Post>(kPerThread));
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      // Half the posters belong to no queue (they share inbox 0), half to their own.
      if (t % 2 == 1) g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_DBFlush1 + t / 2);
      for (int i = 0; i < kPerThread; i++) {
        Post& p = posts[t][i];
        p.src = t;
        p.seq = i;
        g_Dispatch.ExecuteAt(
            kQ,
            [](void* arg, int err) {
              auto* p = static_cast<Post*>(arg);
              EXPECT_EQ(err, 7);
              // With lastSeq starting at -1, a source's first entry must be 0; a lost, repeated or
              // swapped entry breaks the step of one.
              if (lastSeq[p->src] + 1 != p->seq) outOfOrder++;
              lastSeq[p->src] = p->seq;
              if (++ran == kThreads * kPerThread) {
                // The lock is taken so that the notification cannot fall between the waiter's test
                // of ran and its going to sleep.
                std::lock_guard<std::mutex> g(m);
                cv.notify_all();
              }
            },
            &p, 7, 0, &p.wa);
      }
    });
  }
  for (auto& p : posters) p.join();
  std::unique_lock<std::mutex> g(m);
  ASSERT_TRUE(
      cv.wait_for(g, std::chrono::seconds(10), [] { return ran.load() == kThreads * kPerThread; }));
  EXPECT_EQ(outOfOrder.load(), 0);
}

// Of 40 waiting entries the first pass runs 31 and leaves 9. Entry 40 arrives then and must still
// come after those 9, so the log reads 0 to 40.
TEST(Dispatch, RpcQueueRuns31PerPassAndTheRestFirst) {
  std::vector<int> log;
  std::vector<Entry> e(41);
  for (int i = 0; i < 41; i++) e[i] = Entry{{}, &log, i};
  std::thread poster([&] {
    for (int i = 0; i < 40; i++) g_Dispatch.ExecuteAt(1, LogId, &e[i], 0, 0, &e[i].wa);
  });
  poster.join();
  std::thread rpc([&] {
    g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    EXPECT_TRUE(g_Dispatch.Dispatch(true));
    EXPECT_EQ(log.size(), 31u);
    std::thread late([&] { g_Dispatch.ExecuteAt(1, LogId, &e[40], 0, 0, &e[40].wa); });
    // Joining here makes sure that entry 40 is queued before the second pass starts.
    late.join();
    g_Dispatch.Dispatch(true);
    while (g_Dispatch.Dispatch(true)) {
    }
    EXPECT_FALSE(g_Dispatch.Dispatch(true));
  });
  rpc.join();
  ASSERT_EQ(log.size(), 41u);
  for (int i = 0; i < 41; i++) EXPECT_EQ(log[i], i);
}

TEST(Dispatch, TimersRunInDueOrderAndNeverInTheArmingPass) {
  ClockGuard clock;
  std::thread t([] {
    g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_DBHelper1);
    std::vector<int> log;
    std::vector<Entry> e(5);
    // The index is the id that gets logged, so the due order is 3, then 1 and 2 together, then 4,
    // then 0.
    int delays[5] = {30, 10, 10, 0, 20};
    for (int i = 0; i < 5; i++) {
      e[i] = Entry{{}, &log, i};
      g_Dispatch.AddTimed(delays[i], LogId, &e[i], 0, 0, &e[i].wa);
    }
    timeval sleep;
    ASSERT_TRUE(g_Dispatch.TimeTillFirstEvent(&sleep, nullptr));
    EXPECT_EQ(sleep.tv_sec, 0);
    EXPECT_EQ(sleep.tv_usec, 1000);  // the delay-0 timer is due: 1 ms
    g_Dispatch.Dispatch(false);
    EXPECT_TRUE(log.empty());  // due exactly now: the next pass
    g_now += 1;
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(log, std::vector<int>({3}));
    g_now += 10;
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(log, std::vector<int>({3, 1, 2}));  // equal due times: in arming order
    g_now += 100;
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(log, std::vector<int>({3, 1, 2, 4, 0}));
    EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&sleep, nullptr));
  });
  t.join();
}

// With T as the starting time, timer 1 is armed for T+2000. After the pass at T+5 the clock drops
// to T-9995, and the next pass must re-arm it for T-7995. It is not due at T-7996 and runs at
// T-7994.
TEST(Dispatch, ClockSteppingBackReArmsTimersFromNow) {
  ClockGuard clock;
  std::thread t([] {
    g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_DBHelper2);
    std::vector<int> log;
    Entry e{{}, &log, 1};
    g_Dispatch.AddTimed(2000, LogId, &e, 0, 0, &e.wa);
    Entry other{{}, &log, 2};
    g_Dispatch.AddTimed(1, LogId, &other, 0, 0, &other.wa);
    g_now += 5;
    g_Dispatch.Dispatch(false);  // records the time of the pass
    EXPECT_EQ(log, std::vector<int>({2}));
    g_now -= 10000;
    g_Dispatch.Dispatch(false);
    g_now += 1999;
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(log.size(), 1u);
    g_now += 2;
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(log, std::vector<int>({2, 1}));  // about 2 s after the step, not 12 s
  });
  t.join();
}

void A(void*, int) {}
void B(void*, int) {}
void C(void*, int) {}

TEST(Dispatch, HistoryKeepsTheLastEightOldestFirst) {
  std::thread t([] {
    constexpr unsigned kQ = GlobalDispatch::CpuQ_DBHelper3;
    g_Dispatch.SetMyCpuQid(kQ);
    GlobalDispatchWA w[20];
    CallbackFunc fs[3] = {A, B, C};
    for (int i = 0; i < 3; i++) g_Dispatch.Execute(fs[i], nullptr, 0, 0, &w[i]);
    g_Dispatch.Dispatch(false);
    CallbackFunc h[8];
    ASSERT_EQ(g_Dispatch.GetDispatchHistory(kQ, h, 8), 3);
    EXPECT_EQ(h[0], A);
    EXPECT_EQ(h[2], C);
    // The first three work areas can be used again because the earlier pass ran them. Of these 20
    // entries the history holds 12 to 19, which is why the comparison starts at fs[12 % 3].
    for (int i = 0; i < 20; i++) g_Dispatch.Execute(fs[i % 3], nullptr, 0, 0, &w[i]);
    g_Dispatch.Dispatch(false);
    ASSERT_EQ(g_Dispatch.GetDispatchHistory(kQ, h, 8), 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(h[i], fs[(12 + i) % 3]) << i;
  });
  t.join();
}

TEST(Dispatch, CompletionOnOwnQueueIsInlineExceptEvery64th) {
  std::thread t([] {
    constexpr unsigned kQ = GlobalDispatch::CpuQ_Compress1;
    g_Dispatch.SetMyCpuQid(kQ);
    // One counter per queue id, owned by the caller and kept across the calls; this is what lets
    // the 64th completion be told from the others.
    int counters[GlobalDispatch::CpuQ_Max] = {};
    static int inlineRuns;
    inlineRuns = 0;
    GlobalDispatchWA wa;
    for (int i = 1; i <= 64; i++) {
      g_Dispatch.CompleteOnQueue(
          kQ, [](void*, int) { inlineRuns++; }, nullptr, 0, &wa, counters);
      if (i < 64) {
        EXPECT_EQ(inlineRuns, i);
      }
    }
    EXPECT_EQ(inlineRuns, 63);  // the 64th was posted
    g_Dispatch.Dispatch(false);
    EXPECT_EQ(inlineRuns, 64);
  });
  t.join();
}

}  // namespace
