// Writes to a file server on this host: the write buffers' pages come from
// the shared-memory pool, and the requests name those pages instead of
// carrying the data.
#include <sys/uio.h>

#include <string>
#include <vector>

#include "client/client_init.h"
#include "client/shmem.h"
#include "client/write_queue.h"
#include "file_cluster.h"

namespace velk::fs::testing {
namespace {

class LocalWrites : public FileCluster {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(shmem.Init(512), 0);
    StartCluster({"--local-fs"});
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(2), 0);
    }
  }
  static void TearDownTestSuite() { StopCluster(); }
};

TEST_F(LocalWrites, PagesGoThroughTheSegment) {
  ASSERT_EQ(tc_->fsIp(), 0x7F000001u);
  Inode* in = NewFile("local", 131072);
  ASSERT_NE(in, nullptr);
  SetCoding(in, true, 2, false);
  std::string data(250000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7 + i / 5000) & 0xff);
  iovec v{data.data(), data.size()};
  ASSERT_EQ(
      client_->WriteBuffered(in, 333, static_cast<int>(data.size()), 1, &v, false, false, 0, false),
      static_cast<int>(data.size()));
  FidMsg f = in->primaryFid();
  ASSERT_EQ(client_->Close(in), 0);
  EXPECT_TRUE(StoredIs(f, 0, std::string(333, '\0') + data));
  // Only the requests crossed the socket, not the data.
  EXPECT_LT(tc_->Counters("fs0")["in"], 50000u);
  std::string line = tc_->Control("fs0 last 123");
  size_t a = line.find("req="), e = line.find(' ', a);
  WriteFileRequest q;
  ASSERT_TRUE(q.ParseFromString(Unhex(line.substr(a + 4, e - a - 4)))) << line;
  EXPECT_FALSE(q.isremote());
  EXPECT_EQ(q.shmsegid(), shmem.shmid());
  ASSERT_GT(q.blockinfo_size(), 0);
  EXPECT_GT(q.blockinfo(0).shmiov_size(), 0);
}

}  // namespace
}  // namespace velk::fs::testing
