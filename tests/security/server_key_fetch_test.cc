// Server key and server ticket retrieval against a scripted CLDB channel: the
// status rules, fail-over, the waits while a CLDB becomes master, installation.
#include "security/server_key_fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "security/key_store.h"
#include "security/security.h"

using namespace velk::fs;

namespace {

// Runs the retrieval of server keys and tickets against a channel that answers from a script and
// records what it was asked. Replies, timers and posted work all call back before the channel
// method returns, so an exchange is over when the fetch call returns and waits take no time. The
// fixture writes a server ticket for each listed cluster. Installed tickets and keys stay in the
// process-wide Security instance, so cases that succeed use a cluster of their own.
struct Answer {
  int err;     // RPC error, 0 for a reply
  int status;  // the reply's status
  // Matters only for a reply with status 0; false leaves the key or the ticket out of it.
  bool withKey = true;
};

// Holds one queue of answers for each CLDB, chosen by index. The public vectors keep the order of
// the requests, the waits and the blacklisted ids for the tests to compare.
class ScriptedChannel : public CldbChannel {
 public:
  ScriptedChannel(int n, std::vector<std::deque<Answer>> script) : n_(n), script_(script) {}
  int NumCldbs() const override { return n_; }
  void Address(int index, uint32_t* ip, uint16_t* port) const override {
    *ip = 0x0A000001 + static_cast<uint32_t>(index);
    *port = 7222;
  }
  void Send(int index, uint16_t proc, const google::protobuf::MessageLite*,
            google::protobuf::MessageLite* resp, Done done, void* arg) override {
    // Recorded before the answer is looked up, so failed attempts count as well.
    asked.push_back(index);
    procs.push_back(proc);
    Answer a = script_[static_cast<size_t>(index)].front();
    // The last answer is never removed and repeats for further requests: 3, 3, 0 goes on with 0. A
    // queue must therefore start with at least one answer, as front() on an empty one is
    // undefined.
    if (script_[static_cast<size_t>(index)].size() > 1)
      script_[static_cast<size_t>(index)].pop_front();
    // The procedure number tells which response type the caller passed, so the cast depends on it:
    // 190 is the server key and anything else is taken as a server ticket. With an RPC error the
    // response is left untouched.
    if (a.err == 0 && proc == 190) {
      auto* r = static_cast<cldb::GetServerKeyResponse*>(resp);
      r->set_status(a.status);
      if (a.status == 0 && a.withKey) {
        r->mutable_serverkey()->set_key(std::string(32, 'S'));
        auto* e = r->add_blacklistedaes();
        e->set_id(501);
        e->set_blacklisttime(9);
        e = r->add_blacklistedaes();
        e->set_id(502);
        e->set_blacklisttime(10);
      }
    } else if (a.err == 0) {
      auto* r = static_cast<cldb::GetServerTicketResponse*>(resp);
      r->set_status(a.status);
      if (a.status == 0 && a.withKey) {
        Key k;
        k.set_key(std::string(32, 'T'));
        // User id 77 marks tickets that came from the channel; those written by the fixture carry
        // 1234.
        Security::GenerateTicketAndKeyUsingServerKey(ServerKey, &k, nullptr, 0, 77, nullptr, 0,
                                                     Security::MAX_EXPIRY_TIME, 0, false,
                                                     r->mutable_serverticket());
      }
    }
    done(arg, a.err);
  }
  // Notes the delay and runs the function at once, so a wait of 3000 ms can be checked without
  // spending it.
  void After(int ms, Done fn, void* arg) override {
    waits.push_back(ms);
    fn(arg, 0);
  }
  void Post(Done fn, void* arg) override { fn(arg, 0); }
  void Blacklist(const uint32_t* ids, const uint64_t*, int n) override {
    for (int i = 0; i < n; i++) blacklisted.push_back(ids[i]);
  }
  void Finish(Done cb, void* cbarg, int status) override { cb(cbarg, status); }

  std::vector<int> asked, waits;
  std::vector<uint16_t> procs;
  std::vector<uint32_t> blacklisted;

