// The table requests against the test cluster's table server over real
// sockets: tablet lookups at the ends of the key space, the retry rules as the
// server counts them, scans across tablets compared with the server's own
// rows, gets, encrypted reply data, and replies whose data length is wrong.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/fake_server.h"
#include "../../fuzz/put_status_script.h"
#include "../../fuzz/reply_capture.h"
#include "../../fuzz/table_rows_script.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::FidText;
using velk::testutil::TestCluster;

class TableServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &clnt_));
    // A table in the root directory made straight through the create request, three
    // tablets split at row00300 and row00700, 1000 rows.
    FidMsg dir;
    clnt_->GetRootFid(&dir);
    TableCreateRequest req;
    TableCreateResponse resp;
    *req.mutable_parent() = dir;
    req.set_name("t1");
    req.mutable_sattr()->set_mode(0644);
    clnt_->AddCredentials(req.mutable_creds());
    ASSERT_EQ(TableCall(clnt_, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }),
              0);
    table_ = resp.child();
    ASSERT_TRUE(Db("split " + FidText(table_) + " row00300"));
    ASSERT_TRUE(Db("split " + FidText(table_) + " row00700"));
    ASSERT_TRUE(Db("fill " + FidText(table_) + " 1000"));
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &clnt_); }
  void SetUp() override {
    ASSERT_TRUE(Db("clear"));
    ASSERT_TRUE(Db("encrypt off"));
    ASSERT_TRUE(Db("baddata off"));
    ASSERT_TRUE(Db("reset"));
  }
  static bool Db(const std::string& cmd) { return tc_->Ok("fs0 db " + cmd); }
  static uint64_t Calls(int proc) { return tc_->Calls("fs0 db", proc); }

  // The server's rows: key -> family streams as stored.
  static std::map<std::string, std::string> ServerRows() {
    std::map<std::string, std::string> m;
    std::stringstream ss(tc_->Control("fs0 db rows " + FidText(table_)));
    std::string w;
    ss >> w;
    while (ss >> w) {
      auto eq = w.find('=');
      m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
  }

  // Scans [start, stop) tablet by tablet; each row as key -> "fam:hex;...".
  static int ScanAll(const std::string& start, const std::string& stop,
                     std::map<std::string, std::string>* out, int* fetches) {
    ScanRequest req;
    req.set_startkey(start);
    req.set_endkey(stop);
    req.set_bufsz(65536);
    clnt_->AddCredentials(req.mutable_creds());
    size_t size = 65536;
    char* buf = static_cast<char*>(std::malloc(size));
    *fetches = 0;
    int err = 0;
    for (;;) {
      TabletEntry te;
      err = LookupTabletRPC(clnt_, table_, StringRef(req.startkey()), &te, false);
      if (err != 0) break;
      ScanResponse resp;
      size_t got = 0;
      err = DBScanRPC(clnt_, nullptr, te.fid(), &req, &resp, &buf, &size, &got);
      if (err != 0) break;
      (*fetches)++;
      size_t off = 0;
      for (const auto& row : resp.rows()) {
        std::string key(buf + off, row.keylength());
        off += row.keylength();
        std::string v;
        for (const auto& f : row.values()) {
          static const char* d = "0123456789abcdef";
          v += std::to_string(f.id()) + ":";
          for (size_t i = 0; i < f.length(); i++) {
            unsigned char c = static_cast<unsigned char>(buf[off + i]);
            v.push_back(d[c >> 4]);
            v.push_back(d[c & 15]);
          }
          v += ";";
          off += f.length();
        }
        (*out)[key] = v;
      }
      EXPECT_EQ(off, got);
      if (!resp.has_nextkey()) break;
      req.set_startkey(resp.nextkey());
    }
    std::free(buf);
    return err;
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static FidMsg table_;
};
TestCluster* TableServer::tc_ = nullptr;
VelClient* TableServer::clnt_ = nullptr;
FidMsg TableServer::table_;

TEST_F(TableServer, LookupsAtTheEndsOfTheKeySpace) {
  struct Case {
    std::string key, start, end;
  } cases[] = {
      {"", "", "row00300"},
      {"row00300", "row00300", "row00700"},
      {"row00299\xff", "", "row00300"},
      {"zzz", "row00700", ""},
  };
  for (const auto& c : cases) {
    TabletEntry te;
    ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef(c.key), &te, false), 0) << c.key;
    EXPECT_EQ(te.startKey().ToString(), c.start) << c.key;
    EXPECT_EQ(te.endKey().ToString(), c.end) << c.key;
  }
  // Listing: all three from the empty key.
  TabletLookupResponse resp;
  ASSERT_EQ(GetTabletsRPC(clnt_, table_, StringRef(""), 10, &resp), 0);
  ASSERT_EQ(resp.desc_size(), 3);
  EXPECT_EQ(resp.numtotaltablets(), 3u);
  EXPECT_EQ(resp.desc(2).startkey(), "row00700");

  // Partition keys come with an incremental-load lookup; none gives no slots.
  ASSERT_TRUE(Db("partitions " + FidText(table_) + " row00400 row00400,row00500,row00600"));
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00450"), &te, true), 0);
  ASSERT_EQ(te.getPartitionStartKeysIdx(), 3);
  EXPECT_EQ(te.getPartitionStartKeys()[1].ToString(), "row00500");
  TabletEntry first;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("a"), &first, true), 0);
  EXPECT_EQ(first.getPartitionStartKeysIdx(), 0);

  // An unknown table is a final error.
  FidMsg bogus = table_;
  bogus.set_uniq(bogus.uniq() + 1000);
  TabletEntry none;
  EXPECT_EQ(LookupTabletRPC(clnt_, bogus, StringRef(""), &none, false), ESTALE);
}

