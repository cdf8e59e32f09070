// A table opened by path as one whole against the test cluster: rows put
// through the opened table's own put path reach the table server when the
// table is closed (and a close reports what a background flush met), a scan
// that asks for it flushes the puts first, the periodic flusher started by the
// open sends an old buffer on its own, and a bulk load set up from the opened
// table uses the table's caches and lands rows that a scan returns. The rows'
// expected bytes are written here independently of the library's encoders;
// the server decodes, checks and counts them itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/bulk_loader.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
#include "table/scanner.h"
#include "table/table_open.h"
#include "table/table_state.h"
#include "table/table_testutil.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using testing::Cells;
using testing::Fnv1a;
using testing::Hex;
using velk::testutil::FidText;
using velk::testutil::TestCluster;

std::string Key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "r%05d", i);
  return b;
}

struct Stats {
  uint64_t rows = 0, sum = 0, puts = 0;
};

// Sets the periodic flusher's interval for one test.
class ScopedFlushInterval {
 public:
  explicit ScopedFlushInterval(int32_t s) : saved_(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL) {
    PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = s;
  }
  ~ScopedFlushInterval() { PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = saved_; }
  ScopedFlushInterval(const ScopedFlushInterval&) = delete;
  ScopedFlushInterval& operator=(const ScopedFlushInterval&) = delete;

 private:
  int32_t saved_;
};

class OpenedTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &clnt_));
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(4), 0);
    }
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &clnt_); }
  void SetUp() override {
    ASSERT_TRUE(Db("putreset"));
    SetTablePutHooks(DefaultTablePutHooks());
  }

  static VelClient* NewClient() { return testutil::ClientOf(*tc_); }
  static bool Db(const std::string& cmd) { return tc_->Ok("fs0 db " + cmd); }

  // A new table in the root directory split at the keys (bulk-load attribute
  // as given), opened by path with c.
  Inode* MakeAndOpen(const std::vector<std::string>& splits, bool bulkLoad = false,
                     VelClient* c = nullptr) {
    c = c != nullptr ? c : clnt_;
    FidMsg dir;
    c->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    const std::string name = "opened" + std::to_string(++tables_);
    req.set_name(name);
    req.mutable_sattr()->set_mode(0644);
    req.mutable_tattr()->set_bulkload(bulkLoad);
    c->AddCredentials(req.mutable_creds());
    EXPECT_EQ(TableCall(c, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }), 0);
    fid_ = resp.child();
    for (const auto& k : splits) EXPECT_TRUE(Db("split " + FidText(fid_) + " " + k));
    int ret = 0;
    Inode* t = OpenTable(c, ("/" + name).c_str(), nullptr, &ret);
    EXPECT_NE(t, nullptr) << ret;
    return t;
  }

  Stats ServerStats() {
    Stats s;
    std::stringstream ss(tc_->Control("fs0 db putstats " + FidText(fid_)));
    std::string w;
    ss >> w;
    while (ss >> w) {
      const auto eq = w.find('=');
      const std::string k = w.substr(0, eq);
      const uint64_t v = std::stoull(w.substr(eq + 1));
      if (k == "rows") s.rows = v;
      if (k == "sum") s.sum = v;
      if (k == "puts") s.puts = v;
    }
    return s;
  }

  // Puts key = value (version 1) through the table's put path; PutRow's result.
  static int Put(TablePuts* puts, VelClient* c, const std::string& key, const std::string& value,
                 uint8_t type = 0) {
    CellRow cells;
    cells.families.push_back(CellFamily{1, {CellValue{"c", 1, value}}});
    RowInfo r = CellRowSource::NewRow(key, cells, type);
    const int rc = puts->PutRow(c, &r, key.size() + Cells(value, 1).size(), nullptr, nullptr);
    return rc;
  }

  // Every row of the table through the scanner: key -> "id:<hex>;" per family.
  static int ScanAll(Inode* t, bool flushFirst, std::map<std::string, std::string>* out) {
    Scanner s;
    RowConstraint rc;
    int err = s.Init(clnt_, t, "", 0, "", 0, rc, flushFirst);
    std::vector<ScannedRow> rows(64);
    while (err == 0) {
      int got = 0;
      err = s.Next(64, rows.data(), &got);
      for (int i = 0; i < got; i++) {
        const ScannedRow& r = rows[static_cast<size_t>(i)];
        std::string v;
        size_t off = r.keyLength;
        for (int j = 0; j < r.families; j++) {
          const size_t len = static_cast<size_t>(r.fLengths[j]);
          v += std::to_string(r.fIds[j]) + ":" + Hex(std::string(r.data + off, len)) + ";";
          off += len;
        }
        (*out)[std::string(r.data, r.keyLength)] = v;
      }
      s.ClearOldBuffer();
      if (got == 0 && s.finished()) break;
    }
    s.Close();
    return err;
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static int tables_;
  FidMsg fid_;
  CellRowSource source_;
};
TestCluster* OpenedTable::tc_ = nullptr;
VelClient* OpenedTable::clnt_ = nullptr;
int OpenedTable::tables_ = 0;

