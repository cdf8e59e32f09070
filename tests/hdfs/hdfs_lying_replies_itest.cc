// Well-formed replies that lie, through the C API against the test cluster's
// file server ("lie" switches): each is refused with EIO (or, for a mode, only
// its permission bits are believed), leaves the server's data as they were,
// and leaves nothing in the caches that a later call believes once the server
// tells the truth again.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "client/vel_client.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"
#include "velk/hdfs.h"

namespace {

using velk::testutil::FidText;
using velk::testutil::Unhex;

constexpr tSize kChunk = 65536;

class HdfsLyingReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tc_ = new velk::testutil::TestCluster();
    ASSERT_TRUE(tc_->Start({"--cldbs", "1", "--fileservers", "1"}));
    setenv("VELK_HOME", tc_->home().c_str(), 1);
    ASSERT_TRUE(tc_->WriteCoreSite());
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr) << "errno " << errno;
  }
  static void TearDownTestSuite() {
    delete tc_;
    tc_ = nullptr;
  }
  void TearDown() override { EXPECT_TRUE(tc_->Ok("fs0 lie off")); }

  static velk::fs::VelClient* Client() { return static_cast<velk::fs::VelClient*>(fs_); }
  static velk::fs::FidMsg FidOf(const std::string& path) {
    velk::fs::FidMsg fid;
    EXPECT_EQ(
        Client()->LookupFid(path.c_str(), nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr),
        0)
        << path;
    return fid;
  }
  // Bytes whose 8-byte words are (tag << 48) | their own offset.
  static std::string Stamped(size_t size, uint64_t tag) {
    std::string s(size, '\0');
    for (uint64_t o = 0; o + 8 <= size; o += 8) {
      const uint64_t w = (tag << 48) | o;
      std::memcpy(&s[o], &w, 8);
    }
    return s;
  }
  // Opens path for writing with chunks of `chunk` bytes, writes the pieces
  // (each flushed), closes: 0, or the errno of the first call that failed.
  static int WriteFile(const std::string& path, const std::vector<std::string>& pieces,
                       tSize chunk = 0) {
    errno = 0;
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, chunk);
    if (f == nullptr) return errno;
    int err = 0;
    for (const std::string& p : pieces) {
      errno = 0;
      if (err == 0 && (hdfsWrite(fs_, f, p.data(), static_cast<tSize>(p.size())) !=
                           static_cast<tSize>(p.size()) ||
                       hdfsFlush(fs_, f) != 0)) {
        err = errno;
      }
    }
    errno = 0;
    if (hdfsCloseFile(fs_, f) != 0 && err == 0) err = errno;
    return err;
  }
  static std::string Stored(const velk::fs::FidMsg& f, uint64_t off, uint64_t len) {
    std::string line = tc_->Control("fs0 content " + FidText(f) + " " + std::to_string(off) + " " +
                                    std::to_string(len));
    return line.rfind("OK ", 0) == 0 ? Unhex(line.substr(3)) : line;
  }
  static std::string Stat(const velk::fs::FidMsg& f) {
    return tc_->Control("fs0 stat " + FidText(f));
  }

  static inline velk::testutil::TestCluster* tc_ = nullptr;
  static inline hdfsFS fs_ = nullptr;
};