TEST_F(TableServer, RetryRulesAsTheServerSeesThem) {
  // Lookups read from any replica: once the only server is dropped after 119
  // they stop. Gets go to the master, which is retried.
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00001"), &te, false), 0);
  struct Case {
    int proc;
    const char* fault;
    int want;
    uint64_t calls;
  } cases[] = {
      {21, "status 3 times 1", 0, 2},  // container entry dropped, CLDB asked again
      {21, "status 119 times 1", EAGAIN, 1},
      {21, "status 13", EACCES, 1},  // final
      {21, "status 2", ENOENT, 1},
      {3, "status 119 times 2", 0, 3},  // retried, then served
      {3, "status 3 times 2", 0, 3},
      {3, "status 119", EAGAIN, 3},  // soft mount: three tries
      {3, "status 22", EINVAL, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Db("clear"));
    ASSERT_TRUE(Db("reset"));
    ASSERT_TRUE(Db("fault " + std::to_string(c.proc) + " " + c.fault));
    int rc;
    if (c.proc == 21) {
      TabletEntry t;
      rc = LookupTabletRPC(clnt_, table_, StringRef("row00001"), &t, false);
    } else {
      GetRequest req;
      req.add_keys()->set_key("row00001");
      GetResponse resp;
      Arena arena;
      iovec iov{nullptr, 0};
      rc = DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena);
    }
    EXPECT_EQ(rc, c.want) << c.proc << " " << c.fault;
    EXPECT_EQ(Calls(c.proc), c.calls) << c.proc << " " << c.fault;
  }
}