 private:
  int n_;
  std::vector<std::deque<Answer>> script_;
};

// Each of these gets a server ticket in the set-up. The names c.plain and c.target are left out:
// the first is not secure, and the ticket for the second has to come from the exchange.
const char* kClusters[] = {"c.default", "c.failover", "c.allfail", "c.master", "c.denied",
                           "c.nokey",   "c.other",    "c.status",  "c.src",    "c.huge"};
std::string g_home;

class ServerKeyFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velk-skf-XXXXXX";
    g_home = mkdtemp(tmpl);
    mkdir((g_home + "/conf").c_str(), 0700);
    setenv("VELK_HOME", g_home.c_str(), 1);
    // Names a file that is never created, so no user ticket can stand in for the server tickets
    // written below.
    setenv("VELK_TICKETFILE_LOCATION", (g_home + "/none").c_str(), 1);
    Security* s = Security::GetSecurityInstance();
    Key cldbKey;
    cldbKey.set_key(std::string(32, 'C'));
    std::ofstream f(g_home + "/conf/velkserverticket");
    uint32_t gid = 100;
    for (const char* c : kClusters) {
      s->SetClusterOption(c, "secure", "true");
      TicketAndKey tk;
      ASSERT_EQ(
          Security::GenerateTicketAndKeyUsingServerKey(CldbKey, &cldbKey, nullptr, 0, 1234, &gid, 1,
                                                       Security::MAX_EXPIRY_TIME, 0, false, &tk),
          0);
      std::string raw;
      tk.SerializeToString(&raw);
      std::vector<char> out(4096);
      int n = 0;
      ASSERT_EQ(Security::EncodeDataForWritingToKeyFile(
                    reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int>(raw.size()),
                    out.data(), static_cast<int>(out.size()), &n),
                0);
      // One line for each cluster, its name and the encoded ticket. Only the first n characters of
      // the 4096 byte buffer are output.
      f << c << " " << std::string(out.data(), static_cast<size_t>(n)) << "\n";
    }
    f.close();
    std::ofstream conf(g_home + "/conf/velk-clusters.conf");
    // The only line of the file, which makes c.default the default cluster; its server key goes to
    // the key store as well.
    conf << "c.default secure=true 10.0.0.1:7222\n";
    s->SetClusterOption("c.plain", "secure", "false");
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf " + g_home;
    if (g_home.rfind("/tmp/velk-skf-", 0) == 0) (void)std::system(cmd.c_str());
  }
};

TEST_F(ServerKeyFetchTest, PlainClusterNeedsNothing) {
  // The script has a good answer ready, so an empty list of requests shows that the channel was
  // never used.
  ScriptedChannel ch(1, {{{0, 0}}});
  EXPECT_EQ(ServerKeyFetch::PopulateVelkServerKeyAwait(&ch, "c.plain"), 0);
  EXPECT_TRUE(ch.asked.empty());
}

