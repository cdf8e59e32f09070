// The CLDB client of the container cache: slots, fail-over, back-off schedules,
// hard and soft mount, both Init forms, failure reports and batch lookups, against
// a scripted CLDB and the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/cache_fixture.h"

namespace velk::fs::testing {
namespace {

constexpr uint16_t kFsPort = 5660;
constexpr uint32_t kFs1 = Ip(10, 1, 0, 1);
constexpr uint32_t kFs2 = Ip(10, 1, 0, 2);

// What a scripted CLDB does with a container lookup. kDown and kNoTicket fail the call itself with
// an error code, kNotMaster and kTryAgain deliver a reply that carries a status, and kGood leaves
// the answer to the model.
enum Behaviour { kGood, kDown, kNotMaster, kTryAgain, kNoTicket };

// Adds a scripted CLDB per slot to the cache fixture. A test calls Script, makes its requests, and
// then compares Slots and Sleeps: the first tells which CLDB was asked in which order, the second
// how long the client backed off between the tries.
class CldbClientTest : public CacheTest {
 public:
  // Per-CLDB behaviour for container lookups; call n (from 0) of the whole
  // script may switch a CLDB to good with goodAfter.
  void Script(std::vector<Behaviour> b, int goodAfter = -1) {
    behaviour_ = std::move(b);
    goodAfter_ = goodAfter;
    // Restarts the count, so goodAfter is relative to this Script call. The vector needs an entry
    // for each CLDB that will be called, as the override indexes it by slot.
    calls_ = 0;
    model_.SetOverride([this](uint64_t a, uint16_t proc, const std::string&, std::string* out) {
      if (proc != cldbproc::ContainerLookupProc) return -1;
      int n = calls_++;
      // Counts over the CLDBs together, not per slot. With goodAfter 8, calls 0 to 7 follow the
      // script and the ninth is answered by the model.
      if (goodAfter_ >= 0 && n >= goodAfter_) return -1;
      int i = a == Addr(kCldb1, kCldbPort) ? 0 : a == Addr(kCldb2, kCldbPort) ? 1 : 2;
      switch (behaviour_[i]) {
        case kGood:
          return -1;
        case kDown:
          return 111;
        case kNoTicket:
          return cldbstatus::kErrNoTicket;
        case kNotMaster:
          *out = LookupReply(cldbstatus::kNotThisCldb);
          return 0;
        case kTryAgain:
          *out = LookupReply(cldbstatus::kTryAgain);
          return 0;
      }
      return -1;
    });
  }
  // The CLDB slots (0..2 for kCldb1..3) of the calls made so far.
  std::vector<int> Slots() {
    std::vector<int> out;
    // Takes the whole call log, whatever the procedure, so a test clears the log first if earlier
    // calls shouldn't show up.
    for (uint64_t a : channel_.Addresses()) {
      out.push_back(a == Addr(kCldb1, kCldbPort) ? 0 : a == Addr(kCldb2, kCldbPort) ? 1 : 2);
    }
    return out;
  }
  std::vector<int64_t> Sleeps() { return clock_.SleepSecs(); }

  std::vector<Behaviour> behaviour_;
  int goodAfter_ = -1;
  std::atomic<int> calls_{0};
};

using V = std::vector<int>;
using S = std::vector<int64_t>;

TEST_F(CldbClientTest, InitBindsAtMostSevenCldbsAndRefusesNone) {
  CidCache none("c1");
  none.SetRpcChannel(&channel_);
  uint32_t root = 0;
  // Without a CLDB address Init has nobody to ask and must fail before anything is sent.
  EXPECT_EQ(none.Init("velk.cluster.root", 0, nullptr, &root, nullptr, false), EAGAIN);
  EXPECT_TRUE(channel_.Calls().empty());

  std::vector<uint32_t> nine;
  for (int i = 1; i <= 9; i++) nine.push_back(Ip(10, 0, 0, i));
  auto c = MakeCache(nine);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(AddrOf(c->CldbSlot(i)), Addr(Ip(10, 0, 0, i + 1), kCldbPort));
  EXPECT_FALSE(c->isHardMount());  // DisableHardMount(true) in the fixture
}

TEST_F(CldbClientTest, SoftMountMakesOneTryPerRequest) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});
  model_.AddContainer(Record(3000, {{kFs1, kFsPort}}));
  Script({kDown, kNotMaster, kGood});
  int row;
  EXPECT_EQ(c->GetBinding(3000, false, &row), nullptr);
  EXPECT_EQ(Slots(), (V{0}));
  EXPECT_EQ(Sleeps(), (S{1}));  // not every CLDB tried yet: the fast back-off
  // The failed request before it has already moved the client to slot 1, so this one starts there.
  // One try per request thus still reaches the good CLDB on the third request, and the client
  // stays on it.
  EXPECT_EQ(c->GetBinding(3000, false, &row), nullptr);
  EXPECT_EQ(Slots(), (V{0, 1}));
  EXPECT_EQ(Sleeps(), (S{1, 1}));
  EXPECT_NE(c->GetBinding(3000, false, &row), nullptr);
  EXPECT_EQ(Slots(), (V{0, 1, 2}));
  EXPECT_EQ(c->CurrentCldb(), 2);
  EXPECT_FALSE(c->isHardMount());
}

