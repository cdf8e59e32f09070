// Puts made from a buffer's completion callback (done()), against the test
// cluster's table server over real sockets: a put that needs a new buffer
// while the in-flight bytes are above the memory bound, and done() that puts
// and flushes. Each case would wait for ever if done() held what it waits
// for, so a watchdog ends the process (a failure) rather than letting the
// test block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
#include "table/table_testutil.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using testing::Payload;
using velk::testutil::TestCluster;

std::string FidText(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

CellRow OneCell(const std::string& value) {
  CellRow r;
  r.families.push_back(CellFamily{1, {CellValue{"c", 1, value}}});
  return r;
}

// Ends the process when not stopped within the limit: a put path that hangs
// fails the run instead of blocking it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    th_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return stop_; })) {
        std::fprintf(stderr, "FAILED: the put path hung (%s)\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

class PutFromDone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tc_ = new TestCluster;
    ASSERT_TRUE(tc_->Start({"--cldbs", "1", "--fileservers", "1"}));
    ASSERT_EQ(common_init(), 0);
    if (g_WriteQueue.NumFlushers() == 0) g_WriteQueue.Init(4);
    DisableHardMount(true);
    ips_ = {(uint64_t{TestCluster::kCldbIp} << 32) | tc_->cldbPorts()[0]};
    clnt_ = VelClient::GetClient("velk.test", ips_.data(), 1, 0, 0, 0, nullptr, nullptr, false);
    ASSERT_NE(clnt_, nullptr);
  }
  static void TearDownTestSuite() {
    VelClient::PutClient(clnt_);
    clnt_ = nullptr;
    delete tc_;
    tc_ = nullptr;
  }

  void SetUp() override {
    savedBound_ = PUT_BUFFER_MEMORY_THRESHOLD;
    PUT_BUFFER_MEMORY_THRESHOLD = 1u << 20;
    watchdog_ = std::make_unique<Watchdog>(std::chrono::seconds(30));
    ASSERT_TRUE(tc_->Ok("fs0 db putreset"));
    ASSERT_TRUE(tc_->Ok("fs0 db clear"));
  }
  void TearDown() override {
    CloseTable();
    watchdog_.reset();
    PUT_BUFFER_MEMORY_THRESHOLD = savedBound_;
  }

  // A new table of one tablet; onDone runs for every buffer with async rows,
  // on the thread that flushed it.
  void OpenTable(std::function<void(const std::vector<std::string>&, int)> onDone) {
    FidMsg dir;
    clnt_->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    req.set_name("done" + std::to_string(++tableSeq_));
    req.mutable_sattr()->set_mode(0644);
    clnt_->AddCredentials(req.mutable_creds());
    ASSERT_EQ(TableCall(clnt_, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }),
              0);
    table_ = resp.child();
    inode_ = clnt_->itab().CreateOrUpdate(&table_, nullptr, nullptr, true, false, false);
    cache_ = std::make_unique<TabletCache>(&tableLock_, "done");
    lookup_ = std::make_unique<ClientTabletLookup>(clnt_, table_);
    source_ = std::make_unique<CellRowSource>(std::move(onDone));
    puts_ = std::make_unique<TablePuts>(inode_, cache_.get(), lookup_.get(), source_.get(), "done");
  }
  void CloseTable() {
    if (!puts_) return;
    puts_.reset();
    cache_.reset();
    clnt_->itab().Release(inode_);
  }

  // Puts key = value announcing `announced` bytes (0: its encoded size).
  int Put(const std::string& key, const std::string& value, uint8_t type = 0,
          size_t announced = 0) {
    RowInfo r = CellRowSource::NewRow(key, OneCell(value), type);
    const size_t size = announced != 0 ? announced : Payload(key, value).size();
    return puts_->PutRow(clnt_, &r, size, nullptr, nullptr);
  }
  // Puts key = value and hands its buffer to the write queue without waiting.
  void PutAndSend(const std::string& key, const std::string& value, uint8_t type,
                  size_t announced) {
    std::vector<DbClntPutBuffer*> pbufs;
    RowInfo r = CellRowSource::NewRow(key, OneCell(value), type);
    ASSERT_EQ(puts_->PutRow(clnt_, &r, announced, nullptr, &pbufs), 0);
    ASSERT_EQ(puts_->FlushSpecificPutBuffers(clnt_, &pbufs, nullptr, false), 0);
  }

  // The stored value of each row of the table.
  std::map<std::string, std::string> StoredRows() {
    std::map<std::string, std::string> out;
    std::stringstream ss(tc_->Control("fs0 db rows " + FidText(table_)));
    std::string w;
    ss >> w;
    while (ss >> w) {
      const auto eq = w.find('=');
      const auto hexAt = w.find("1:", eq);
      std::string bytes;
      if (hexAt != std::string::npos) {
        for (size_t i = hexAt + 2; i + 1 < w.size() && w[i] != ';'; i += 2) {
          bytes.push_back(static_cast<char>(std::stoi(w.substr(i, 2), nullptr, 16)));
        }
      }
      out[w.substr(0, eq)] = bytes;
    }
    return out;
  }
  static bool Has(const std::string& stored, const std::string& value) {
    return stored.find(value) != std::string::npos;
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static std::vector<uint64_t> ips_;
  static int tableSeq_;

  uint64_t savedBound_ = 0;
  std::unique_ptr<Watchdog> watchdog_;
  FidMsg table_;
  Inode* inode_ = nullptr;
  pthread_mutex_t tableLock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unique_ptr<TabletCache> cache_;
  std::unique_ptr<ClientTabletLookup> lookup_;
  std::unique_ptr<CellRowSource> source_;
  std::unique_ptr<TablePuts> puts_;
};
TestCluster* PutFromDone::tc_ = nullptr;
VelClient* PutFromDone::clnt_ = nullptr;
std::vector<uint64_t> PutFromDone::ips_;
int PutFromDone::tableSeq_ = 0;