TEST_F(TableServer, RowMutationsReturnMovedTabletsAtOnce) {
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00001"), &te, false), 0);
  for (int st : {ESTALE, ERANGE}) {
    for (int proc : {4, 5, 6}) {
      ASSERT_TRUE(Db("clear"));
      ASSERT_TRUE(Db("reset"));
      ASSERT_TRUE(Db("fault " + std::to_string(proc) + " status " + std::to_string(st)));
      int rc = 0;
      if (proc == 4) {
        IncrementRequest req;
        IncrementResponse resp;
        rc = DBIncrementRPC(clnt_, nullptr, te.fid(), &req, &resp);
      } else if (proc == 5) {
        CheckAndPutRequest req;
        CheckAndPutResponse resp;
        rc = DBCheckAndPutRPC(clnt_, nullptr, te.fid(), &req, &resp);
      } else {
        AppendRequest req;
        AppendResponse resp;
        rc = DBAppendRPC(clnt_, nullptr, te.fid(), &req, &resp);
      }
      EXPECT_EQ(rc, st) << proc;
      EXPECT_EQ(Calls(proc), 1u) << proc;
    }
  }
}

TEST_F(TableServer, ScanAcrossTabletsEqualsTheServersRows) {
  const auto all = ServerRows();
  ASSERT_EQ(all.size(), 1000u);
  struct Case {
    std::string start, stop;
  } cases[] = {
      {"", ""}, {"row00250", "row00750"}, {"row00300", std::string("row00300\0", 9)}, {"s", ""}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> got;
    int fetches = 0;
    ASSERT_EQ(ScanAll(c.start, c.stop, &got, &fetches), 0) << c.start;
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : all) {
      if (k >= c.start && (c.stop.empty() || k < c.stop)) want[k] = v;
    }
    EXPECT_EQ(got, want) << c.start << ".." << c.stop;
  }
  // Encrypted reply data decrypt to the same rows; the buffer grows to fit.
  ASSERT_TRUE(Db("encrypt on"));
  std::map<std::string, std::string> enc;
  int fetches = 0;
  ASSERT_EQ(ScanAll("", "", &enc, &fetches), 0);
  EXPECT_EQ(enc, all);
}

TEST_F(TableServer, GetsPlainAndEncrypted) {
  for (bool encrypted : {false, true}) {
    ASSERT_TRUE(Db(encrypted ? "encrypt on" : "encrypt off"));
    TabletEntry te;
    ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00310"), &te, false), 0);
    GetRequest req;
    req.add_keys()->set_key("row00310");
    req.add_keys()->set_key("row00311x");  // not there
    req.add_keys()->set_key("row00801");   // another tablet
    req.add_keys()->set_key("row00312");
    GetResponse resp;
    Arena arena;
    iovec iov{nullptr, 0};
    ASSERT_EQ(DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena), 0);
    ASSERT_EQ(resp.rows_size(), 4);
    EXPECT_EQ(resp.rows(0).row_status(), 0);
    EXPECT_EQ(resp.rows(1).row_status(), ENOENT);
    EXPECT_EQ(resp.rows(2).row_status(), ERANGE);
    EXPECT_EQ(resp.rows(3).row_status(), 0);
    EXPECT_EQ(resp.has_getkey(), encrypted);
    const auto& r3 = resp.rows(3);
    std::string v(static_cast<char*>(iov.iov_base) + r3.offset(), r3.values(0).length());
    // The value "v312" x 40 ends the one-column stream.
    EXPECT_EQ(v.substr(v.size() - 4), "v312");
    EXPECT_EQ(iov.iov_len, r3.offset() + r3.values(0).length());
  }
  // A get of only missing rows has no data: iov is left empty.
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("a"), &te, false), 0);
  GetRequest req;
  req.add_keys()->set_key("a");
  GetResponse resp;
  Arena arena;
  char mark = 0;
  iovec iov{&mark, 1};
  ASSERT_EQ(DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena), 0);
  EXPECT_EQ(iov.iov_base, nullptr);
  EXPECT_EQ(iov.iov_len, 0u);
}

