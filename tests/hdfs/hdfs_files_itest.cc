// Open files of the C API against the test cluster in its own processes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/vel_client.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace {

class HdfsFiles : public ::testing::Test {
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
  void TearDown() override { AllFileServers("clear"); }

  // One control line to every file server of the cluster.
  static void AllFileServers(const std::string& command) {
    for (size_t i = 0; i < cluster_->fsPorts().size(); i++) {
      EXPECT_TRUE(cluster_->Ok("fs" + std::to_string(i) + " " + command)) << command;
    }
  }
  static hdfsFile MakeFile(const char* path) {
    hdfsFile f = hdfsOpenFile(fs_, path, O_WRONLY, 0, 0, 0);
    EXPECT_NE(f, nullptr) << path << ": errno " << errno;
    return f;
  }

  // Gives the file `path` the size `size` on the server (a sparse file);
  // with `unchunked` all of it lives in its primary fid (chunk size 0).
  static void SetSize(const std::string& path, uint64_t size, bool unchunked = false) {
    auto* client = static_cast<velk::fs::VelClient*>(fs_);
    velk::fs::FidMsg fid;
    ASSERT_EQ(
        client->LookupFid(path.c_str(), nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr),
        0);
    velk::fs::SetattrRequest req;
    *req.mutable_node() = fid;
    req.mutable_sattr()->set_size64(size);
    if (unchunked) req.mutable_sattr()->set_chunksize(0);
    client->AddCredentials(req.mutable_creds());
    velk::fs::SetattrResponse resp;
    ASSERT_EQ(client->Rpc(
                  fid, true, [] { return velk::fs::FsProc::Setattr; }, req, &resp),
              0);
    client->itab().Invalidate(&fid, false);
  }

  // Bytes whose 8-byte words are (tag << 48) | their own offset: any run of
  // them tells which file and which offset it came from.
  static std::string Stamped(uint64_t size, uint64_t tag) {
    std::string s(size, '\0');
    for (uint64_t o = 0; o + 8 <= size; o += 8) {
      const uint64_t w = (tag << 48) | o;
      std::memcpy(&s[o], &w, 8);
    }
    return s;
  }
  // Writes `data` to a new file at `path` with chunks of `chunk` bytes (0:
  // the default).
  static void WriteFile(const std::string& path, const std::string& data, tSize chunk = 0) {
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, chunk);
    ASSERT_NE(f, nullptr) << path << ": errno " << errno;
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
      const tSize n = static_cast<tSize>(std::min<size_t>(1 << 20, data.size() - at));
      ASSERT_EQ(hdfsWrite(fs_, f, data.data() + at, n), n) << path;
    }
    ASSERT_EQ(hdfsCloseFile(fs_, f), 0) << path;
  }

  static velk::testutil::TestCluster* cluster_;
  static hdfsFS fs_;
};
velk::testutil::TestCluster* HdfsFiles::cluster_ = nullptr;
hdfsFS HdfsFiles::fs_ = nullptr;

TEST_F(HdfsFiles, CreateMakesTheParentsAndOpensAtZero) {
  hdfsFile f = MakeFile("/c1/a/b/file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsTell(fs_, f), 0);
  EXPECT_EQ(hdfsAvailable(fs_, f), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);

  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/c1/a/b/file");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mKind, kObjectKindFile);
  EXPECT_EQ(info->mSize, 0);
  EXPECT_EQ(info->mPermissions & 0777, 0755);  // 0777 less the default umask 022
  hdfsFreeFileInfo(info, 1);
  info = hdfsGetPathInfo(fs_, "/c1/a");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mKind, kObjectKindDirectory);
  EXPECT_EQ(info->mPermissions & 0777, 0755);
  hdfsFreeFileInfo(info, 1);

  // A relative path is taken under the working directory; the file may be
  // opened for reading, and O_RDWR opens for reading too.
  f = hdfsOpenFile(fs_, "c1/a/b/file", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  struct hdfsReadStatistics* st = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(f, &st), 0);
  EXPECT_EQ(st->totalBytesRead, 0u);
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(st), 0);
  hdfsFileFreeReadStatistics(st);
  EXPECT_EQ(hdfsSeek(fs_, f, 1 << 20), 0);  // beyond the end is allowed
  EXPECT_EQ(hdfsTell(fs_, f), 1 << 20);
  errno = 0;
  EXPECT_EQ(hdfsSeek(fs_, f, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsTell(fs_, f), 1 << 20);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  f = hdfsOpenFile(fs_, "/c1/a/b/file", O_RDWR, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);

  // A file in the root directory.
  f = MakeFile("/rootfile");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  EXPECT_EQ(hdfsExists(fs_, "/rootfile"), 0);
}

TEST_F(HdfsFiles, OpenErrorsReachErrno) {
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/no/such/file", O_RDONLY, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // A directory is neither truncated nor opened for writing or reading.
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/d1/sub"), 0);
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/d1", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/d1", O_RDONLY, 0, 0, 0), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(hdfsExists(fs_, "/d1/sub"), 0);

  // A file where a parent directory should be.
  hdfsFile f = MakeFile("/d1/plain");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/d1/plain/x", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_NE(errno, 0);
}

