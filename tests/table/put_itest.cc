// The put path against the test cluster's table server over real sockets. The
// server checks every row with its own decoder (lengths, XOR-32 checksum) and
// counts and sums what it stores; the rows' expected bytes are written here
// independently of the library's encoder. Covered: many threads over many
// tablets (each row stored exactly once), the memory bound, FlushRange, row
// mutations, the order of one key's rows from several threads and across
// buffers in flight, per-row statuses (split requests, back-off, re-routing,
// fatal statuses), the pending background-flush error, identities,
// asynchronous completion, announced sizes that fall short, and the periodic
// flusher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/client_init.h"
#include "client/identity.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "common/clock.h"
#include "security/security.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
#include "table/table_testutil.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using testing::Fnv1a;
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

struct Stats {
  uint64_t rows = 0, sum = 0, puts = 0, bad = 0, sealed = 0;
};
struct LogEntry {
  int rows = 0;
  size_t bytes = 0;
  std::vector<std::string> keys;
};

class PutPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite(false); }
  // secure: a secure cluster, the client with the cluster's user ticket.
  static void StartSuite(bool secure) {
    tc_ = new TestCluster;
    std::vector<std::string> args = {"--cldbs", "1", "--fileservers", "1"};
    if (secure) args.push_back("--secure");
    ASSERT_TRUE(tc_->Start(args));
    if (secure) {
      setenv("VELK_HOME", tc_->home().c_str(), 1);
      setenv("VELK_TICKETFILE_LOCATION", (tc_->home() + "/tickets/client").c_str(), 1);
    }
    static bool inited = false;  // once per process
    if (!inited) {
      ASSERT_EQ(common_init(), 0);
    }
    inited = true;
    if (secure) {
      Security* sec = Security::GetSecurityInstance();
      sec->SetClusterOption("velk.test", "secure", "true");
      ASSERT_EQ(sec->SetTicketAndKeyFile((tc_->home() + "/tickets/client").c_str()), 0);
    }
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
    ASSERT_TRUE(Db("putreset"));
    ASSERT_TRUE(tc_->Ok("fs0 db clear"));
  }
  void TearDown() override { CloseTable(); }

  // A new table split at the given keys, with its put path.
  void OpenTable(const std::vector<std::string>& splits, VelClient* c = nullptr) {
    c = c != nullptr ? c : clnt_;
    FidMsg dir;
    c->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    req.set_name("put" + std::to_string(++tableSeq_));
    req.mutable_sattr()->set_mode(0644);
    c->AddCredentials(req.mutable_creds());
    ASSERT_EQ(TableCall(c, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }), 0);
    table_ = resp.child();
    for (const auto& k : splits) ASSERT_TRUE(Db("split " + FidText(table_) + " " + k));
    inode_ = c->itab().CreateOrUpdate(&table_, nullptr, nullptr, true, false, false);
    cache_ = std::make_unique<TabletCache>(&tableLock_, "put");
    lookup_ = std::make_unique<ClientTabletLookup>(c, table_);
    source_ = std::make_unique<CellRowSource>([this](const std::vector<std::string>& keys, int rc) {
      std::lock_guard<std::mutex> g(doneMu_);
      done_.emplace_back(keys, rc);
    });
    puts_ = std::make_unique<TablePuts>(inode_, cache_.get(), lookup_.get(), source_.get(), "put");
    owner_ = c;
  }
  void CloseTable() {
    if (!puts_) return;
    puts_.reset();
    cache_.reset();
    owner_->itab().Release(inode_);
  }

  static bool Db(const std::string& cmd) { return tc_->Ok("fs0 db " + cmd); }

  // Puts key = value; the result of PutRow.
  int Put(const std::string& key, const std::string& value, uint8_t type = 0, size_t announced = 0,
          VelClient* c = nullptr) {
    RowInfo r = CellRowSource::NewRow(key, OneCell(value), type);
    const size_t size = announced != 0 ? announced : Payload(key, value).size();
    const int rc = puts_->PutRow(c != nullptr ? c : clnt_, &r, size, nullptr, nullptr);
    return rc;
  }

  // The stored cells of each row of the table (family 1, decoded).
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

  Stats ServerStats() {
    Stats s;
    std::stringstream ss(tc_->Control("fs0 db putstats " + FidText(table_)));
    std::string w;
    ss >> w;
    while (ss >> w) {
      const auto eq = w.find('=');
      const uint64_t v = std::stoull(w.substr(eq + 1));
      const std::string k = w.substr(0, eq);
      if (k == "rows" || k == "sum" || k == "puts" || k == "bad" || k == "sealed") {
        (k == "rows"   ? s.rows
         : k == "sum"  ? s.sum
         : k == "puts" ? s.puts
         : k == "bad"  ? s.bad
                       : s.sealed) = v;
      }
    }
    return s;
  }
  std::vector<LogEntry> PutLog() {
    std::vector<LogEntry> out;
    std::stringstream ss(tc_->Control("fs0 db putlog"));
    std::string w;
    ss >> w;
    while (ss >> w) {
      LogEntry e;
      const auto a = w.find(':'), b = w.find(':', a + 1);
      e.rows = std::stoi(w.substr(0, a));
      e.bytes = std::stoull(w.substr(a + 1, b - a - 1));
      std::stringstream ks(w.substr(b + 1));
      std::string k;
      while (std::getline(ks, k, ',')) e.keys.push_back(k);
      out.push_back(e);
    }
    return out;
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static std::vector<uint64_t> ips_;
  static int tableSeq_;

  FidMsg table_;
  Inode* inode_ = nullptr;
  VelClient* owner_ = nullptr;
  pthread_mutex_t tableLock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unique_ptr<TabletCache> cache_;
  std::unique_ptr<ClientTabletLookup> lookup_;
  std::unique_ptr<CellRowSource> source_;
  std::unique_ptr<TablePuts> puts_;
  std::mutex doneMu_;
  std::vector<std::pair<std::vector<std::string>, int>> done_;
};
TestCluster* PutPath::tc_ = nullptr;
VelClient* PutPath::clnt_ = nullptr;
std::vector<uint64_t> PutPath::ips_;
int PutPath::tableSeq_ = 0;

