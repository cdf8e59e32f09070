// Key-value stores and dangling files against the test cluster.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/cldb_client.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "testutil/cluster_client.h"
#include "testutil/testcluster.h"

namespace velk::fs {
namespace {

using velk::testutil::FidText;
using velk::testutil::Root;
using velk::testutil::TestCluster;
using velk::testutil::Unhex;

KvStoreKey UKey(uint32_t k) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(k);
  return key;
}

// One cluster, one client and one store serve all the tests. The tests only read the store, so
// they can rely on its 25 pairs in any order; what they change is the server's behaviour, which
// SetUp puts back.
class KvOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        testutil::StartClusterClient({"--cldbs", "1", "--fileservers", "1"}, &tc_, &client_));
    // A store of 25 number keys 1..25, with value "v<key>".
    VelClntFileAttr fa;
    fa.mode = 0644;
    fa.keytype = UintKey;
    FidMsg root = Root();
    ASSERT_EQ(client_->CreateKvStore(&root, "store", &fa), 0);
    // The create hands back no fid, so the store is looked up by path.
    ASSERT_EQ(
        client_->LookupFid("/store", nullptr, nullptr, &store_, true, nullptr, nullptr, nullptr),
        0);
    for (int k = 1; k <= 25; k++) {
      // The pairs go in through the server's control channel, not through the client, so the tests
      // below depend on the client for reading alone.
      ASSERT_TRUE(tc_->Ok("fs0 kvput " + FidText(store_) + " " + std::to_string(k) + " v" +
                          std::to_string(k)));
    }
  }
  static void TearDownTestSuite() { testutil::StopClusterClient(&tc_, &client_); }
  // A batch of 100 exceeds the 25 pairs, so a scan takes one reply unless a test lowers it. The
  // reset comes last to let each test count its calls from zero.
  void SetUp() override {
    ASSERT_TRUE(tc_->Ok("fs0 clear"));
    ASSERT_TRUE(tc_->Ok("fs0 kvbatch 100"));
    ASSERT_TRUE(tc_->Ok("fs0 kvstatus 0"));
    ASSERT_TRUE(tc_->Ok("fs0 kvcookie normal"));
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
  }
  // M has to be the request type of proc: protobuf can parse the bytes of another message without
  // an error and would then give misleading fields.
  template <class M>
  static M LastRequest(int proc) {
    // The request is the hex text after "req=", four characters long, up to the next space. If it
    // ends the line, e is npos and substr stops at the end of the string.
    std::string line = tc_->Control("fs0 last " + std::to_string(proc));
    size_t a = line.find("req="), e = line.find(' ', a);
    M m;
    EXPECT_TRUE(m.ParseFromString(Unhex(line.substr(a + 4, e - a - 4)))) << line;
    return m;
  }
  static void ExpectKeys(const KvList& l, uint32_t first, int n) {
    // Fatal, as the loop would otherwise index past the entries.
    ASSERT_EQ(l.entries_size(), n);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(l.entries(i).key().intkey(), first + static_cast<uint32_t>(i));
      EXPECT_EQ(l.entries(i).value(), "v" + std::to_string(first + static_cast<uint32_t>(i)));
    }
  }

  static TestCluster* tc_;
  static VelClient* client_;
  static FidMsg store_;
};
TestCluster* KvOps::tc_ = nullptr;
VelClient* KvOps::client_ = nullptr;
FidMsg KvOps::store_;

TEST_F(KvOps, CreateSendsKeyTypeOnlyWhenGiven) {
  FidMsg root = Root();
  VelClntFileAttr fa;
  fa.mode = 0600;
  ASSERT_EQ(client_->CreateKvStore(&root, "plain", &fa), 0);
  // Read before the next create replaces it as the last request.
  auto req = LastRequest<CreateKvstoreRequest>(32);
  EXPECT_FALSE(req.sattr().has_keytype());
  EXPECT_EQ(req.sattr().mode(), 0600u);
  EXPECT_TRUE(req.sattr().has_mtime());
  EXPECT_EQ(client_->CreateKvStore(&root, "plain", &fa), EEXIST);
  // Not a key type, so the create fails although the name is free.
  fa.keytype = 7;
  EXPECT_EQ(client_->CreateKvStore(&root, "bad", &fa), EINVAL);
}

TEST_F(KvOps, Lookup) {
  KvStoreKey k = UKey(7);
  KvstoreLookupResponse resp;
  ASSERT_EQ(client_->LookupKV(&store_, &k, &resp), 0);
  EXPECT_EQ(resp.value(), "v7");
  // Outside the stored keys 1 to 25.
  k = UKey(99);
  EXPECT_EQ(client_->LookupKV(&store_, &k, &resp), ENOENT);
}