TEST_F(HdfsFiles, BlockSizes) {
  struct Case {
    tSize blocksize;
    bool ok;
  } cases[] = {{196608, true}, {0, true}, {1000, false}, {-1, false}, {65537, false}};
  for (const Case& c : cases) {
    std::string path = "/bs/" + std::to_string(c.blocksize);
    errno = 0;
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, c.blocksize);
    EXPECT_EQ(f != nullptr, c.ok) << c.blocksize;
    if (f == nullptr) {
      EXPECT_EQ(errno, EINVAL) << c.blocksize;
      EXPECT_EQ(hdfsExists(fs_, path.c_str()), -1) << c.blocksize;
      continue;
    }
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    if (c.blocksize != 0) {
      hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->mBlockSize, c.blocksize);
      hdfsFreeFileInfo(info, 1);
    }
  }
  // The size of the container that holds the new name comes back.
  tSize nameSize = -1;
  hdfsFile f = hdfsOpenFile2(fs_, "/bs/sized", O_WRONLY, 0, 0, 0, &nameSize);
  ASSERT_NE(f, nullptr);
  EXPECT_GE(nameSize, 0);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// An overwrite whose truncate is refused gives no handle: writing from 0 over
// the old content would leave its tail behind.
TEST_F(HdfsFiles, OverwriteWhoseTruncateFailsIsRefused) {
  hdfsFile f = MakeFile("/t1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  AllFileServers("fault 2 status 13");
  AllFileServers("fault 125 status 13");
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs_, "/t1", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  // An append does not truncate, so it opens.
  f = hdfsOpenFile(fs_, "/t1", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  AllFileServers("clear");
  f = hdfsOpenFile(fs_, "/t1", O_WRONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr) << errno;
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// The size through a 32-bit result saturates instead of wrapping to a
// negative value (read as an error) or a small one.
TEST_F(HdfsFiles, AvailableSaturates) {
  struct Case {
    uint64_t size;
    int want;
  } cases[] = {{1000, 1000}, {(3ull << 30), INT32_MAX}, {(5ull << 30), INT32_MAX}};
  for (const Case& c : cases) {
    std::string path = "/sized-" + std::to_string(c.size);
    hdfsFile f = MakeFile(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    SetSize(path, c.size);
    f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hdfsAvailable(fs_, f), c.want) << c.size;
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  }
}

// Host lists per chunk of a range. The files here are sparse: every chunk
// beyond the primary fid is a hole, which lists the primary fid's hosts.
TEST_F(HdfsFiles, HostsOfARange) {
  // Chunks of 128 KiB.
  hdfsFile f = hdfsOpenFile(fs_, "/hosts", O_WRONLY, 0, 0, 131072);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  SetSize("/hosts", 704096);
  f = hdfsOpenFile(fs_, "/hosts-small", O_WRONLY, 0, 0, 131072);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  SetSize("/hosts-small", 60000);
  f = MakeFile("/hosts-empty");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/hosts-dir"), 0);

  struct Case {
    const char* path;
    tOffset start, len;
    int want;  // lists; -1: NULL with errno err
    int err = 0;
  } cases[] = {
      {"/hosts", 0, 704096, 6},  // chunks 0 .. 5, the first with the primary fid
      {"/hosts", 0, 1000, 1},
      {"/hosts", 100000, 200000, 3},       // chunks 0, 1 and 2
      {"/hosts", 200000, 10, 1},           // inside one chunk
      {"/hosts", 704096, 10, 0},           // at the end: no chunk
      {"/hosts", 800000, 10, -1, EINVAL},  // beyond the end
      {"/hosts-small", 10, 1 << 20, 1},    // a file within 64 KiB is one piece
      {"/hosts-empty", 0, 10, -1, EINVAL},
      {"/hosts-dir", 0, 100, 1},
      {"/no-such", 0, 100, -1, ENOENT},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.path) + " from " + std::to_string(c.start);
    errno = 0;
    char*** h = hdfsGetHosts(fs_, c.path, c.start, c.len);
    if (c.want < 0) {
      EXPECT_EQ(h, nullptr) << what;
      EXPECT_EQ(errno, c.err) << what;
      if (h != nullptr) hdfsFreeHosts(h);
      continue;
    }
    ASSERT_NE(h, nullptr) << what;
    int n = 0;
    for (; h[n] != nullptr; n++) {
      ASSERT_NE(h[n][0], nullptr) << what << ": chunk " << n << " lists no host";
      EXPECT_GT(strlen(h[n][0]), 0u) << what;
    }
    EXPECT_EQ(n, c.want) << what;
    hdfsFreeHosts(h);
  }
  // Every way out ends the open: an open left behind would keep the old size
  // cached for later opens after the server's size changed.
  for (const char* path : {"/hosts", "/hosts-empty"}) {  // both left early above
    SetSize(path, 900000);
    f = hdfsOpenFile(fs_, path, O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hdfsAvailable(fs_, f), 900000) << path;
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  }

  errno = 0;
  EXPECT_EQ(hdfsGetHosts(fs_, "/hosts", -1, 10), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsGetHosts(fs_, "/hosts", 0, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_GT(hdfsGetNameContainerSizeBytes(fs_, "/hosts"), 0);
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs_, "/no-such"), 0);
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(nullptr, "/hosts"), 0);
}

// Reads of a sparse file: zeros up to its end, the position moving by what was
// read, positional reads leaving it alone, and the counts in the statistics.
TEST_F(HdfsFiles, ReadsMoveThePositionAndCount) {
  hdfsFile f = MakeFile("/sparse");
  ASSERT_NE(f, nullptr);
  errno = 0;
  EXPECT_EQ(hdfsRead(fs_, f, &errno, 1), -1);  // a write stream
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  SetSize("/sparse", 300000, true);

  f = hdfsOpenFile(fs_, "/sparse", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  std::vector<char> buf(400000, '\xaa');
  ASSERT_EQ(hdfsSeek(fs_, f, 5000), 0);
  ASSERT_EQ(hdfsRead(fs_, f, buf.data(), static_cast<tSize>(buf.size())), 295000);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 295000, '\0'), 295000);
  EXPECT_EQ(buf[295000], '\xaa');
  EXPECT_EQ(hdfsTell(fs_, f), 300000);
  EXPECT_EQ(hdfsRead(fs_, f, buf.data(), 10), 0);  // at the end
  EXPECT_EQ(hdfsRead(fs_, f, buf.data(), 0), 0);
  buf.assign(buf.size(), '\xaa');
  ASSERT_EQ(hdfsPread(fs_, f, 299990, buf.data(), 100), 10);
  EXPECT_EQ(buf[9], '\0');
  EXPECT_EQ(buf[10], '\xaa');
  EXPECT_EQ(hdfsTell(fs_, f), 300000);
  EXPECT_EQ(hdfsPread(fs_, f, 400000, buf.data(), 100), 0);

  struct hdfsReadStatistics* st = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(f, &st), 0);
  EXPECT_EQ(st->totalBytesRead, 295010u);
  EXPECT_LE(st->totalLocalBytesRead, st->totalBytesRead);
  EXPECT_EQ(st->totalShortCircuitBytesRead, 0u);
  EXPECT_EQ(st->totalZeroCopyBytesRead, 0u);
  hdfsFileFreeReadStatistics(st);

  struct Case {
    const char* what;
    tSize got;
  } cases[] = {
      {"read NULL fs", hdfsRead(nullptr, f, buf.data(), 1)},
      {"read NULL buffer", hdfsRead(fs_, f, nullptr, 1)},
      {"read negative length", hdfsRead(fs_, f, buf.data(), -1)},
      {"pread negative position", hdfsPread(fs_, f, -1, buf.data(), 1)},
      {"pread NULL buffer", hdfsPread(fs_, f, 0, nullptr, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, -1) << c.what;
  EXPECT_EQ(hdfsTell(fs_, f), 300000);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// Eight threads pread one handle at once (beside a stream of hdfsRead on it)
// over a file of several chunks with a hole, partly compressible (replies of
// compressed and of plain blocks), with and without compression on the file;
// every range reads what was written, zeros in the hole, cut at the end.
TEST_F(HdfsFiles, PreadFromEightThreadsOnOneHandle) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kSize = 3 * kMiB + 777;
  std::string want(kSize, '\0');
  std::mt19937 g(29);
  for (uint64_t i = 0; i < kSize; i++) {
    if (i >= kMiB + kMiB / 2 && i < 2 * kMiB + kMiB / 2) continue;  // the hole
    want[i] = (i / 8192) % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(g());
  }
  for (bool compress : {true, false}) {
    const std::string path = compress ? "/pread8/lz4" : "/pread8/plain";
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, kMiB);
    ASSERT_NE(f, nullptr) << "errno " << errno;
    if (!compress) {
      auto* client = static_cast<velk::fs::VelClient*>(fs_);
      velk::fs::FidMsg fid;
      ASSERT_EQ(
          client->LookupFid(path.c_str(), nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr),
          0);
      velk::fs::SetattrRequest req;
      *req.mutable_node() = fid;
      req.mutable_sattr()->set_cancompress(false);
      client->AddCredentials(req.mutable_creds());
      velk::fs::SetattrResponse resp;
      ASSERT_EQ(client->Rpc(
                    fid, true, [] { return velk::fs::FsProc::Setattr; }, req, &resp),
                0);
      ASSERT_EQ(resp.status(), 0);
      client->itab().Invalidate(&fid, false);
    }
    const uint64_t holeAt = kMiB + kMiB / 2, holeEnd = 2 * kMiB + kMiB / 2;
    ASSERT_EQ(hdfsWrite(fs_, f, want.data(), static_cast<tSize>(holeAt)),
              static_cast<tSize>(holeAt));
    ASSERT_EQ(hdfsPwrite(fs_, f, static_cast<tOffset>(holeEnd), want.data() + holeEnd,
                         static_cast<tSize>(kSize - holeEnd)),
              static_cast<tSize>(kSize - holeEnd));
    ASSERT_EQ(hdfsCloseFile(fs_, f), 0);

    f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr) << "errno " << errno;
    std::vector<std::string> bad(9);
    std::vector<std::thread> th;
    // Beside the preads, one stream of hdfsRead through the whole file in
    // calls of several sizes (its read-ahead crosses chunks, the hole and the
    // end of the file).
    th.emplace_back([&] {
      const uint64_t sizes[] = {131072, 4096, 300000, 65539, 1 << 20, 77};
      std::vector<char> buf(1 << 20);
      uint64_t pos = 0;
      for (int i = 0; bad[8].empty(); i++) {
        const uint64_t len = sizes[i % 6];
        const uint64_t expect = std::min(len, kSize - pos);
        const tSize got = hdfsRead(fs_, f, buf.data(), static_cast<tSize>(len));
        if (got < 0 || static_cast<uint64_t>(got) > expect || (got == 0 && expect != 0) ||
            std::memcmp(buf.data(), want.data() + pos, static_cast<size_t>(got)) != 0) {
          bad[8] = "read at " + std::to_string(pos) + "+" + std::to_string(len) + " gave " +
                   std::to_string(got);
        }
        if (got <= 0) break;
        pos += static_cast<uint64_t>(got);
      }
      if (bad[8].empty() && pos != kSize) bad[8] = "stream ended at " + std::to_string(pos);
    });
    for (int t = 0; t < 8; t++) {
      th.emplace_back([&, t] {
        std::mt19937 r(static_cast<unsigned>(100 + t));
        std::vector<char> buf(300000);
        for (int i = 0; i < 40 && bad[t].empty(); i++) {
          const uint64_t off = r() % (kSize + 100);
          const uint64_t len = 1 + r() % buf.size();
          const uint64_t expect = off >= kSize ? 0 : std::min(len, kSize - off);
          const tSize got =
              hdfsPread(fs_, f, static_cast<tOffset>(off), buf.data(), static_cast<tSize>(len));
          if (got != static_cast<tSize>(expect) ||
              std::memcmp(buf.data(), want.data() + std::min(off, kSize), expect) != 0) {
            bad[t] = "pread " + std::to_string(off) + "+" + std::to_string(len) + " gave " +
                     std::to_string(got);
          }
        }
      });
    }
    for (auto& x : th) x.join();
    for (const std::string& b : bad) EXPECT_EQ(b, "") << path;
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  }
}

