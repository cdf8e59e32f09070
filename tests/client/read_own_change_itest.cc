// Reads of a file while this process itself changes it, through the C API,
// against the test cluster: a truncation whose answer is held back, another
// thread's writes into the file's holes, and a write past a gap that is still
// buffered. Each read is judged against the versions of the file that stood
// during the call: bytes of one of them, zeros only where that version had a
// hole inside its end, a short read only at such an end. With the read-ahead
// window and without.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/read_ahead.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "file_data_cluster.h"
#include "rpc/client.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1 << 20;

// Byte i of pattern `seed` (never zero).
char PatternByte(uint64_t i, uint64_t seed) {
  return static_cast<char>(1 + (i * 131 + (i >> 8) * 7 + seed * 977) % 251);
}
std::string Pattern(uint64_t off, uint64_t len, uint64_t seed) {
  std::string s(len, '\0');
  for (uint64_t k = 0; k < len; k++) s[k] = PatternByte(off + k, seed);
  return s;
}

// Whether a read of `len` at `off` that returned `got` is what one of the
// versions could give: a prefix of its bytes there that is all of them, or
// fewer only where it ends.
bool OfSomeVersion(const std::string& got, uint64_t off, uint64_t len,
                   const std::vector<std::string>& versions) {
  for (const std::string& v : versions) {
    const uint64_t have = off >= v.size() ? 0 : std::min<uint64_t>(len, v.size() - off);
    if (got.size() != have) continue;
    if (have == 0 || got == v.substr(off, have)) return true;
  }
  return false;
}
std::string Describe(const std::string& got) {
  size_t zeros = 0;
  for (char c : got) zeros += c == '\0';
  return std::to_string(got.size()) + " bytes, " + std::to_string(zeros) + " of them zero";
}

class OwnChangeRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(common_init(), 0);
    tc_ = new TestCluster;
    ASSERT_TRUE(tc_->Start({"--cldbs", "1"}));
    DisableHardMount(true);
    setenv("VELK_HOME", tc_->home().c_str(), 1);
    ASSERT_TRUE(tc_->WriteCoreSite());
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete tc_;
    tc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    SetReadAheadBytes(kDefaultReadAheadBytes);
  }
  void TearDown() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    SetReadAheadBytes(kDefaultReadAheadBytes);
  }

  static std::string Pread(hdfsFile f, uint64_t off, uint64_t len) {
    std::string buf(len, '\x7f');
    const tSize n =
        hdfsPread(fs_, f, static_cast<tOffset>(off), buf.data(), static_cast<tSize>(len));
    EXPECT_GE(n, 0) << "errno " << errno;
    return buf.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
  }
  static std::string StreamRead(hdfsFile f, uint64_t off, uint64_t len) {
    EXPECT_EQ(hdfsSeek(fs_, f, static_cast<tOffset>(off)), 0);
    std::string buf(len, '\x7f');
    const tSize n = hdfsRead(fs_, f, buf.data(), static_cast<tSize>(len));
    EXPECT_GE(n, 0) << "errno " << errno;
    return buf.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
  }
  // Calls of procedure proc (and of its twin for the superuser, when given).
  static uint64_t Calls(int proc, int twin = -1) {
    return tc_->Calls("fs0", proc) + (twin >= 0 ? tc_->Calls("fs0", twin) : 0);
  }
  static void AwaitCalls(uint64_t n, int proc, int twin = -1) {
    for (int i = 0; i < 2000 && Calls(proc, twin) < n; i++) usleep(2000);
    ASSERT_GE(Calls(proc, twin), n) << "proc " << proc;
  }

  static TestCluster* tc_;
  static hdfsFS fs_;
};
TestCluster* OwnChangeRead::tc_ = nullptr;
hdfsFS OwnChangeRead::fs_ = nullptr;

constexpr int kSetattr = 2, kSetattrSU = 125;
constexpr int kChunkMap = 6;
constexpr int kWrite = 23, kWriteMC = 123;

struct ReadCase {
  const char* name;
  uint64_t window;  // read-ahead bytes
  bool stream;      // hdfsRead after a seek, else hdfsPread
};
const ReadCase kReads[] = {
    {"pread, read-ahead on", kDefaultReadAheadBytes, false},
    {"pread, read-ahead off", 0, false},
    {"stream, read-ahead on", kDefaultReadAheadBytes, true},
    {"stream, read-ahead off", 0, true},
};

