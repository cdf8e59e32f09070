// Bulk loads against the test cluster over real sockets: the loader writes
// spill files through the file client into the tablets' containers, the test
// table server reads them from the file server's store with its own reader and
// imports them, and a scan then returns every row. Import statuses are
// scripted per spill on the server.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/reply_capture.h"
#include "client/client_init.h"
#include "client/page_pool.h"
#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/bulk_load_table.h"
#include "table/bulk_loader.h"
#include "table/db_rpc.h"
#include "table/spill/spill_write_region.h"
#include "table/table_testutil.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using testing::Cells;
using testing::Hex;
using velk::testutil::FidText;
using velk::testutil::TestCluster;

std::string Key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "r%06d", i);
  return b;
}

class BulkLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &clnt_));
    // Spill file writes go out on flusher threads, as in a host.
    if (g_WriteQueue.NumFlushers() == 0) {
      ASSERT_GT(g_WriteQueue.Init(4), 0);
    }
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &clnt_); }
  void SetUp() override { ASSERT_TRUE(Db("importfault clear")); }

  static bool Db(const std::string& cmd) { return tc_->Ok("fs0 db " + cmd); }

  // A table in the root directory with tablets split at the keys; with
  // partitions, each tablet gets split keys every `partitions` rows.
  FidMsg MakeTable(bool bulkLoad, const std::vector<int>& splits, int partitions = 0) {
    FidMsg dir;
    clnt_->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    req.set_name("t" + std::to_string(++tables_));
    req.mutable_sattr()->set_mode(0644);
    req.mutable_tattr()->set_bulkload(bulkLoad);
    clnt_->AddCredentials(req.mutable_creds());
    EXPECT_EQ(TableCall(clnt_, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }),
              0);
    FidMsg t = resp.child();
    for (int s : splits) EXPECT_TRUE(Db("split " + FidText(t) + " " + Key(s)));
    if (partitions > 0) {
      std::vector<int> bounds = splits;
      bounds.insert(bounds.begin(), 0);
      bounds.push_back(1000000);
      for (size_t i = 0; i + 1 < bounds.size(); i++) {
        std::string keys;
        for (int k = bounds[i] + partitions; k < bounds[i + 1] && k < 100000; k += partitions) {
          keys += (keys.empty() ? "" : ",") + Key(k);
        }
        EXPECT_TRUE(Db("partitions " + FidText(t) + " " + Key(bounds[i]) + " " + keys));
      }
    }
    return t;
  }

  // Loads rows [0, n) with values of `size` bytes; the rows go to *want as
  // key -> "1:<hex>;". The load's result.
  uint32_t Load(const FidMsg& table, int n, size_t size, std::map<std::string, std::string>* want) {
    ClientBulkLoadTable t(clnt_, table, "/t" + std::to_string(tables_));
    BulkLoader bl;
    EXPECT_EQ(bl.Init(&t), 0);
    BulkLoadRow row;
    row.nFam = 1;
    row.famInfos[0].id = 1;
    for (int i = 0; i < n; i++) {
      std::string key = Key(i);
      std::string value(size, static_cast<char>('a' + i % 26));
      value.replace(0, key.size(), key);
      std::string cells = Cells(value, 1000 + i);
      row.key = StringRef(key);
      row.famInfos[0].data = StringRef(cells);
      row.famInfos[0].len = static_cast<int>(cells.size());
      row.famInfos[0].timeRange = {1000 + i, 1000 + i};
      // An error is saved by the loader and returned by FinishBulkLoad.
      (void)bl.AppendRow(&row);
      (*want)[key] = "1:" + Hex(cells) + ";";
    }
    return bl.FinishBulkLoad();
  }

  // Every row of the table, scanned tablet by tablet.
  std::map<std::string, std::string> ScanAll(const FidMsg& table) {
    std::map<std::string, std::string> out;
    ScanRequest req;
    req.set_startkey("");
    req.set_bufsz(65536);
    clnt_->AddCredentials(req.mutable_creds());
    size_t size = 65536;
    char* buf = static_cast<char*>(std::malloc(size));
    for (;;) {
      TabletEntry te;
      if (LookupTabletRPC(clnt_, table, StringRef(req.startkey()), &te, false) != 0) break;
      ScanResponse resp;
      size_t got = 0;
      if (DBScanRPC(clnt_, nullptr, te.fid(), &req, &resp, &buf, &size, &got) != 0) break;
      size_t off = 0;
      for (const auto& row : resp.rows()) {
        std::string key(buf + off, row.keylength());
        off += row.keylength();
        std::string v;
        for (const auto& f : row.values()) {
          v += std::to_string(f.id()) + ":" + Hex(std::string(buf + off, f.length())) + ";";
          off += f.length();
        }
        out[key] = v;
      }
      if (!resp.has_nextkey()) break;
      req.set_startkey(resp.nextkey());
    }
    std::free(buf);
    return out;
  }

  static std::map<std::string, uint64_t> Imports() {
    std::map<std::string, uint64_t> m;
    std::stringstream ss(tc_->Control("fs0 db imports"));
    std::string w;
    ss >> w;
    while (ss >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos && w.substr(0, eq) != "error") {
        m[w.substr(0, eq)] = std::strtoull(w.c_str() + eq + 1, nullptr, 10);
      }
    }
    return m;
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static int tables_;
};
TestCluster* BulkLoad::tc_ = nullptr;
VelClient* BulkLoad::clnt_ = nullptr;
int BulkLoad::tables_ = 0;