TEST_F(OpenedTable, CloseSendsEveryBufferedRow) {
  ScopedFlushInterval never(3600);
  Inode* t = MakeAndOpen({"r00300", "r00700"});
  ASSERT_NE(t, nullptr);
  TablePuts* puts = TablePutsOf(clnt_, t, &source_);
  ASSERT_NE(puts, nullptr);
  EXPECT_EQ(TablePutsOf(clnt_, t, &source_), puts);  // one put path per table
  constexpr int kThreads = 4, kRows = 250;
  std::vector<std::thread> th;
  for (int w = 0; w < kThreads; w++) {
    th.emplace_back([&, w] {
      for (int i = w; i < kThreads * kRows; i += kThreads) {
        EXPECT_EQ(Put(puts, clnt_, Key(i), "v" + std::to_string(i)), 0);
      }
    });
  }
  for (auto& x : th) x.join();
  uint64_t sum = 0;
  for (int i = 0; i < kThreads * kRows; i++) {
    sum += Fnv1a(Key(i) + Cells("v" + std::to_string(i), 1));
  }
  EXPECT_EQ(ServerStats().rows, 0u);  // all of them still buffered
  EXPECT_EQ(clnt_->Close(t), 0);
  const Stats st = ServerStats();
  EXPECT_EQ(st.rows, static_cast<uint64_t>(kThreads * kRows));
  EXPECT_EQ(st.sum, sum);
  EXPECT_GE(st.puts, 3u);  // one buffer per tablet at least
}

TEST_F(OpenedTable, CloseReportsTheFailureOfABackgroundFlush) {
  ScopedFlushInterval never(3600);
  Inode* t = MakeAndOpen({"m"});
  ASSERT_NE(t, nullptr);
  TablePuts* puts = TablePutsOf(clnt_, t, &source_);
  ASSERT_NE(puts, nullptr);
  ASSERT_TRUE(Db("putscript short"));  // the first put's reply lacks a status
  ASSERT_EQ(Put(puts, clnt_, "a", "v", kAsyncPutType), 0);
  ASSERT_EQ(Put(puts, clnt_, "x", "v", kAsyncPutType), 0);
  EXPECT_EQ(clnt_->Close(t), -EINVAL);
  EXPECT_EQ(ServerStats().rows, 1u);  // the other buffer still arrived
  // Reported once: the next close of the table has nothing to report.
  int ret = 0;
  t = OpenTable(clnt_, ("/opened" + std::to_string(tables_)).c_str(), nullptr, &ret);
  ASSERT_NE(t, nullptr) << ret;
  EXPECT_EQ(clnt_->Close(t), 0);
}

TEST_F(OpenedTable, RowSourceChangesOnlyWhileNothingIsBuffered) {
  ScopedFlushInterval never(3600);
  Inode* t = MakeAndOpen({});
  ASSERT_NE(t, nullptr);
  CellRowSource other;
  EXPECT_EQ(TablePutsOf(clnt_, t, nullptr), nullptr);  // none made without a row source
  TablePuts* puts = TablePutsOf(clnt_, t, &source_);
  ASSERT_NE(puts, nullptr);
  EXPECT_EQ(TablePutsOf(clnt_, t, nullptr), puts);
  ASSERT_EQ(Put(puts, clnt_, "a", "v"), 0);
  EXPECT_EQ(TablePutsOf(clnt_, t, &other), nullptr);  // a buffer holds rows of source_
  EXPECT_EQ(puts->FlushPutBuffers(clnt_), 0);
  EXPECT_EQ(TablePutsOf(clnt_, t, &other), puts);
  EXPECT_EQ(puts->source(), &other);
  ASSERT_EQ(Put(puts, clnt_, "b", "v"), 0);
  EXPECT_EQ(clnt_->Close(t), 0);
  EXPECT_EQ(ServerStats().rows, 2u);
}

