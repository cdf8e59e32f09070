// Encrypted reads against a secure test cluster: a wire-secure file's read
// replies come sealed (OpenSSL AES-256-GCM at the server) with a key of their
// own, also with compressed blocks inside, and must read back byte-exact at
// any offset, including ones inside a block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "file_data_cluster.h"
#include "security/security.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

TEST(SecureClusterRead, SealedRepliesReadBackAtAnyOffset) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--secure", "--cldbs", "1"}));
  setenv("VELK_HOME", tc.home().c_str(), 1);
  setenv("VELK_TICKETFILE_LOCATION", (tc.home() + "/tickets/client").c_str(), 1);
  ASSERT_EQ(common_init(), 0);
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption("velk.test", "secure", "true");
  ASSERT_EQ(s->SetTicketAndKeyFile((tc.home() + "/tickets/client").c_str()), 0);
  DisableHardMount(true);
  uint64_t cldb = (uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0];
  VelClient* c = VelClient::GetClient("velk.test", &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->securityEnabled());

  struct Case {
    const char* name;
    uint8_t type;       // compression of the file
    bool sealCompress;  // the server also compresses sealed replies
  } cases[] = {{"sealed", 0, false}, {"sealed lz4", 2, true}, {"sealed zlib", 3, true}};
  std::mt19937 g(5);
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(tc.Ok(std::string("fs0 sealcompress ") + (k.sealCompress ? "on" : "off")));
    const std::string name = "sec" + std::to_string(n++);
    FidMsg fid = MakeFile(c, name, 131072, k.type != 0, k.type, true);
    int err = 0;
    Inode* in = OpenFile(c, name, fid, &err);
    ASSERT_NE(in, nullptr);
    const std::string content = RandomData(700000, g(), true);
    ASSERT_TRUE(WriteThrough(c, in, 0, content));
    ASSERT_TRUE(tc.Ok("fs0 reset"));
    // A block-aligned read, one at offset 100 inside a block, the whole file
    // (spans of every chunk out at once), and random ones.
    std::vector<std::pair<uint64_t, uint32_t>> reads = {
        {0, 65536}, {100, 200000}, {65636, 8000}, {0, 800000}};
    for (int i = 0; i < 8; i++) reads.push_back({g() % content.size(), 1 + g() % 300000});
    for (auto [off, len] : reads) {
      ReadResult r = ReadRange(c, in, off, len);
      const uint64_t want = std::min<uint64_t>(len, content.size() - off);
      ASSERT_EQ(r.rc, static_cast<int>(want)) << off << "+" << len;
      EXPECT_EQ(r.bytes, content.substr(off, want)) << off << "+" << len;
    }
    // The replies were sealed (and, where asked, carried compressed blocks).
    std::string line = tc.Control("fs0 last 122");
    ReadFileResponse last;
    size_t at = line.find("reply=");
    ASSERT_NE(at, std::string::npos);
    std::string hex = line.substr(at + 6, line.find(' ', at) - at - 6);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    ASSERT_TRUE(last.ParseFromString(bytes));
    EXPECT_TRUE(last.has_datakey());
    c->Close(in);
  }
  // One sealed reply with compressed blocks, read through whole: some block
  // of the last reply was compressed.
  ASSERT_TRUE(tc.Ok("fs0 sealcompress on"));
  FidMsg fid = MakeFile(c, "seccheck", 0, true, 2, true);
  int err = 0;
  Inode* in = OpenFile(c, "seccheck", fid, &err);
  ASSERT_NE(in, nullptr);
  const std::string content = RandomData(100000, 99, true);
  ASSERT_TRUE(WriteThrough(c, in, 0, content));
  ReadResult r = ReadRange(c, in, 0, 100000);
  ASSERT_EQ(r.rc, 100000);
  EXPECT_EQ(r.bytes, content);
  std::string line = tc.Control("fs0 last 122");
  size_t at = line.find("reply=");
  std::string hex = line.substr(at + 6, line.find(' ', at) - at - 6);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ReadFileResponse last;
  ASSERT_TRUE(last.ParseFromString(bytes));
  EXPECT_TRUE(last.has_datakey());
  int coded = 0;
  for (const auto& bi : last.blockinfo()) coded += bi.iscompressed();
  EXPECT_GT(coded, 0);
  c->Close(in);
  VelClient::PutClient(c);
}

}  // namespace
}  // namespace velk::fs
