// Tickets: issuing, the sealed format (checked with protoc and OpenSSL), opening,
// expiry, renewal, the blacklist and the stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/dispatch.h"
#include "security/security.h"
#include "testutil/openssl_gcm.h"
#include "testutil/protoc.h"

namespace velk::fs {
namespace {

// Seals tickets, opens them again and checks the result or the errno value, with time supplied by
// a fake clock. The clock counts milliseconds while ticket times are seconds, so tests multiply by
// 1000 when they set it. The fixture tests go through the one Security instance of the process,
// whose keys, blacklist and admin gid outlive a test; each fixture test therefore installs a new
// server key first, and the tests that fill the blacklist empty it at their end. The blacklist
// table and the two stores are also tested alone, on local objects.
uint64_t g_nowMs = 0;
uint64_t FakeNow() { return g_nowMs; }

constexpr uint64_t kT0 = 1'700'000'000;  // the tests' creation second

class TicketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sec_ = Security::GetSecurityInstance();
    g_nowMs = kT0 * 1000;
    Security::SetClockForTesting(FakeNow);
    Security::GenerateRandomKey(&serverKey_);
    // Issue() seals with serverKey_ directly while Open() uses the key held by the instance, so
    // both must be the same key or no issued ticket would open.
    ASSERT_EQ(sec_->SetKey(ServerKey, &serverKey_), 0);
  }
  void TearDown() override { Security::SetClockForTesting(nullptr); }

  // A ticket created at kT0 (the clock may be elsewhere).
  TicketAndKey Issue(uint64_t expiry, uint64_t maxRenewal, bool external = false,
                     uint32_t uid = 1000) {
    const uint32_t gids[] = {10, 20};
    TicketAndKey tk;
    // Creation time is passed in as kT0 rather than read from the clock, so a test may move
    // g_nowMs before or after issuing. The 5 is the length of "alice" without its terminator.
    EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(
                  ServerKey, reinterpret_cast<const uint8_t*>(serverKey_.key().data()), 32, "alice",
                  5, uid, gids, 2, expiry, kT0, maxRenewal, external, &tk),
              0);
    return tk;
  }
  int Open(const TicketAndKey& tk, Ticket* t) {
    const std::string& s = tk.encryptedticket();
    return sec_->DecryptTicket(reinterpret_cast<const uint8_t*>(s.data()),
                               static_cast<int>(s.size()), t);
  }

  Security* sec_;
  Key serverKey_;
};

