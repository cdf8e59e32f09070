// Reads of a file that another process cuts, makes anew or replaces, and a
// handle's failed read beside another handle's writes, through the C API
// against the test cluster. read_peer is the other process. Every read is
// judged against the versions of the file that stood during the call (within
// the attributes' freshness the one before the change may still answer):
// bytes of one of them, zeros only where that one has a hole inside its end,
// a short read only at its end.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/read_ahead.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;

constexpr uint64_t kChunk = 131072;  // read_peer's chunk size for new files
constexpr uint64_t kMiB = 1 << 20;
constexpr int64_t kFreshMs = static_cast<int64_t>(InodeTab::kFreshSeconds) * 1000;

// Byte i of pattern `seed`, as read_peer writes it (never zero).
std::string Pattern(uint64_t off, uint64_t len, uint64_t seed) {
  std::string s(len, '\0');
  for (uint64_t k = 0; k < len; k++) {
    const uint64_t i = off + k;
    s[k] = static_cast<char>(1 + (i * 131 + (i >> 8) * 7 + seed * 977) % 251);
  }
  return s;
}

// A version of the file: `size` bytes of pattern `seed`.
struct Version {
  uint64_t size;
  uint64_t seed;
  std::string Bytes() const { return Pattern(0, size, seed); }
};

// Whether `got`, read at `off` for `len` bytes, is what one of the versions
// holds there: all of it up to its end, or (`mayStopEarly`) a part of it.
bool OfAVersion(const std::string& got, uint64_t off, uint64_t len,
                const std::vector<const std::string*>& versions, bool mayStopEarly,
                std::string* why) {
  for (const std::string* v : versions) {
    const uint64_t have = off >= v->size() ? 0 : std::min<uint64_t>(len, v->size() - off);
    if (got.size() > have || (!mayStopEarly && got.size() != have)) continue;
    if (got.size() == 0 || v->compare(off, got.size(), got) == 0) return true;
  }
  size_t zeros = 0;
  for (char c : got) zeros += c == '\0';
  *why = std::to_string(got.size()) + " bytes at " + std::to_string(off) + " (" +
         std::to_string(zeros) + " of them zeros) are of no version that stood";
  return false;
}

class ReadOtherChange : public ::testing::Test {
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

  static bool Peer(const std::string& args) {
    return std::system((std::string(VELK_READ_PEER) + " " + args).c_str()) == 0;
  }
  // Another process truncates the file at `path` and writes v (or removes it
  // and makes a new file there, when `replace`).
  static void Other(const std::string& path, const Version& v, bool replace = false) {
    ASSERT_TRUE(Peer(std::string(replace ? "replace " : "rewrite ") + path + " " +
                     std::to_string(v.size) + " " + std::to_string(v.seed)));
  }

  static std::string Pread(hdfsFile f, uint64_t off, uint64_t len, tSize* rc) {
    std::string buf(len, '\0');
    *rc = hdfsPread(fs_, f, static_cast<tOffset>(off), buf.data(), static_cast<tSize>(len));
    return *rc > 0 ? buf.substr(0, static_cast<size_t>(*rc)) : std::string();
  }
  static std::string Read(hdfsFile f, uint64_t len, tSize* rc) {
    std::string buf(len, '\0');
    *rc = hdfsRead(fs_, f, buf.data(), static_cast<tSize>(len));
    return *rc > 0 ? buf.substr(0, static_cast<size_t>(*rc)) : std::string();
  }

  static TestCluster* tc_;
  static hdfsFS fs_;
};
TestCluster* ReadOtherChange::tc_ = nullptr;
hdfsFS ReadOtherChange::fs_ = nullptr;