TEST_F(HdfsLyingReplies, AreRefusedWithEioAndLeaveNothingBehind) {
  // Directories the client has never walked, so that every path below them
  // is asked of the server.
  for (const char* d : {"/lies/mk", "/lies/cr", "/lies/mk2", "/lies/cr2"}) {
    ASSERT_TRUE(tc_->Ok(std::string("fs0 mknode ") + d + " 2 0")) << d;
  }
  const std::string c1 = Stamped(kChunk, 1), c2 = Stamped(kChunk, 2);
  struct Case {
    const char* what;
    const char* lie;
    int want;                    // what act gives
    std::function<int()> act;    // 0 or the errno of the call that failed
    std::function<void()> then;  // with the server telling the truth again
  };
  const Case cases[] = {
      {"an allocation naming another chunk's fid", "chunkfid", EIO,
       [&] {
         return WriteFile("/lies/chunks", {Stamped(kChunk, 0), c1, c2}, kChunk);
       },
       [&] {
         const velk::fs::FidMsg f = FidOf("/lies/chunks");
         EXPECT_TRUE(Stored(f, kChunk, kChunk) == c1) << "chunk 1 was written over";
         // The chunk map holds no fid for chunk 2: the server's answer, a hole.
         velk::fs::Inode* in =
             Client()->OpenFidWithParams(f, nullptr, 0, kChunk, 3 * kChunk, nullptr);
         ASSERT_NE(in, nullptr);
         velk::fs::FidMsg one, two;
         EXPECT_EQ(Client()->fidmap().GetFidForOffset(Client(), in, kChunk, false, &one, nullptr),
                   0);
         EXPECT_EQ(
             Client()->fidmap().GetFidForOffset(Client(), in, 2 * kChunk, false, &two, nullptr), 0);
         EXPECT_NE(one.cid(), 0u);
         EXPECT_EQ(two.cid(), 0u) << FidText(two) << " for chunk 2, " << FidText(one)
                                  << " for chunk 1";
         Client()->Close(in);
       }},
      // The reply's mode is 014000: of it the set-user-id bit is believed,
      // which the next write clears with a set-attributes request of mode 0.
      {"write reply attributes with a mode above 07777", "writemode", 0,
       [&] {
         EXPECT_TRUE(tc_->Ok("fs0 setattrmodes"));
         return WriteFile("/lies/mode", {"first", "second"});
       },
       [&] {
         EXPECT_EQ(tc_->Control("fs0 setattrmodes"), "OK 0");
         const velk::fs::FidMsg f = FidOf("/lies/mode");
         EXPECT_TRUE(Stored(f, 0, 64) == "firstsecond");
         EXPECT_NE(Stat(f).find(" mode=0 "), std::string::npos) << Stat(f);
         hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/lies/mode");
         ASSERT_NE(info, nullptr);
         EXPECT_EQ(info->mPermissions, 0);
         hdfsFreeFileInfo(info, 1);
       }},
      {"a done walk naming its parent: mkdir", "walkparent", EIO,
       [&] { return hdfsCreateDirectory(fs_, "/lies/mk/sub") == 0 ? 0 : errno; },
       [&] {
         EXPECT_NE(hdfsExists(fs_, "/lies/sub"), 0);
         EXPECT_NE(hdfsExists(fs_, "/sub"), 0);
         ASSERT_EQ(hdfsCreateDirectory(fs_, "/lies/mk/sub"), 0);
         EXPECT_EQ(hdfsExists(fs_, "/lies/sub"), -1) << "made one level up";
         EXPECT_NE(Stat(FidOf("/lies/mk")).find(" entries=1"), std::string::npos);
       }},
      {"a done walk naming its parent: create", "walkparent", EIO,
       [&] { return WriteFile("/lies/cr/file", {"data"}); },
       [&] {
         EXPECT_NE(hdfsExists(fs_, "/lies/file"), 0);
         EXPECT_NE(hdfsExists(fs_, "/file"), 0);
         ASSERT_EQ(WriteFile("/lies/cr/file", {"data"}), 0);
         EXPECT_EQ(hdfsExists(fs_, "/lies/file"), -1) << "made one level up";
         EXPECT_NE(Stat(FidOf("/lies/cr")).find(" entries=1"), std::string::npos);
       }},
      // The walk of /lies/mk2/new fails at "new" and names the root where it
      // names /lies/mk2: nothing is made there, nor cached under the path.
      {"a walk that failed naming its parent: mkdir", "walkerrparent", EIO,
       [&] { return hdfsCreateDirectory(fs_, "/lies/mk2/new/sub") == 0 ? 0 : errno; },
       [&] {
         EXPECT_NE(hdfsExists(fs_, "/new"), 0);
         EXPECT_NE(hdfsExists(fs_, "/lies/mk2/new"), 0);
         ASSERT_EQ(hdfsCreateDirectory(fs_, "/lies/mk2/new/sub"), 0);
         EXPECT_NE(hdfsExists(fs_, "/new"), 0) << "made at the root";
         EXPECT_NE(Stat(FidOf("/lies/mk2")).find(" entries=1"), std::string::npos);
         EXPECT_NE(Stat(FidOf("/lies/mk2/new")).find(" entries=1"), std::string::npos);
       }},
      {"a walk that failed naming its parent: create", "walkerrparent", EIO,
       [&] { return WriteFile("/lies/cr2/new/file", {"data"}); },
       [&] {
         EXPECT_NE(hdfsExists(fs_, "/new/file"), 0);
         EXPECT_NE(hdfsExists(fs_, "/lies/cr2/new"), 0);
         ASSERT_EQ(WriteFile("/lies/cr2/new/file", {"data"}), 0);
         EXPECT_NE(hdfsExists(fs_, "/new/file"), 0) << "made at the root";
         EXPECT_TRUE(Stored(FidOf("/lies/cr2/new/file"), 0, 64) == "data");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tc_->Ok(std::string("fs0 lie ") + c.lie));
    EXPECT_EQ(c.act(), c.want);
    ASSERT_TRUE(tc_->Ok("fs0 lie off"));
    c.then();
  }
}

}  // namespace