// Byte 0 holds the descriptor's length l, bytes 1 to l the descriptor, and the rest is the
// envelope sealed with the server key. Decoding the parts with outside tools catches a format
// change that sealing and opening with the same code would hide.
TEST_F(TicketsTest, SealedFormatIsDescriptorThenEnvelope) {
  const uint32_t gids[] = {10, 20};
  TicketAndKey tk;
  ASSERT_EQ(
      sec_->GenerateTicketAndKey(ServerKey, "alice", 5, 1000, gids, 2, kT0 + 1000, 600, false, &tk),
      0);
  const std::string& s = tk.encryptedticket();
  // The cast keeps a length of 128 or more from turning negative where char is signed.
  const size_t l = static_cast<uint8_t>(s[0]);
  ASSERT_LT(1 + l, s.size());
  bool ok;
  std::string desc =
      testutil::ProtocDecode("velk.fs.TicketDescriptor", "security.proto", s.substr(1, l), &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(desc.find("keyType: ServerKey"), std::string::npos) << desc;
  std::string plain;
  ASSERT_TRUE(testutil::OpenSslOpen(serverKey_.key(), s.substr(1 + l), &plain));
  std::string text = testutil::ProtocDecode("velk.fs.Ticket", "security.proto", plain, &ok);
  ASSERT_TRUE(ok);
  // The requested expiry was kT0 + 1000, but the renewal duration of 600 caps it at 1700000000 +
  // 600 = 1700000600.
  for (const char* want :
       {"uid: 1000", "gids: 10", "gids: 20", "userName: \"alice\"", "expiryTime: 1700000600",
        "creationTimeSec: 1700000000", "maxRenewalDurationSec: 600", "isExternal: false"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  Ticket t;
  ASSERT_TRUE(t.ParseFromString(plain));
  // The user key travels twice, inside the sealed ticket for the server and beside it for the
  // client; the two copies must match.
  EXPECT_EQ(t.userkey().key(), tk.userkey().key());
  EXPECT_EQ(t.userkey().key().size(), 32u);
  EXPECT_EQ(tk.usercreds().uid(), 1000u);
  EXPECT_EQ(tk.expirytime(), kT0 + 600);
  EXPECT_EQ(tk.creationtimesec(), kT0);
  EXPECT_EQ(tk.maxrenewaldurationsec(), 600u);
}

// The expiry is the smaller of the requested time and creation plus renewal duration: 1000 against
// 600 gives 600, 100 against 600 gives 100. A duration of 0 means no cap, so 1000 stays.
TEST_F(TicketsTest, RenewalCapOnExpiry) {
  EXPECT_EQ(Issue(kT0 + 1000, 600).expirytime(), kT0 + 600);
  EXPECT_EQ(Issue(kT0 + 1000, 0).expirytime(), kT0 + 1000);
  EXPECT_EQ(Issue(kT0 + 100, 600).expirytime(), kT0 + 100);
}

TEST_F(TicketsTest, OpensUntilTheSecondOfExpiry) {
  TicketAndKey tk = Issue(kT0 + 100, 0);
  Ticket t;
  // This is the last millisecond of the expiry second. In whole seconds it still equals kT0 + 100,
  // so the server opens the ticket; one millisecond later it refuses.
  g_nowMs = (kT0 + 100) * 1000 + 999;
  EXPECT_EQ(Open(tk, &t), 0);
  EXPECT_EQ(t.usercreds().username(), "alice");
  EXPECT_FALSE(Security::IsTicketExpired(&t));
  EXPECT_FALSE(Security::IsTicketAndKeyUsable(&tk));  // the client stops at that second
  g_nowMs = (kT0 + 101) * 1000;
  // A fresh message is needed, as t already carries the user key from the successful open.
  Ticket t2;
  EXPECT_EQ(Open(tk, &t2), ETIME);
  EXPECT_FALSE(t2.has_userkey());  // nothing handed out on failure
}

TEST_F(TicketsTest, Renewal) {
  TicketAndKey tk = Issue(kT0 + 1000, 600);
  TicketAndKey renewed;
  g_nowMs = (kT0 + 599) * 1000;
  // The request for kT0 + 100000 is cut to kT0 + 600, because the cap counts from the original
  // creation second, which renewal keeps. Repeated renewals thus cannot push a ticket past that
  // limit. The user key is replaced.
  ASSERT_EQ(sec_->RenewTicketAndKey(ServerKey, &tk, kT0 + 100000, &renewed), 0);
  EXPECT_EQ(renewed.expirytime(), kT0 + 600);
  EXPECT_EQ(renewed.creationtimesec(), kT0);
  EXPECT_EQ(renewed.usercreds().username(), "alice");
  EXPECT_NE(renewed.userkey().key(), tk.userkey().key());
  Ticket t;
  EXPECT_EQ(Open(renewed, &t), 0);

  g_nowMs = (kT0 + 601) * 1000;
  EXPECT_EQ(sec_->RenewTicketAndKey(ServerKey, &tk, kT0 + 100000, &renewed), ETIME);

  // Without a renewal duration a ticket cannot be renewed past its first second.
  TicketAndKey once = Issue(kT0 + 5000, 0);
  g_nowMs = (kT0 + 1) * 1000;
  // The ticket itself is valid until kT0 + 5000, so the refusal comes from the renewal window,
  // which ended at kT0 + 0. That is why the result is ESTALE here and ETIME above.
  EXPECT_EQ(sec_->RenewTicketAndKey(ServerKey, &once, kT0 + 9000, &renewed), ESTALE);
}

TEST_F(TicketsTest, BadSealedTickets) {
  TicketAndKey tk = Issue(kT0 + 100, 0);
  const std::string s = tk.encryptedticket();
  const int l = static_cast<uint8_t>(s[0]);
  auto open = [this](const std::string& b) {
    Ticket t;
    return sec_->DecryptTicket(reinterpret_cast<const uint8_t*>(b.data()),
                               static_cast<int>(b.size()), &t);
  };
  EXPECT_EQ(open(""), EINVAL);
  EXPECT_EQ(open(s.substr(0, s.size() - 1)), EINVAL);
  EXPECT_EQ(open(s.substr(0, 1 + l)), EINVAL);  // only the descriptor
  std::string past = s.substr(0, 1 + l);
  // The length byte now claims l + 5 descriptor bytes while only l follow, so a reader that
  // trusted it would run past the buffer.
  past[0] = static_cast<char>(l + 5);
  EXPECT_EQ(open(past), EINVAL);
  std::string bad = s;
  // One flipped bit leaves every length right, so only the envelope's authentication can notice
  // it.
  bad[bad.size() - 3] ^= 1;
  EXPECT_EQ(open(bad), EINVAL);
  // A descriptor naming a key type without a key.
  TicketDescriptor d;
  d.set_keytype(ClusterKey);
  // Puts a new length byte and descriptor in front of the original envelope. Opening stops at the
  // key lookup with ENOENT, yet GetTicketKeyType still succeeds because it needs no key.
  std::string other(1, static_cast<char>(d.ByteSizeLong()));
  other += d.SerializeAsString() + s.substr(1 + l);
  EXPECT_EQ(open(other), ENOENT);
  ServerKeyType kt;
  EXPECT_EQ(Security::GetTicketKeyType(reinterpret_cast<const uint8_t*>(other.data()),
                                       static_cast<int>(other.size()), &kt),
            0);
  EXPECT_EQ(kt, ClusterKey);

  TicketAndKey out;
  const uint32_t g = 1;
  EXPECT_EQ(sec_->GenerateTicketAndKey(ClusterKey, nullptr, 0, 1, &g, 1, kT0 + 1, 0, false, &out),
            ENOENT);
  EXPECT_EQ(
      sec_->GenerateTicketAndKey(ServerKeyTypeMax, nullptr, 0, 1, &g, 1, kT0 + 1, 0, false, &out),
      EINVAL);
  EXPECT_EQ(sec_->GenerateTicketAndKey(ServerKey, nullptr, 0, 1, &g, 1, 0, 0, false, &out), EINVAL);
  // The same message went through all three failed calls, so this shows that none of them left a
  // sealed ticket behind.
  EXPECT_FALSE(out.has_encryptedticket());
  // A server key that is not 32 bytes is an error, not a crash.
  Key shortKey;
  shortKey.set_key("short");
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(ServerKey, &shortKey, nullptr, 0, 1, &g, 1,
                                                         kT0 + 1, 0, false, &out),
            EINVAL);
}

TEST_F(TicketsTest, BlacklistRefusesExternalTicketsCreatedBeforeTheTime) {
  const uint32_t uid = 4242;
  TicketAndKey ext = Issue(kT0 + 100, 0, true, uid);
  TicketAndKey internal = Issue(kT0 + 100, 0, false, uid);
  Ticket t;
  // Blacklist times are in milliseconds, ticket creation in seconds, hence the factor. The limit
  // is inclusive: a time of created - 1 lets the external ticket open, created itself refuses it.
  // The internal ticket of the same uid opens either way.
  const uint64_t created = kT0 * 1000;
  for (auto [time, blacklisted] : {std::pair{created - 1, false}, {created, true}}) {
    uint64_t tm = time;
    sec_->UpdateBlacklistedAe(&uid, &tm, 1, true);
    EXPECT_EQ(Open(ext, &t), blacklisted ? EKEYREVOKED : 0) << time;
    EXPECT_EQ(Open(internal, &t), 0);
  }
  uint64_t later = created + 500;
  sec_->UpdateBlacklistedAe(&uid, &later, 1, true);
  EXPECT_EQ(Open(ext, &t), EKEYREVOKED);
  sec_->RemoveBlacklistedAe(&uid, 1);
  EXPECT_EQ(Open(ext, &t), 0);
  // A blacklisted ticket cannot be renewed.
  sec_->UpdateBlacklistedAe(&uid, &later, 1, false);
  TicketAndKey renewed;
  EXPECT_EQ(sec_->RenewTicketAndKey(ServerKey, &ext, kT0 + 50, &renewed), EKEYREVOKED);
  // Empties the blacklist, which other tests share through the instance.
  sec_->UpdateBlacklistedAe(nullptr, nullptr, 0, true);
}

TEST(BlacklistTest, Table) {
  AeHashTable table;
  table.AddOrModify(5, 100);
  table.AddOrModify(1028, 200);
  // Ids 5 and 1028 fall into the same bucket, so the lookups and the removal of 5 below also check
  // that colliding entries stay apart.
  EXPECT_EQ(AeHashTable::HashId(1028), 5u);
  EXPECT_NE(table.AeLookup(5, 5), nullptr);
  EXPECT_NE(table.AeLookup(1028, 5), nullptr);
  EXPECT_EQ(table.GetBlacklistTime(5), 100u);
  EXPECT_EQ(table.GetBlacklistTime(1028), 200u);
  table.AddOrModify(7, 2000);
  // An earlier time does not replace a later one, so 2000 stays; only the 3000 below moves it.
  table.AddOrModify(7, 1000);
  EXPECT_EQ(table.GetBlacklistTime(7), 2000u);
  table.AddOrModify(7, 3000);
  EXPECT_EQ(table.GetBlacklistTime(7), 3000u);
  table.Remove(99);  // absent: nothing happens
  table.Remove(5);
  // A time of 0 means the id is not listed.
  EXPECT_EQ(table.GetBlacklistTime(5), 0u);
  EXPECT_EQ(table.GetBlacklistTime(1028), 200u);
}

TEST(BlacklistTest, ReinitKeepsOnlyTheUpdate) {
  Security* sec = Security::GetSecurityInstance();
  const uint32_t a[] = {1, 2};
  const uint64_t ta[] = {10, 20};
  sec->UpdateBlacklistedAe(a, ta, 2, true);
  const uint32_t b[] = {3};
  const uint64_t tb[] = {30};
  sec->UpdateBlacklistedAe(b, tb, 1, true);
  EXPECT_EQ(sec->GetBlacklistTime(1), 0u);
  EXPECT_EQ(sec->GetBlacklistTime(3), 30u);
  sec->UpdateBlacklistedAe(a, ta, 2, false);  // merged
  EXPECT_EQ(sec->GetBlacklistTime(1), 10u);
  EXPECT_EQ(sec->GetBlacklistTime(3), 30u);
  sec->UpdateBlacklistedAe(nullptr, nullptr, 0, true);
}

TEST(StoresTest, TicketStore) {
  TicketAndKeyStore store;
  TicketAndKey a, b, c;
  a.set_expirytime(1);
  b.set_expirytime(2);
  c.set_expirytime(3);
  ASSERT_EQ(store.SetTicketAndKey(ServerKey, "one", &a), 0);
  ASSERT_EQ(store.SetTicketAndKey(ServerKey, "twelve", &b), 0);
  ASSERT_EQ(store.SetTicketAndKey(ServerKey, "one", &c), 0);  // replaces
  TicketAndKey out;
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "one", &out), 0);
  EXPECT_EQ(out.expirytime(), 3u);
  EXPECT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "ONE", &out), ENOENT);
  EXPECT_EQ(store.GetTicketAndKeyForCluster(CldbKey, "one", &out), ENOENT);
  EXPECT_EQ(store.GetTicketAndKeyForCluster(ServerKeyTypeMax, "one", &out), EINVAL);
  char name[7];
  ASSERT_EQ(store.GetTicketAndKeyEntry(ServerKey, 0, name, 7, &out), 0);
  // Replacing the entry of "one" did not move it to the front, so "twelve" still has index 0. Its
  // six characters and the terminator need exactly 7 bytes; a size of 6 gives E2BIG.
  EXPECT_STREQ(name, "twelve");  // the newest cluster first
  EXPECT_EQ(store.GetTicketAndKeyEntry(ServerKey, 0, name, 6, &out), E2BIG);
  ASSERT_EQ(store.GetTicketAndKeyEntry(ServerKey, 1, name, 7, &out), 0);
  EXPECT_STREQ(name, "one");
  EXPECT_EQ(store.GetTicketAndKeyEntry(ServerKey, 2, name, 7, &out), ENOENT);
  EXPECT_EQ(store.GetTicketAndKeyEntry(4, 0, name, 7, &out), EINVAL);
  // The nameless entry matches only a nameless lookup and reads as "".
  ASSERT_EQ(store.SetTicketAndKey(CldbKey, nullptr, &a), 0);
  EXPECT_EQ(store.GetTicketAndKeyForCluster(CldbKey, nullptr, &out), 0);
  EXPECT_EQ(store.GetTicketAndKeyForCluster(CldbKey, "", &out), ENOENT);
  ASSERT_EQ(store.GetTicketAndKeyEntry(CldbKey, 0, name, 1, &out), 0);
  EXPECT_STREQ(name, "");
}