TEST_F(TableServer, DataLongerThanTheRowsSayFailsTheCall) {
  ASSERT_TRUE(Db("baddata on"));
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00010"), &te, false), 0);
  GetRequest req;
  req.add_keys()->set_key("row00010");
  GetResponse resp;
  Arena arena;
  iovec iov{nullptr, 0};
  EXPECT_EQ(DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena), EIO);
  std::map<std::string, std::string> rows;
  int fetches = 0;
  EXPECT_EQ(ScanAll("row00010", "row00020", &rows, &fetches), EIO);
  // The connection still serves the next call.
  ASSERT_TRUE(Db("baddata off"));
  EXPECT_EQ(ScanAll("row00010", "row00020", &rows, &fetches), 0);
  EXPECT_EQ(rows.size(), 10u);
}

// Get and scan replies as the table server sends them, plain and sealed; with
// VELK_CAPTURE_SEEDS set they become seeds of the table_reply fuzz target
// (kind, u24 data length, message).
TEST_F(TableServer, RepliesCapturedForTheFuzzTarget) {
  const char* dir = std::getenv("VELK_CAPTURE_SEEDS");
  for (bool encrypted : {false, true}) {
    ASSERT_TRUE(Db(encrypted ? "encrypt on" : "encrypt off"));
    TabletEntry te;
    ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00310"), &te, false), 0);
    GetRequest req;
    for (const char* k : {"row00310", "row00311x", "row00801", "row00312"})
      req.add_keys()->set_key(k);
    GetResponse resp;
    Arena arena;
    iovec iov{nullptr, 0};
    ASSERT_EQ(DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena), 0);
    const size_t getData = iov.iov_len;
    std::map<std::string, std::string> rows;
    int fetches = 0;
    ASSERT_EQ(ScanAll("row00300", "row00305", &rows, &fetches), 0);
    ASSERT_EQ(rows.size(), 5u);
    for (int proc : {3, 2}) {
      std::string line = tc_->Control("fs0 db last " + std::to_string(proc));
      size_t at = line.find("reply=");
      ASSERT_NE(at, std::string::npos) << line;
      std::string msg;
      for (size_t i = at + 6; i + 1 < line.size() && line[i] != ' '; i += 2) {
        msg += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      size_t dataLen = 0;
      if (proc == 3) {
        GetResponse g;
        ASSERT_TRUE(g.ParseFromString(msg));
        for (const auto& r : g.rows()) {
          if (r.row_status() != 0) continue;
          for (const auto& v : r.values()) dataLen += v.length();
        }
        EXPECT_EQ(dataLen, getData);
        if (g.has_getkey()) dataLen += 32;  // the envelope
      } else {
        ScanResponse sr;
        ASSERT_TRUE(sr.ParseFromString(msg));
        for (const auto& r : sr.rows()) {
          dataLen += r.keylength();
          for (const auto& v : r.values()) dataLen += v.length();
        }
        if (sr.has_scankey()) dataLen += 32;  // the envelope
      }
      EXPECT_GT(dataLen, 0u);
      if (dir == nullptr) continue;
      std::string seed(1, static_cast<char>(proc == 2 ? 1 : 0));
      for (int i = 0; i < 3; i++) seed.push_back(static_cast<char>(dataLen >> (8 * i)));
      std::ofstream(std::string(dir) + "/table_reply/" + (proc == 2 ? "scan" : "get") +
                        (encrypted ? "_sealed" : "_plain"),
                    std::ios::binary)
          << seed + msg;
    }
  }
}

// Rows that announce data the reply does not carry fail the call: nothing is
// read from a buffer the reply never filled.
TEST_F(TableServer, RowsWithoutTheirDataFailTheCall) {
  ASSERT_TRUE(Db("fault 3 nodata"));
  TabletEntry te;
  ASSERT_EQ(LookupTabletRPC(clnt_, table_, StringRef("row00010"), &te, false), 0);
  GetRequest req;
  req.add_keys()->set_key("row00010");
  GetResponse resp;
  Arena arena;
  char mark = 0;
  iovec iov{&mark, 1};
  EXPECT_EQ(DBGetRPC(clnt_, nullptr, te.fid(), &req, &resp, &iov, &arena), EIO);
  ASSERT_TRUE(Db("fault 2 nodata"));
  std::map<std::string, std::string> rows;
  int fetches = 0;
  EXPECT_EQ(ScanAll("row00010", "row00020", &rows, &fetches), EIO);
  ASSERT_TRUE(Db("clear"));
  EXPECT_EQ(ScanAll("row00010", "row00020", &rows, &fetches), 0);
  EXPECT_EQ(rows.size(), 10u);
}