TEST_F(PutPath, ManyThreadsOverManyTabletsStoreEachRowOnce) {
  OpenTable({"b", "d", "f", "h", "m", "t"});
  constexpr int kThreads = 8;
  constexpr int kRows = 3000;
  std::atomic<uint64_t> sum{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      uint64_t s = 0;
      for (int i = 0; i < kRows; i++) {
        std::string key(1, static_cast<char>('a' + rng() % 26));
        key += std::to_string(rng());
        std::string value(rng() % 400, static_cast<char>('A' + rng() % 26));
        if (Put(key, value) != 0) failures++;
        s += Fnv1a(Payload(key, value));
      }
      sum += s;
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  const Stats st = ServerStats();
  EXPECT_EQ(st.rows, static_cast<uint64_t>(kThreads * kRows));
  EXPECT_EQ(st.sum, sum.load());
  EXPECT_EQ(st.bad, 0u);
  EXPECT_GT(st.puts, 7u);  // buffers per tablet, several of them full
  EXPECT_EQ(puts_->numInFlight(), 0);
  EXPECT_EQ(puts_->unflushedPutBytes(), 0u);
  EXPECT_EQ(puts_->flushedPutBytes(), 0u);
}

// Tablets split and merge under the putting threads (every merge gives the
// merged tablet a new fid): rows are re-routed, none is lost or stored twice.
// Half of the threads hand their rows over in batches.
TEST_F(PutPath, RowsArriveOnceWhileTabletsSplitAndMerge) {
  OpenTable({"g", "n", "t"});
  constexpr int kThreads = 8;
  constexpr int kRows = 4000;
  constexpr int kBatch = 16;
  std::atomic<uint64_t> sum{0};
  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 100));
      uint64_t s = 0;
      std::vector<RowInfo> rows;
      std::vector<size_t> sizes;
      for (int i = 0; i < kRows; i++) {
        std::string key(1, static_cast<char>('a' + rng() % 26));
        key += std::to_string(t) + "." + std::to_string(i);
        std::string value(rng() % 200, static_cast<char>('A' + rng() % 26));
        s += Fnv1a(Payload(key, value));
        rows.push_back(CellRowSource::NewRow(key, OneCell(value)));
        sizes.push_back(Payload(key, value).size());
        if (t % 2 == 0 || rows.size() == kBatch || i + 1 == kRows) {
          int taken = 0;
          if (puts_->PutRows(clnt_, rows.data(), sizes.data(), static_cast<int>(rows.size()),
                             nullptr, nullptr, &taken) != 0) {
            failures++;
          }
          rows.clear();
          sizes.clear();
        }
      }
      sum += s;
      running--;
    });
  }
  const std::string f = FidText(table_);
  const std::pair<const char*, const char*> cycles[] = {
      {"d", "a"}, {"k", "h"}, {"q", "o"}, {"w", "u"}};
  int changes = 0;
  for (int i = 0; running.load() > 0; i++) {
    const auto& [splitAt, mergeAt] = cycles[i % 4];
    if (Db(std::string("split ") + f + " " + splitAt)) changes++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (Db(std::string("merge ") + f + " " + mergeAt)) changes++;
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_GT(changes, 4);
  const Stats st = ServerStats();
  EXPECT_EQ(st.rows, static_cast<uint64_t>(kThreads * kRows));
  EXPECT_EQ(st.sum, sum.load());
  EXPECT_EQ(st.bad, 0u);
  EXPECT_EQ(puts_->numInFlight(), 0);
  EXPECT_EQ(puts_->unflushedPutBytes(), 0u);
}

TEST_F(PutPath, OpenBytesAboveTheThresholdSendTheLargestBuffer) {
  ASSERT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, 32u << 20);
  OpenTable({"m", "t"});
  // Announced sizes far above the encoded ones: 20 MiB and 13 MiB open.
  ASSERT_EQ(Put("a", "big", 0, 20u << 20), 0);
  ASSERT_EQ(Put("n", "medium", 0, 13u << 20), 0);
  EXPECT_EQ(puts_->numOpenBuffers(), 2);
  EXPECT_EQ(ServerStats().puts, 0u);
  // A row that needs a new buffer first sends the largest.
  ASSERT_EQ(Put("u", "small"), 0);
  EXPECT_EQ(puts_->numOpenBuffers(), 2);
  EXPECT_EQ(puts_->unflushedPutBytes(), (13u << 20) + Payload("u", "small").size());
  EXPECT_EQ(puts_->FlushRange(clnt_, StringRef("a")), 0);
  auto log = PutLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].keys, std::vector<std::string>{"a"});
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(ServerStats().rows, 3u);
}