// A spill is written in one region of many vectors while it stays in memory
// for its import: the file client's copies of it must stay a small window,
// not the whole spill, even when the file server is slow to answer, and for
// every size a spill of either load reaches. The page pool only grows, so its
// free pages afterwards are at least the most a write ever held. (First in
// the suite, while the pool is still small.)
TEST_F(BulkLoad, SpillFileWritesHoldABoundedWindow) {
  FidMsg t = MakeTable(true, {});
  ClientBulkLoadTable table(clnt_, t, "/window");
  CredentialsMsg creds;
  table.AddCredentials(&creds);
  // Vectors of 256 KiB, as a spill's streams hand them over.
  std::vector<std::string> chunks(256, std::string(256 << 10, '\0'));
  std::vector<iovec> iov;
  for (size_t i = 0; i < chunks.size(); i++) {
    for (size_t j = 0; j < chunks[i].size(); j += 8) chunks[i][j] = static_cast<char>(i + j / 8);
    iov.push_back(iovec{chunks[i].data(), chunks[i].size()});
  }
  std::string want;
  for (const auto& c : chunks) want += c;
  const size_t before = PagePoolFreeCount();
  // A full load's spill is about 2 MiB, an incremental one's up to 32 MiB,
  // either a row beyond (a large row makes it larger); a region may be all of
  // it.
  for (int mib : {3, 24, 33, 64}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const size_t bytes = static_cast<size_t>(mib) << 20;
    FidMsg spill;
    ASSERT_EQ(table.CreateSpillFile(t.cid(), false, creds, &spill), 0);
    std::unique_ptr<SpillFile> f;
    ASSERT_EQ(table.OpenSpillFile(spill, &f), 0);
    ASSERT_TRUE(tc_->Ok("fs0 fault 123 delay 20"));
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    SpillWriteRegion r;
    r.offset = 0;
    r.len = static_cast<uint32_t>(bytes);
    r.iovs = iov.data();
    r.numIov = static_cast<uint32_t>(bytes / iov[0].iov_len);
    EXPECT_EQ(f->Write(r), 0);
    EXPECT_EQ(f->Flush(), 0);
    EXPECT_EQ(f->Close(), 0);
    ASSERT_TRUE(tc_->Ok("fs0 clear 123"));
    // Waiting adds no request: one write for each full buffer of 128 KiB.
    const std::string counters = tc_->Control("fs0 counters");
    EXPECT_NE((counters + " ").find(" 123=" + std::to_string(bytes >> 17) + " "), std::string::npos)
        << counters;
    const size_t held = (PagePoolFreeCount() - std::min(before, PagePoolFreeCount())) * kPageSize;
    // The window is 8 MiB, handed over 2 MiB at a time.
    EXPECT_LE(held, size_t{11} << 20) << "the file client held " << (held >> 10) << " KiB";
    // Every byte arrived, in order.
    for (size_t off : {size_t{0}, bytes / 2, bytes - 4096}) {
      std::stringstream ss(
          tc_->Control("fs0 content " + FidText(spill) + " " + std::to_string(off) + " 4096 crc"));
      std::string w, n, crc;
      ss >> w >> n >> crc;
      char text[32];
      std::snprintf(
          text, sizeof text, "%08lx",
          crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(want.data() + off), 4096));
      EXPECT_EQ(w + " " + n + " " + crc, std::string("OK 4096 ") + text) << off;
    }
  }
}

TEST_F(BulkLoad, FullLoadLandsEveryRow) {
  FidMsg t = MakeTable(true, {1500, 4000});
  auto before = Imports();
  std::map<std::string, std::string> want;
  // About 6 MiB: several 2 MiB spills in the middle tablet.
  ASSERT_EQ(Load(t, 6000, 1000, &want), 0u);
  auto got = ScanAll(t);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  auto after = Imports();
  EXPECT_GE(after["segments"] - before["segments"], 4u);
  EXPECT_EQ(after["first"] - before["first"], 1u);
  EXPECT_EQ(after["rows"] - before["rows"], 6000u);
}

TEST_F(BulkLoad, IncrementalLoadLandsEveryRow) {
  FidMsg t = MakeTable(false, {300, 700}, 150);
  auto before = Imports();
  std::map<std::string, std::string> want;
  ASSERT_EQ(Load(t, 1000, 200, &want), 0u);
  auto got = ScanAll(t);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // One bucket per partition: 0-150-300, 300-450-600-700, 700-850-1000.
  EXPECT_EQ(Imports()["buckets"] - before["buckets"], 7u);
}

TEST_F(BulkLoad, IncrementalLoadIntoATableWithoutPartitionsIsRefused) {
  FidMsg t = MakeTable(false, {});
  std::map<std::string, std::string> want;
  EXPECT_EQ(Load(t, 10, 100, &want), static_cast<uint32_t>(EINVAL));
}

