// Tables against the test cluster's table server: creation (plain and
// pre-split, as the server records it), opening by path, the schema cache of an
// open table, the administration requests as the server received them, and the
// scanner across tablets that split and merge under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "table/db_rpc.h"
#include "table/scanner.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"
#include "testutil/cluster_client.h"
#include "testutil/protoc.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::FidText;
using velk::testutil::TestCluster;
using velk::testutil::Unhex;

std::atomic<int> flushes{0};
int CountFlush(VelClient*, Inode*) { return ++flushes, 0; }

void* WaitForClose(void* arg) {
  auto* c = static_cast<VelClient*>(arg);
  while (!c->closeInProgress()) usleep(1000);
  return nullptr;
}

class TableClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &clnt_));
    clnt_->GetRootFid(&root_);
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &clnt_); }
  void SetUp() override {
    ASSERT_TRUE(Db("clear"));
    ASSERT_TRUE(Db("reset"));
    SetTablePutHooks(TablePutHooks());
  }
  static VelClient* NewClient() { return testutil::ClientOf(*tc_); }
  static bool Db(const std::string& cmd) { return tc_->Ok("fs0 db " + cmd); }
  static std::string DbLine(const std::string& cmd) { return tc_->Control("fs0 db " + cmd); }
  static uint64_t Calls(int proc) { return tc_->Calls("fs0 db", proc); }

  // The bytes of the last request of proc as the table server received it.
  static std::string LastBytes(int proc) {
    std::string line = DbLine("last " + std::to_string(proc));
    auto at = line.find("req=");
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) return "";
    auto end = line.find(' ', at);
    return Unhex(line.substr(at + 4, end - at - 4));
  }
  template <class T>
  static T Last(int proc) {
    T m;
    EXPECT_TRUE(m.ParseFromString(LastBytes(proc))) << proc;
    return m;
  }
  // The same decoded by protoc from the schema text.
  static std::string Decoded(int proc, const std::string& type) {
    bool ok = false;
    std::string text =
        testutil::RunProtoc("--decode=velk.fs." + type, "dbserver.proto", LastBytes(proc), &ok);
    EXPECT_TRUE(ok) << type;
    return text;
  }
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::stringstream ss(line);
    std::string x;
    ss >> x;  // "OK"
    while (ss >> x) w.push_back(x);
    return w;
  }
  // "start:end" of each tablet of the table, as the server holds them.
  static std::vector<std::string> Ranges(const FidMsg& t) {
    std::vector<std::string> out;
    for (const auto& w : Words(DbLine("tablets " + FidText(t))))
      out.push_back(w.substr(w.find(':') + 1));
    return out;
  }
  static FidMsg MakeTable(const std::string& name) {
    FidMsg f;
    EXPECT_EQ(CreateTableRPC(clnt_, name.c_str(), &root_, nullptr, 0644, nullptr, nullptr, &f), 0);
    return f;
  }
  static FidMsg TabletOf(const FidMsg& table, const std::string& key) {
    TabletEntry te;
    EXPECT_EQ(LookupTabletRPC(clnt_, table, StringRef(key), &te, false), 0);
    return te.fid();
  }

  static TestCluster* tc_;
  static VelClient* clnt_;
  static FidMsg root_;
};
TestCluster* TableClient::tc_ = nullptr;
VelClient* TableClient::clnt_ = nullptr;
FidMsg TableClient::root_;

TEST_F(TableClient, PlainCreationAsTheServerSeesIt) {
  TableAttr attr;
  attr.set_autosplit(true);
  attr.set_maxspills(5);
  FidMsg fid;
  fid.set_cid(7);
  ASSERT_EQ(CreateTableRPC(clnt_, "plain", &root_, nullptr, 0640, &attr, nullptr, &fid), 0);
  EXPECT_NE(fid.cinum(), 0u);
  auto req = Last<TableCreateRequest>(TableCreateProc);
  EXPECT_EQ(req.name(), "plain");
  EXPECT_EQ(FidText(req.parent()), FidText(root_));
  EXPECT_EQ(req.sattr().mode(), 0640u);
  EXPECT_EQ(req.sattr().uid(), req.creds().uid());  // owned by the creator
  EXPECT_EQ(req.sattr().gid(), req.creds().gids(0));
  EXPECT_FALSE(req.skipdirconnect());
  EXPECT_EQ(req.tattr().maxspills(), 5);
  EXPECT_EQ(Ranges(fid), std::vector<std::string>{":"});

  int ret = -1;
  Inode* t = OpenTable(clnt_, "/plain", nullptr, &ret);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(FidText(t->primaryFid()), FidText(fid));
  EXPECT_TRUE(TableStateOf(t)->schema().schemaLoaded());
  int id = 0;
  EXPECT_EQ(GetFamilyId(t, clnt_, "default", &id), 0);
  EXPECT_EQ(id, 1);
  clnt_->Close(t);

  // The name exists: the server's status, fid untouched.
  FidMsg again;
  again.set_cid(99);
  EXPECT_EQ(CreateTableRPC(clnt_, "plain", &root_, nullptr, 0640, nullptr, nullptr, &again),
            EEXIST);
  EXPECT_EQ(again.cid(), 99u);
}