// Threads put into one range at once: their rows share its one open buffer,
// which leaves in one request; every thread's key ends with its last value.
TEST_F(PutPath, RowsOfOneRangeFromManyThreadsShareItsOneBuffer) {
  OpenTable({"t"});
  constexpr int kThreads = 8, kShared = 7, kVersions = 100;
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kVersions; i++) {
        EXPECT_EQ(Put("k" + std::to_string(t), "v" + std::to_string(t) + "-" + std::to_string(i)),
                  0);
        EXPECT_EQ(Put("s" + std::to_string(i % kShared), "x" + std::to_string(t)), 0);
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(puts_->numOpenBuffers(), 1);
  EXPECT_EQ(puts_->FlushRange(clnt_, StringRef("c")), 0);
  const auto log = PutLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rows, 2 * kThreads * kVersions);
  EXPECT_TRUE(std::is_sorted(log[0].keys.begin(), log[0].keys.end()));
  const auto stored = StoredRows();
  for (int t = 0; t < kThreads; t++) {
    const std::string key = "k" + std::to_string(t);
    EXPECT_NE(stored.at(key).find("v" + std::to_string(t) + "-" + std::to_string(kVersions - 1)),
              std::string::npos)
        << key;
  }
  EXPECT_EQ(ServerStats().rows, static_cast<uint64_t>(2 * kThreads * kVersions));
  EXPECT_EQ(puts_->numOpenBuffers(), 0);
  EXPECT_EQ(puts_->unflushedPutBytes(), 0u);
}

// The flush point counts the rows a buffer holds, however many threads put
// into it: rows of one size from 1, 4 and 16 threads are as many requests
// as the target's count for their bytes, the same as from one thread.
TEST_F(PutPath, RequestsOfOneTabletAreAsManyWhateverTheThreads) {
  OpenTable({});
  constexpr int kRows = 48000;
  const std::string value(100, 'v');
  auto keyOf = [](int t, int i) {
    char k[16];
    std::snprintf(k, sizeof k, "r%02d%06d", t, i);
    return std::string(k);
  };
  const size_t rowSize = Payload(keyOf(0, 0), value).size();
  const auto perRequest = static_cast<int>(static_cast<size_t>(TARGET_PUTBUFFER_SIZE) / rowSize);
  const int requests = (kRows + perRequest - 1) / perRequest;
  for (int threads : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ASSERT_TRUE(Db("putreset"));
    std::vector<std::thread> th;
    for (int t = 0; t < threads; t++) {
      th.emplace_back([&, t] {
        for (int i = t; i < kRows; i += threads) {
          RowInfo r = CellRowSource::NewRow(keyOf(t, i), OneCell(value));
          ASSERT_EQ(puts_->PutRow(clnt_, &r, rowSize, nullptr, nullptr), 0);
        }
      });
    }
    for (auto& x : th) x.join();
    ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
    const Stats st = ServerStats();
    EXPECT_EQ(st.rows, static_cast<uint64_t>(kRows));
    EXPECT_EQ(st.puts, static_cast<uint64_t>(requests));
  }
}

// Calls into one tablet made as the put natives make them: rows handed to
// PutRows 32 at a time, asynchronous ones (type 1, done() after the flush) in
// a call that does not block, synchronous ones in a call that blocks; with
// flush the call ends by sending the buffers it used, else the rows wait for
// FlushPutBuffers. The server's counters give the put requests, the row
// source the done() calls. Calls one after another: each flushing call is
// one request (one done()), and without flushing all of them are one; calls
// at once share the range's buffer, so flushing calls make one to `threads`
// requests, each with its one done().
TEST_F(PutPath, RequestsAndCompletionsOfCallsIntoOneTablet) {
  OpenTable({});
  struct Case {
    int threads, keys;
    bool async, flush, together;
  };
  std::vector<Case> cases;
  for (int threads : {1, 4, 8}) {
    for (int keys : {1, 2, 3, 16, 64, 200}) {
      for (bool async : {true, false}) {
        for (bool flush : {true, false}) {
          for (bool together : {false, true}) {
            if (threads > 1 || !together) cases.push_back({threads, keys, async, flush, together});
          }
        }
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads x " + std::to_string(c.keys) + " keys, " +
                 (c.async ? "async" : "sync") + (c.flush ? ", flush" : ", no flush") +
                 (c.together ? ", at once" : ", one after another"));
    ASSERT_TRUE(Db("putreset"));
    {
      std::lock_guard<std::mutex> g(doneMu_);
      done_.clear();
    }
    auto call = [&](int t) {
      std::vector<RowInfo> rows;
      std::vector<size_t> sizes;
      DbClntPutBufferWaiter waiter;
      std::vector<DbClntPutBuffer*> pbufs;
      DbClntPutBufferWaiter* w = c.async ? nullptr : &waiter;
      std::vector<DbClntPutBuffer*>* used = c.flush ? &pbufs : nullptr;
      int rc = 0;
      for (int i = 0; i < c.keys; i++) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(1000 + i);
        rows.push_back(CellRowSource::NewRow(key, OneCell("v"), c.async ? kAsyncPutType : 0));
        sizes.push_back(Payload(key, "v").size());
        if (rows.size() == 32 || i + 1 == c.keys) {
          int taken = 0;
          const int prc = puts_->PutRows(clnt_, rows.data(), sizes.data(),
                                         static_cast<int>(rows.size()), w, used, &taken);
          if (rc == 0) rc = prc;
          rows.clear();
          sizes.clear();
        }
      }
      if (!pbufs.empty()) {
        const int frc = puts_->FlushSpecificPutBuffers(clnt_, &pbufs, w, !c.async);
        if (rc == 0) rc = frc;
      }
      EXPECT_EQ(rc, 0);
    };
    std::vector<std::thread> th;
    for (int t = 0; t < c.threads; t++) {
      th.emplace_back(call, t);
      if (!c.together) th.back().join();
    }
    for (auto& x : th) {
      if (x.joinable()) x.join();
    }
    ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
    const Stats st = ServerStats();
    EXPECT_EQ(st.rows, static_cast<uint64_t>(c.threads * c.keys));
    const auto log = PutLog();
    EXPECT_EQ(log.size(), st.puts);
    if (!c.flush || c.threads == 1) {
      EXPECT_EQ(st.puts, 1u);
    } else if (!c.together) {
      EXPECT_EQ(st.puts, static_cast<uint64_t>(c.threads));
    } else {
      EXPECT_GE(st.puts, 1u);
      EXPECT_LE(st.puts, static_cast<uint64_t>(c.threads));
    }
    std::lock_guard<std::mutex> g(doneMu_);
    EXPECT_EQ(done_.size(), c.async ? st.puts : 0u);
    // Each done() is one request's: its rows in key order (the server logs
    // the first 64 keys of a request).
    std::vector<std::pair<int, std::vector<std::string>>> sent, completed;
    for (const LogEntry& e : log) {
      EXPECT_TRUE(std::is_sorted(e.keys.begin(), e.keys.end()));
      sent.emplace_back(e.rows, e.keys);
    }
    for (const auto& d : done_) {
      EXPECT_EQ(d.second, 0);
      const auto& k = d.first;
      completed.emplace_back(
          static_cast<int>(k.size()),
          std::vector<std::string>(k.begin(), k.begin() + std::min<size_t>(k.size(), 64)));
    }
    if (c.async) {
      std::sort(sent.begin(), sent.end());
      std::sort(completed.begin(), completed.end());
      EXPECT_EQ(completed, sent);
    }
  }
}