// Another process cuts the file or makes it anew shorter (or empty) while this
// process's attributes of it are young: reads at offsets whose chunks this
// process never asked about give the old bytes or the new file's, and end
// where the new file ends; never zeros of chunks the new file has no longer.
TEST_F(ReadOtherChange, AnotherProcessCutsTheFileWithinTheFreshness) {
  ManualClock clock;
  ScopedClock use(&clock);
  const Version before{4 * kMiB, 1};
  const std::string oldBytes = before.Bytes();
  struct Case {
    const char* name;
    Version after;
  } cases[] = {
      {"made anew as 1 MiB + 5 bytes", {kMiB + 5, 2}},
      {"made anew empty", {0, 2}},
      {"made anew as 200,000 bytes", {200000, 3}},
  };
  int n = 0;
  for (uint64_t window : {kDefaultReadAheadBytes, uint64_t{0}}) {
    SetReadAheadBytes(window);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", read-ahead " + std::to_string(window));
      const std::string path = "/cut" + std::to_string(n++);
      Other(path, before);
      hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
      ASSERT_NE(f, nullptr);
      tSize rc = 0;
      ASSERT_TRUE(Read(f, 4096, &rc) == oldBytes.substr(0, 4096));
      clock.AdvanceMs(30);
      Other(path, c.after);
      clock.AdvanceMs(30);  // the attributes are 60 ms old: fresh
      const std::string newBytes = c.after.Bytes();
      std::string why;
      for (uint64_t off : {uint64_t{3 * kMiB + 100}, 2 * kMiB, kMiB - 4096, uint64_t{150000}}) {
        const std::string got = Pread(f, off, 65536, &rc);
        ASSERT_GE(rc, 0) << "hdfsPread at " << off << ", errno " << errno;
        EXPECT_TRUE(OfAVersion(got, off, 65536, {&oldBytes, &newBytes}, false, &why))
            << "hdfsPread: " << why;
      }
      // The stream goes on from where it stood, past chunks it never read.
      ASSERT_EQ(hdfsSeek(fs_, f, static_cast<tOffset>(2 * kMiB)), 0);
      for (uint64_t pos = 2 * kMiB; pos < before.size;) {
        const std::string got = Read(f, 65536, &rc);
        ASSERT_GE(rc, 0) << "hdfsRead at " << pos << ", errno " << errno;
        if (!OfAVersion(got, pos, 65536, {&oldBytes, &newBytes}, false, &why)) {
          ADD_FAILURE() << "hdfsRead: " << why;
          break;
        }
        if (rc == 0) break;
        pos += static_cast<uint64_t>(rc);
      }
      EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    }
  }
}

// Another process replaces the file (removes it and makes a longer one at its
// path) while this process has two handles of the old one: one that gave
// bytes and one that gave none. Within the freshness, five handles opened
// after the replace, and the one that gave none, read the old file or the
// new one; the handle that gave bytes keeps to the old file (its bytes, an
// error or the end). Once the freshness has passed, the six read the new
// file whole, and hdfsAvailable gives its size: no ESTALE, no end of file
// inside it.
TEST_F(ReadOtherChange, HandlesOpenedAfterAReplaceReadTheNewFile) {
  ManualClock clock;
  ScopedClock use(&clock);
  const Version before{kMiB, 1}, after{6 * kMiB, 2};
  const std::string oldBytes = before.Bytes(), newBytes = after.Bytes();
  int n = 0;
  for (uint64_t window : {kDefaultReadAheadBytes, uint64_t{0}}) {
    SCOPED_TRACE("read-ahead " + std::to_string(window));
    SetReadAheadBytes(window);
    const std::string path = "/replaced" + std::to_string(n++);
    Other(path, before);
    hdfsFile gave = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    hdfsFile idle = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(gave, nullptr);
    ASSERT_NE(idle, nullptr);
    tSize rc = 0;
    ASSERT_TRUE(Read(gave, 4096, &rc) == oldBytes.substr(0, 4096));
    clock.AdvanceMs(5);
    Other(path, after, true);

    std::vector<hdfsFile> handles;
    for (int i = 0; i < 5; i++) {
      handles.push_back(hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0));
      ASSERT_NE(handles.back(), nullptr) << "errno " << errno;
    }
    handles.push_back(idle);
    std::string why;
    for (size_t h = 0; h < handles.size(); h++) {
      const std::string got = Pread(handles[h], 3 * kMiB, 65536, &rc);
      EXPECT_GE(rc, 0) << "handle " << h << ", errno " << errno;
      EXPECT_TRUE(OfAVersion(got, 3 * kMiB, 65536, {&oldBytes, &newBytes}, false, &why))
          << "handle " << h << " within the freshness: " << why;
    }
    {
      const std::string got = Read(gave, 65536, &rc);
      EXPECT_TRUE(rc < 0 || OfAVersion(got, 4096, 65536, {&oldBytes}, true, &why)) << why;
    }
    // The handle that gave none meets the old file gone.
    {
      const std::string got = Pread(idle, 70000, 65536, &rc);
      EXPECT_EQ(rc, 65536) << "errno " << errno;
      EXPECT_TRUE(OfAVersion(got, 70000, 65536, {&newBytes}, false, &why))
          << "the handle that gave nothing: " << why;
    }

    clock.AdvanceMs(kFreshMs);
    for (size_t h = 0; h < handles.size(); h++) {
      SCOPED_TRACE("handle " + std::to_string(h));
      hdfsFile f = handles[h];
      EXPECT_EQ(hdfsAvailable(fs_, f), static_cast<int>(after.size));
      for (uint64_t off : {uint64_t{5 * kMiB + 7}, 2 * kMiB, uint64_t{70000}}) {
        const std::string got = Pread(f, off, 65536, &rc);
        EXPECT_EQ(rc, 65536) << "hdfsPread at " << off << ", errno " << errno;
        EXPECT_TRUE(OfAVersion(got, off, 65536, {&newBytes}, false, &why)) << why;
      }
      std::string all;
      for (int i = 0; i < 200; i++) {
        const std::string got = Read(f, 131072, &rc);
        EXPECT_GE(rc, 0) << "hdfsRead at " << all.size() << ", errno " << errno;
        if (rc <= 0) break;
        all += got;
      }
      EXPECT_TRUE(all == newBytes) << "the stream: " << all.size() << " bytes";
    }
    for (hdfsFile f : handles) EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
    hdfsCloseFile(fs_, gave);
  }
}