// One thread makes the file anew for writing (hdfsOpenFile O_WRONLY, which
// truncates it) while another reads a range it never read before. The
// servers cut the file at once, but the truncation's answer is dropped and
// the client sends it again a second later: for the whole of that time the
// file is being cut, so a chunk the chunk map now gives no storage is not a
// hole inside the cached end. The read gets the old bytes or the end of the
// file, never zeros.
TEST_F(OwnChangeRead, TruncationInFlightIsAChangeForAllItsFlight) {
  const int timeout = rpc::CallTimeoutSeconds();
  rpc::SetCallTimeoutSeconds(1);
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.name);
    SetReadAheadBytes(c.window);
    const std::string path =
        std::string("/cut_in_flight_") + (c.stream ? "s" : "p") + std::to_string(c.window);
    const std::string before = Pattern(0, 4 * kMiB, 3);
    ASSERT_EQ(std::system((std::string(VELK_READ_PEER) + " rewrite " + path + " " +
                           std::to_string(before.size()) + " 3")
                              .c_str()),
              0);
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(Pread(r, 0, 4096), before.substr(0, 4096));  // the attributes are cached
    const uint64_t setattrs = Calls(kSetattr, kSetattrSU);
    ASSERT_TRUE(tc_->Ok("fs0 fault 2 drop times 1"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 125 drop times 1"));
    std::thread cutter([&] {
      hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
      EXPECT_NE(w, nullptr);
      if (w != nullptr) {
        EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
      }
    });
    AwaitCalls(setattrs + 1, kSetattr, kSetattrSU);  // the servers have cut it
    for (uint64_t off : {3 * kMiB, 2 * kMiB + 5000}) {
      const std::string got = c.stream ? StreamRead(r, off, 65536) : Pread(r, off, 65536);
      EXPECT_TRUE(OfSomeVersion(got, off, 65536, {before, std::string()}))
          << "a read at " << off << " got " << Describe(got);
    }
    cutter.join();
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    EXPECT_EQ(Pread(r, 0, 4096), "") << "the file is cut once the truncation is answered";
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
  rpc::SetCallTimeoutSeconds(timeout);
}

// A read that starts in a hole of a file this process writes, while another
// thread writes elsewhere in the file (here: while the read's chunk map is
// being answered). The file's size stays what it was, so the read gets the
// hole's zeros (or the other thread's bytes), never the end of the file.
TEST_F(OwnChangeRead, WritesOfAnotherThreadDoNotEndAReadAtAHole) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.name);
    SetReadAheadBytes(c.window);
    const std::string path =
        std::string("/holes_filled_") + (c.stream ? "s" : "p") + std::to_string(c.window);
    const uint64_t size = 8 * kMiB;
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(kMiB));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, w, Pattern(0, 65536, 1).data(), 65536), 65536);
    ASSERT_EQ(hdfsPwrite(fs_, w, static_cast<tOffset>(size - 1), "z", 1), 1);
    ASSERT_EQ(hdfsFlush(fs_, w), 0);
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    const uint64_t off = 3 * kMiB + 4096;  // a hole, its chunk map never asked
    const std::string patch = Pattern(6 * kMiB, 8192, 2);
    const uint64_t maps = Calls(kChunkMap);
    ASSERT_TRUE(tc_->Ok("fs0 fault 6 delay 300 times 1"));
    std::string got;
    std::thread reader([&] { got = c.stream ? StreamRead(r, off, 65536) : Pread(r, off, 65536); });
    AwaitCalls(maps + 1, kChunkMap);
    ASSERT_EQ(hdfsPwrite(fs_, w, static_cast<tOffset>(6 * kMiB), patch.data(), 8192), 8192);
    ASSERT_EQ(hdfsFlush(fs_, w), 0);
    reader.join();
    EXPECT_TRUE(got == std::string(65536, '\0')) << "got " << Describe(got);
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  }
}

// The file this process sees: bytes at 0, a write of 1000 bytes at 3 MiB that
// is still buffered, and a gap between. A read in the gap through another
// handle gets the gap's zeros (the servers know the file only up to its
// first bytes), and a read across the buffered write gets its bytes, with
// 1 MiB chunks and the default.
TEST_F(OwnChangeRead, TheGapBelowABufferedWriteReadsAsZeros) {
  for (uint64_t block : {kMiB, uint64_t{0}}) {
    for (const ReadCase& c : kReads) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(block));
      SetReadAheadBytes(c.window);
      const std::string path =
          "/gap_" + std::to_string(block) + (c.stream ? "s" : "p") + std::to_string(c.window);
      hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(block));
      ASSERT_NE(w, nullptr);
      const std::string head = Pattern(0, 200 * kKiB, 4);
      ASSERT_EQ(hdfsWrite(fs_, w, head.data(), static_cast<tSize>(head.size())),
                static_cast<tSize>(head.size()));
      ASSERT_EQ(hdfsFlush(fs_, w), 0);
      const uint64_t at = 3 * kMiB;
      const std::string tail = Pattern(at, 1000, 5);
      ASSERT_EQ(hdfsSeek(fs_, w, static_cast<tOffset>(at)), 0);
      ASSERT_EQ(hdfsWrite(fs_, w, tail.data(), 1000), 1000);
      std::string file = head + std::string(at - head.size(), '\0') + tail;
      hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(hdfsAvailable(fs_, r), static_cast<int>(file.size()));
      for (uint64_t off : {kMiB, 2 * kMiB + 100, 150 * kKiB}) {
        const std::string got = c.stream ? StreamRead(r, off, 65536) : Pread(r, off, 65536);
        EXPECT_TRUE(got == file.substr(off, 65536))
            << "a read at " << off << " got " << Describe(got);
      }
      const std::string last = Pread(r, at - 4096, 65536);
      EXPECT_TRUE(last == file.substr(at - 4096)) << "across the write: " << Describe(last);
      EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
      EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
    }
  }
}