// How a test puts rows of one key.
enum class Way { kRow, kBatch, kMutation };

// Puts key = value the given way; 0 or the first error. A batch carries a row
// of the thread's own key `other` before it, a mutation an older value of the
// key ("#-0000001") before the value. With send, the put ends by handing the
// buffers it used to the write queue (a non-blocking multi-row put).
int PutWay(TablePuts* puts, VelClient* c, Way way, const std::string& key, const std::string& value,
           size_t announced, const std::string& other, bool send = false) {
  auto size = [&](const std::string& k, const std::string& v) {
    return announced != 0 ? announced : Payload(k, v).size();
  };
  std::vector<DbClntPutBuffer*> pbufs;
  std::vector<DbClntPutBuffer*>* used = send ? &pbufs : nullptr;
  int rc = EINVAL;
  switch (way) {
    case Way::kRow: {
      RowInfo r = CellRowSource::NewRow(key, OneCell(value));
      rc = puts->PutRow(c, &r, size(key, value), nullptr, used);
      break;
    }
    case Way::kBatch: {
      RowInfo rows[] = {CellRowSource::NewRow(other, OneCell(value)),
                        CellRowSource::NewRow(key, OneCell(value))};
      const size_t sizes[] = {size(other, value), size(key, value)};
      int taken = 0;
      rc = puts->PutRows(c, rows, sizes, 2, nullptr, used, &taken);
      break;
    }
    case Way::kMutation: {
      std::deque<RowInfo> rows;
      std::deque<int> sizes;
      size_t total = 0;
      for (const std::string& v : {std::string("#-0000001"), value}) {
        rows.push_back(CellRowSource::NewRow(key, OneCell(v)));
        sizes.push_back(static_cast<int>(size(key, v)));
        total += size(key, v);
      }
      rc = puts->PutRowMut(c, StringRef(key), &rows, &sizes, nullptr, used, total);
      break;
    }
  }
  if (send) {
    const int frc = puts->FlushSpecificPutBuffers(c, &pbufs, nullptr, false);
    if (rc == 0) rc = frc;
  }
  return rc;
}

const char* WayName(Way w) {
  return w == Way::kRow ? "row" : w == Way::kBatch ? "batch" : "mutation";
}

// Thread A puts k = v1 and returns; thread B, started after that, puts k = v2.
// Whatever the ways of the two puts, and whether either sends its buffers as
// it ends, the key is left with v2.
TEST_F(PutPath, APutOfOneKeyAfterAnotherThreadsPutReturnedIsStoredAfterIt) {
  OpenTable({"m"});
  struct Case {
    Way first, second;
    bool firstSends, secondSends;
  } cases[] = {{Way::kRow, Way::kRow, false, false},     {Way::kRow, Way::kRow, false, true},
               {Way::kRow, Way::kRow, true, true},       {Way::kRow, Way::kBatch, false, true},
               {Way::kBatch, Way::kRow, true, false},    {Way::kMutation, Way::kRow, false, true},
               {Way::kRow, Way::kMutation, false, true}, {Way::kMutation, Way::kBatch, true, true}};
  constexpr int kRounds = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(WayName(c.first)) + (c.firstSends ? "+send" : "") + " then " +
                 WayName(c.second) + (c.secondSends ? "+send" : ""));
    for (int round = 0; round < kRounds; round++) {
      const std::string key = "k" + std::to_string(round);
      const std::tuple<Way, const char*, bool> puts[] = {{c.first, "v1", c.firstSends},
                                                         {c.second, "v2", c.secondSends}};
      for (const auto& [way, value, send] : puts) {
        std::thread([&, way = way, value = value, send = send] {
          EXPECT_EQ(PutWay(puts_.get(), clnt_, way, key, value, 0, "own-" + key, send), 0);
        }).join();
      }
      ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
      const std::string stored = StoredRows()[key];
      EXPECT_NE(stored.find("v2"), std::string::npos) << "round " << round;
      EXPECT_EQ(stored.find("v1"), std::string::npos) << "round " << round;
    }
  }
}

