// Reads against the test cluster on 127.0.0.2, whose file server compresses
// read replies with liblzf, liblz4 and zlib and computes the block checksums
// itself: byte-exact reads at unaligned offsets for every coding, holes,
// faults injected at the server, reads of a removed file, and a long
// open/read/close loop that must not leak.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "../../fuzz/reply_capture.h"
#include "client/client_init.h"
#include "client/read_path.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "file_data_cluster.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

class ClusterRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(common_init(), 0);
    tc_ = new TestCluster;
    ASSERT_TRUE(tc_->Start({"--cldbs", "1"}));
    DisableHardMount(true);
    uint64_t cldb = (uint64_t{TestCluster::kCldbIp} << 32) | tc_->cldbPorts()[0];
    client_ = VelClient::GetClient("velk.test", &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
    ASSERT_NE(client_, nullptr);
    fs_ = BindServer(TestCluster::kCldbIp, tc_->fsPorts()[0], nullptr, false);
  }
  static void TearDownTestSuite() {
    VelClient::PutClient(client_);
    client_ = nullptr;
    delete tc_;
    tc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(tc_->Ok("fs0 clear")); }

  // A file with this content (written to the server), opened.
  Inode* FileWith(const std::string& name, const std::string& content, uint8_t type) {
    FidMsg fid = MakeFile(client_, name, 0, type != 0, type, false);
    EXPECT_TRUE(WriteToFid(fs_, fid, 0, content));
    int err = 0;
    Inode* in = OpenFile(client_, name, fid, &err);
    EXPECT_EQ(err, 0);
    return in;
  }

  // The last reply of a procedure at fs0, as bytes.
  static std::string LastReply(int proc) {
    std::string line = tc_->Control("fs0 last " + std::to_string(proc));
    size_t at = line.find("reply=");
    std::string hex = at == std::string::npos ? "" : line.substr(at + 6);
    std::string out;
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != ' '; i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }

  static TestCluster* tc_;
  static VelClient* client_;
  static RpcBinding* fs_;
};
TestCluster* ClusterRead::tc_ = nullptr;
VelClient* ClusterRead::client_ = nullptr;
RpcBinding* ClusterRead::fs_ = nullptr;

TEST_F(ClusterRead, EveryCodingRoundTripsAtUnalignedOffsets) {
  struct Case {
    const char* name;
    uint8_t type;  // 0: the server may not compress
  } cases[] = {{"plain", 0}, {"lzf", 1}, {"lz4", 2}, {"zlib", 3}};
  std::mt19937 g(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = RandomData(1500000 + g() % 10000, g(), true);
    Inode* in = FileWith(std::string("coded-") + c.name, content, c.type);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    for (int i = 0; i < 12; i++) {
      const uint64_t off = g() % content.size();
      const uint32_t len = 1 + g() % 300000;
      ReadResult r = ReadRange(client_, in, off, len);
      const uint64_t want = std::min<uint64_t>(len, content.size() - off);
      ASSERT_EQ(r.rc, static_cast<int>(want)) << off << "+" << len;
      EXPECT_EQ(r.bytes, content.substr(off, want)) << off << "+" << len;
      EXPECT_EQ(r.eof, want < len);
      EXPECT_EQ(r.local, 0u);
    }
    // Whole file in one call, then past its end.
    ReadResult all = ReadRange(client_, in, 0, static_cast<uint32_t>(content.size() + 5000));
    ASSERT_EQ(all.rc, static_cast<int>(content.size()));
    EXPECT_TRUE(all.eof);
    EXPECT_EQ(all.bytes, content);
    // The server really sent blocks of this coding.
    ReadFileResponse last;
    ASSERT_TRUE(last.ParseFromString(LastReply(FileReadMCProc)));
    int coded = 0;
    for (const auto& bi : last.blockinfo()) {
      if (bi.iscompressed()) {
        coded++;
        EXPECT_EQ(bi.compressortype(), c.type);
      }
    }
    EXPECT_EQ(coded > 0, c.type != 0) << coded;
    ReadResult past = ReadRange(client_, in, content.size(), 100);
    EXPECT_EQ(past.rc, 0);
    EXPECT_TRUE(past.eof);
    EXPECT_GT(tc_->Calls("fs0", FileReadMCProc), 12u);
    EXPECT_EQ(client_->Close(in), 0);
  }
}

