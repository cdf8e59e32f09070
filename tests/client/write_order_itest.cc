// Overlapping buffered writes of one file against the test cluster's file
// server, step by step with one write reply held back: a write buffer that
// waits for an overlapping one in flight is still found by a read's flush, and
// a newer write of its bytes reaches the server after it, not before.
#include <sys/uio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/write_queue.h"
#include "file_cluster.h"
#include "file_data_cluster.h"
#include "testutil/write_model.h"

namespace velk::fs::testing {
namespace {

constexpr uint64_t k64M = 64ull << 20;

class WriteOrder : public FileCluster {
 protected:
  static void SetUpTestSuite() {
    StartCluster({});
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(4), 0);
    }
  }
  static void TearDownTestSuite() { StopCluster(); }

  // Writes `blocks` 8 KiB blocks stamped `stamp` at block `at`.
  static int Write(Inode* in, uint64_t at, uint32_t stamp, size_t blocks) {
    std::string d = velk::testutil::WriteModel::Stamped(stamp, blocks * kBlk / 4);
    std::vector<iovec> v;
    for (size_t i = 0; i < blocks; i++) v.push_back({d.data() + i * kBlk, kBlk});
    return client_->WriteBuffered(in, at * kBlk, static_cast<int>(d.size()),
                                  static_cast<int>(v.size()), v.data(), false, false, 0, false);
  }
  // The first stamp of each stored block of [0, blocks).
  static std::vector<uint32_t> StoredStamps(const FidMsg& f, size_t blocks) {
    std::string s = Stored(f, 0, blocks * kBlk);
    s.resize(blocks * kBlk, '\0');
    std::vector<uint32_t> out(blocks);
    for (size_t b = 0; b < blocks; b++) std::memcpy(&out[b], s.data() + b * kBlk, 4);
    return out;
  }
  // The offset and count of each write the file server served since the last
  // call, in the order it served them.
  static std::vector<std::pair<uint64_t, uint64_t>> Served() {
    std::string line = tc_->Control("fs0 writelog");
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::stringstream ss(line.substr(std::min<size_t>(2, line.size())));
    std::string w;
    while (ss >> w) {
      char fid[64];
      unsigned long long o, c;
      int k;
      if (std::sscanf(w.c_str(), "%63[0-9.]:%llu:%llu:%d", fid, &o, &c, &k) == 4) {
        out.emplace_back(o, c);
      }
    }
    return out;
  }
};

// Block 1 = 7 is in flight with its reply held back; blocks 0-1 = 1 are then
// written and returned, and another write of the thread sends that buffer off:
// it waits for the one in flight. Meanwhile a read of block 0, or a newer
// write of block 0 = 2 that is sent at once.
TEST_F(WriteOrder, ABufferWaitingForOneInFlightIsReadAndStaysOrdered) {
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite of block 0" : "read of block 0");
    Inode* in = NewFile(rewrite ? "order-rewrite" : "order-read", k64M);
    ASSERT_NE(in, nullptr);
    const FidMsg f = in->primaryFid();
    Served();
    ASSERT_TRUE(tc_->Ok("fs0 fault 123 delay 1500 times 1"));
    ASSERT_TRUE(tc_->Ok("fs0 fault 23 delay 1500 times 1"));
    ASSERT_EQ(Write(in, 1, 7, 1), static_cast<int>(kBlk));
    ASSERT_EQ(client_->FlushBuffersNoWait(in), 0);  // in flight, its reply held back
    ASSERT_EQ(Write(in, 0, 1, 2), static_cast<int>(2 * kBlk));
    std::thread sender([&] { EXPECT_EQ(Write(in, 5, 5, 1), static_cast<int>(kBlk)); });
    // Time for it to take the buffer; the outcome must not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!rewrite) {
      ReadResult r = ReadRange(client_, in, 0, kBlk);
      EXPECT_EQ(r.rc, static_cast<int>(kBlk));
      uint32_t stamp = 0;
      if (r.bytes.size() >= 4) std::memcpy(&stamp, r.bytes.data(), 4);
      EXPECT_EQ(stamp, 1u) << "the read missed a write that had returned";
      sender.join();
    } else {
      ASSERT_EQ(Write(in, 0, 2, 1), static_cast<int>(kBlk));
      std::thread flusher([&] { EXPECT_EQ(client_->FlushBuffersNoWait(in), 0); });
      sender.join();
      flusher.join();
    }
    ASSERT_EQ(client_->Close(in), 0);
    EXPECT_EQ(StoredStamps(f, 2), (std::vector<uint32_t>{rewrite ? 2u : 1u, 1u}));
    // The server took blocks 0-1 = 1 before the write of block 0 = 2.
    auto served = Served();
    std::vector<std::pair<uint64_t, uint64_t>> ofBlock0;
    for (const auto& s : served) {
      if (s.first == 0) ofBlock0.push_back(s);
    }
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 2 * kBlk}};
    if (rewrite) want.emplace_back(0, kBlk);
    EXPECT_EQ(ofBlock0, want);
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
  }
}

}  // namespace
}  // namespace velk::fs::testing