// A handle's read fails with a stale chunk (the file server answers ESTALE to
// its reads, as for a file being cut and rewritten): the handle may look at
// its path again, but another handle writing the same file keeps writing, and
// every handle of the file reads what was written once the reads are answered.
TEST_F(ReadOtherChange, AReadersStaleReadLeavesTheWriterWorking) {
  const Version v{kMiB, 1};
  int n = 0;
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "hdfsRead" : "hdfsPread");
    const std::string path = "/writer" + std::to_string(n++);
    Other(path, v);
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, static_cast<tSize>(kChunk));
    ASSERT_NE(w, nullptr);
    const std::string head = Pattern(0, 300000, 4);
    ASSERT_EQ(hdfsWrite(fs_, w, head.data(), 200000), 200000);
    ASSERT_EQ(hdfsFlush(fs_, w), 0);
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);

    ASSERT_TRUE(tc_->Ok("fs0 fault 122 status 116 times 50"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 22 status 116 times 50"));
    tSize rc = 0;
    if (stream) {
      ASSERT_EQ(hdfsSeek(fs_, r, 150000), 0);
      (void)Read(r, 8192, &rc);
    } else {
      (void)Pread(r, 150000, 8192, &rc);
    }
    EXPECT_LT(rc, 0) << "the read did not meet the stale chunk";
    ASSERT_TRUE(tc_->Ok("fs0 clear"));

    EXPECT_EQ(hdfsWrite(fs_, w, head.data() + 200000, 100000), 100000)
        << "the writer's handle broke: errno " << errno;
    EXPECT_EQ(hdfsFlush(fs_, w), 0) << "errno " << errno;
    std::string why;
    const std::string got = Pread(r, 150000, 100000, &rc);
    EXPECT_EQ(rc, 100000) << "errno " << errno;
    EXPECT_TRUE(got == head.substr(150000, 100000)) << "the reader after its failed read";
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0) << "errno " << errno;
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
    hdfsFile again = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(again, nullptr);
    const std::string all = Pread(again, 0, 400000, &rc);
    EXPECT_EQ(rc, 300000);
    EXPECT_TRUE(all == head) << "what the writer wrote";
    EXPECT_EQ(hdfsCloseFile(fs_, again), 0);
  }
}

}  // namespace
}  // namespace velk::fs
