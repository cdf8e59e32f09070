// The compression and encryption workers on the dispatch queues: which queue runs
// each job, in-place work, results and completions on the caller's queue.
#include "common/compress_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/block_checksum.h"
#include "proto/security.pb.h"
#include "runtime/dispatch.h"

namespace velk::fs {
namespace {

int MyQid() { return static_cast<int>(g_Dispatch.MyCpuQid()); }

// Completions counted as they run on the test thread's queue.
int g_completions = 0;

// Serves the test thread's queue until `n` more completions have run there;
// false after five seconds.
bool RunCompletions(int n) {
  int want = g_completions + n;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_completions < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_Dispatch.Dispatch(false);
    if (g_completions < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class WorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workers_ = new Compression;  // workers are never stopped
    workers_->Initialize(5);
  }
  // The test thread serves queue 5.
  void SetUp() override { g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_DBMain); }
  void TearDown() override { g_Dispatch.SetMyCpuQid(0); }
  static Compression* workers_;
};
Compression* WorkersTest::workers_ = nullptr;

struct Done {
  int err = -1000;
  int calls = 0;
  int qid = -1;
  static void Cb(void* a, int err) {
    Done* d = static_cast<Done*>(a);
    d->err = err;
    d->calls++;
    d->qid = MyQid();
    if (d->qid == GlobalDispatch::CpuQ_DBMain) g_completions++;
  }
};

struct Where {
  int qid = -1;
  static void Fn(void* a, void*) { static_cast<Where*>(a)->qid = MyQid(); }
};

TEST_F(WorkersTest, ThreeWorkersTakeJobsInTurn) {
  EXPECT_EQ(workers_->numThreads(), 3);
  // Each queue counts its own jobs, and the count is incremented before the modulo.
  Where w[4];
  Done d[4];
  CompressionWA wa[4];
  for (int i = 0; i < 4; i++) workers_->RunWorker(&w[i], Where::Fn, Done::Cb, &d[i], &wa[i]);
  ASSERT_TRUE(RunCompletions(4));  // the completions come back to queue 5
  EXPECT_EQ(w[0].qid, 16);
  EXPECT_EQ(w[1].qid, 17);
  EXPECT_EQ(w[2].qid, 15);
  EXPECT_EQ(w[3].qid, 16);
  for (const Done& x : d) {
    EXPECT_EQ(x.calls, 1);
    EXPECT_EQ(x.qid, 5);
  }
}

TEST_F(WorkersTest, LargeJobsGoToWorkersSmallOnesRunInPlace) {
  std::vector<uint8_t> big(100 * 1024);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i / 100);
  std::vector<uint8_t> out(big.size());
  iovec ov{out.data(), out.size()};
  uint16_t len = 0;
  uint32_t crc = 0;
  Done d;
  CompressionWA wa;
  workers_->Compress(CompressionType::LZF, big.data(), big.size(), &ov, 1, &len, &crc, Done::Cb, &d,
                     &wa);
  EXPECT_EQ(d.calls, 0);  // handed off
  ASSERT_TRUE(RunCompletions(1));
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.err, 0);
  EXPECT_EQ(crc, BlockChecksum(out.data(), len));

  // An 8 KiB block never leaves the caller's thread.
  std::vector<uint8_t> blk(8192, 'z'), page(8192), back(8192);
  iovec pv{page.data(), page.size()};
  Done c;
  CompressionWA cwa;
  workers_->Compress(CompressionType::ZLIB, blk.data(), 8192, &pv, 1, &len, &crc, Done::Cb, &c,
                     &cwa);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.err, 0);
  EXPECT_EQ(c.qid, 5);
  iovec iv{page.data(), len};
  workers_->DecompressAndVerifyCRC(CompressionType::ZLIB, &iv, 1, back.data(), 8192, crc, Done::Cb,
                                   &c, &cwa);
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(c.err, 0);
  EXPECT_EQ(back, blk);

  // A checksum that does not match gives 52 and nothing is decoded.
  std::vector<uint8_t> untouched(8192, 0x11);
  workers_->DecompressAndVerifyCRC(CompressionType::ZLIB, &iv, 1, untouched.data(), 8192, crc ^ 1,
                                   Done::Cb, &c, &cwa);
  EXPECT_EQ(c.err, 52);
  EXPECT_EQ(untouched, std::vector<uint8_t>(8192, 0x11));
  // Decompression errors come back positive; an unknown type is 22.
  iovec junk{untouched.data(), 100};
  workers_->Decompress(CompressionType::ZLIB, &junk, 1, back.data(), 8192, Done::Cb, &c, &cwa);
  EXPECT_GT(c.err, 0);
  workers_->Decompress(7, &iv, 1, back.data(), 8192, Done::Cb, &c, &cwa);
  EXPECT_EQ(c.err, 22);
  workers_->Compress(7, blk.data(), 8192, &pv, 1, &len, &crc, Done::Cb, &c, &cwa);
  EXPECT_EQ(c.err, -22);
}