TEST_F(CldbClientTest, FailOverSchedules) {
  struct Case {
    const char* name;
    bool hard;
    std::vector<Behaviour> cldbs;
    int goodAfter;
    bool found;
    V slots;
    S sleeps;
  };
  // In the case with 8 failures, tries 1 and 2 leave a CLDB untried and sleep 1 s. From try 3 on
  // the three have been tried, and the sleep equals the number of tries: 3, 4 and so on up to 8.
  // Try 9 succeeds on slot 2, as the slots go round.
  const std::vector<Case> cases = {
      {"hard: down, not master, good",
       true,
       {kDown, kNotMaster, kGood},
       -1,
       true,
       {0, 1, 2},
       {1, 1}},
      {"hard: all down for 8 tries: 1 s during the first pass, then the try count",
       true,
       {kDown, kDown, kDown},
       8,
       true,
       {0, 1, 2, 0, 1, 2, 0, 1, 2},
       {1, 1, 3, 4, 5, 6, 7, 8}},
      {"soft: all down: one try and the fast back-off",
       false,
       {kDown, kDown, kDown},
       -1,
       false,
       {0},
       {1}},
      {"hard: a ticket error stops at once", true, {kNoTicket, kGood, kGood}, -1, false, {0}, {}},
      {"soft: not ready with hard mounts disabled: one sleep, then fail",
       false,
       {kTryAgain, kGood, kGood},
       -1,
       false,
       {0},
       {1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Has to come before MakeCache, since the cache picks its kind of mount when it is set up.
    DisableHardMount(!k.hard);
    auto c = MakeCache({kCldb1, kCldb2, kCldb3});
    EXPECT_EQ(c->isHardMount(), k.hard);
    model_.AddContainer(Record(3000, {{kFs1, kFsPort}}));
    Script(k.cldbs, k.goodAfter);
    int row;
    EXPECT_EQ(c->GetBinding(3000, false, &row) != nullptr, k.found);
    EXPECT_EQ(Slots(), k.slots);
    EXPECT_EQ(Sleeps(), k.sleeps);
    EXPECT_EQ(c->CheckInvariants(), "");
    model_.SetOverride(nullptr);
  }
}

TEST_F(CldbClientTest, StatusThreeSwitchesToHardMountOnTheSameCldb) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});  // soft: hard mounts were disabled
  // Comes after MakeCache on purpose: the cache stays soft until the first kTryAgain reply turns
  // it hard. With hard mounts still disabled it would give up after one sleep, as in the last case
  // of FailOverSchedules. Calls 0 to 3 get that reply and the sleeps grow by 1 s, but the slot
  // stays 0 because this CLDB did answer.
  DisableHardMount(false);
  model_.AddContainer(Record(3000, {{kFs1, kFsPort}}));
  Script({kTryAgain, kGood, kGood}, 4);
  int row;
  EXPECT_NE(c->GetBinding(3000, false, &row), nullptr);
  EXPECT_TRUE(c->isHardMount());
  EXPECT_EQ(Slots(), (V{0, 0, 0, 0, 0}));
  EXPECT_EQ(Sleeps(), (S{1, 2, 3, 4}));
}