constexpr size_t kKiB = 1024;

// B1 and B2 share key "k" and are 1.4 MiB in flight together, above the
// 1 MiB bound; B2 waits for B1. B1's done() puts a row that needs a new
// buffer: B1's bytes and B2 are let go before done() runs, so it gets one.
TEST_F(PutFromDone, APutNeedingANewBufferWhileAYoungerBufferWaitsForThisOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool youngerSent = false;
  std::atomic<int> putRc{-1};
  OpenTable([&](const std::vector<std::string>& keys, int rc) {
    if (rc != 0 || keys.empty() || keys[0] != "k") return;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return youngerSent; });
    }
    putRc = Put("z", "from-done");
  });
  PutAndSend("k", "v1", kAsyncPutType, 700 * kKiB);
  PutAndSend("k", "v2", 0, 700 * kKiB);
  {
    std::lock_guard<std::mutex> lk(mu);
    youngerSent = true;
  }
  cv.notify_all();
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(putRc.load(), 0);
  // The row done() put is in a buffer of its own, opened after the flush
  // began.
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  auto rows = StoredRows();
  EXPECT_TRUE(Has(rows["k"], "v2")) << rows["k"];
  EXPECT_TRUE(Has(rows["z"], "from-done"));
  EXPECT_EQ(puts_->numInFlight(), 0);
  EXPECT_EQ(puts_->flushedPutBytes(), 0u);
}

// The buffer running done() is alone above the bound.
TEST_F(PutFromDone, APutNeedingANewBufferFromABufferAboveTheBound) {
  std::atomic<int> putRc{-1};
  OpenTable([&](const std::vector<std::string>& keys, int rc) {
    if (rc == 0 && !keys.empty() && keys[0] == "k") putRc = Put("z", "from-done");
  });
  PutAndSend("k", "big", kAsyncPutType, 2048 * kKiB);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(putRc.load(), 0);
  // The row done() put is in a buffer of its own, opened after the flush
  // began.
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  auto rows = StoredRows();
  EXPECT_TRUE(Has(rows["k"], "big"));
  EXPECT_TRUE(Has(rows["z"], "from-done"));
  EXPECT_EQ(puts_->flushedPutBytes(), 0u);
}

// done() puts a row and flushes: the flush waits for that row's buffer, not
// for the done() it is called from; a flush of the caller that returns has
// seen that done() end.
TEST_F(PutFromDone, DoneThatPutsAndFlushes) {
  const std::pair<const char*, std::function<int(TablePuts*)>> flushes[] = {
      {"FlushPutBuffers", [](TablePuts* p) { return p->FlushPutBuffers(clnt_); }},
      {"FlushRange", [](TablePuts* p) { return p->FlushRange(clnt_, StringRef("z")); }},
  };
  for (const auto& entry : flushes) {
    SCOPED_TRACE(entry.first);
    const auto& flush = entry.second;
    std::atomic<int> putRc{-1}, flushRc{-1};
    std::atomic<bool> storedInDone{false}, doneEnded{false};
    OpenTable([&](const std::vector<std::string>& keys, int rc) {
      if (rc != 0 || keys.empty() || keys[0] != "k") return;
      putRc = Put("z", "from-done");
      flushRc = flush(puts_.get());
      storedInDone = Has(StoredRows()["z"], "from-done");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      doneEnded = true;
    });
    PutAndSend("k", "v", kAsyncPutType, Payload("k", "v").size());
    ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
    EXPECT_TRUE(doneEnded.load());
    EXPECT_EQ(putRc.load(), 0);
    EXPECT_EQ(flushRc.load(), 0);
    EXPECT_TRUE(storedInDone.load());
    EXPECT_TRUE(Has(StoredRows()["z"], "from-done"));
    CloseTable();
  }
}

}  // namespace
}  // namespace velk::fs
