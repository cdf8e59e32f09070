// The compression workers on the real dispatch queues: jobs run on queues 15 to
// 17 and their completions come back to the caller's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/compress_workers.h"
#include "runtime/dispatch.h"

namespace velk::fs {
namespace {

struct Job {
  unsigned ranOn = 0;
  unsigned completedOn = 0;
  int err = -1;
  static void Work(void* a, void* scratch) {
    Job* j = static_cast<Job*>(a);
    j->ranOn = g_Dispatch.MyCpuQid();
    (void)scratch;
  }
  static void Done(void* a, int err) {
    Job* j = static_cast<Job*>(a);
    j->completedOn = g_Dispatch.MyCpuQid();
    j->err = err;
  }
};

TEST(CompressWorkersOnQueues, JobsAndCompletions) {
  g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_DBMain);  // this thread serves queue 5
  static Compression workers;                           // workers are never stopped
  workers.Initialize(3);
  ASSERT_EQ(workers.numThreads(), 3);
  Job jobs[3];
  CompressionWA was[3];
  for (int i = 0; i < 3; i++) workers.RunWorker(&jobs[i], Job::Work, Job::Done, &jobs[i], &was[i]);
  // A compression job of 64 KiB also goes to a worker.
  std::vector<uint8_t> in(64 * 1024, 'a'), out(in.size());
  iovec ov{out.data(), out.size()};
  uint16_t len = 0;
  Job big;
  CompressionWA bwa;
  workers.Compress(CompressionType::LZ4, in.data(), in.size(), &ov, 1, &len, nullptr, Job::Done,
                   &big, &bwa);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto allDone = [&] {
    for (const Job& j : jobs)
      if (j.completedOn == 0) return false;
    return big.completedOn != 0;
  };
  while (!allDone() && std::chrono::steady_clock::now() < deadline) {
    g_Dispatch.Dispatch(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(jobs[0].ranOn, 16u);
  EXPECT_EQ(jobs[1].ranOn, 17u);
  EXPECT_EQ(jobs[2].ranOn, 15u);
  for (const Job& j : jobs) EXPECT_EQ(j.completedOn, 5u);
  EXPECT_EQ(big.completedOn, 5u);
  EXPECT_EQ(big.err, 0);
  EXPECT_GT(len, 0);
}

}  // namespace
}  // namespace velk::fs