// A read sends the writes of this process buffered below its end and waits
// for them; writes buffered after that began are not its to wait for, so the
// end they raise is not its end either. Here the read's flush of A is held
// at the server while another thread writes B after it and a third writes C
// after B: C lands, B is still held. The read returns A (or more, up to a
// version's end), never the zeros where B is still missing at the servers
// (every version that holds C holds B).
TEST_F(OwnChangeRead, PiecesBufferedAfterTheReadsFlushBeganAreNotItsEnd) {
  for (uint64_t window : {kDefaultReadAheadBytes, uint64_t{0}}) {
    SCOPED_TRACE("read-ahead " + std::to_string(window));
    SetReadAheadBytes(window);
    const std::string path = "/flush_begun" + std::to_string(window);
    const uint64_t piece = 8 * kKiB;
    const std::string a = Pattern(0, piece, 6), b = Pattern(piece, piece, 6),
                      c = Pattern(2 * piece, piece, 6);
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, w, a.data(), static_cast<tSize>(piece)), static_cast<tSize>(piece));
    const uint64_t writes = Calls(kWrite, kWriteMC);
    ASSERT_TRUE(tc_->Ok("fs0 fault 23 delay 800 times 1"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 123 delay 800 times 1"));
    std::string got;
    std::thread reader([&] { got = Pread(r, 0, 65536); });
    AwaitCalls(writes + 1, kWrite, kWriteMC);  // A is held
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 23 delay 2500 times 1"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 123 delay 2500 times 1"));
    std::thread writerB([&] {
      EXPECT_EQ(
          hdfsPwrite(fs_, w, static_cast<tOffset>(piece), b.data(), static_cast<tSize>(piece)),
          static_cast<tSize>(piece));
      EXPECT_EQ(hdfsFlush(fs_, w), 0);
    });
    AwaitCalls(writes + 2, kWrite, kWriteMC);  // B is held
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    std::thread writerC([&] {
      EXPECT_EQ(
          hdfsPwrite(fs_, w, static_cast<tOffset>(2 * piece), c.data(), static_cast<tSize>(piece)),
          static_cast<tSize>(piece));
      EXPECT_EQ(hdfsFlush(fs_, w), 0);
    });
    reader.join();
    writerB.join();
    writerC.join();
    EXPECT_TRUE(OfSomeVersion(got, 0, 65536, {a, a + b, a + b + c})) << "got " << Describe(got);
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  }
}

// A sparse file of 32 MiB in chunks of 1 MiB, bytes only in its first 64 KiB
// and its last byte, read through in 1 MiB calls by a handle opened anew for
// each pass, as a C API user reads a file again: the second pass, within the
// attributes' freshness and with nothing changed, asks for none of the holes
// again. Once the freshness has passed they are asked again.
TEST_F(OwnChangeRead, SparseFileReadAgainThroughANewHandle) {
  ManualClock clock;
  ScopedClock use(&clock);
  const uint64_t size = 32 * kMiB;
  const std::string path = "/sparse_reopened";
  std::string model(size, '\0');
  const std::string head = Pattern(0, 65536, 5);
  model.replace(0, head.size(), head);
  model[size - 1] = 'z';
  {
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(kMiB));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, w, head.data(), 65536), 65536);
    ASSERT_EQ(hdfsPwrite(fs_, w, static_cast<tOffset>(size - 1), "z", 1), 1);
    ASSERT_EQ(hdfsCloseFile(fs_, w), 0);
  }
  auto pass = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(tc_->Ok("fs0 reset"));
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    EXPECT_NE(f, nullptr);
    std::string got;
    std::string buf(kMiB, '\0');
    for (int i = 0; f != nullptr && i < 100; i++) {
      const tSize n = hdfsRead(fs_, f, buf.data(), static_cast<tSize>(kMiB));
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == model) << Describe(got);
    if (f != nullptr) {
      EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    }
    auto m = tc_->Counters("fs0");
    std::cout << "  " << what << ": " << m["calls"] << " requests (" << m["1"] << " getattr, "
              << m["6"] << " chunk maps, " << m["122"] + m["22"] << " reads)\n";
    return m;
  };
  constexpr int64_t kFreshMs = static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;
  auto p1 = pass("pass 1");
  EXPECT_LE(p1["calls"], 20u);
  clock.AdvanceMs(kFreshMs / 2);
  auto p2 = pass("pass 2, a new handle within the freshness");
  EXPECT_LE(p2["calls"], 12u);
  EXPECT_EQ(p2["6"], 0u) << "holes seen within the freshness are asked again";
  clock.AdvanceMs(kFreshMs);
  auto p3 = pass("pass 3, the freshness passed");
  EXPECT_GE(p3["6"], 8u) << "holes older than the freshness are not asked again";
}

}  // namespace
}  // namespace velk::fs