TEST_F(TableClient, PreSplitCreation) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    int want;
    std::vector<std::string> ranges;  // as the server holds them
  } cases[] = {
      {"ps3", {"g", "p"}, 0, {":g", "g:p", "p:"}},
      {"ps1", {"m"}, 0, {":m", "m:"}},
      {"ps0", {}, 0, {":"}},
      {"prefix", {"a", "ab", "b"}, 0, {":a", "a:ab", "ab:b", "b:"}},
      {"bad1", {"b", "a"}, EINVAL, {}},
      {"bad2", {"a", "a"}, EINVAL, {}},
      {"bad3", {"ab", "a"}, EINVAL, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Db("reset"));
    DbLine("crafts");
    std::vector<StringRef> keys;
    for (const auto& k : c.keys) keys.emplace_back(k);
    FidMsg fid;
    fid.set_cid(42);
    const int rc =
        CreatePreSplitTableRPC(clnt_, c.name.c_str(), &root_, nullptr, 0644, nullptr, nullptr,
                               keys.data(), static_cast<int>(keys.size()), &fid);
    ASSERT_EQ(rc, c.want) << c.name;
    if (rc != 0) {
      EXPECT_EQ(Calls(TableCreateProc), 0u) << c.name;  // refused before any request
      EXPECT_EQ(fid.cid(), 42u);
      continue;
    }
    EXPECT_EQ(Ranges(fid), c.ranges) << c.name;
    if (!c.keys.empty()) {
      const std::string text = Decoded(TableCreateProc, "TableCreateRequest");
      EXPECT_NE(text.find("skipDirConnect: true"), std::string::npos) << text;
      EXPECT_NE(text.find("endKeyForInitialTablet: \"" + c.keys[0] + "\""), std::string::npos)
          << text;
    }
    auto req = Last<TableCreateRequest>(TableCreateProc);
    EXPECT_TRUE(req.skipdirconnect());
    EXPECT_FALSE(req.has_name());
    EXPECT_EQ(req.has_endkeyforinitialtablet(), !c.keys.empty());
    // Every craft names the container of the tablet made before it.
    auto crafts = Words(DbLine("crafts"));
    ASSERT_EQ(crafts.size(), c.keys.size()) << c.name;
    for (size_t i = 0; i < crafts.size(); i++) {
      const std::string end = i + 1 < c.keys.size() ? c.keys[i + 1] : "-";
      EXPECT_EQ(crafts[i], c.keys[i] + ":" + end + ":" + std::to_string(fid.cid())) << c.name;
    }
    // Linked last: the path opens.
    int ret = -1;
    Inode* t = OpenTable(clnt_, ("/" + c.name).c_str(), nullptr, &ret);
    ASSERT_NE(t, nullptr) << c.name << " " << ret;
    clnt_->Close(t);
  }

  // A failing craft: its status, the table left unlinked, fid untouched.
  ASSERT_TRUE(Db("fault 102 status 28 skip 1"));
  std::vector<StringRef> keys = {StringRef("k1"), StringRef("k2")};
  FidMsg fid;
  fid.set_cid(42);
  EXPECT_EQ(CreatePreSplitTableRPC(clnt_, "halfmade", &root_, nullptr, 0644, nullptr, nullptr,
                                   keys.data(), 2, &fid),
            ENOSPC);
  EXPECT_EQ(fid.cid(), 42u);
  int ret = 0;
  EXPECT_EQ(OpenTable(clnt_, "/halfmade", nullptr, &ret), nullptr);
  EXPECT_EQ(ret, ENOENT);
}

TEST_F(TableClient, AnUnknownUserCreatesNothing) {
  FidMsg fid;
  StringRef key("m");
  EXPECT_EQ(
      CreateTableRPC(clnt_, "ghost", &root_, "no-such-user-velk", 0644, nullptr, nullptr, &fid),
      EINVAL);
  EXPECT_EQ(CreatePreSplitTableRPC(clnt_, "ghost", &root_, "no-such-user-velk", 0644, nullptr,
                                   nullptr, &key, 1, &fid),
            EINVAL);
  EXPECT_EQ(tc_->Calls("fs0 db", TableCreateProc), 0u);
  EXPECT_EQ(tc_->Calls("fs0 db", TabletCraftProc), 0u);
}