// Threads overwrite a shared set of keys in a known causal order: step s is
// put by thread s % kThreads once step s - 1 has returned, so the value of a
// key that a read finds must be that of its last step returned before the read
// began, or a later one. Rows announce 4 KiB, so that buffers fill and hand
// off all the time while older ones of the same keys are in flight; the
// steps rotate over single rows, batches and row mutations, every fifth sends
// its buffers as it ends, and the threads overwrite keys of their own between
// their turns.
TEST_F(PutPath, KeysOverwrittenInACausalOrderByManyThreadsKeepTheLastValue) {
  OpenTable({"m"});
  constexpr int kThreads = 8, kKeys = 25, kSteps = 4000;
  constexpr size_t kAnnounced = 4096;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back((i % 2 ? "a" : "q") + std::to_string(i));
  auto valueOf = [](int step) {
    char v[16];
    std::snprintf(v, sizeof v, "#%08d", step);
    return std::string(v);
  };
  auto stepOf = [](const std::string& stored) {
    const auto at = stored.rfind('#');
    return at == std::string::npos || at + 9 > stored.size() ? -1
                                                             : std::stoi(stored.substr(at + 1, 8));
  };
  std::mutex mu;
  std::condition_variable cv;
  int returned = 0;  // steps returned (guarded by mu)
  std::vector<int> ownLast(kThreads, -1);
  std::atomic<int> failures{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      int ownSeq = 0;
      for (int step = t; step < kSteps; step += kThreads) {
        {
          std::unique_lock<std::mutex> lk(mu);
          while (returned < step) {
            lk.unlock();
            // Overwrites of the thread's own key between its turns.
            if (PutWay(puts_.get(), clnt_, Way::kRow, own, valueOf(ownSeq), kAnnounced, own) != 0) {
              failures++;
            }
            ownLast[static_cast<size_t>(t)] = ownSeq++;
            lk.lock();
            cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return returned >= step; });
          }
        }
        const Way way = static_cast<Way>(step % 3);
        const std::string& key = keys[static_cast<size_t>(step * 7 % kKeys)];
        if (PutWay(puts_.get(), clnt_, way, key, valueOf(step), kAnnounced, own, step % 5 == 0) !=
            0) {
          failures++;
        }
        if (way == Way::kBatch) ownLast[static_cast<size_t>(t)] = -1;  // own got a step value
        std::lock_guard<std::mutex> lk(mu);
        returned = step + 1;
        cv.notify_all();
      }
    });
  }
  // Reads while the steps go on: a key's range is flushed, then read.
  auto lastStepOf = [&](int key, int before) {
    int last = -1;
    for (int s = 0; s < before; s++) {
      if (s * 7 % kKeys == key) last = s;
    }
    return last;
  };
  int reads = 0;
  for (int key = 0;; key = (key + 5) % kKeys) {
    int began;
    {
      std::lock_guard<std::mutex> lk(mu);
      began = returned;
    }
    if (began >= kSteps) break;
    ASSERT_EQ(puts_->FlushRange(clnt_, StringRef(keys[static_cast<size_t>(key)])), 0);
    const int seen = stepOf(StoredRows()[keys[static_cast<size_t>(key)]]);
    EXPECT_GE(seen, lastStepOf(key, began)) << keys[static_cast<size_t>(key)];
    reads++;
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  const auto stored = StoredRows();
  for (int key = 0; key < kKeys; key++) {
    const std::string& k = keys[static_cast<size_t>(key)];
    EXPECT_EQ(stepOf(stored.at(k)), lastStepOf(key, kSteps)) << k;
  }
  for (int t = 0; t < kThreads; t++) {
    if (ownLast[static_cast<size_t>(t)] < 0) continue;
    const std::string own = "own" + std::to_string(t);
    EXPECT_EQ(stepOf(stored.at(own)), ownLast[static_cast<size_t>(t)]) << own;
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(ServerStats().bad, 0u);
}

// A buffer handed off while an older buffer of its range is still in flight
// waits for that one to be clean; buffers of other ranges do not.
TEST_F(PutPath, AYoungerBufferOfARangeWaitsForTheOlderOneInFlight) {
  OpenTable({"m"});
  const std::string kj[] = {"k", "x"};
  ManualClock clock;
  ScopedClock scoped(&clock);
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false, release = false;
  clock.SetOnSleep([&](int64_t) {
    std::unique_lock<std::mutex> lk(mu);
    sleeping = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  ASSERT_TRUE(Db("putscript 11"));  // the first put to arrive backs off
  auto putAndSend = [&](const std::string& k, const std::string& v) {
    std::vector<DbClntPutBuffer*> pbufs;
    RowInfo r = CellRowSource::NewRow(k, OneCell(v));
    ASSERT_EQ(puts_->PutRow(clnt_, &r, Payload(k, v).size(), nullptr, &pbufs), 0);
    ASSERT_EQ(puts_->FlushSpecificPutBuffers(clnt_, &pbufs, nullptr, false), 0);
  };
  putAndSend(kj[0], "v1");
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return sleeping; });
  }
  putAndSend(kj[0], "v2");
  putAndSend(kj[1], "w");
  auto requestsWith = [&](const std::string& k) {
    int n = 0;
    for (const LogEntry& e : PutLog()) n += std::count(e.keys.begin(), e.keys.end(), k) > 0;
    return n;
  };
  // The other range's buffer arrives while the older one sleeps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (requestsWith(kj[1]) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(requestsWith(kj[1]), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requestsWith(kj[0]), 1);  // the first try only
  EXPECT_EQ(puts_->numInFlight(), 2);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(requestsWith(kj[0]), 3);
  const std::string stored = StoredRows()[kj[0]];
  EXPECT_NE(stored.find("v2"), std::string::npos) << stored;
  clock.SetOnSleep(nullptr);
}