// The read-ahead of hdfsRead: one stream through a file of several chunks
// with a hole and an end inside a block, in calls of many sizes, reads every
// byte once (each piece of the window is asked for once) and ends at the end.
TEST_F(HdfsFiles, ReadAheadStreamsAFileOfChunksAndAHole) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kSize = 3 * kMiB + 777;
  const uint64_t holeAt = kMiB + 3000, holeEnd = 2 * kMiB + 100000;
  std::string want(kSize, '\0');
  std::mt19937 g(31);
  for (uint64_t i = 0; i < kSize; i++) {
    if (i >= holeAt && i < holeEnd) continue;
    want[i] = (i / 8192) % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(g());
  }
  hdfsFile f = hdfsOpenFile(fs_, "/ahead/chunks", O_WRONLY, 0, 0, kMiB);
  ASSERT_NE(f, nullptr) << "errno " << errno;
  ASSERT_EQ(hdfsWrite(fs_, f, want.data(), static_cast<tSize>(holeAt)), static_cast<tSize>(holeAt));
  ASSERT_EQ(hdfsPwrite(fs_, f, static_cast<tOffset>(holeEnd), want.data() + holeEnd,
                       static_cast<tSize>(kSize - holeEnd)),
            static_cast<tSize>(kSize - holeEnd));
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);

  const uint64_t sizes[] = {131072, 4096, 300000, 65539, 1 << 20, 77};
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "calls of many sizes" : "1 MiB calls");
    AllFileServers("reset");
    f = hdfsOpenFile(fs_, "/ahead/chunks", O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(1 << 20);
    uint64_t pos = 0;
    for (int i = 0;; i++) {
      const uint64_t len = pass == 0 ? sizes[i % 6] : buf.size();
      const tSize got = hdfsRead(fs_, f, buf.data(), static_cast<tSize>(len));
      ASSERT_GE(got, 0) << "at " << pos << " errno " << errno;
      ASSERT_LE(static_cast<uint64_t>(got), std::min(len, kSize - pos)) << pos;
      ASSERT_EQ(std::memcmp(buf.data(), want.data() + pos, static_cast<size_t>(got)), 0) << pos;
      if (got == 0) break;
      pos += static_cast<uint64_t>(got);
    }
    EXPECT_EQ(pos, kSize);
    EXPECT_EQ(hdfsTell(fs_, f), static_cast<tOffset>(kSize));
    // 128 KiB pieces, one more where a chunk or the primary fid ends inside
    // one, none in the hole: nothing was asked for twice.
    uint64_t reads = 0;
    for (size_t i = 0; i < cluster_->fsPorts().size(); i++) {
      reads += cluster_->Calls("fs" + std::to_string(i), 122);
    }
    EXPECT_LE(reads, kSize / 131072 + 4);
    EXPECT_GE(reads, (kSize - (holeEnd - holeAt)) / 131072);
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  }
}