TEST_F(TableClient, OpenRefusesWhatIsNotATable) {
  VelClntFileAttr kv;
  kv.mode = 0644;
  kv.keytype = VarKey;
  FidMsg root = root_;
  ASSERT_EQ(clnt_->CreateKvStore(&root, "kvs", &kv), 0);
  FidMsg dir;
  ASSERT_EQ(clnt_->Mkdir(root_, "adir", 0, 0755, &dir, false, 0, nullptr, nullptr), 0);
  VelClntFileAttr fa;
  fa.mask = ModeBit;
  fa.mode = 0644;
  int err = 0;
  VelClntFileAttr resp;
  Inode* f = clnt_->Create(root_, "afile", fa, "/", &err, &resp, nullptr);
  ASSERT_NE(f, nullptr) << err;
  clnt_->Close(f);
  struct Case {
    const char* path;
    int want;
  } cases[] = {{"/adir", EINVAL}, {"/afile", EINVAL}, {"/kvs", EINVAL}, {"/nothing", ENOENT}};
  for (const auto& c : cases) {
    int ret = -1;
    EXPECT_EQ(OpenTable(clnt_, c.path, nullptr, &ret), nullptr) << c.path;
    EXPECT_EQ(ret, c.want) << c.path;
  }

  // A path into another cluster: 136 and the unresolved rest.
  ASSERT_EQ(clnt_->createSymlink(root_, "/velk/other.cluster/tables", "elsewhere"), 0);
  std::string trail;
  int ret136 = 0;
  EXPECT_EQ(OpenTable(clnt_, "/elsewhere/t9", &trail, &ret136), nullptr);
  EXPECT_EQ(ret136, kErrCrossCluster);
  EXPECT_EQ(trail, "/velk/other.cluster/tables/t9");

  // A table whose families cannot be read is not left open.
  MakeTable("noschema");
  ASSERT_TRUE(Db("fault 33 status 13"));
  int ret = -1;
  EXPECT_EQ(OpenTable(clnt_, "/noschema", nullptr, &ret), nullptr);
  EXPECT_EQ(ret, EACCES);
  ASSERT_TRUE(Db("clear"));

  // A path of 300 characters: the inode keeps the first 254.
  const std::string longDir(200, 'd');
  FidMsg ld;
  ASSERT_EQ(clnt_->Mkdir(root_, longDir.c_str(), 0, 0755, &ld, false, 0, nullptr, nullptr), 0);
  const std::string longName(98, 't');
  FidMsg tf;
  ASSERT_EQ(CreateTableRPC(clnt_, longName.c_str(), &ld, nullptr, 0644, nullptr, nullptr, &tf), 0);
  const std::string path = "/" + longDir + "/" + longName;
  ASSERT_EQ(path.size(), 300u);
  Inode* t = OpenTable(clnt_, path.c_str(), nullptr, &ret);
  ASSERT_NE(t, nullptr) << ret;
  EXPECT_EQ(t->Name(), path.substr(0, 254));

  // The parent of a path.
  FidMsg pfid;
  VelClntFileAttr pattr;
  ASSERT_EQ(GetParentFid(clnt_, path.c_str(), &pfid, &pattr), 0);
  EXPECT_EQ(FidText(pfid), FidText(ld));
  EXPECT_EQ(GetParentFid(clnt_, "noslash", &pfid, &pattr), EINVAL);
  clnt_->Close(t);
}

TEST_F(TableClient, TheFirstOpenStartsThePeriodicFlusher) {
  TablePutHooks hooks;
  hooks.periodicFlusher = WaitForClose;
  SetTablePutHooks(hooks);
  VelClient* c = NewClient();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->periodicFlusherStarted());
  int ret = 0;
  EXPECT_EQ(OpenTable(c, "/does-not-exist", nullptr, &ret), nullptr);  // even a failed open
  EXPECT_TRUE(c->periodicFlusherStarted());
  VelClient::PutClient(c);  // joins it
}

TEST_F(TableClient, SchemaCacheOfAnOpenTable) {
  FidMsg fid = MakeTable("schema");
  int ret = 0;
  Inode* t = OpenTable(clnt_, "/schema", nullptr, &ret);
  ASSERT_NE(t, nullptr);
  const uint64_t v0 = SchemaVersion(t);
  ASSERT_TRUE(Db("reset"));
  int id = 0;
  ASSERT_EQ(GetFamilyId(t, clnt_, "default", &id), 0);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 0u);  // a hit

  ColumnFamilyAttr cf;
  cf.mutable_schfamily()->set_maxversions(3);
  ASSERT_EQ(CreateColumnFamily(clnt_, &fid, "cf2", &cf), 0);
  ASSERT_EQ(GetFamilyId(t, clnt_, "cf2", &id), 0);  // a miss refreshes once
  EXPECT_EQ(id, 2);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 1u);
  EXPECT_GT(SchemaVersion(t), v0);
  EXPECT_EQ(GetFamilyId(t, clnt_, "nope", &id), ENOENT);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 2u);

  // The schema as the server sent it, whole.
  size_t len = 0;
  char* bytes = nullptr;
  GetSerializedSchemaBytes(t, clnt_, &len, &bytes);
  ASSERT_NE(bytes, nullptr);
  ColumnFamilyScanResponse sent;
  ASSERT_TRUE(sent.ParseFromArray(bytes, static_cast<int>(len)));
  std::free(bytes);
  ASSERT_EQ(sent.cfattrlist_size(), 2);
  EXPECT_EQ(sent.cfattrlist(1).schfamily().name(), "cf2");
  EXPECT_EQ(sent.version(), SchemaVersion(t));

  // The inode table's reset empties it; the next lookup loads it again.
  t->ResetTable();
  EXPECT_FALSE(TableStateOf(t)->schema().schemaLoaded());
  EXPECT_EQ(TableStateOf(t)->tablets().NumCached(), 0);
  ASSERT_EQ(GetFamilyId(t, clnt_, "cf2", &id), 0);
  EXPECT_EQ(id, 2);
  clnt_->Close(t);
}

