// Reads from a file server on this host (the test cluster with --local-fs on
// 127.0.0.1): the data come through the pages of the process's shared-memory
// pool that the request names, never over the socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "client/client_init.h"
#include "client/shmem.h"
#include "client/vel_client.h"
#include "file_data_cluster.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::TestCluster;
using namespace velk::fs::testing;

TEST(LocalClusterRead, DataComeThroughSharedMemory) {
  TestCluster tc;
  ASSERT_TRUE(tc.Start({"--local-fs", "--cldbs", "1"}));
  ASSERT_EQ(tc.fsIp(), 0x7F000001u);
  setenv("VELK_HOME", tc.home().c_str(), 1);
  ASSERT_EQ(common_init(), 0);
  ASSERT_EQ(hadoop_common_init(nullptr, 1024, nullptr, false, false, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(shmem.numPages(), 1024);
  DisableHardMount(true);
  uint64_t cldb = (uint64_t{TestCluster::kCldbIp} << 32) | tc.cldbPorts()[0];
  VelClient* c = VelClient::GetClient("velk.test", &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  ASSERT_NE(c, nullptr);

  FidMsg fid = MakeFile(c, "local", 131072, true, 2, false);
  int err = 0;
  Inode* in = OpenFile(c, "local", fid, &err);
  ASSERT_NE(in, nullptr);
  const std::string content = RandomData(500000, 3, true);
  ASSERT_TRUE(WriteThrough(c, in, 0, content));
  ASSERT_TRUE(tc.Ok("fs0 reset"));
  const int freePages = shmem.NumFree();
  std::mt19937 g(8);
  std::vector<std::pair<uint64_t, uint32_t>> reads = {{0, 65536}, {100, 20000}, {70000, 131072}};
  for (int i = 0; i < 10; i++) reads.push_back({g() % content.size(), 1 + g() % 200000});
  uint64_t viaShm = 0, total = 0;
  for (auto [off, len] : reads) {
    ReadResult r = ReadRange(c, in, off, len);
    const uint64_t want = std::min<uint64_t>(len, content.size() - off);
    ASSERT_EQ(r.rc, static_cast<int>(want)) << off << "+" << len;
    EXPECT_EQ(r.bytes, content.substr(off, want)) << off << "+" << len;
    EXPECT_EQ(r.local, want);
    viaShm += r.local;
    total += want;
  }
  EXPECT_EQ(viaShm, total);
  EXPECT_EQ(shmem.NumFree(), freePages);  // every span gave its pages back
  // No read data crossed the socket: the replies are messages only.
  auto counters = tc.Counters("fs0");
  EXPECT_LT(counters["out"], 200 * reads.size());
  // A bad checksum in shared memory is caught and read again.
  ASSERT_TRUE(tc.Ok("fs0 corruptread 1"));
  ReadResult r = ReadRange(c, in, 333, 50000);
  ASSERT_EQ(r.rc, 50000);
  EXPECT_EQ(r.bytes, content.substr(333, 50000));
  c->Close(in);
  VelClient::PutClient(c);
}

}  // namespace
}  // namespace velk::fs