// Compares the result, the CLDBs asked and the waits. In the c.allfail case the read-only status
// 30 wins although the CLDB asked after it fails with 104. In the c.master case CLDB 0 is asked
// three times with two waits, and CLDB 1 never.
TEST_F(ServerKeyFetchTest, StatusRules) {
  struct Case {
    const char* cluster;
    int cldbs;
    std::vector<std::deque<Answer>> script;
    int want;
    std::vector<int> asked;
    std::vector<int> waits;
  } cases[] = {
      // Two CLDBs fail the RPC, the third has the key.
      {"c.failover", 3, {{{110, 0}}, {{111, 0}}, {{0, 0}}}, 0, {0, 1, 2}, {}},
      // Every CLDB fails or is read-only: EROFS.
      {"c.allfail", 3, {{{110, 0}}, {{0, 30}}, {{104, 0}}}, 30, {0, 1, 2}, {}},
      // Becoming master twice: the same CLDB again after 3 s each time.
      {"c.master", 2, {{{0, 3}, {0, 3}, {0, 0}}, {{0, 0}}}, 0, {0, 0, 0}, {3000, 3000}},
      // The credentials are refused: at once, no other CLDB.
      {"c.denied", 2, {{{0, 1}}, {{0, 0}}}, 1, {0}, {}},
      // Any other status ends the exchange with it.
      {"c.status", 2, {{{0, 5}}, {{0, 0}}}, 5, {0}, {}},
      // A status no error takes is EIO, never handed on negative.
      {"c.huge", 1, {{{0, INT_MIN}}}, EIO, {0}, {}},
      {"c.huge", 1, {{{0, -5}}}, EIO, {0}, {}},
      {"c.huge", 1, {{{0, 4096}}}, EIO, {0}, {}},
      // A success without the key is an error, not an empty key.
      {"c.nokey", 1, {{{0, 0, false}}}, 22, {0}, {}},
  };
  for (auto& c : cases) {
    ScriptedChannel ch(c.cldbs, c.script);
    EXPECT_EQ(ServerKeyFetch::PopulateVelkServerKeyAwait(&ch, c.cluster), c.want) << c.cluster;
    EXPECT_EQ(ch.asked, c.asked) << c.cluster;
    EXPECT_EQ(ch.waits, c.waits) << c.cluster;
    // A ticket must be stored exactly when the fetch succeeds. This is also why c.huge can be used
    // three times: its failures leave nothing behind that would make the next case skip the
    // channel.
    EXPECT_EQ(ServerKeyFetch::CheckTicketPresence(c.cluster, ServerKey) == 0, c.want == 0)
        << c.cluster;
  }
}

TEST_F(ServerKeyFetchTest, DefaultClusterGetsTheKeyInTheKeyStore) {
  Security* s = Security::GetSecurityInstance();
  Key k;
  // Has to come before the fetch for c.default: once that one has filled the key store, the check
  // that the store lacks a server key would fail.
  ScriptedChannel other(1, {{{0, 0}}});
  ASSERT_EQ(ServerKeyFetch::PopulateVelkServerKeyAwait(&other, "c.other"), 0);
  EXPECT_NE(s->GetKey(ServerKey, &k), 0);  // not the default cluster: the ticket only
  EXPECT_EQ(other.blacklisted, (std::vector<uint32_t>{501, 502}));
  TicketAndKey tk;
  ASSERT_EQ(s->GetTicketAndKeyForCluster(ServerKey, "c.other", &tk), 0);
  // The user is the one from the server ticket file, so the new ticket was made for the same
  // credentials.
  EXPECT_EQ(tk.usercreds().uid(), 1234u);

  ScriptedChannel def(1, {{{0, 0}}});
  ASSERT_EQ(ServerKeyFetch::PopulateVelkServerKeyAwait(&def, "c.default"), 0);
  ASSERT_EQ(s->GetKey(ServerKey, &k), 0);
  EXPECT_EQ(k.key(), std::string(32, 'S'));
  // Already present: nothing is asked again.
  ScriptedChannel again(1, {{{0, 0}}});
  EXPECT_EQ(ServerKeyFetch::PopulateVelkServerKeyAwait(&again, "c.default"), 0);
  EXPECT_TRUE(again.asked.empty());
}

TEST_F(ServerKeyFetchTest, ServerTicketForAnotherCluster) {
  ScriptedChannel ch(2, {{{110, 0}}, {{0, 0}}});
  ServerKeyRetriever::Exchange x;
  // The channel calls back before the fetch returns, so a plain int is enough here; -1 would mean
  // that the callback never ran.
  int got = -1;
  ServerKeyFetch::PopulateVelkServerTicket(
      &ch, "c.src", "c.target", ClusterKey, [](void* a, int e) { *static_cast<int*>(a) = e; }, &got,
      &x);
  EXPECT_EQ(got, 0);
  // The first CLDB fails with 110 and the second answers, and both are asked with the ticket
  // procedure.
  EXPECT_EQ(ch.procs, (std::vector<uint16_t>{192, 192}));
  TicketAndKey tk;
  EXPECT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ClusterKey, "c.target", &tk),
            0);
  EXPECT_EQ(tk.usercreds().uid(), 77u);
}

}  // namespace