TEST_F(TableClient, AdministrationRequestsAsTheServerSeesThem) {
  FidMsg fid = MakeTable("admin");
  const std::string tf = FidText(fid);

  // Column families.
  ColumnFamilyAttr cf;
  cf.mutable_schfamily()->set_maxversions(3);
  cf.mutable_schfamily()->set_name("ignored");
  ASSERT_EQ(CreateColumnFamily(clnt_, &fid, "cfa", &cf), 0);
  {
    auto r = Last<ColumnFamilyCreateRequest>(ColumnFamilyCreateProc);
    EXPECT_EQ(FidText(r.table()), tf);
    EXPECT_EQ(r.schfamily().name(), "cfa");
    EXPECT_EQ(r.schfamily().maxversions(), 3);
    EXPECT_EQ(r.cfattr().schfamily().name(), "cfa");
    EXPECT_TRUE(r.has_creds());
  }
  ColumnFamilyAttr noFamily;  // without settings: an empty family named cfb
  ASSERT_EQ(CreateColumnFamily(clnt_, &fid, "cfb", &noFamily), 0);
  EXPECT_EQ(Last<ColumnFamilyCreateRequest>(ColumnFamilyCreateProc).cfattr().schfamily().name(),
            "cfb");

  ColumnFamilyAttr mod;
  mod.mutable_schfamily()->set_ttl(60);
  ASSERT_EQ(ModifyColumnFamily(clnt_, &fid, "cfa", &mod), 0);
  {
    auto r = Last<ColumnFamilyModifyRequest>(ColumnFamilyModifyProc);
    EXPECT_EQ(r.cfname(), "cfa");
    EXPECT_EQ(r.schfamily().ttl(), 60);
    EXPECT_FALSE(r.schfamily().has_name());  // name unchanged
  }
  EXPECT_EQ(ModifyColumnFamily(clnt_, &fid, "absent", &mod), ENOENT);

  // Listing: a reply of sfList only gets cfAttrList in the same order; one
  // that fills cfAttrList is left as it is.
  for (bool wantAces : {false, true}) {
    ColumnFamilyScanResponse resp;
    ASSERT_EQ(ListColumnFamily(clnt_, &fid, wantAces, &resp), 0);
    EXPECT_EQ(Last<ColumnFamilyScanRequest>(ColumnFamilyScanProc).wantaces(), wantAces);
    ASSERT_EQ(resp.cfattrlist_size(), 3) << wantAces;
    ASSERT_EQ(resp.sflist_size(), 3);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(resp.cfattrlist(i).schfamily().name(), resp.sflist(i).name());
    }
    EXPECT_EQ(resp.cfattrlist(2).schfamily().ttl(), 0);
    EXPECT_EQ(resp.cfattrlist(1).schfamily().ttl(), 60);
  }

  ASSERT_EQ(DeleteColumnFamily(clnt_, &fid, "cfb"), 0);
  EXPECT_EQ(Last<ColumnFamilyDeleteRequest>(ColumnFamilyDeleteProc).cfname(), "cfb");
  EXPECT_EQ(DeleteColumnFamily(clnt_, &fid, "cfb"), ENOENT);

  // Attributes: no tableAces unless a list has entries.
  TableAttr attr;
  attr.set_bulkload(true);
  TableAces none;
  uint64_t vn = 0;
  ASSERT_EQ(ModifyTableAttr(clnt_, &fid, &attr, &none, &vn), 0);
  {
    const std::string text = Decoded(AttrModifyProc, "AttrModifyRequest");
    EXPECT_EQ(text.find("tableAces"), std::string::npos) << text;
    EXPECT_NE(text.find("bulkLoad: true"), std::string::npos) << text;
  }
  EXPECT_GT(vn, 0u);
  TableAces aces;
  aces.add_defaultcolumnfamilyaces()->set_booleanexpression("u:alice");
  uint64_t vn2 = 0;
  ASSERT_EQ(ModifyTableAttr(clnt_, &fid, &attr, &aces, &vn2), 0);
  {
    EXPECT_NE(Decoded(AttrModifyProc, "AttrModifyRequest").find("booleanExpression: \"u:alice\""),
              std::string::npos);
    auto r = Last<AttrModifyRequest>(AttrModifyProc);
    ASSERT_TRUE(r.has_tableaces());
    EXPECT_EQ(r.tableaces().defaultcolumnfamilyaces(0).booleanexpression(), "u:alice");
    EXPECT_TRUE(r.attr().bulkload());
  }
  EXPECT_EQ(vn2, vn + 1);
  GetTableSchemaResponse schema;
  ASSERT_EQ(GetTableAttr(clnt_, &fid, &schema), 0);
  {
    auto r = Last<GetTableSchemaRequest>(GetTableSchemaProc);
    EXPECT_FALSE(r.wantcfs());
    EXPECT_TRUE(r.wantattr());
    EXPECT_TRUE(r.wantaces());
  }
  EXPECT_TRUE(schema.attr().bulkload());
  EXPECT_EQ(schema.tableaces().defaultcolumnfamilyaces_size(), 1);

  // Tablet operations.
  ASSERT_TRUE(Db("fill " + tf + " 10"));
  FidMsg tablet = TabletOf(fid, "");
  ASSERT_EQ(SchemaRefresh(clnt_, &tablet, vn2), 0);
  {
    auto r = Last<SchemaRefreshRequest>(SchemaRefreshProc);
    EXPECT_EQ(FidText(r.tablet()), FidText(tablet));
    EXPECT_EQ(r.vn(), vn2);
  }
  TabletStatResponse stat;
  ASSERT_EQ(TabletStat(clnt_, &tablet, &stat), 0);
  EXPECT_EQ(stat.usage().numrows(), 10);
  ASSERT_EQ(PackTableRegion(clnt_, &tablet, ForcedCompactionSync), 0);
  EXPECT_EQ(Last<TabletCompactRequest>(TabletCompactProc).type(), ForcedCompactionSync);
  ASSERT_TRUE(Db("reset"));
  EXPECT_EQ(PackTableRegion(clnt_, &tablet, 6), EINVAL);
  EXPECT_EQ(PackTableRegion(clnt_, &tablet, -1), EINVAL);
  EXPECT_EQ(Calls(TabletCompactProc), 0u);

  ASSERT_EQ(SplitTableRegion(clnt_, &tablet, false), 0);
  EXPECT_EQ(Ranges(fid), (std::vector<std::string>{":row00005", "row00005:"}));
  FidMsg left = TabletOf(fid, "");
  ASSERT_EQ(MergeTableRegion(clnt_, &left), 0);
  EXPECT_EQ(Ranges(fid), std::vector<std::string>{":"});
  FidMsg merged = TabletOf(fid, "");
  EXPECT_EQ(MergeTableRegion(clnt_, &merged), EINVAL);  // the last tablet
  EXPECT_EQ(TabletStat(clnt_, &left, &stat), ESTALE);   // gone with the merge

  // A container no server is known for: kNoServer at once, for a read too.
  FidMsg nowhere = fid;
  nowhere.set_cid(424242);
  ASSERT_TRUE(Db("reset"));
  EXPECT_EQ(GetTableAttr(clnt_, &nowhere, &schema), kNoServer);
  EXPECT_EQ(SchemaRefresh(clnt_, &nowhere, 1), kNoServer);
  EXPECT_EQ(tc_->Counters("fs0 db")["calls"], 0u);

  // Error paths: a final status, and retryable ones until the tries run out.
  struct Case {
    const char* fault;
    int want;
    uint64_t calls;
  } cases[] = {{"status 13", EACCES, 1}, {"status 119", EAGAIN, 3}, {"status 119 times 2", 0, 3}};
  ManualClock clock;  // the back-off between tries
  ScopedClock use(&clock);
  for (const auto& c : cases) {
    ASSERT_TRUE(Db("clear"));
    ASSERT_TRUE(Db("reset"));
    ASSERT_TRUE(Db(std::string("fault 32 ") + c.fault));
    EXPECT_EQ(DeleteColumnFamily(clnt_, &fid, "cfa"), c.want) << c.fault;
    EXPECT_EQ(Calls(ColumnFamilyDeleteProc), c.calls) << c.fault;
  }
}

