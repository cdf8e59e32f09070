// Many threads and handles of the C API on one file against the test cluster,
// checked against a model of the writes that had returned: writer threads on
// two write handles rewrite overlapping word-stamped ranges with hdfsPwrite
// while reader threads on two read handles hdfsPread; every word a read
// returns must be no older than the last write of it that had returned before
// the read began, and once everything is flushed each word holds its last
// write.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testcluster.h"
#include "testutil/write_model.h"
#include "velk/hdfs.h"

namespace {

using velk::testutil::WriteModel;

constexpr size_t kBlock = 8192;

class HdfsConsistency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new velk::testutil::TestCluster();
    ASSERT_TRUE(cluster_->Start());
    setenv("VELK_HOME", cluster_->home().c_str(), 1);
    ASSERT_TRUE(cluster_->WriteCoreSite());
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr) << "errno " << errno;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // All of [off, off + n) through handle f (short only at the end of the file).
  static std::string Pread(hdfsFile f, size_t off, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      tSize r = hdfsPread(fs_, f, static_cast<tOffset>(off + got), &out[got],
                          static_cast<tSize>(n - got));
      EXPECT_GE(r, 0) << "errno " << errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  static velk::testutil::TestCluster* cluster_;
  static hdfsFS fs_;
};
velk::testutil::TestCluster* HdfsConsistency::cluster_ = nullptr;
hdfsFS HdfsConsistency::fs_ = nullptr;

TEST_F(HdfsConsistency, ThreadsAndHandlesOnOneFileAgainstAModelOfReturnedWrites) {
  // 512 KiB: the primary fid's 64 KiB, then chunks of 128 KiB (blocksize).
  constexpr size_t kWords = 64 * kBlock / 4;
  constexpr int kWriteHandles = 2, kWritersPerHandle = 2, kReadHandles = 2, kReadersPerHandle = 2;
  constexpr int kWritesEach = 200;
  const char* path = "/consistency";
  hdfsFile init = hdfsOpenFile(fs_, path, O_WRONLY, 0, 0, 128 * 1024);
  ASSERT_NE(init, nullptr) << "errno " << errno;
  // The file's initial content is stamp 0 (zeros), all of its size.
  std::string zeros(kWords * 4, '\0');
  ASSERT_EQ(hdfsWrite(fs_, init, zeros.data(), static_cast<tSize>(zeros.size())),
            static_cast<tSize>(zeros.size()));
  ASSERT_EQ(hdfsCloseFile(fs_, init), 0);

  std::vector<hdfsFile> writeHandles, readHandles;
  for (int i = 0; i < kWriteHandles; i++) {
    writeHandles.push_back(hdfsOpenFile(fs_, path, O_WRONLY | O_APPEND, 0, 0, 0));
    ASSERT_NE(writeHandles.back(), nullptr) << "errno " << errno;
  }
  for (int i = 0; i < kReadHandles; i++) {
    readHandles.push_back(hdfsOpenFile(fs_, path, O_RDONLY, 0, 0, 0));
    ASSERT_NE(readHandles.back(), nullptr) << "errno " << errno;
  }

  WriteModel model(kWords);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stale{0}, reads{0};
  auto writer = [&](hdfsFile f, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kWritesEach; i++) {
      // Word-aligned ranges of up to 96 KiB; half of them whole 8 KiB blocks.
      size_t first = rng() % kWords;
      size_t n = 1 + rng() % (12 * kBlock / 4);
      if (rng() % 2 == 0) first -= first % (kBlock / 4), n = (1 + rng() % 12) * (kBlock / 4);
      n = std::min(n, kWords - first);
      uint32_t stamp = model.Begin();
      std::string d = WriteModel::Stamped(stamp, n);
      ASSERT_EQ(hdfsPwrite(fs_, f, static_cast<tOffset>(first * 4), d.data(),
                           static_cast<tSize>(d.size())),
                static_cast<tSize>(d.size()))
          << "errno " << errno;
      model.Returned(stamp, first, n);
    }
  };
  auto reader = [&](hdfsFile f, uint32_t seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      size_t first = rng() % kWords;
      size_t n = std::min<size_t>(1 + rng() % (8 * kBlock / 4), kWords - first);
      std::vector<uint64_t> before = model.Before(first, n);
      std::string got = Pread(f, first * 4, n * 4);
      EXPECT_EQ(got.size(), n * 4);
      stale += model.Stale(got, before);
      reads++;
    }
  };
  std::vector<std::thread> ws, rs;
  uint32_t seed = 1;
  for (hdfsFile f : readHandles) {
    for (int i = 0; i < kReadersPerHandle; i++) rs.emplace_back(reader, f, seed++);
  }
  for (hdfsFile f : writeHandles) {
    for (int i = 0; i < kWritersPerHandle; i++) ws.emplace_back(writer, f, seed++);
  }
  for (auto& t : ws) t.join();
  stop = true;
  for (auto& t : rs) t.join();
  EXPECT_EQ(stale.load(), 0u) << "stale words in " << reads.load() << " reads";

  for (hdfsFile f : writeHandles) EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  for (hdfsFile f : readHandles) EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  hdfsFile check = hdfsOpenFile(fs_, path, O_RDONLY, 0, 0, 0);
  ASSERT_NE(check, nullptr);
  std::string all = Pread(check, 0, kWords * 4);
  EXPECT_EQ(all.size(), kWords * 4);
  EXPECT_EQ(model.StaleAtRest(all), 0u) << "words an older write overwrote";
  EXPECT_EQ(hdfsCloseFile(fs_, check), 0);
}

}  // namespace