// Read replies as the file server sends them (message and data), captured
// under the read path: the read through the capture gives the file's bytes,
// and with VELK_CAPTURE_SEEDS set the replies become seeds of the read-reply
// fuzz target (flags, u16 offset, u16 length, then the captured replies).
using fuzzserver::CapturingSender;

TEST_F(ClusterRead, RepliesCapturedUnderTheReadPath) {
  const char* dir = std::getenv("VELK_CAPTURE_SEEDS");
  for (uint8_t type : {0, 1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string content = RandomData(60000, type + 11u, true);
    Inode* in = FileWith("captured-" + std::to_string(type), content, type);
    ASSERT_NE(in, nullptr);
    struct Span {
      uint16_t off, len;
    } spans[] = {{0, 16384}, {5000, 20000}, {8191, 2}, {40000, 19000}};
    for (const Span& sp : spans) {
      CapturingSender cap;
      ReadPathEnv env;
      env.fidmap = &client_->fidmap();
      env.fids = client_;
      env.classifier = &client_->classifier();
      env.sender = &cap;
      env.itab = &client_->itab();
      env.addCreds = [](CredentialsMsg*) {};
      std::string got(sp.len, '\0');
      iovec v{got.data(), sp.len};
      std::vector<iovec> iov;
      for (uint64_t at = sp.off; at < uint64_t{sp.off} + sp.len;) {
        const uint64_t n = std::min<uint64_t>(8192 - at % 8192, uint64_t{sp.off} + sp.len - at);
        iov.push_back({got.data() + (at - sp.off), n});
        at += n;
      }
      (void)v;
      bool eof = false;
      uint64_t local = 0;
      ASSERT_EQ(
          ReadFileRange(env, in, sp.off, sp.len, sp.off + sp.len, static_cast<int>(iov.size()),
                        iov.data(), &eof, nullptr, &local, nullptr, nullptr, 0, nullptr),
          sp.len);
      EXPECT_EQ(got, content.substr(sp.off, sp.len));
      ASSERT_EQ(cap.Calls(), 1);
      if (dir == nullptr) continue;
      std::string seed(1, '\0');
      auto u16 = [&seed](size_t v) {
        seed.push_back(static_cast<char>(v & 0xff));
        seed.push_back(static_cast<char>(v >> 8));
      };
      u16(sp.off);
      u16(sp.len);
      seed += cap.Replies();
      std::ofstream(std::string(dir) + "/read_reply/t" + std::to_string(type) + "_" +
                        std::to_string(sp.off) + "_" + std::to_string(sp.len),
                    std::ios::binary)
          << seed;
    }
    EXPECT_EQ(client_->Close(in), 0);
  }
}

// The client's own writes read back byte-exact, for every coding the file
// server may choose on the way back, at unaligned offsets and sizes, over the
// primary fid and several chunks.
TEST_F(ClusterRead, WritesReadBackInEveryCoding) {
  struct Case {
    const char* name;
    uint8_t type;
  } cases[] = {{"plain", 0}, {"lzf", 1}, {"lz4", 2}, {"zlib", 3}};
  std::mt19937 g(11);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "written" + std::to_string(n++);
    FidMsg fid = MakeFile(client_, name, 262144, c.type != 0, c.type, false);
    int err = 0;
    Inode* in = OpenFile(client_, name, fid, &err);
    ASSERT_NE(in, nullptr);
    // Pieces at unaligned offsets, one overwriting part of another.
    std::string model;
    for (int k = 0; k < 6; k++) {
      const uint64_t off = g() % 900000;
      const std::string d = RandomData(1 + g() % 200000, g(), k % 2 == 0);
      ASSERT_TRUE(WriteThrough(client_, in, off, d));
      if (model.size() < off + d.size()) model.resize(off + d.size(), '\0');
      model.replace(off, d.size(), d);
    }
    ASSERT_EQ(in->FileSize(), model.size());
    for (int i = 0; i < 10; i++) {
      const uint64_t off = g() % model.size();
      const uint32_t len = 1 + g() % 400000;
      ReadResult r = ReadRange(client_, in, off, len);
      const uint64_t want = std::min<uint64_t>(len, model.size() - off);
      ASSERT_EQ(r.rc, static_cast<int>(want)) << off << "+" << len;
      EXPECT_EQ(r.bytes, model.substr(off, want)) << off << "+" << len;
    }
    EXPECT_EQ(client_->Close(in), 0);
  }
}