TEST_F(PutPath, FlushRangeWaitsOnlyForBuffersCoveringTheKey) {
  OpenTable({"m"});
  ManualClock clock;
  ScopedClock scoped(&clock);
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false, release = false;
  clock.SetOnSleep([&](int64_t) {
    std::unique_lock<std::mutex> lk(mu);
    sleeping = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  ASSERT_TRUE(Db("putscript 11"));  // the first put to arrive backs off
  std::vector<DbClntPutBuffer*> pbufs;
  for (const char* k : {"a", "x"}) {
    RowInfo r = CellRowSource::NewRow(k, OneCell("v"));
    ASSERT_EQ(puts_->PutRow(clnt_, &r, Payload(k, "v").size(), nullptr, &pbufs), 0);
  }
  ASSERT_EQ(puts_->FlushSpecificPutBuffers(clnt_, &pbufs, nullptr, false), 0);
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return sleeping; });
  }
  auto log = PutLog();
  ASSERT_FALSE(log.empty());
  const std::string held = log[0].keys.at(0);
  const std::string other = held == "a" ? "x" : "a";
  EXPECT_EQ(puts_->FlushRange(clnt_, StringRef(other)), 0);  // returns while held is in flight
  EXPECT_EQ(puts_->numInFlight(), 1);
  std::atomic<bool> returned{false};
  std::thread w([&] {
    puts_->FlushRange(clnt_, StringRef(held));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  w.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ServerStats().rows, 2u);
  clock.SetOnSleep(nullptr);
}

TEST_F(PutPath, AllRowsOfARowMutationTravelInOnePut) {
  OpenTable({});
  // A nearly full buffer: the mutation needs a new one.
  ASSERT_EQ(Put("a", std::string(130000, 'x')), 0);
  std::deque<RowInfo> rows;
  std::deque<int> sizes;
  size_t total = 0;
  for (const char* v : {"one", "two", "three"}) {
    rows.push_back(CellRowSource::NewRow("rm", OneCell(v)));
    sizes.push_back(static_cast<int>(Payload("rm", v).size()));
    total += Payload("rm", v).size();
  }
  ASSERT_EQ(puts_->PutRowMut(clnt_, StringRef("rm"), &rows, &sizes, nullptr, nullptr, total), 0);
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(Put("z", "after"), 0);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  int withRm = 0;
  for (const auto& e : PutLog()) {
    int n = 0;
    for (const auto& k : e.keys) n += k == "rm";
    if (n > 0) {
      withRm++;
      EXPECT_EQ(n, 3);
    }
  }
  EXPECT_EQ(withRm, 1);
  EXPECT_EQ(ServerStats().rows, 5u);
}

TEST_F(PutPath, MixedRowStatusesSplitTheRequestByByteRange) {
  OpenTable({});
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
  const std::vector<std::string> vals = {"a", std::string(300, 'b'), "cc", "ddd", "eeee"};
  ASSERT_TRUE(Db("putscript 0,11,11,0,34"));
  for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(Put(keys[i], vals[i]), 0);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  const auto log = PutLog();
  ASSERT_EQ(log.size(), 3u);
  size_t all = 0;
  for (size_t i = 0; i < keys.size(); i++) all += Payload(keys[i], vals[i]).size();
  EXPECT_EQ(log[0].rows, 5);
  EXPECT_EQ(log[0].bytes, all);
  EXPECT_EQ(log[1].keys, (std::vector<std::string>{keys[1], keys[2]}));
  EXPECT_EQ(log[1].bytes, Payload(keys[1], vals[1]).size() + Payload(keys[2], vals[2]).size());
  EXPECT_EQ(log[2].keys, std::vector<std::string>{keys[4]});
  EXPECT_EQ(log[2].bytes, Payload(keys[4], vals[4]).size());
  const Stats st = ServerStats();
  EXPECT_EQ(st.rows, 5u);
  EXPECT_EQ(st.bad, 0u);
}

TEST_F(PutPath, RowsToRetryBackOffFromATenthUpToOneSecond) {
  OpenTable({});
  ManualClock clock;
  ScopedClock scoped(&clock);
  ASSERT_TRUE(Db("putscript 11 11 11 11 11 11 11 11 11 11 11 11"));
  ASSERT_EQ(Put("k", "v"), 0);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<int64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000}));
  EXPECT_EQ(ServerStats().rows, 1u);
  EXPECT_EQ(ServerStats().puts, 13u);
}