TEST_F(BulkLoad, ZeroRowLoad) {
  FidMsg t = MakeTable(true, {});
  const uint64_t creates = tc_->Calls("fs0", 44);
  std::map<std::string, std::string> want;
  EXPECT_EQ(Load(t, 0, 100, &want), 0u);
  EXPECT_EQ(tc_->Calls("fs0", 44), creates);
  EXPECT_TRUE(ScanAll(t).empty());
}

TEST_F(BulkLoad, OutOfOrderKeyFailsTheLoadWith22) {
  FidMsg t = MakeTable(true, {});
  ClientBulkLoadTable table(clnt_, t, "/t");
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&table), 0);
  std::string cells = Cells("v", 1);
  BulkLoadRow row;
  row.nFam = 1;
  row.famInfos[0].id = 1;
  row.famInfos[0].data = StringRef(cells);
  row.famInfos[0].len = static_cast<int>(cells.size());
  for (const char* k : {"b", "c"}) {
    row.key = StringRef(k);
    EXPECT_EQ(bl.AppendRow(&row), 0);
  }
  row.key = StringRef("a");
  EXPECT_EQ(bl.AppendRow(&row), EINVAL);
  EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(ScanAll(t).empty());
}

// A status scripted for one spill (the second imported) of a full or an
// incremental load; the load's result, and with success, every row scanned.
TEST_F(BulkLoad, ImportStatusesPerSpill) {
  struct Case {
    const char* name;
    bool incremental;
    const char* fault;  // after "importfault"
    uint32_t result;
  } cases[] = {
      {"34 refreshes and retries", false, "34", 0},
      {"116 with a new tablet retries", false, "116 - renew", 0},
      {"116 on the same tablet fails", false, "116", 116},
      {"77 without a split key rewrites", false, "77", 0},
      {"77 with a split key splits", false, "77 r002500 split", 0},
      {"77 with a split key below the spill", false, "77 r000001", 0},
      {"95 fails the load", false, "95", 95},
      {"incremental 34", true, "34", 0},
      {"incremental 77 with a split key", true, "77 r000750 split", 0},
      {"incremental 77 without a split key", true, "77", 0},
      {"incremental 116 fails", true, "116", 116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FidMsg t = c.incremental ? MakeTable(false, {1000}, 500) : MakeTable(true, {1000});
    ASSERT_TRUE(Db("importfault clear"));
    ASSERT_TRUE(Db("importfault 0"));
    ASSERT_TRUE(Db(std::string("importfault ") + c.fault));
    auto before = Imports();
    std::map<std::string, std::string> want;
    EXPECT_EQ(Load(t, 3000, 300, &want), c.result);
    auto after = Imports();
    EXPECT_EQ(after["refused"] - before["refused"], 1u);  // the scripted status, only
    if (c.result == 0) {
      auto got = ScanAll(t);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      EXPECT_EQ(after["rows"] - before["rows"], 3000u);
      if (!c.incremental) {
        EXPECT_EQ(after["first"] - before["first"], 1u);
      }
    }
  }
}

// Import replies as the table server sends them, for a full and an
// incremental load, accepted and refused; with VELK_CAPTURE_SEEDS set they
// become seeds of the import_status fuzz target (flags, then the reply once
// per spill the target's load makes).
TEST_F(BulkLoad, ImportRepliesCapturedForTheFuzzTarget) {
  struct Case {
    const char* name;
    bool incremental;
    const char* fault;  // after "importfault", or null
    uint32_t result;
  } cases[] = {{"full", false, nullptr, 0},
               {"full_refused", false, "95", 95},
               {"incremental", true, nullptr, 0},
               {"incremental_stale", true, "116", 116}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FidMsg t = c.incremental ? MakeTable(false, {1000}, 500) : MakeTable(true, {1000});
    ASSERT_TRUE(Db("importfault clear"));
    if (c.fault != nullptr) {
      ASSERT_TRUE(Db(std::string("importfault ") + c.fault));
    }
    std::map<std::string, std::string> want;
    EXPECT_EQ(Load(t, 2000, 300, &want), c.result);
    const std::string line = tc_->Control(c.incremental ? "fs0 db last 108" : "fs0 db last 106");
    const size_t at = line.find("reply=");
    ASSERT_NE(at, std::string::npos) << line;
    std::string msg;
    for (size_t i = at + 6; i + 1 < line.size() && line[i] != ' '; i += 2) {
      msg += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    // The target's load: 64 rows over three tablets, four buckets when incremental.
    std::string seed(1, static_cast<char>(c.incremental ? 64 | 15 : 15));
    for (int i = 0; i < (c.incremental ? 4 : 3); i++) {
      seed.push_back(static_cast<char>(msg.size() & 0xff));
      seed.push_back(static_cast<char>(msg.size() >> 8));
      seed += msg;
      seed.append(2, '\0');  // no reply data
    }
    fuzzserver::WriteSeed("import_status", c.name, seed);
  }
  ASSERT_TRUE(Db("importfault clear"));
}

}  // namespace
}  // namespace velk::fs