TEST_F(TableClient, SplitAndColumnFamilyLimits) {
  FidMsg fid = MakeTable("limits");
  ASSERT_TRUE(Db("row " + FidText(fid) + " only 1 x"));
  FidMsg tablet = TabletOf(fid, "");
  // A tablet of one row is too small: 22, or 0 when asked to ignore that. A 22
  // without regionTooSmall is 22 either way.
  EXPECT_EQ(SplitTableRegion(clnt_, &tablet, false), EINVAL);
  EXPECT_EQ(SplitTableRegion(clnt_, &tablet, true), 0);
  ASSERT_TRUE(Db("fault 101 status 22"));
  EXPECT_EQ(SplitTableRegion(clnt_, &tablet, true), EINVAL);
  EXPECT_EQ(SplitTableRegion(clnt_, &tablet, false), EINVAL);
  ASSERT_TRUE(Db("clear"));

  // 64 families at most: the server's 7 is 22 here.
  ColumnFamilyAttr cf;
  for (int i = 2; i <= kMaxColumnFamilies; i++) {
    ASSERT_EQ(CreateColumnFamily(clnt_, &fid, ("f" + std::to_string(i)).c_str(), &cf), 0) << i;
  }
  ASSERT_TRUE(Db("reset"));
  EXPECT_EQ(CreateColumnFamily(clnt_, &fid, "one-too-many", &cf), EINVAL);
  EXPECT_EQ(Calls(ColumnFamilyCreateProc), 1u);
}

// --- scanner ---