TEST_F(WorkersTest, CallerOnNoQueueGetsItsCompletion) {
  g_Dispatch.SetMyCpuQid(0);  // no thread serves queue 0: the worker runs the completion itself
  std::mutex mu;
  std::condition_variable cv;
  struct Arg {
    std::mutex* mu;
    std::condition_variable* cv;
    Done d;
  } a{&mu, &cv, {}};
  Where w;
  CompressionWA wa;
  workers_->RunWorker(
      &w, Where::Fn,
      [](void* p, int err) {
        Arg* a = static_cast<Arg*>(p);
        std::lock_guard<std::mutex> g(*a->mu);
        Done::Cb(&a->d, err);
        a->cv->notify_all();
      },
      &a, &wa);
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return a.d.calls == 1; }));
  EXPECT_GE(a.d.qid, 15);
}

TEST_F(WorkersTest, EncryptionJobs) {
  Key key;
  key.set_key(std::string(32, '\x42'));
  std::vector<uint8_t> plain(64 * 1024);
  std::mt19937 g(1);
  for (auto& b : plain) b = uint8_t(g());
  std::vector<uint8_t> sealed(plain.size() + 32), opened(plain.size());
  int n = 0;
  Done d;
  SecurityWA wa;
  workers_->Encrypt(nullptr, &key, plain.data(), plain.size(), sealed.data(), sealed.size(), &n,
                    Done::Cb, &d, &wa);
  ASSERT_TRUE(RunCompletions(1));  // 64 KiB: on a worker
  EXPECT_EQ(d.err, 0);
  EXPECT_EQ(n, int(sealed.size()));
  // The vector form, split, back again.
  iovec in[2] = {{sealed.data(), 1000}, {sealed.data() + 1000, sealed.size() - 1000}};
  iovec out[1] = {{opened.data(), opened.size()}};
  workers_->Decrypt(nullptr, &key, in, 2, out, 1, &n, Done::Cb, &d, &wa);
  ASSERT_TRUE(RunCompletions(1));
  EXPECT_EQ(d.err, 0);
  EXPECT_EQ(opened, plain);
  // Small: in place. A damaged envelope fails to open.
  sealed[40] ^= 1;
  uint8_t small[64];
  workers_->Decrypt(nullptr, &key, sealed.data(), 96, small, sizeof small, &n, Done::Cb, &d, &wa);
  EXPECT_EQ(d.calls, 3);
  EXPECT_EQ(d.err, 22);
  // Neither both buffers nor both lists.
  workers_->EncryptDecryptCommon(true, nullptr, &key, plain.data(), 10, nullptr, 0, nullptr, 0, out,
                                 1, &n, Done::Cb, &d, &wa);
  EXPECT_EQ(d.calls, 4);
  EXPECT_EQ(d.err, 22);
}

TEST(WorkersInPlace, NoWorkers) {
  Compression c;
  c.Initialize(0);
  EXPECT_EQ(c.numThreads(), 0);
  std::vector<uint8_t> big(100 * 1024, 'q'), out(big.size());
  iovec ov{out.data(), out.size()};
  uint16_t len = 0;
  Done d;
  CompressionWA wa;
  c.Compress(CompressionType::LZF, big.data(), big.size(), &ov, 1, &len, nullptr, Done::Cb, &d,
             &wa);
  EXPECT_EQ(d.calls, 1);  // ran before the call returned
  EXPECT_EQ(d.err, 0);
  struct Job {
    static void Fn(void* a, void* scratch) {
      static_cast<CompressionWA*>(a)->err = scratch ? 33 : 0;
    }
  };
  c.RunWorker(&wa, Job::Fn, Done::Cb, &d, &wa);
  EXPECT_EQ(d.calls, 2);
  EXPECT_EQ(d.err, 33);
}

}  // namespace
}  // namespace velk::fs