TEST_F(PutPath, StaleTabletThatDoesNotChangeFailsTheFlush) {
  OpenTable({});
  ASSERT_TRUE(Db("fault 1 status 116 times 1"));
  ASSERT_EQ(Put("k", "v"), 0);
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), ESTALE);
  EXPECT_EQ(ServerStats().rows, 0u);
  EXPECT_EQ(ServerStats().puts, 0u);  // the refused try only: none at the same tablet again
  // Reported once: the next flush is clean.
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
}

TEST_F(PutPath, RowsOutsideTheirTabletFollowItAfterAMerge) {
  OpenTable({"m"});
  ASSERT_EQ(Put("x", "v"), 0);  // the buffer holds the tablet [m, end)
  ASSERT_TRUE(Db("merge " + FidText(table_) + " a"));
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(ServerStats().rows, 1u);
}

TEST_F(PutPath, RowsBeyondASplitGoToTheNewTablet) {
  OpenTable({});
  const std::vector<std::string> keys = {"a", "b", "x", "y"};
  for (const auto& k : keys) ASSERT_EQ(Put(k, "v"), 0);
  ASSERT_TRUE(Db("split " + FidText(table_) + " m"));
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  const auto log = PutLog();
  ASSERT_EQ(log.size(), 2u);  // x and y came back 34 and went on alone
  EXPECT_EQ(log[1].keys, (std::vector<std::string>{keys[2], keys[3]}));
  EXPECT_EQ(ServerStats().rows, 4u);
  const auto stored = StoredRows();
  for (const auto& k : keys) EXPECT_EQ(stored.count(k), 1u) << k;
}

TEST_F(PutPath, FatalStatusesFailTheWholeBuffer) {
  struct Case {
    const char* script;
    int want;
  } cases[] = {{"0,13", EACCES}, {"22", EINVAL}, {"0,0,99", EINVAL}, {"short", -EINVAL}};
  for (const Case& c : cases) {
    OpenTable({});
    ASSERT_TRUE(Db("putreset"));
    ASSERT_TRUE(Db(std::string("putscript ") + c.script));
    const std::vector<std::string> keys = {"a", "b", "c"};
    for (const auto& k : keys) ASSERT_EQ(Put(k, "v", kAsyncPutType), 0);
    EXPECT_EQ(puts_->FlushPutBuffers(clnt_), c.want) << c.script;
    {
      std::lock_guard<std::mutex> g(doneMu_);
      ASSERT_EQ(done_.size(), 1u) << c.script;
      EXPECT_EQ(done_[0].first, keys);
      EXPECT_EQ(done_[0].second, c.want);
      done_.clear();
    }
    CloseTable();
  }
}

TEST_F(PutPath, AFailedBackgroundFlushFailsTheNextPutOnce) {
  OpenTable({});
  ASSERT_TRUE(Db("putscript short"));
  ASSERT_EQ(Put("a", "v"), 0);
  EXPECT_EQ(puts_->FlushRange(clnt_, StringRef("a")), 0);  // waits, reports nothing
  EXPECT_EQ(Put("b", "v"), EIO);
  EXPECT_EQ(Put("b", "v"), 0);
  EXPECT_EQ(puts_->unflushedPutBytes(), Payload("b", "v").size());  // the refused row is gone
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(ServerStats().rows, 1u);
}

TEST_F(PutPath, APendingFailureDoesNotDropOtherBuffers) {
  OpenTable({"m"});
  ASSERT_TRUE(Db("putscript short"));
  ASSERT_EQ(Put("a", "v", kAsyncPutType), 0);
  ASSERT_EQ(Put("x", "v", kAsyncPutType), 0);
  EXPECT_EQ(puts_->FlushPutBuffers(clnt_), -EINVAL);
  EXPECT_EQ(ServerStats().rows, 1u);  // the buffer sent after the failure arrived
  std::lock_guard<std::mutex> g(doneMu_);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_NE(done_[0].second == 0, done_[1].second == 0);
}

TEST_F(PutPath, RowsOfAnotherIdentityStartAnotherBuffer) {
  OpenTable({});
  const std::vector<std::string> keys = {"a", "b", "c"};
  std::thread([&] {
    const uint32_t g1[] = {1001};
    SetThreadLocalUserInfo(1001, g1, 1);
    EXPECT_EQ(Put(keys[0], "v"), 0);
    const uint32_t g2[] = {2002};
    SetThreadLocalUserInfo(2002, g2, 1);
    EXPECT_EQ(Put(keys[1], "v"), 0);
    EXPECT_EQ(Put(keys[2], "v"), 0);
    RestoreThreadLocalUserInfo(nullptr);
  }).join();
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  // The two buffers go out on flusher threads, in either order.
  std::vector<std::vector<std::string>> sent;
  for (const auto& e : PutLog()) sent.push_back(e.keys);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{keys[0]}, {keys[1], keys[2]}}));
}

TEST_F(PutPath, RowsLargerThanAnnouncedStillArriveWhole) {
  OpenTable({});
  const std::string big(50000, 'q');
  ASSERT_EQ(Put("a", big, 0, 1), 0);
  // A row announced with no bytes at all is still sent.
  RowInfo r = CellRowSource::NewRow("b", OneCell("v"));
  ASSERT_EQ(puts_->PutRow(clnt_, &r, 0, nullptr, nullptr), 0);
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  const Stats st = ServerStats();
  EXPECT_EQ(st.rows, 2u);
  EXPECT_EQ(st.bad, 0u);
  EXPECT_EQ(st.sum, Fnv1a(Payload("a", big)) + Fnv1a(Payload("b", "v")));
}