class Scans : public TableClient {
 protected:
  static void SetUpTestSuite() {
    TableClient::SetUpTestSuite();
    std::vector<StringRef> keys = {StringRef("row00300"), StringRef("row00700")};
    ASSERT_EQ(CreatePreSplitTableRPC(clnt_, "scanned", &root_, nullptr, 0644, nullptr, nullptr,
                                     keys.data(), 2, &table_),
              0);
    ASSERT_TRUE(Db("fill " + FidText(table_) + " 1000"));
  }
  void SetUp() override {
    TableClient::SetUp();
    int ret = 0;
    inode_ = OpenTable(clnt_, "/scanned", nullptr, &ret);
    ASSERT_NE(inode_, nullptr) << ret;
  }
  void TearDown() override { clnt_->Close(inode_); }

  static std::map<std::string, std::string> ServerRows() {
    std::map<std::string, std::string> m;
    for (const auto& w : Words(DbLine("rows " + FidText(table_)))) {
      auto eq = w.find('=');
      m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
  }
  static std::string RowText(const ScannedRow& r) {
    static const char* d = "0123456789abcdef";
    std::string v;
    size_t off = r.keyLength;
    for (int j = 0; j < r.families; j++) {
      v += std::to_string(r.fIds[j]) + ":";
      for (int i = 0; i < r.fLengths[j]; i++) {
        unsigned char c = static_cast<unsigned char>(r.data[off + static_cast<size_t>(i)]);
        v.push_back(d[c >> 4]);
        v.push_back(d[c & 15]);
      }
      v += ";";
      off += static_cast<size_t>(r.fLengths[j]);
    }
    EXPECT_EQ(off, r.keyLength + r.rowLength);
    return v;
  }
  // Every row of [start, stop) through Next(batch); between calls, between(i).
  static int ScanAll(Inode* t, const std::string& start, const std::string& stop,
                     std::map<std::string, std::string>* out, int batch = 50,
                     const std::function<void(int)>& between = nullptr) {
    Scanner s;
    RowConstraint rc;
    int err = s.Init(clnt_, t, start.data(), static_cast<int>(start.size()), stop.data(),
                     static_cast<int>(stop.size()), rc, false);
    std::vector<ScannedRow> rows(static_cast<size_t>(batch));
    for (int call = 0; err == 0; call++) {
      int got = 0;
      err = s.Next(batch, rows.data(), &got);
      for (int i = 0; i < got; i++) {
        std::string key(rows[i].data, rows[i].keyLength);
        EXPECT_EQ(out->count(key), 0u) << key;  // each row once
        (*out)[key] = RowText(rows[i]);
      }
      s.ClearOldBuffer();
      if (got == 0 && s.finished()) break;
      if (between) between(call);
    }
    s.Close();
    return err;
  }

  static FidMsg table_;
  Inode* inode_ = nullptr;
};
FidMsg Scans::table_;

TEST_F(Scans, RangesEqualTheServersRows) {
  const auto all = ServerRows();
  ASSERT_EQ(all.size(), 1000u);
  struct Case {
    std::string start, stop;
  } cases[] = {
      {"", ""},                    // the whole table, across three tablets
      {"row00290", "row00310"},    // across a boundary
      {"row00700", "row00701"},    // the first row of the last tablet
      {"row00123", "row00123"},    // equal keys: that one row
      {"row00123x", "row00123x"},  // equal keys of no row: nothing
      {"row00990", ""},            // to the end
      {"", "row00002"},            // from the start
      {"zzz", ""},                 // past the end
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> want, got;
    for (const auto& [k, v] : all) {
      if (k >= c.start && (c.stop.empty() || k < c.stop || (c.start == c.stop && k == c.start))) {
        want[k] = v;
      }
    }
    ASSERT_EQ(ScanAll(inode_, c.start, c.stop, &got), 0) << c.start;
    EXPECT_EQ(got, want) << c.start << ".." << c.stop;
  }
}

TEST_F(Scans, SealedRepliesScanTheSame) {
  const auto all = ServerRows();
  ASSERT_TRUE(Db("encrypt on"));
  std::map<std::string, std::string> got;
  const int err = ScanAll(inode_, "row00250", "row00750", &got, 70);
  ASSERT_TRUE(Db("encrypt off"));
  ASSERT_EQ(err, 0);
  const std::map<std::string, std::string> want(all.find("row00250"), all.find("row00750"));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Last<ScanRequest>(ScanProc).has_clientid());
}

