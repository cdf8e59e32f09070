// Reads by name against the test cluster: a file named by its directory's fid
// and its name, with no handle of it open, read in one request at the file
// offset wherever the range lies (the primary fid's bytes, chunks, a chunk
// never written, the end of the file), counted at the file server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "file_data_cluster.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

class ClusterReadByName : public ::testing::Test {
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
  static uint64_t Reads() {
    return tc_->Calls("fs0", FileReadMCProc) + tc_->Calls("fs0", FileReadProc);
  }

  static TestCluster* tc_;
  static VelClient* client_;
  static RpcBinding* fs_;
};
TestCluster* ClusterReadByName::tc_ = nullptr;
VelClient* ClusterReadByName::client_ = nullptr;
RpcBinding* ClusterReadByName::fs_ = nullptr;

TEST_F(ClusterReadByName, OneRequestAtAnyOffset) {
  constexpr uint64_t kChunk = 131072, kSize = 600000;
  std::string content = RandomData(kSize, 47, false);
  const FidMsg fid = MakeFile(client_, "named", kChunk, false, 0, false);
  int err = 0;
  Inode* in = OpenFile(client_, "named", fid, &err);
  ASSERT_NE(in, nullptr);
  // Chunk 2 is never written: it reads as zeros.
  ASSERT_TRUE(WriteToFile(client_, fs_, in, 0, content.substr(0, 2 * kChunk)));
  ASSERT_TRUE(WriteToFile(client_, fs_, in, 3 * kChunk, content.substr(3 * kChunk)));
  content.replace(2 * kChunk, kChunk, std::string(kChunk, '\0'));
  ASSERT_EQ(client_->Close(in), 0);
  client_->itab().Invalidate(&fid, false);
  FidMsg root;
  client_->GetRootFid(&root);

  struct Case {
    const char* what;
    uint64_t off;
    uint32_t len;
  } cases[] = {
      {"below 64 KiB", 1000, 20000},
      {"across 64 KiB", 60000, 20000},
      {"in chunk 0", 70000, 30000},
      {"across chunks 0 and 1", 100000, 100000},
      {"in the unwritten chunk", 300000, 50000},
      {"across the unwritten chunk", 250000, 200000},
      {"across the end", 590000, 20000},
      {"past the end", 700000, 100},
      {"512 KiB from 0", 0, 524288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t want = c.off >= kSize ? 0 : std::min<uint64_t>(c.len, kSize - c.off);
    ReadBuf buf(c.off, c.len);
    bool eof = false;
    uint64_t local = 0;
    SecondaryFid sfid;
    Inode* got = nullptr;
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    const int rc =
        client_->ReadRPC(nullptr, c.off, c.len, c.off + c.len - 1, static_cast<int>(buf.iov.size()),
                         buf.iov.data(), &eof, &sfid, &local, &root, "named", 0, &got);
    EXPECT_EQ(Reads(), 1u);
    ASSERT_EQ(rc, static_cast<int>(want));
    EXPECT_EQ(buf.Bytes(want), content.substr(std::min(c.off, kSize), want));
    EXPECT_TRUE(buf.GuardsIntact());
    EXPECT_EQ(eof, want < c.len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->primaryFid().SerializeAsString(), fid.SerializeAsString());
    EXPECT_EQ(got->FileSize(), kSize);
    EXPECT_EQ(got->ChunkSize(), kChunk);
    EXPECT_EQ(client_->Close(got), 0);
  }

  // A name the directory does not hold: the server's error, no file.
  ReadBuf buf(0, 100);
  bool eof = false;
  uint64_t local = 0;
  Inode* got = nullptr;
  EXPECT_EQ(client_->ReadRPC(nullptr, 0, 100, 99, 1, buf.iov.data(), &eof, nullptr, &local, &root,
                             "missing", 0, &got),
            -ENOENT);
  EXPECT_EQ(got, nullptr);
}

}  // namespace
}  // namespace velk::fs