TEST(StoresTest, KeyStore) {
  KeyStore store;
  Key k, out;
  k.set_key(std::string(32, 'k'));
  EXPECT_EQ(store.GetKey(CldbKey, &out), ENOENT);
  EXPECT_EQ(store.GetKey(ServerKeyTypeMax, &out), EINVAL);
  EXPECT_EQ(store.SetKey(CldbKey, &k), 0);
  // The return value does not tell the caller that the key was dropped.
  EXPECT_EQ(store.SetKey(ServerKeyTypeMax, &k), 0);  // outside: stores nothing
  ASSERT_EQ(store.GetKey(CldbKey, &out), 0);
  EXPECT_EQ(out.key(), k.key());
  k.set_key(std::string(32, 'z'));
  store.SetKey(CldbKey, &k);
  ASSERT_EQ(store.GetKey(CldbKey, &out), 0);
  EXPECT_EQ(out.key(), k.key());
}

// While queue 1 is served (here by a thread of the test that plays the RPC
// endpoint), the check runs there; the caller waits for its result.
TEST_F(TicketsTest, DecryptTicketAwaitRunsOnTheRpcQueue) {
  // Static, so that the thread's lambda can use it without a capture. It keeps its value if the
  // test is repeated in one process, hence the reset on the next statement.
  static std::atomic<bool> stop{false};
  stop = false;
  GlobalDispatch::SetRpcQueueWaker([] {});  // the loop below polls
  std::thread rpcQueue([] {
    // The thread has to take the queue's identity before it dispatches, since Dispatch serves the
    // queue of the calling thread.
    g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    while (!stop) {
      g_Dispatch.Dispatch(true);  // on queue 1: one pass
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  TicketAndKey tk = Issue(kT0 + 100, 0);
  Ticket t;
  const std::string& s = tk.encryptedticket();
  // The result is kept and checked only after the join: a fatal assertion in between would return
  // and destroy a running std::thread, which terminates the program.
  int rc = sec_->DecryptTicketAwait(reinterpret_cast<const uint8_t*>(s.data()),
                                    static_cast<int>(s.size()), &t);
  stop = true;
  rpcQueue.join();
  // With the thread joined and the waker removed, the queue is unserved again, as the second call
  // below requires.
  GlobalDispatch::SetRpcQueueWaker(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(t.usercreds().uid(), 1000u);
  CallbackFunc ran[GlobalDispatch::kMaxPerPass];
  int n = g_Dispatch.GetDispatchHistory(GlobalDispatch::CpuQ_Rpc, ran, GlobalDispatch::kMaxPerPass);
  // A result of 0 would look the same on either path; the dispatch history is what proves that the
  // check ran on the RPC queue.
  EXPECT_NE(std::find(ran, ran + n, &Security::DecryptAndValidateTicket), ran + n);
  // Without a server on queue 1, the check runs on the caller's thread.
  Ticket u;
  EXPECT_EQ(sec_->DecryptTicketAwait(reinterpret_cast<const uint8_t*>(s.data()),
                                     static_cast<int>(s.size()), &u),
            0);
  EXPECT_EQ(u.usercreds().uid(), 1000u);
}

TEST(CredentialsTest, AdminGidLeadsTheGroups) {
  Security* sec = Security::GetSecurityInstance();
  sec->SetAdminGid(777);
  CredentialsMsg c;
  sec->GetCredentials(&c);
  EXPECT_EQ(c.uid(), sec->uid());
  // Fatal, because the two reads below would index past the end of a shorter list.
  ASSERT_GE(c.gids_size(), 2);
  EXPECT_EQ(c.gids(0), 777u);
  EXPECT_EQ(c.gids(1), sec->egid());
}

}  // namespace
}  // namespace velk::fs