// A read sees the file's buffered writes, also those of an open buffer that
// reaches past the end of the read.
TEST_F(ClusterRead, ReadsSeeBufferedWrites) {
  FidMsg fid = MakeFile(client_, "buffered", 0, false, 0, false);
  int err = 0;
  Inode* in = OpenFile(client_, "buffered", fid, &err);
  ASSERT_NE(in, nullptr);
  const std::string d = RandomData(3000, 12, false);
  std::string a = d.substr(0, 1000), b = d.substr(1000);
  iovec va{a.data(), a.size()}, vb{b.data(), b.size()};
  ASSERT_EQ(client_->WriteBuffered(in, 0, 1000, 1, &va, false, false, 0, false), 1000);
  ASSERT_EQ(client_->WriteBuffered(in, 1000, 2000, 1, &vb, false, false, 0, false), 2000);
  ReadResult r = ReadRange(client_, in, 500, 1000);  // the open buffer holds 0..2999
  ASSERT_EQ(r.rc, 1000);
  EXPECT_EQ(r.bytes, d.substr(500, 1000));
  EXPECT_EQ(client_->Close(in), 0);
}

TEST_F(ClusterRead, UnwrittenBlocksReadAsZeros) {
  const std::string head = RandomData(5000, 1, false);
  const std::string tail = RandomData(7000, 2, false);
  FidMsg fid = MakeFile(client_, "sparse", 0, true, 2, false);
  ASSERT_TRUE(WriteToFid(fs_, fid, 0, head));
  ASSERT_TRUE(WriteToFid(fs_, fid, 300000, tail));
  int err = 0;
  Inode* in = OpenFile(client_, "sparse", fid, &err);
  ASSERT_NE(in, nullptr);
  std::string want = head + std::string(300000 - head.size(), '\0') + tail;
  ReadResult r = ReadRange(client_, in, 1000, 400000);
  ASSERT_EQ(r.rc, static_cast<int>(want.size() - 1000));
  EXPECT_EQ(r.bytes, want.substr(1000));
  EXPECT_TRUE(r.eof);
  client_->Close(in);
}

// Spans along the file layout: the first 64 KiB in the primary fid, then one
// chunk fid per chunk; a chunk never written is a hole.
TEST_F(ClusterRead, SpansAlongTheLayout) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    uint64_t chunkSize, size;
    uint64_t off;
    uint32_t len;
    int requests;   // read requests sent
    int holeChunk;  // a chunk left unwritten, -1: none
  } cases[] = {
      {"two blocks of the primary fid", 64 * kMiB, 100000, 8190, 100, 1, -1},
      {"primary fid then chunk 0", 64 * kMiB, 100000, 60000, 20000, 2, -1},
      {"no chunks: spans of 128 KiB", 0, 300000, 0, 300000, 3, -1},
      {"1 MiB of 2 MiB chunks", 2 * kMiB, 3 * kMiB, 100000, 1 << 20, 9, -1},
      {"64 KiB of a 10,000-byte file", 64 * kMiB, 10000, 0, 65536, 1, -1},
      {"five spans over four chunks", 131072, 500000, 1000, 450000, 5, -1},
      {"a hole in chunk 1", 131072, 500000, 100000, 300000, 3, 1},
      {"all of eight chunks, a hole in chunk 3", 131072, 1 << 20, 0, 1 << 20, 8, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "layout" + std::to_string(n++);
    std::string content = RandomData(c.size, static_cast<uint32_t>(c.off + c.len), false);
    FidMsg fid = MakeFile(client_, name, c.chunkSize, false, 0, false);
    int err = 0;
    Inode* in = OpenFile(client_, name, fid, &err);
    ASSERT_NE(in, nullptr);
    if (c.holeChunk < 0) {
      ASSERT_TRUE(WriteToFile(client_, fs_, in, 0, content));
    } else {
      const uint64_t lo = c.holeChunk * c.chunkSize, hi = lo + c.chunkSize;
      ASSERT_TRUE(WriteToFile(client_, fs_, in, 0, content.substr(0, lo)));
      ASSERT_TRUE(WriteToFile(client_, fs_, in, hi, content.substr(hi)));
      content.replace(lo, c.chunkSize, std::string(c.chunkSize, '\0'));
    }
    client_->Close(in);
    in = OpenFile(client_, name, fid, &err);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->FileSize(), c.size);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    ReadResult r = ReadRange(client_, in, c.off, c.len);
    const uint64_t want = std::min<uint64_t>(c.len, c.size - c.off);
    ASSERT_EQ(r.rc, static_cast<int>(want));
    EXPECT_EQ(r.bytes, content.substr(c.off, want));
    EXPECT_EQ(r.eof, want < c.len);
    EXPECT_EQ(tc_->Calls("fs0", FileReadMCProc), static_cast<uint64_t>(c.requests));
    client_->Close(in);
  }
}