// What drops the window: a write into it through another handle (seen by the
// next read), a truncation, a seek away; a write to another file does not
// (nothing is read twice).
TEST_F(HdfsFiles, ReadAheadIsDroppedByAChangeOfItsFileOnly) {
  constexpr size_t kSize = 1500000;
  std::vector<char> data(kSize);
  for (size_t i = 0; i < kSize; i++) data[i] = static_cast<char>(i * 7 + i / 8192);
  hdfsFile w = MakeFile("/ahead/drop");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, w, data.data(), static_cast<tSize>(kSize)), static_cast<tSize>(kSize));
  ASSERT_EQ(hdfsFlush(fs_, w), 0);
  hdfsFile other = MakeFile("/ahead/other");
  ASSERT_NE(other, nullptr);
  std::vector<char> back(131072);
  auto reads = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < cluster_->fsPorts().size(); i++) {
      n += cluster_->Calls("fs" + std::to_string(i), 122);
    }
    return n;
  };
  auto readOn = [&](hdfsFile f, uint64_t pos) {
    const tSize want = static_cast<tSize>(std::min(back.size(), kSize - pos));
    return hdfsRead(fs_, f, back.data(), static_cast<tSize>(back.size())) == want &&
           std::memcmp(back.data(), data.data() + pos, static_cast<size_t>(want)) == 0;
  };

  {  // a write to another file, then one into the window through another handle
    hdfsFile r = hdfsOpenFile(fs_, "/ahead/drop", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    AllFileServers("reset");
    ASSERT_TRUE(readOn(r, 0));  // the window now runs to 1 MiB + 128 KiB
    ASSERT_EQ(hdfsWrite(fs_, other, data.data(), 100000), 100000);
    ASSERT_EQ(hdfsFlush(fs_, other), 0);
    ASSERT_TRUE(readOn(r, 131072));
    ASSERT_TRUE(readOn(r, 262144));
    const uint64_t before = reads();
    EXPECT_LE(before, 12u);  // the window, each piece once
    const std::string patch(5000, 'W');
    ASSERT_EQ(hdfsPwrite(fs_, w, 500000, patch.data(), static_cast<tSize>(patch.size())),
              static_cast<tSize>(patch.size()));  // buffered in w
    std::copy(patch.begin(), patch.end(), data.begin() + 500000);
    for (uint64_t pos = 393216; pos < kSize; pos += back.size()) {
      ASSERT_TRUE(readOn(r, pos)) << pos;
    }
    EXPECT_GT(reads(), before + 4);  // read again after the write
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
  ASSERT_EQ(hdfsCloseFile(fs_, w), 0);
  ASSERT_EQ(hdfsCloseFile(fs_, other), 0);

  {  // a seek away and back: the bytes are read where the seek says
    hdfsFile r = hdfsOpenFile(fs_, "/ahead/drop", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(readOn(r, 0));
    ASSERT_EQ(hdfsSeek(fs_, r, 900000), 0);
    ASSERT_TRUE(readOn(r, 900000));
    ASSERT_TRUE(readOn(r, 900000 + back.size()));
    ASSERT_EQ(hdfsSeek(fs_, r, 131072), 0);
    ASSERT_TRUE(readOn(r, 131072));
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }

  {  // a truncation of the file while its window is out
    hdfsFile r = hdfsOpenFile(fs_, "/ahead/drop", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(readOn(r, 0));
    ASSERT_TRUE(readOn(r, 131072));
    SetSize("/ahead/drop", 300000);
    tSize got = hdfsRead(fs_, r, back.data(), static_cast<tSize>(back.size()));
    ASSERT_EQ(got, 300000 - 262144);
    EXPECT_EQ(std::memcmp(back.data(), data.data() + 262144, static_cast<size_t>(got)), 0);
    EXPECT_EQ(hdfsRead(fs_, r, back.data(), static_cast<tSize>(back.size())), 0);
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
}

// A piece of the window that fails: the reads before it are served, the
// read that needs its bytes gets its error after the retries the read path
// gives (and the position stays), the read after that goes to the servers.
TEST_F(HdfsFiles, ReadAheadFailureSurfacesOnTheReadThatNeedsIt) {
  constexpr size_t kSize = 1500000;
  std::vector<char> data(kSize);
  for (size_t i = 0; i < kSize; i++) data[i] = static_cast<char>(i * 5 + i / 8192);
  hdfsFile w = MakeFile("/ahead/fail");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, w, data.data(), static_cast<tSize>(kSize)), static_cast<tSize>(kSize));
  ASSERT_EQ(hdfsCloseFile(fs_, w), 0);
  std::vector<char> back(131072);
  auto readAt = [&](hdfsFile f, uint64_t pos) {
    errno = 0;
    const tSize n = hdfsRead(fs_, f, back.data(), static_cast<tSize>(back.size()));
    EXPECT_EQ(n, static_cast<tSize>(back.size())) << "errno " << errno;
    return n == static_cast<tSize>(back.size()) &&
           std::memcmp(back.data(), data.data() + pos, back.size()) == 0;
  };
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // set after the first read, before the window
    int err;                          // of the read at 327680, 0: it succeeds
  } cases[] = {
      {"a final status", {"fault 122 status 13 skip 1"}, EACCES},
      {"a stale fid once", {"fault 122 status 116 skip 1 times 1"}, 0},
      {"a stale fid every time", {"fault 122 status 116 skip 1"}, ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hdfsFile r = hdfsOpenFile(fs_, "/ahead/fail", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(hdfsSeek(fs_, r, 65536), 0);  // one read request per piece from here
    ASSERT_TRUE(readAt(r, 65536));          // not yet a stream: no window
    for (const std::string& fault : c.faults) AllFileServers(fault);
    ASSERT_TRUE(readAt(r, 196608));  // read at once (skipped), then the window's fail
    if (c.err != 0) {
      errno = 0;
      EXPECT_EQ(hdfsRead(fs_, r, back.data(), static_cast<tSize>(back.size())), -1);
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(hdfsTell(fs_, r), 327680);
      AllFileServers("clear");
    }
    // A file found stale to the end leaves the handle (its inode is dropped).
    for (uint64_t pos = 327680; c.err != ESTALE && pos + back.size() <= kSize; pos += back.size()) {
      ASSERT_TRUE(readAt(r, pos)) << " at " << pos;
    }
    AllFileServers("clear");
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }

  // A read whose second piece meets a failed piece of the window gives its
  // first piece; the error is the next read's, also once the fault is gone.
  // (The server may take the window's requests in any order: the piece it
  // lets pass is mostly the first, [327680, 393216), the pieces ending on
  // multiples of 128 KiB; when it is another, the read fails at once.)
  hdfsFile r = hdfsOpenFile(fs_, "/ahead/fail", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(hdfsSeek(fs_, r, 65536), 0);
  ASSERT_TRUE(readAt(r, 65536));
  AllFileServers("fault 122 status 13 skip 2");  // the read at once and one piece pass
  ASSERT_TRUE(readAt(r, 196608));
  std::vector<char> two(2 * 131072);
  errno = 0;
  const tSize first = hdfsRead(fs_, r, two.data(), static_cast<tSize>(two.size()));
  AllFileServers("clear");
  if (first == -1) {
    EXPECT_EQ(errno, EACCES);
  } else {
    EXPECT_EQ(first, 65536);
    EXPECT_EQ(std::memcmp(two.data(), data.data() + 327680, 65536), 0);
    errno = 0;
    EXPECT_EQ(hdfsRead(fs_, r, back.data(), static_cast<tSize>(back.size())), -1);
    EXPECT_EQ(errno, EACCES);
  }
  const uint64_t at = first == -1 ? 327680 : 393216;
  EXPECT_EQ(hdfsTell(fs_, r), static_cast<tOffset>(at));
  ASSERT_TRUE(readAt(r, at));
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
}

// Another process renames a new file over the one a read handle has open. A
// handle that has given no bytes yet goes on with the new file; one that has
// given bytes of the old file (by hdfsRead or hdfsPread) gives what it still
// holds of it, then fails with ESTALE, and never gives a byte of the new one.
// Each call is checked against both files at its position: it gives bytes of
// one of them, and of the one the handle gave before.
TEST_F(HdfsFiles, AReadHandleNeverMixesItsFileWithTheOneReplacingIt) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string oldData = Stamped(6 * kMiB, 1);
  const std::string newData = Stamped(6 * kMiB + 4096, 2);
  enum Before { kNothing, kSeek, kRead, kPread };
  struct Case {
    const char* name;
    Before before;  // what the handle did before the replacement
    uint64_t call;  // the size of the hdfsRead calls after it
    bool during;    // replaced while the calls run (each read request delayed)
    int file;       // the file the calls give: 1 the old, 2 the new, 0 either
  } cases[] = {
      {"nothing read yet, 4 MiB calls", kNothing, 4 * kMiB, false, 2},
      {"a seek only, 1 MiB calls", kSeek, kMiB, false, 2},
      {"128 KiB read, 4 MiB calls", kRead, 4 * kMiB, false, 1},
      {"128 KiB read, 4 KiB calls", kRead, 4096, false, 1},
      {"a pread of 100 bytes, 1 MiB calls", kPread, kMiB, false, 1},
      {"128 KiB read, replaced during 1 MiB calls", kRead, kMiB, true, 1},
      {"nothing read yet, replaced during 1 MiB calls", kNothing, kMiB, true, 0},
  };
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/swapped"), 0) << errno;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/swapped/f" + std::to_string(n++);
    WriteFile(path, oldData);
    WriteFile(path + ".next", newData);
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr) << "errno " << errno;
    hdfsFile idle = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);  // reads after it all
    ASSERT_NE(idle, nullptr) << "errno " << errno;
    std::vector<char> buf(std::max<uint64_t>(c.call, 131072));
    // Which file `got` bytes at `pos` are of: 1 or 2, 0 for neither (a mix).
    auto whose = [&](uint64_t pos, tSize got) {
      const size_t len = static_cast<size_t>(got);
      for (int f : {1, 2}) {
        const std::string& d = f == 1 ? oldData : newData;
        if (pos + len <= d.size() && std::memcmp(buf.data(), d.data() + pos, len) == 0) return f;
      }
      return 0;
    };
    uint64_t pos = 0;
    int gave = 0;  // the file the handle gave bytes of
    if (c.before == kSeek) {
      ASSERT_EQ(hdfsSeek(fs_, r, static_cast<tOffset>(kMiB)), 0);
      pos = kMiB;
    } else if (c.before == kRead) {
      ASSERT_EQ(hdfsRead(fs_, r, buf.data(), 131072), 131072);
      ASSERT_EQ(whose(0, 131072), 1);
      pos = 131072;
      gave = 1;
    } else if (c.before == kPread) {
      ASSERT_EQ(hdfsPread(fs_, r, static_cast<tOffset>(3 * kMiB), buf.data(), 100), 100);
      ASSERT_EQ(whose(3 * kMiB, 100), 1);
      gave = 1;
    }
    const std::string cmd = std::string(VELK_HDFS_PEER " rename ") + path + ".next " + path;
    std::thread peer;
    int peerRc = -1;
    if (c.during) {
      AllFileServers("fault 122 delay 40");
      peer = std::thread([&] { peerRc = system(cmd.c_str()); });
    } else {
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    int err = 0;
    for (;;) {
      errno = 0;
      const tSize got = hdfsRead(fs_, r, buf.data(), static_cast<tSize>(c.call));
      if (got <= 0) {
        err = got < 0 ? errno : 0;
        break;
      }
      const int of = whose(pos, got);
      if (of == 0 || (gave != 0 && of != gave)) {
        ADD_FAILURE() << "the call at " << pos << " gave " << got << " bytes "
                      << (of == 0 ? "of two files" : "of another file than before");
        break;
      }
      gave = of;
      pos += static_cast<uint64_t>(got);
      EXPECT_EQ(hdfsTell(fs_, r), static_cast<tOffset>(pos));
    }
    if (peer.joinable()) {
      peer.join();
      EXPECT_EQ(peerRc, 0) << cmd;
    }
    AllFileServers("clear");
    if (c.file != 0) {
      EXPECT_EQ(gave, c.file);
    }
    if (gave == 2) {
      EXPECT_EQ(err, 0);
      EXPECT_EQ(pos, newData.size());
    } else if (!c.during || pos < oldData.size()) {
      // The old file is gone: its stream stops short, and stays stopped.
      EXPECT_EQ(err, ESTALE) << "at " << pos;
      EXPECT_LT(pos, oldData.size());
      errno = 0;
      EXPECT_EQ(hdfsRead(fs_, r, buf.data(), 4096), -1);
      EXPECT_EQ(errno, ESTALE);
      errno = 0;
      EXPECT_EQ(hdfsPread(fs_, r, 0, buf.data(), 4096), -1);
      EXPECT_EQ(errno, ESTALE);
    }
    // A handle of the old file that has given nothing goes on with the new one,
    // whatever the other handle met.
    errno = 0;
    EXPECT_EQ(hdfsRead(fs_, idle, buf.data(), 4096), 4096) << "errno " << errno;
    EXPECT_EQ(whose(0, 4096), 2);
    EXPECT_EQ(hdfsCloseFile(fs_, idle), 0);
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
  EXPECT_EQ(hdfsDelete(fs_, "/swapped", 1), 0) << errno;
}

// Four threads hdfsRead one handle of a file of 64 KiB chunks in calls of
// several sizes: each call gives the bytes at the position it took, and the
// calls, ordered by position, cover the file exactly once.
TEST_F(HdfsFiles, ThreadsSharingAReadStreamEachReadTheNextBytes) {
  constexpr uint64_t kSize = (5 << 20) + 4000;
  constexpr uint64_t kTag = 3;
  const std::string data = Stamped(kSize, kTag);
  WriteFile("/shared-stream", data, 65536);
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "from the start" : "after a seek");
    hdfsFile r = hdfsOpenFile(fs_, "/shared-stream", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr) << "errno " << errno;
    const uint64_t start = pass == 0 ? 0 : 1000000;  // a multiple of 8
    ASSERT_EQ(hdfsSeek(fs_, r, static_cast<tOffset>(start)), 0);
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> calls(4);  // position, count
    std::vector<std::string> bad(4);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++) {
      th.emplace_back([&, t] {
        const uint64_t sizes[] = {4096, 131072, 65544, 300000, 1 << 20, 8, 200000};
        std::vector<char> buf(1 << 20);
        for (int i = t;; i++) {
          const tSize got = hdfsRead(fs_, r, buf.data(), static_cast<tSize>(sizes[i % 7]));
          if (got <= 0) {
            if (got < 0) bad[t] = "errno " + std::to_string(errno);
            return;
          }
          uint64_t w = 0;
          std::memcpy(&w, buf.data(), 8);
          const uint64_t at = w & ((uint64_t{1} << 48) - 1);
          if ((w >> 48) != kTag || at + static_cast<uint64_t>(got) > kSize ||
              std::memcmp(buf.data(), data.data() + at, static_cast<size_t>(got)) != 0) {
            bad[t] = "a call of " + std::to_string(got) + " bytes starting with the word of " +
                     std::to_string(at) + " is not the file there";
            return;
          }
          calls[t].emplace_back(at, static_cast<uint64_t>(got));
        }
      });
    }
    for (auto& x : th) x.join();
    for (const std::string& b : bad) EXPECT_EQ(b, "");
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (const auto& v : calls) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    uint64_t end = start;
    for (const auto& [at, got] : all) {
      ASSERT_EQ(at, end) << "calls overlap or leave a gap";
      end = at + got;
    }
    EXPECT_EQ(end, kSize);
    EXPECT_EQ(hdfsTell(fs_, r), static_cast<tOffset>(kSize));
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
}