TEST_F(OpenedTable, AScanThatAsksFlushesThePutsFirst) {
  ScopedFlushInterval never(3600);
  Inode* t = MakeAndOpen({"r00050"});
  ASSERT_NE(t, nullptr);
  TablePuts* puts = TablePutsOf(clnt_, t, &source_);
  ASSERT_NE(puts, nullptr);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(Put(puts, clnt_, Key(i), "value" + std::to_string(i)), 0);
    want[Key(i)] = "1:" + Hex(Cells("value" + std::to_string(i), 1)) + ";";
  }
  std::map<std::string, std::string> got;
  ASSERT_EQ(ScanAll(t, false, &got), 0);
  EXPECT_TRUE(got.empty());  // without the flush the rows are still buffered
  ASSERT_EQ(ScanAll(t, true, &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(puts->numOpenBuffers(), 0);
  EXPECT_EQ(clnt_->Close(t), 0);
}

TEST_F(OpenedTable, ThePeriodicFlusherStartedByOpenSendsAnOldBuffer) {
  ScopedFlushInterval interval(1);
  VelClient* c = NewClient();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->periodicFlusherStarted());
  Inode* t = MakeAndOpen({}, false, c);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(c->periodicFlusherStarted());
  TablePuts* puts = TablePutsOf(c, t, &source_);
  ASSERT_NE(puts, nullptr);
  ASSERT_EQ(Put(puts, c, "old", "v"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ServerStats().rows < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ServerStats().rows, 1u);
  EXPECT_EQ(puts->numOpenBuffers(), 0);
  EXPECT_EQ(c->Close(t), 0);
  VelClient::PutClient(c);
}

TEST_F(OpenedTable, BulkLoadFromAnOpenedTable) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full load" : "incremental load");
    Inode* t = MakeAndOpen({"r00400"}, full);
    ASSERT_NE(t, nullptr);
    if (!full) {
      ASSERT_TRUE(Db("partitions " + FidText(fid_) + " r00000 r00200"));
      ASSERT_TRUE(Db("partitions " + FidText(fid_) + " r00400 r00600"));
    }
    TableState* st = TableStateOf(t);
    if (full) {
      st->tablets().ClearTabletCache();
    } else {
      // A scan first leaves both tablets cached without their partition keys;
      // the incremental loader asks for them again.
      std::map<std::string, std::string> none;
      ASSERT_EQ(ScanAll(t, false, &none), 0);
      EXPECT_TRUE(none.empty());
      EXPECT_EQ(st->tablets().NumCached(), 2);
    }
    std::map<std::string, std::string> want;
    {
      BulkLoader bl;
      ASSERT_EQ(bl.Init(clnt_, t), 0);
      EXPECT_EQ(bl.Init(clnt_, t), EINVAL);
      EXPECT_EQ(bl.isIncrBulkLoad(), !full);
      std::vector<uint32_t> ids;
      st->schema().GetSchemaFamilyIds(&ids);
      EXPECT_EQ(bl.schemaFamilyIds(), std::vector<int>(ids.begin(), ids.end()));
      EXPECT_EQ(bl.schemaVersion(), st->schema().schemaVersion());
      BulkLoadRow row;
      row.nFam = 1;
      row.famInfos[0].id = 1;
      for (int i = 0; i < 800; i++) {
        const std::string key = Key(i);
        const std::string cells = Cells(std::string(300, static_cast<char>('a' + i % 26)), 5 + i);
        row.key = StringRef(key);
        row.famInfos[0].data = StringRef(cells);
        row.famInfos[0].len = static_cast<int>(cells.size());
        row.famInfos[0].timeRange = {5 + i, 5 + i};
        ASSERT_EQ(bl.AppendRow(&row), 0);
        want[key] = "1:" + Hex(cells) + ";";
      }
      ASSERT_EQ(bl.FinishBulkLoad(), 0u);
    }
    // The loader found its tablets through the table's own cache.
    EXPECT_EQ(st->tablets().NumCached(), 2);
    std::map<std::string, std::string> got;
    ASSERT_EQ(ScanAll(t, true, &got), 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(clnt_->Close(t), 0);
  }
}

}  // namespace
}  // namespace velk::fs