// A chunk fid that went stale is fetched again once.
TEST_F(ClusterRead, StaleChunkFidIsFetchedAgain) {
  const std::string content = RandomData(300000, 9, false);
  FidMsg fid = MakeFile(client_, "stalechunk", 131072, false, 0, false);
  int err = 0;
  Inode* in = OpenFile(client_, "stalechunk", fid, &err);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(WriteToFile(client_, fs_, in, 0, content));
  client_->Close(in);
  in = OpenFile(client_, "stalechunk", fid, &err);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(ReadRange(client_, in, 140000, 1000).rc, 1000);  // chunk 1's fid is cached
  FidMsg chunk1;
  ASSERT_EQ(client_->AllocateFid(in, 1, &chunk1), 0);
  std::string text = std::to_string(chunk1.cid()) + "." + std::to_string(chunk1.cinum()) + "." +
                     std::to_string(chunk1.uniq());
  ASSERT_TRUE(tc_->Ok("fs0 stale " + text));
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  ReadResult r = ReadRange(client_, in, 135000, 100000);
  ASSERT_EQ(r.rc, 100000);
  EXPECT_EQ(r.bytes, content.substr(135000, 100000));
  EXPECT_EQ(tc_->Calls("fs0", FileReadMCProc), 2u);
  EXPECT_EQ(tc_->Calls("fs0", GetFidMapProc), 1u);
  client_->Close(in);
}