TEST_F(CldbClientTest, ThreadsFailingOnOneSlotMoveItOnce) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});
  // Both callers hold slot 0 as the one that failed. MoveToNextCldb moves on only while the
  // current slot is still the caller's; otherwise it just hands back the current one. Two moves
  // for one failure would skip slot 1 without trying it.
  int a = c->CurrentCldb(), b = c->CurrentCldb();
  EXPECT_FALSE(c->MoveToNextCldb(&a));
  EXPECT_FALSE(c->MoveToNextCldb(&b));  // saw slot 0 too: follows, does not move again
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c->CurrentCldb(), 1);
  // The same from real threads at once.
  int s[2] = {1, 1};
  std::thread t1([&] { c->MoveToNextCldb(&s[0]); });
  std::thread t2([&] { c->MoveToNextCldb(&s[1]); });
  t1.join();
  t2.join();
  EXPECT_EQ(c->CurrentCldb(), 2);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[1], 2);
  // Moving to another slot doesn't back off by itself; the sleeps belong to the request loop.
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(CldbClientTest, GoodAnswerFromTheSameCldbEndsTheRoundOfTries) {
  auto c = MakeCache({kCldb1, kCldb2, kCldb3});
  model_.AddContainer(Record(3000, {{kFs1, kFsPort}}));
  model_.AddContainer(Record(3001, {{kFs1, kFsPort}}));
  model_.AddVolume("v1", 3001);
  Script({kDown, kDown, kDown});
  int row;
  // Three soft requests fail on slots 0, 1 and 2 and bring the client back to slot 0 with the
  // round used up. If the good answer that follows did not start a new round, the next failure
  // would look like the end of one and the volume lookup would give up without asking slot 1.
  for (int i = 0; i < 3; i++) EXPECT_EQ(c->GetBinding(3000, false, &row), nullptr);
  // Every CLDB was tried; now the first answers again.
  Script({kGood, kGood, kGood});
  EXPECT_NE(c->GetBinding(3000, false, &row), nullptr);
  // The first goes down: a soft volume lookup must still try the others.
  channel_.ClearCalls();
  // Script acts on container lookups only, so the volume lookup needs an override that fails any
  // procedure sent to the first CLDB.
  model_.SetOverride([](uint64_t a, uint16_t, const std::string&, std::string*) {
    return a == Addr(kCldb1, kCldbPort) ? 111 : -1;
  });
  uint32_t cid = 0;
  EXPECT_EQ(c->GetCidForVolume("v1", VolLinkAttrTypeWritable, &cid, nullptr, false, false), 0);
  EXPECT_EQ(cid, 3001u);
  EXPECT_EQ(Slots(), (V{0, 1}));
}

TEST_F(CldbClientTest, UpdateFillNeedsAMaster) {
  auto c = MakeCache();
  model_.AddContainer(Record(3000, {{kFs1, kFsPort}}, -1));
  int row = 5;
  // A record without a master can't serve an update, so nothing is stored and row goes from 5 to
  // 0. The same record is good enough for the read below.
  EXPECT_EQ(c->GetBinding(3000, true, &row), nullptr);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(c->NumFileServers(3000), 0);
  EXPECT_EQ(AddrOf(c->GetBinding(3000, false, &row)), Addr(kFs1, kFsPort));
  EXPECT_EQ(c->CheckInvariants(), "");
}

TEST_F(CldbClientTest, ReportNodeFailure) {
  auto c = MakeCache();
  model_.AddContainer(Record(3000, {{kFs1, kFsPort}, {kFs2, kFsPort}}, 0));
  int row;
  RpcBinding* m = c->GetBinding(3000, true, &row);
  ASSERT_EQ(AddrOf(m), Addr(kFs1, kFsPort));

  // 11: nothing to do; the entry stays as it is.
  cldb::ContainerOnFileServerFailRequest sent;
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string& q, std::string* out) {
    if (proc != cldbproc::ContainerOnFileServerFailProc) return -1;
    sent.ParseFromString(q);
    cldb::ContainerOnFileServerFailResponse r;
    r.set_status(cldbstatus::kAgain);
    *out = r.SerializeAsString();
    return 0;
  });
  // Status 11 counts as success for the caller. The entry keeps its two servers and the same
  // master binding, so a later update simply goes to that master again.
  EXPECT_EQ(c->ReportNodeFailure(3000, m, row), 0);
  EXPECT_EQ(sent.containerid(), 3000);
  EXPECT_EQ(static_cast<uint32_t>(sent.fileserver().host()), kFs1);
  EXPECT_EQ(sent.fileserver().port(), kFsPort);
  EXPECT_EQ(c->NumFileServers(3000), 2);
  EXPECT_EQ(c->GetBinding(3000, true, &row), m);

  // 0: the CLDB moved the master; the new location is stored.
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string* out) {
    if (proc != cldbproc::ContainerOnFileServerFailProc) return -1;
    cldb::ContainerOnFileServerFailResponse r;
    r.set_status(0);
    *r.mutable_container() = Record(3000, {{kFs2, kFsPort}}, 0);
    *out = r.SerializeAsString();
    return 0;
  });
  // Clears the log so that the count below covers only what follows. It must be 0: the reply to
  // the report carries the new location, and the next update uses it without a lookup.
  channel_.ClearCalls();
  EXPECT_EQ(c->ReportNodeFailure(3000, m, row), 0);
  EXPECT_EQ(AddrOf(c->GetBinding(3000, true, &row)), Addr(kFs2, kFsPort));
  EXPECT_EQ(c->NumFileServers(3000), 1);
  EXPECT_EQ(channel_.CallsOf(cldbproc::ContainerLookupProc), 0);

  // A final error still drops the failed master.
  model_.SetOverride([&](uint64_t, uint16_t proc, const std::string&, std::string* out) {
    if (proc != cldbproc::ContainerOnFileServerFailProc) return -1;
    cldb::ContainerOnFileServerFailResponse r;
    r.set_status(5);
    *out = r.SerializeAsString();
    return 0;
  });
  // Fetched anew, because m is the binding of the first server, which the entry no longer
  // contains. The status 5 reaches the caller, and the entry goes with its master.
  RpcBinding* m2 = c->GetBinding(3000, true, &row);
  EXPECT_EQ(c->ReportNodeFailure(3000, m2, row), 5);
  EXPECT_EQ(c->NumFileServers(3000), 0);
  EXPECT_EQ(c->CheckInvariants(), "");
}