TEST_F(PutPath, SizeLimitAndAsyncSuccess) {
  OpenTable({"m"});
  RowInfo r = CellRowSource::NewRow("k", OneCell("v"));
  EXPECT_EQ(puts_->PutRow(clnt_, &r, 2147483647u, nullptr, nullptr), E2BIG);
  const std::vector<std::string> abc = {"a", "b", "c"};
  for (const auto& k : {abc[2], abc[0], abc[1], std::string("z")}) {
    ASSERT_EQ(Put(k, "v", kAsyncPutType), 0);
  }
  ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
  std::lock_guard<std::mutex> g(doneMu_);
  ASSERT_EQ(done_.size(), 2u);  // one callback per buffer, rows in key order
  std::map<std::string, std::vector<std::string>> byFirst;
  for (const auto& d : done_) {
    EXPECT_EQ(d.second, 0);
    byFirst[d.first[0]] = d.first;
  }
  EXPECT_EQ(byFirst[abc[0]], abc);
  EXPECT_EQ(byFirst["z"], std::vector<std::string>{"z"});
}

TEST_F(PutPath, BlockingMultiRowPutWaitsAndReportsTheFlushError) {
  OpenTable({"m"});
  ASSERT_TRUE(Db("putscript 22"));
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> pbufs;
  const std::vector<std::string> ab = {"a", "b"};
  for (const auto& k : {ab[0], ab[1], std::string("x")}) {
    RowInfo r = CellRowSource::NewRow(k, OneCell("v"));
    ASSERT_EQ(puts_->PutRow(clnt_, &r, Payload(k, "v").size(), &waiter, &pbufs), 0);
  }
  EXPECT_EQ(pbufs.size(), 2u);
  EXPECT_EQ(waiter.count, 2);
  EXPECT_EQ(puts_->FlushSpecificPutBuffers(clnt_, &pbufs, &waiter, true), EINVAL);
  EXPECT_TRUE(pbufs.empty());
  EXPECT_EQ(waiter.count, 0);
  EXPECT_EQ(puts_->numInFlight(), 0);
}

TEST_F(PutPath, PeriodicFlusherSendsOldBuffersOldestFirst) {
  const int32_t saved = PUT_BUFFER_PERIODIC_FLUSH_INTERVAL;
  PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 1;
  VelClient* c =
      VelClient::GetClient("velk.test", ips_.data(), 1, 0, 0, 0, nullptr, nullptr, false);
  ASSERT_NE(c, nullptr);
  c->StartPeriodicFlusher(&TablePuts::PeriodicFlusher);
  ASSERT_TRUE(c->periodicFlusherStarted());
  OpenTable({"m"}, c);
  ASSERT_EQ(Put("x", "v", 0, 0, c), 0);
  ASSERT_EQ(Put("a", "v", 0, 0, c), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ServerStats().rows < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto log = PutLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].keys, std::vector<std::string>{"x"});
  EXPECT_EQ(log[1].keys, std::vector<std::string>{"a"});
  // The rows of two threads in one range leave in its one buffer.
  for (const char* k : {"b", "c"}) std::thread([&] { ASSERT_EQ(Put(k, "v", 0, 0, c), 0); }).join();
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ServerStats().rows < 3 && std::chrono::steady_clock::now() < again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ServerStats().rows, 4u);
  const auto both = PutLog();
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[2].keys, (std::vector<std::string>{"b", "c"}));
  CloseTable();
  VelClient::PutClient(c);
  PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = saved;
}

// Puts to a wire-secure table of a secure cluster travel sealed (the payload
// under a fresh key carried in the request) and the server, which opens them
// with its own AES-256-GCM code, stores every row intact; a table that is not
// wire-secure sends its rows in the clear.
class SealedPutPath : public PutPath {
 protected:
  static void SetUpTestSuite() { StartSuite(true); }
  void SetWireSecure(bool on) {
    VelClntFileAttr fa;
    fa.mask = BitMask::WireSecureBit;
    fa.wireSecurityEnabled = on;
    ASSERT_EQ(clnt_->SetAttr(table_, fa), 0);
    // The put path reads the flag from the inode's cached attributes.
    ASSERT_EQ(inode_->Attrs().wireSecurityEnabled, on);
  }
};

TEST_F(SealedPutPath, WireSecureTablesSendSealedRows) {
  ASSERT_TRUE(clnt_->dataSecurityOn());
  for (bool wireSecure : {true, false}) {
    SCOPED_TRACE(wireSecure ? "wire-secure" : "clear");
    OpenTable({"m"});
    SetWireSecure(wireSecure);
    uint64_t sum = 0;
    for (int i = 0; i < 300; i++) {
      const std::string key = (i % 2 ? "a" : "x") + std::to_string(100000 + i);
      const std::string value(1 + i * 7 % 900, static_cast<char>('A' + i % 26));
      ASSERT_EQ(Put(key, value), 0);
      sum += Fnv1a(Payload(key, value));
    }
    ASSERT_EQ(puts_->FlushPutBuffers(clnt_), 0);
    const Stats st = ServerStats();
    EXPECT_EQ(st.rows, 300u);
    EXPECT_EQ(st.bad, 0u);
    EXPECT_EQ(st.sum, sum);
    if (wireSecure) {
      EXPECT_EQ(st.sealed, st.puts);
      EXPECT_GT(st.sealed, 0u);
    } else {
      EXPECT_EQ(st.sealed, 0u);
    }
    CloseTable();
  }
}

}  // namespace
}  // namespace velk::fs