TEST_F(ClusterRead, FaultsAtTheServer) {
  const std::string content = RandomData(200000, 3, true);
  Inode* in = FileWith("faults", content, 2);
  ASSERT_NE(in, nullptr);
  ManualClock clock;
  ScopedClock scoped(&clock);
  struct Case {
    const char* name;
    std::vector<std::string> control;
    int rc;     // 0: the data
    int sends;  // read requests the server saw
  } cases[] = {
      {"stale fid once", {"fs0 fault 122 status 116 times 1"}, 0, 2},
      {"stale fid twice", {"fs0 fault 122 status 116 times 2"}, -ESTALE, 2},
      {"bad checksum once", {"fs0 corruptread 1"}, 0, 2},
      {"bad checksum twice", {"fs0 corruptread 2"}, -EIO, 2},
      {"no procedure 122", {"fs0 fault 122 reject"}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    for (const auto& l : c.control) ASSERT_TRUE(tc_->Ok(l));
    client_->classifier().ResetProcs();
    ReadResult r = ReadRange(client_, in, 1000, 100000);
    if (c.rc == 0) {
      ASSERT_EQ(r.rc, 100000);
      EXPECT_EQ(r.bytes, content.substr(1000, 100000));
    } else {
      EXPECT_EQ(r.rc, c.rc);
    }
    EXPECT_EQ(tc_->Calls("fs0", FileReadMCProc) + tc_->Calls("fs0", FileReadProc),
              static_cast<uint64_t>(c.sends));
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs0 corruptread 0"));
  }
  client_->classifier().ResetProcs();
  client_->Close(in);

  // 1 MiB in eight spans, four out at once; the server answers in the order
  // the requests left. A span that fails ends the read after the spans before
  // it, with the spans started behind it waited for; a retry goes out when
  // its span's turn comes.
  const std::string big = RandomData(1200000, 5, false);
  in = FileWith("faults8", big, 0);
  ASSERT_NE(in, nullptr);
  // The server may take the requests out in any order, so the fault of the
  // third request it takes may fall on any of the four spans out.
  struct SpanCase {
    const char* name;
    std::vector<std::string> control;
    int rc;
    int sends, sendsMax;
  } spans[] = {
      {"a final status on a span out", {"fs0 fault 122 status 13 skip 2 times 1"}, -EACCES, 4, 7},
      {"a stale fid on a span out", {"fs0 fault 122 status 116 skip 2 times 1"}, 0, 9, 9},
      {"bad checksums on the four spans out", {"fs0 corruptread 4"}, 0, 12, 12},
      {"and on the retry of the first", {"fs0 corruptread 5"}, -EIO, 5, 5},
  };
  for (const auto& c : spans) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    for (const auto& l : c.control) ASSERT_TRUE(tc_->Ok(l));
    ReadResult r = ReadRange(client_, in, 65536, 1 << 20);
    if (c.rc == 0) {
      ASSERT_EQ(r.rc, 1 << 20);
      EXPECT_EQ(r.bytes, big.substr(65536, 1 << 20));
    } else {
      EXPECT_EQ(r.rc, c.rc);
    }
    EXPECT_GE(tc_->Calls("fs0", FileReadMCProc), static_cast<uint64_t>(c.sends));
    EXPECT_LE(tc_->Calls("fs0", FileReadMCProc), static_cast<uint64_t>(c.sendsMax));
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs0 corruptread 0"));
  }
  client_->Close(in);
}

TEST_F(ClusterRead, RemovedFile) {
  const std::string content = RandomData(3000, 4, false);
  Inode* in = FileWith("gone", content, 0);
  ASSERT_NE(in, nullptr);
  FidMsg root;
  client_->GetRootFid(&root);
  ASSERT_EQ(client_->Unlink(root, "gone"), 0);
  // The open file is stale at the server.
  EXPECT_EQ(ReadRange(client_, in, 0, 100).rc, -ESTALE);
  client_->Close(in);
  int err = 0;
  std::string trail;
  EXPECT_EQ(client_->Open("/gone", &err, true, &trail, READ_ACCESS_CHECK), nullptr);
  EXPECT_EQ(err, ENOENT);
}

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}
long RssPages() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss;
}

TEST_F(ClusterRead, OpenReadCloseLoopDoesNotGrow) {
  const std::string content = RandomData(20000, 5, true);
  Inode* first = FileWith("loop", content, 2);
  ASSERT_NE(first, nullptr);
  client_->Close(first);
  auto once = [&](int i) {
    int err = 0;
    std::string trail;
    Inode* in = client_->Open("/loop", &err, true, &trail, READ_ACCESS_CHECK);
    ASSERT_NE(in, nullptr);
    const uint64_t off = static_cast<uint64_t>(i * 37) % 10000;
    ReadResult r = ReadRange(client_, in, off, 9000);
    ASSERT_EQ(r.rc, 9000);
    ASSERT_EQ(r.bytes, content.substr(off, 9000));
    ASSERT_EQ(client_->Close(in), 0);
  };
  for (int i = 0; i < 500; i++) once(i);  // warm pools and caches
  const int fds = OpenFds();
  const long rss = RssPages();
  for (int i = 0; i < 10000; i++) {
    once(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(OpenFds(), fds);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer holds freed memory back, so only the plain build counts.)
  EXPECT_LT(RssPages() - rss, 256);  // under 1 MiB of growth
#else
  (void)rss;
#endif
}

}  // namespace
}  // namespace velk::fs
