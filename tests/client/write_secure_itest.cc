// Writes to wire-secure files of a secure test cluster: the data go sealed in
// an envelope whose fresh key the request carries; the file server opens it,
// checks the blocks and keeps the plain bytes. Files that are not wire-secure
// go in the clear (inside the encrypted connection).
#include <sys/uio.h>

#include <random>
#include <string>
#include <vector>

#include "client/write_queue.h"
#include "file_cluster.h"

namespace velk::fs::testing {
namespace {

class SecureWrites : public FileCluster {
 protected:
  static void SetUpTestSuite() {
    StartCluster({}, true);
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(2), 0);
    }
  }
  static void TearDownTestSuite() { StopCluster(); }
  static WriteFileRequest LastWrite() {
    std::string line = tc_->Control("fs0 last 123");
    size_t a = line.find("req="), e = line.find(' ', a);
    WriteFileRequest q;
    EXPECT_TRUE(q.ParseFromString(Unhex(line.substr(a + 4, e - a - 4)))) << line;
    return q;
  }
};

TEST_F(SecureWrites, WireSecureDataGoSealedAndArriveWhole) {
  ASSERT_TRUE(client_->dataSecurityOn());
  struct Case {
    const char* what;
    bool wireSecure, compress;
    uint64_t off;
    size_t len;
  };
  const Case cases[] = {
      {"20,000 plain bytes in three pages", true, false, 0, 20000},
      {"unaligned, compressed, over chunks", true, true, 70001, 300000},
      {"not wire-secure", false, false, 100, 20000},
  };
  std::mt19937 rng(11);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inode* in = NewFile("sec" + std::to_string(n++), 131072);
    ASSERT_NE(in, nullptr);
    SetCoding(in, c.compress, 2, c.wireSecure);
    std::string data(c.len, '\0');
    for (size_t i = 0; i < c.len; i++) {
      data[i] = ((c.off + i) / 65536) % 2 ? static_cast<char>(rng()) : static_cast<char>(i / 300);
    }
    iovec v{data.data(), data.size()};
    ASSERT_EQ(
        client_->WriteBuffered(in, c.off, static_cast<int>(c.len), 1, &v, false, false, 0, false),
        static_cast<int>(c.len));
    FidMsg f = in->primaryFid();
    ASSERT_EQ(client_->Close(in), 0);
    EXPECT_TRUE(StoredIs(f, 0, std::string(c.off, '\0') + data));
    WriteFileRequest last = LastWrite();
    EXPECT_EQ(last.has_datakey(), c.wireSecure);
    if (c.wireSecure) {
      EXPECT_EQ(last.datakey().key().size(), 32u);
      uint32_t plain = 0;
      for (const auto& b : last.blockinfo()) plain += b.length();
      EXPECT_EQ(last.encryptedlength(), plain + 32);  // the envelope's IV and tag
    }
    if (c.off == 0) {
      EXPECT_EQ(last.encryptedlength(), 20032u);
    }
  }
}

}  // namespace
}  // namespace velk::fs::testing