// A write the servers refuse surfaces in hdfsFlush and hdfsCloseFile (the
// handle is freed all the same); data are not reported written when they
// were not.
TEST_F(HdfsFiles, FailedWritesReachFlushAndClose) {
  std::vector<char> data(200000, 'w');
  for (bool viaFlush : {true, false}) {
    std::string path = viaFlush ? "/wf-flush" : "/wf-close";
    hdfsFile f = MakeFile(path.c_str());
    ASSERT_NE(f, nullptr);
    AllFileServers("fault 23 status 28");
    AllFileServers("fault 123 status 28");
    // Buffered: the call itself may succeed before the data are sent.
    tSize n = hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size()));
    EXPECT_TRUE(n == -1 || n >= 0) << n;
    errno = 0;
    if (viaFlush) {
      EXPECT_EQ(hdfsFlush(fs_, f), -1);
      EXPECT_EQ(errno, ENOSPC);
    }
    errno = 0;
    EXPECT_EQ(hdfsCloseFile(fs_, f), -1);
    EXPECT_EQ(errno, ENOSPC);
    AllFileServers("clear");
  }
}

// A read that fails after some pieces gives the bytes it has, and the position
// stays right after them; the next read goes on from there.
TEST_F(HdfsFiles, ReadFailingAfterSomePiecesGivesThePartialCount) {
  const size_t size = 600000;
  std::vector<char> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 13 + i / 4096);
  hdfsFile f = MakeFile("/partial");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(size)), static_cast<tSize>(size));
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);

  f = hdfsOpenFile(fs_, "/partial", O_RDONLY, 0, 0, 0);
  ASSERT_NE(f, nullptr);
  // Above the first 64 KiB one piece is one read request.
  ASSERT_EQ(hdfsSeek(fs_, f, 65536), 0);
  AllFileServers("fault 22 status 13 skip 1");
  AllFileServers("fault 122 status 13 skip 1");
  std::vector<char> back(400000);
  tSize n = hdfsRead(fs_, f, back.data(), static_cast<tSize>(back.size()));
  AllFileServers("clear");
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<tSize>(back.size()));
  EXPECT_EQ(memcmp(back.data(), data.data() + 65536, static_cast<size_t>(n)), 0);
  EXPECT_EQ(hdfsTell(fs_, f), 65536 + n);
  tSize m = hdfsRead(fs_, f, back.data(), 1000);
  ASSERT_EQ(m, 1000);
  EXPECT_EQ(memcmp(back.data(), data.data() + 65536 + n, 1000), 0);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
}