TEST_F(CldbClientTest, DirectFormServesOneServerAndSendsNothingToACldb) {
  DisableHardMount(true);
  CidCache c("c1");
  c.SetRpcChannel(&channel_);
  uint32_t cid = 0;
  // This form takes the one container and its server directly, and both reads and updates go to
  // that server. The mount is hard even though hard mounts are disabled, yet requests for other
  // containers don't wait, as there is no CLDB to try again.
  EXPECT_EQ(c.Init(77, kFs1, kFsPort, "fs1", &cid, nullptr, false), 0);
  EXPECT_EQ(cid, 77u);
  EXPECT_TRUE(c.isHardMount());
  int row;
  EXPECT_EQ(AddrOf(c.GetBinding(77, false, &row)), Addr(kFs1, kFsPort));
  EXPECT_EQ(AddrOf(c.GetBinding(77, true, &row)), Addr(kFs1, kFsPort));
  // Nothing to ask about other containers: fail at once, no sleep, no send.
  EXPECT_EQ(c.GetBinding(78, false, &row), nullptr);
  cldb::ContainerLookupResponse resp;
  uint32_t ids[] = {78};
  EXPECT_EQ(c.getContainerInfo(ids, 1, &resp), kErrNoCldb);
  uint32_t v = 0;
  EXPECT_EQ(c.GetCidForVolume("v", VolLinkAttrTypeWritable, &v, nullptr, false, false), kErrNoCldb);
  RpcBinding* b = c.GetBinding(77, true, &row);
  EXPECT_EQ(c.ReportNodeFailure(77, b, row), kErrNoCldb);
  EXPECT_TRUE(channel_.Calls().empty());
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(c.CheckInvariants(), "");
}

TEST_F(CldbClientTest, BatchLookup) {
  auto c = MakeCache({kCldb1, kCldb2});
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 250; i++) {
    ids.push_back(5000 + i);
    model_.AddContainer(Record(5000 + i, {{kFs1, kFsPort}}));
  }
  cldb::ContainerLookupResponse resp;
  // The 250 ids travel in a single request and in the caller's order. The result goes only to the
  // caller's response and leaves the cache as it was.
  EXPECT_EQ(c->getContainerInfo(ids.data(), static_cast<uint32_t>(ids.size()), &resp), 0);
  EXPECT_EQ(resp.containers_size(), 250);
  auto calls = channel_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  cldb::ContainerLookupRequest q;
  ASSERT_TRUE(q.ParseFromString(calls[0].request));
  ASSERT_EQ(q.containerid_size(), 250);
  for (int i = 0; i < 250; i++) EXPECT_EQ(q.containerid(i), 5000 + i);
  EXPECT_TRUE(q.has_creds());
  EXPECT_EQ(c->NumFileServers(5000), 0);  // nothing cached

  // Statuses come back as they are; 119 sleeps, a soft mount makes one try.
  for (int status : {cldbstatus::kNoEntry, cldbstatus::kServerRetry}) {
    clock_.ClearSleeps();
    model_.SetOverride([status](uint64_t, uint16_t, const std::string&, std::string* out) {
      *out = LookupReply(status);
      return 0;
    });
    EXPECT_EQ(c->getContainerInfo(ids.data(), 1, &resp), status);
    // kNoEntry is a final answer and causes no sleep, while kServerRetry backs off for 1 s before
    // the soft mount gives the status back.
    EXPECT_EQ(Sleeps(), status == cldbstatus::kServerRetry ? S{1} : S{});
  }
}

}  // namespace
}  // namespace velk::fs::testing