TEST_F(KvOps, ScanLimitsAndCookies) {
  KvList l;
  ASSERT_EQ(client_->ScanKV(&store_, "store", nullptr, nullptr, 10, &l), 0);
  ExpectKeys(l, 1, 10);
  EXPECT_EQ(tc_->Calls("fs0", 35), 1u);  // one reply of 25 pairs was enough

  // Batches of 4 followed cookie after cookie, from 3 to before 20.
  ASSERT_TRUE(tc_->Ok("fs0 kvbatch 4"));
  ASSERT_TRUE(tc_->Ok("fs0 reset"));
  KvStoreKey s = UKey(3), e = UKey(20);
  // A limit of 0 means no limit, and the end key is left out. The list still holds the 10 pairs of
  // the first scan, so the count of 17 also shows that a scan starts it afresh.
  ASSERT_EQ(client_->ScanKV(&store_, "store", &s, &e, 0, &l), 0);
  ExpectKeys(l, 3, 17);
  // The batches are 3-6, 7-10, 11-14, 15-18 and then 19 alone, which makes five calls, the last
  // one starting at 19.
  EXPECT_EQ(tc_->Calls("fs0", 35), 5u);
  EXPECT_EQ(LastRequest<KvstoreScanRequest>(35).startkey().intkey(), 19u);

  // Full replies (28) are batches like any other, in both scans.
  ASSERT_TRUE(tc_->Ok("fs0 kvstatus 28"));
  ASSERT_EQ(client_->ScanKV(&store_, "store", nullptr, nullptr, 0, &l), 0);
  ExpectKeys(l, 1, 25);
  KvstoreScanResponse r;
  // A single batch returns 0 and leaves the status 28 in the reply. From key 3 it holds 3 to 6,
  // and the cookie 7 is where the next batch would start.
  ASSERT_EQ(client_->ScanKVBatch(&store_, &s, nullptr, &r), 0);
  EXPECT_EQ(r.status(), 28);
  EXPECT_EQ(r.kvmsg_size(), 4);
  EXPECT_TRUE(r.hasmore());
  EXPECT_EQ(r.cookie().intkey(), 7u);
}

// Following a cookie that is missing or doesn't move would ask for the same batch for ever. The
// scan must notice this on the first reply, after keys 5 to 8, without a second call.
TEST_F(KvOps, ScanThatNeverAdvancesIsAnError) {
  ASSERT_TRUE(tc_->Ok("fs0 kvbatch 4"));
  for (const char* mode : {"stuck", "none"}) {
    ASSERT_TRUE(tc_->Ok(std::string("fs0 kvcookie ") + mode));
    ASSERT_TRUE(tc_->Ok("fs0 reset"));
    KvList l;
    KvStoreKey s = UKey(5);
    EXPECT_EQ(client_->ScanKV(&store_, "store", &s, nullptr, 0, &l), EIO) << mode;
    EXPECT_EQ(l.entries_size(), 4) << mode;  // the pairs received are kept
    EXPECT_EQ(tc_->Calls("fs0", 35), 1u) << mode;
  }
  // A failing server: the scan's error, after the soft mount's tries.
  ASSERT_TRUE(tc_->Ok("fs0 fault 35 status 13"));
  KvList l;
  // Status 13 is EACCES; the server's own error is passed on, not replaced by EIO.
  EXPECT_EQ(client_->ScanKV(&store_, "store", nullptr, nullptr, 0, &l), EACCES);
}

TEST_F(KvOps, DanglingFileFields) {
  CredentialsMsg creds;
  ASSERT_EQ(client_->AddCreds(&creds, nullptr, nullptr), 0);
  // The owner check below reads gids(0), which needs at least one group.
  ASSERT_GT(creds.gids_size(), 0);
  FidMsg f;
  // Without a parent, the container argument alone decides where the file goes.
  ASSERT_EQ(client_->CreateDanglingWithTimeout(2050, nullptr, FTRegular, FSTRegSpill, &creds, &f),
            0);
  EXPECT_EQ(f.cid(), 2050u);
  auto req = LastRequest<CreateDanglingWithTimeoutRequest>(44);
  EXPECT_EQ(req.cid(), 2050u);
  EXPECT_FALSE(req.has_parent());
  // Two hours.
  EXPECT_EQ(req.deleteaftersecs(), 7200u);
  // Sent explicitly as false, which the receiver can tell from a field left out.
  EXPECT_TRUE(req.has_needrespattrs());
  EXPECT_FALSE(req.needrespattrs());
  EXPECT_EQ(req.deleteflags(), DeleteTypeMe);
  EXPECT_EQ(req.fsubtype(), FSTRegSpill);
  EXPECT_EQ(req.sattr().mode(), 0666u);
  EXPECT_EQ(req.sattr().uid(), creds.uid());
  EXPECT_EQ(req.sattr().gid(), creds.gids(0));
  EXPECT_EQ(req.sattr().chunksize(), 0u);
  EXPECT_TRUE(req.sattr().cancompress());
  EXPECT_EQ(req.sattr().compressortype(), 2u);
  std::string stat = tc_->Control("fs0 stat " + FidText(f));
  // rfind from position 0 tests for a prefix: the server itself must know the file as type 1.
  EXPECT_EQ(stat.rfind("OK type=1", 0), 0u) << stat;

  FidMsg parent = Root();
  ASSERT_EQ(client_->CreateDanglingWithTimeout(2049, &parent, FTRegular, FSTRegSpill, &creds, &f),
            0);
  EXPECT_EQ(LastRequest<CreateDanglingWithTimeoutRequest>(44).parent().cinum(), 16u);

  // Only the type differs from the first call, so it is the directory that is refused.
  EXPECT_EQ(client_->CreateDanglingWithTimeout(2050, nullptr, FTDirectory, FSTRegSpill, &creds, &f),
            EINVAL);
  // Empty credentials name no user or group to own the file.
  CredentialsMsg none;
  EXPECT_EQ(client_->CreateDanglingWithTimeout(2050, nullptr, FTRegular, FSTRegSpill, &none, &f),
            EINVAL);
}

}  // namespace
}  // namespace velk::fs