// A status no errno value takes (INT_MIN, 4096) reaches the caller as EIO,
// whatever the operation: never a negative errno, never a negated INT_MIN.
TEST_F(HdfsFiles, StatusesOutsideTheErrnoRangeAreEio) {
  hdfsFile f = MakeFile("/oddstatus");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, f, "0123456789", 10), 10);
  ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  for (const char* status : {"-2147483648", "4096", "-1"}) {
    SCOPED_TRACE(status);
    const std::string st = std::string(" status ") + status;
    AllFileServers("fault 22" + st);
    AllFileServers("fault 122" + st);
    f = hdfsOpenFile(fs_, "/oddstatus", O_RDONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    char buf[10];
    errno = 0;
    EXPECT_EQ(hdfsRead(fs_, f, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    AllFileServers("clear");

    AllFileServers("fault 11" + st);
    errno = 0;
    EXPECT_EQ(hdfsOpenFile(fs_, "/oddstatus-new", O_WRONLY, 0, 0, 0), nullptr);
    EXPECT_EQ(errno, EIO);
    AllFileServers("clear");

    AllFileServers("fault 12" + st);
    AllFileServers("fault 124" + st);
    errno = 0;
    EXPECT_EQ(hdfsCreateDirectory(fs_, "/oddstatus-dir"), -1);
    EXPECT_EQ(errno, EIO);
    AllFileServers("clear");

    AllFileServers("fault 9" + st);
    int n = -1;
    errno = 0;
    EXPECT_EQ(hdfsListDirectory(fs_, "/", &n), nullptr);
    EXPECT_EQ(errno, EIO);
    AllFileServers("clear");

    f = hdfsOpenFile(fs_, "/oddstatus", O_WRONLY | O_APPEND, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    AllFileServers("fault 23" + st);
    AllFileServers("fault 123" + st);
    EXPECT_EQ(hdfsWrite(fs_, f, "abc", 3), 3);  // buffered
    errno = 0;
    EXPECT_EQ(hdfsFlush(fs_, f), -1);
    EXPECT_EQ(errno, EIO);
    AllFileServers("clear");
    hdfsCloseFile(fs_, f);
  }
}

TEST_F(HdfsFiles, ArgumentErrors) {
  hdfsFile f = MakeFile("/args");
  ASSERT_NE(f, nullptr);
  hdfsFile_internal* noFile = nullptr;
  struct Case {
    const char* what;
    int64_t got;
  } cases[] = {
      {"open NULL fs", hdfsOpenFile(nullptr, "/x", O_RDONLY, 0, 0, 0) != nullptr},
      {"open NULL path", hdfsOpenFile(fs_, nullptr, O_RDONLY, 0, 0, 0) != nullptr},
      {"open empty path", hdfsOpenFile(fs_, "", O_RDONLY, 0, 0, 0) != nullptr},
      {"open other scheme", hdfsOpenFile(fs_, "hdfs://nn/x", O_RDONLY, 0, 0, 0) != nullptr},
      {"close NULL fs", hdfsCloseFile(nullptr, f) + 1},
      {"close NULL file", hdfsCloseFile(fs_, noFile) + 1},
      {"seek NULL file", hdfsSeek(fs_, noFile, 0) + 1},
      {"tell NULL fs", hdfsTell(nullptr, f) + 1},
      {"tell NULL file", hdfsTell(fs_, noFile) + 1},
      {"available NULL file", hdfsAvailable(fs_, noFile) + 1},
      {"statistics NULL file", hdfsFileGetReadStatistics(noFile, nullptr) + 1},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.got, 0) << c.what;
  }
  errno = 0;
  EXPECT_EQ(hdfsTell(fs_, noFile), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);  // still open after the refused calls
}

// A handle whose inode no longer describes a live file (dropped from the inode
// table) reads and writes nothing: -1 with ESTALE; a zero length is still 0.
TEST_F(HdfsFiles, AnInvalidInodeReadsAndWritesNothing) {
  hdfsFile w = MakeFile("/stale/file");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(hdfsWrite(fs_, w, "abc", 3), 3);
  ASSERT_EQ(hdfsFlush(fs_, w), 0);
  hdfsFile r = hdfsOpenFile(fs_, "/stale/file", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  auto* client = static_cast<velk::fs::VelClient*>(fs_);
  velk::fs::FidMsg fid;
  ASSERT_EQ(
      client->LookupFid("/stale/file", nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr), 0);
  client->itab().Invalidate(&fid, true);  // open handles hold it: forced
  char buf[8];
  errno = 0;
  EXPECT_EQ(hdfsRead(fs_, r, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ESTALE);
  errno = 0;
  EXPECT_EQ(hdfsPread(fs_, r, 0, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(hdfsRead(fs_, r, buf, 0), 0);
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs_, w, "d", 1), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  hdfsCloseFile(fs_, w);
}

}  // namespace