TEST_F(Scans, BufferSizesAndTheCarriedRequest) {
  ASSERT_TRUE(Db("bufsz"));
  Scanner s;
  RowConstraint rc;
  rc.set_maxversions(2);
  FilterMsg f;
  f.set_id("prefix");
  s.set_filter(f);
  ASSERT_EQ(s.Init(clnt_, inode_, "", 0, "", 0, rc, false), 0);
  std::vector<ScannedRow> rows(2000);
  int got = 0, total = 0;
  while (!s.finished()) {
    ASSERT_EQ(s.Next(2000, rows.data(), &got), 0);
    total += got;
    s.ClearOldBuffer();
  }
  ASSERT_EQ(s.Next(2000, rows.data(), &got), 0);
  total += got;
  EXPECT_EQ(total, 1000);
  // Each reply holds up to bufSz of rows: four fetches or more for ~170 KB.
  auto sizes = Words(DbLine("bufsz"));
  ASSERT_EQ(sizes.size(), 1u);
  std::vector<std::string> each;
  std::stringstream ss(sizes[0]);
  for (std::string x; std::getline(ss, x, ',');) each.push_back(x);
  ASSERT_GE(each.size(), 4u);
  for (size_t i = 0; i < each.size(); i++) {
    EXPECT_EQ(each[i], i < 3 ? "65536" : "131072") << i;
  }
  auto req = Last<ScanRequest>(ScanProc);
  EXPECT_EQ(req.clientid(), s.clientId());
  EXPECT_EQ(req.clientid() >> 16, ScanaheadClientId >> 16);
  EXPECT_EQ(req.filter().id(), "prefix");
  EXPECT_EQ(req.constraint().maxversions(), 2);
  EXPECT_EQ(req.schemaversion(), SchemaVersion(inode_));
  s.Close();

  // Scanners of one process differ in their client ids.
  EXPECT_NE(Scanner::NextClientId(), Scanner::NextClientId());
}

TEST_F(Scans, TabletsThatSplitAndMergeDuringTheScan) {
  const auto all = ServerRows();
  const std::string tf = FidText(table_);
  // After the first batch the tablets change under a cache that names them
  // all: a split leaves the cached range of the middle tablet too wide (the
  // server answers ERANGE past its new end); a merge makes the cached fids
  // stale (ESTALE). Each row still comes exactly once.
  struct Case {
    std::string command;
  } cases[] = {{"split " + tf + " row00500"}, {"merge " + tf + " row00300"}};
  for (const auto& c : cases) {
    ClientTabletLookup lookup(clnt_, table_);
    for (const char* k : {"row00000", "row00400", "row00600", "row00800"}) {
      TabletEntry te;
      ASSERT_EQ(TableStateOf(inode_)->tablets().GetTabletEntry(&lookup, StringRef(k), &te, false),
                0);
    }
    ASSERT_TRUE(Db("reset"));
    std::map<std::string, std::string> got;
    ASSERT_EQ(ScanAll(inode_, "", "", &got, 40,
                      [&](int call) {
                        if (call == 0) {
                          EXPECT_TRUE(Db(c.command));
                        }
                      }),
              0)
        << c.command;
    EXPECT_EQ(got, all) << c.command;
    EXPECT_GE(Calls(TabletLookupProc), 1u) << c.command;  // the changed tablet, looked up anew
  }
}

TEST_F(Scans, RowsLiveUntilTheSecondFollowingFetch) {
  const auto all = ServerRows();
  Scanner s;
  RowConstraint rc;
  ASSERT_EQ(s.Init(clnt_, inode_, "", 0, "", 0, rc, false), 0);
  // Every row of the first batch: Next then fetches the second batch ahead,
  // keeping the first buffer for the rows it has just handed out.
  std::vector<ScannedRow> a(5000), b(5000);
  int gotA = 0, gotB = 0;
  ASSERT_EQ(s.Next(5000, a.data(), &gotA), 0);
  ASSERT_GT(gotA, 0);
  // A few rows of the second batch: no fetch, so both batches stay readable
  // (ASan would see a freed buffer).
  ASSERT_EQ(s.Next(10, b.data(), &gotB), 0);
  ASSERT_EQ(gotB, 10);
  auto check = [&](const std::vector<ScannedRow>& rows, int n) {
    for (int i = 0; i < n; i++) {
      const ScannedRow& r = rows[static_cast<size_t>(i)];
      std::string key(r.data, r.keyLength);
      ASSERT_EQ(all.count(key), 1u) << key;
      EXPECT_EQ(RowText(r), all.at(key)) << key;
    }
  };
  check(a, gotA);
  check(b, gotB);
  EXPECT_EQ(std::string(b[0].data, b[0].keyLength),
            std::next(all.begin(), gotA)->first);  // the second batch goes on

  // Asking for no rows while some wait copies and fetches nothing.
  const uint64_t scans = Calls(ScanProc);
  int got = -1;
  ASSERT_EQ(s.Next(0, b.data(), &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Calls(ScanProc), scans);
  check(a, gotA);
  s.Close();
}

TEST_F(Scans, ServerStatusesOfAFetch) {
  // 27: the scan goes on from the same key at the next call.
  ASSERT_TRUE(Db("fault 2 status 27 times 1"));
  Scanner s;
  RowConstraint rc;
  EXPECT_EQ(s.Init(clnt_, inode_, "row00100", 8, "row00110", 8, rc, false), -EFBIG);
  EXPECT_FALSE(s.finished());
  std::vector<ScannedRow> rows(100);
  int got = 0;
  ASSERT_EQ(s.Next(100, rows.data(), &got), 0);
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::string(rows[0].data, rows[0].keyLength), "row00100");
  s.Close();

  struct Case {
    int status;
    int want;
  } cases[] = {{EINVAL, -EINVAL},
               {EOPNOTSUPP, -EOPNOTSUPP},
               {EACCES, -EINVAL},
               {ESTALE, -EINVAL}};  // stale, and the lookup names the same tablet
  for (const auto& c : cases) {
    ASSERT_TRUE(Db("clear"));
    ASSERT_TRUE(Db("fault 2 status " + std::to_string(c.status)));
    Scanner t;
    EXPECT_EQ(t.Init(clnt_, inode_, "", 0, "", 0, rc, false), c.want) << c.status;
    EXPECT_TRUE(t.finished());
    ASSERT_EQ(t.Next(100, rows.data(), &got), 0);  // finished: nothing fetched
    EXPECT_EQ(got, 0);
    t.Close();
  }
  ASSERT_TRUE(Db("clear"));

  // A tablet that keeps refusing the key while the lookups still name it is
  // asked again only after a pause.
  ASSERT_TRUE(Db("reset"));
  ASSERT_TRUE(Db("fault 2 status 34 times 3"));
  ManualClock clock;
  {
    ScopedClock use(&clock);
    Scanner u;
    ASSERT_EQ(u.Init(clnt_, inode_, "row00500", 8, "row00501", 8, rc, false), 0);
    ASSERT_EQ(u.Next(10, rows.data(), &got), 0);
    EXPECT_EQ(got, 1);
    u.Close();
  }
  EXPECT_EQ(Calls(ScanProc), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{100, 200, 300}));
}