// The puts of the put_status fuzz target and the reads of the table_rows
// target against the table server, through a client of their own whose
// replies (tablet lookups, puts, gets, scans and their data) are captured in
// call order: the puts are stored and the reads see the table's rows; with
// VELK_CAPTURE_SEEDS set the replies become seeds of the two targets (flags,
// then the replies).
TEST_F(TableServer, PutAndReadRepliesCapturedForTheFuzzTargets) {
  auto table = [&](fuzzserver::Caches* caches) {
    VelClntFileAttr fa;
    fa.fileType = FTKvstore;
    fa.name = "/t1";
    FidMsg fid = table_;
    return caches->itab.CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
  };
  for (uint8_t flags : {uint8_t{3}, uint8_t{31 | 32}}) {
    fuzzserver::CapturingSender cap;
    fuzzserver::Caches caches;
    VelClient vc(nullptr);
    fuzzserver::AttachClient(&vc, clnt_->classifier().routes(), &caches, &cap, clnt_->rootCid());
    Inode* t = table(&caches);
    CellRowSource source;
    const fuzzput::Outcome o = fuzzput::PutAndFlush(&vc, t, &source, flags);
    EXPECT_EQ(o.flushed, 0);
    EXPECT_EQ(o.put, (flags & 31) + 1);
    const auto rows = ServerRows();
    for (const std::string& k : o.keys) EXPECT_EQ(rows.count(k), 1u) << k;
    caches.itab.Release(t);
    fuzzserver::WriteSeed("put_status", "rows" + std::to_string(o.put),
                          std::string(1, static_cast<char>(flags)) + cap.Replies());
  }
  struct Read {
    const char* name;
    uint8_t flags;
    bool sealed;
  } reads[] = {{"get_scan", 16 | 3, false},
               {"get_scan_sealed", 16 | 7, true},
               {"one_key", 32, false},
               {"scan_sealed", 15, true}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(Db(r.sealed ? "encrypt on" : "encrypt off"));
    fuzzserver::CapturingSender cap;
    fuzzserver::Caches caches;
    VelClient vc(nullptr);
    fuzzserver::AttachClient(&vc, clnt_->classifier().routes(), &caches, &cap, clnt_->rootCid());
    Inode* t = table(&caches);
    int gets = 0, rowsSeen = 0;
    std::string firstKey;
    fuzzrows::Hooks h;
    h.got = [&](const GetResponse& resp, const iovec&) {
      gets++;
      EXPECT_EQ(resp.rows_size(), 3);
    };
    h.next = [&](int rc, int, int) { EXPECT_EQ(rc, 0); };
    h.row = [&](const ScannedRow& row) {
      if (rowsSeen++ == 0) firstKey.assign(row.data, row.keyLength);
    };
    fuzzrows::Read(&vc, t, r.flags, h);
    EXPECT_EQ(gets, (r.flags & 16) ? 1 : 0);
    EXPECT_EQ(firstKey, "row00290");
    EXPECT_EQ(rowsSeen, (r.flags & 32) ? 1 : 12 * ((r.flags & 15) + 1));
    caches.itab.Release(t);
    fuzzserver::WriteSeed("table_rows", r.name,
                          std::string(1, static_cast<char>(r.flags)) + cap.Replies());
  }
  ASSERT_TRUE(Db("encrypt off"));
}

}  // namespace
}  // namespace velk::fs