// The fetch that follows rows already taken by a Next fails: those rows are
// returned with 0 and the error with the next call; 27 then resumes after
// them, any other error ends the scan. No row is lost or given twice.
TEST_F(Scans, AFailedFetchAfterTakenRowsKeepsThem) {
  const auto all = ServerRows();
  struct Case {
    int status;
    int want;
    bool resumes;
  } cases[] = {{EFBIG, -EFBIG, true}, {EACCES, -EINVAL, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Db("clear"));
    Scanner s;
    RowConstraint rc;
    ASSERT_EQ(s.Init(clnt_, inode_, "", 0, "", 0, rc, false), 0);
    // Next takes every row of the first batch, then fetches the next one.
    ASSERT_TRUE(Db("fault 2 status " + std::to_string(c.status) + " times 1"));
    std::vector<ScannedRow> rows(all.size());
    int got = -1;
    ASSERT_EQ(s.Next(static_cast<int>(rows.size()), rows.data(), &got), 0) << c.status;
    ASSERT_GT(got, 0) << c.status;
    const int first = got;
    auto row = all.begin();
    for (int i = 0; i < got; i++, ++row) {
      const ScannedRow& r = rows[static_cast<size_t>(i)];
      EXPECT_EQ(std::string(r.data, r.keyLength), row->first) << c.status;
      EXPECT_EQ(RowText(r), row->second) << c.status;
    }
    EXPECT_EQ(s.Next(static_cast<int>(rows.size()), rows.data(), &got), c.want);
    EXPECT_EQ(got, 0);
    s.ClearOldBuffer();
    ASSERT_EQ(s.Next(static_cast<int>(rows.size()), rows.data(), &got), 0) << c.status;
    if (c.resumes) {
      ASSERT_GT(got, 0);
      EXPECT_EQ(std::string(rows[0].data, rows[0].keyLength), std::next(all.begin(), first)->first);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(s.finished());
    }
    s.Close();
  }
  ASSERT_TRUE(Db("clear"));
}

TEST_F(Scans, AnOldSchemaVersionRefreshesTheSchema) {
  ASSERT_TRUE(Db("oldschema on"));
  ASSERT_TRUE(Db("reset"));
  Scanner s;
  RowConstraint rc;
  const int err = s.Init(clnt_, inode_, "row00010", 8, "row00020", 8, rc, false);
  ASSERT_TRUE(Db("oldschema off"));
  ASSERT_EQ(err, 0);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 1u);
  std::vector<ScannedRow> rows(20);
  int got = 0;
  ASSERT_EQ(s.Next(20, rows.data(), &got), 0);
  EXPECT_EQ(got, 10);
  s.Close();
}

TEST_F(Scans, FlushesPutsBeforeEachFetchWhenAsked) {
  TablePutHooks hooks;
  hooks.flushPutBuffers = CountFlush;
  SetTablePutHooks(hooks);
  flushes = 0;
  ASSERT_TRUE(Db("reset"));
  std::map<std::string, std::string> got;
  Scanner s;
  RowConstraint rc;
  ASSERT_EQ(s.Init(clnt_, inode_, "row00250", 8, "row00350", 8, rc, true), 0);
  std::vector<ScannedRow> rows(1000);
  int n = 0;
  while (!s.finished()) ASSERT_EQ(s.Next(1000, rows.data(), &n), 0);
  s.Close();
  EXPECT_EQ(static_cast<uint64_t>(flushes.load()), Calls(ScanProc));
}

}  // namespace
}  // namespace velk::fs
