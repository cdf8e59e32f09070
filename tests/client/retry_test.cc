/*
 * Runs FsRetryLoop and ReplyClassifier with no network and no real waiting. A test loads outcomes
 * into ScriptedSender, which plays one per send, while FakeRoutes stands in for the container
 * cache and counts what the classifier does to it. The table test also installs a ManualClock and
 * compares the result, the sleeps, the number of sends and the cache effects with the case's
 * expected values. Separate tests cover a container without servers, the fallback to older
 * procedures on ENOSYS, and the return to the newer ones.
 */
#include "client/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <vector>

#include "common/clock.h"
#include "proto/fileserver.pb.h"

namespace velk::fs {
namespace {

// Keeps only a count of servers left per container, not a list. Removing a server lowers the
// count, and at zero the next GetBinding refills it to initialServers, which counts as one CLDB
// lookup.
class FakeRoutes : public ContainerRoutes {
 public:
  RpcBinding* GetBinding(uint32_t cid, bool, int* serverId) override {
    // operator[] creates a missing entry as zero, so the first request for a container takes the
    // refill path too.
    if (servers[cid] == 0) {
      if (!refillFromCldb) return nullptr;
      servers[cid] = initialServers;
      cldbLookups++;
    }
    *serverId = servers[cid];
    // The pointer is only a distinct number made from the count (0x1003 with three servers left,
    // 0x1002 after a removal). The fakes here ignore it, and nothing may dereference it.
    return reinterpret_cast<RpcBinding*>(0x1000 + servers[cid]);
  }
  void RemoveServer(uint32_t cid, RpcBinding*, bool, int) override {
    removedServers++;
    // The count stops at zero, so a removal after the entry was dropped is still counted but
    // cannot make it negative.
    if (servers[cid] > 0) servers[cid]--;
  }
  void RemoveEntryForCid(uint32_t cid) override {
    droppedEntries++;
    servers[cid] = 0;
  }
  // Counts the report and returns the case's scripted answer. In the table, 0 gives a hard update
  // the decreasing sleeps, EAGAIN gives the linear ones, and EINVAL ends the call at once with the
  // transport error.
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override {
    reports++;
    return reportResult;
  }
  int NumFileServers(uint32_t cid) override { return servers[cid]; }
  bool IsHardMount() override { return hard; }
  uint64_t PeerOf(RpcBinding*) override { return (0x7f000002ull << 32) | 5660; }

  bool hard = false;
  bool refillFromCldb = true;
  int initialServers = 3;
  int reportResult = 0;
  std::map<uint32_t, int> servers;
  int removedServers = 0, droppedEntries = 0, reports = 0, cldbLookups = 0;
};

// Replies from a script of (transport error, status); success when it runs out.
class ScriptedSender : public FsSender {
 public:
  int Send(RpcBinding*, uint16_t, uint16_t procedure, const google::protobuf::MessageLite&,
           google::protobuf::MessageLite* resp, const rpc::CallArgs&) override {
    procs.push_back(procedure);
    std::pair<int, int> o{0, 0};
    if (!script.empty()) {
      o = script.front();
      // With repeatLast the final entry stays in the queue, so a script of one failure fails on
      // each send. Without it the queue empties and later sends succeed.
      if (!repeatLast || script.size() > 1) script.pop_front();
    }
    // The cast is unchecked: whatever procedure a test names, it must pass a GetattrResponse as
    // the reply object.
    static_cast<GetattrResponse*>(resp)->set_status(o.second);
    return o.first;
  }
  std::deque<std::pair<int, int>> script;
  bool repeatLast = false;
  std::vector<uint16_t> procs;
};

struct Outcome {
  int err, status;
};
// A transport failure; its status of 0 is only a filler beside the error.
constexpr Outcome Net{ECONNREFUSED, 0};
Outcome St(int s) { return {0, s}; }

// The first fields set up the fakes, and those from result on are what the loop must produce. The
// table fills them by position, so a new field must be added to each row in the same place.
struct Case {
  const char* name;
  bool hard;
  bool update;
  std::vector<Outcome> script;
  bool forever;  // the last outcome repeats
  int reportResult;
  int initialServers;
  // expected
  int result;
  std::vector<int64_t> sleeps;
  int sends;
  int droppedEntries;
  int removedServers;
};

class RetryTable : public ::testing::TestWithParam<Case> {};

TEST_P(RetryTable, SleepsSendsResultAndCacheEffects) {
  const Case& c = GetParam();
  ManualClock clock;
  // Has to be in place before the loop runs, because the expected sleeps are read back from this
  // clock.
  ScopedClock scoped(&clock);
  FakeRoutes routes;
  routes.hard = c.hard;
  routes.reportResult = c.reportResult;
  routes.initialServers = c.initialServers;
  ScriptedSender sender;
  for (auto o : c.script) sender.script.push_back({o.err, o.status});
  sender.repeatLast = c.forever;
  ReplyClassifier cls(&routes);
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(16);
  fid.set_uniq(2);
  GetattrRequest req;
  GetattrResponse resp;
  int rc = FsRetryLoop(
      &cls, &sender, fid, c.update, [] { return FsProc::Getattr; }, req, &resp,
      [&] { return resp.status(); });
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(clock.SleepSecs(), c.sleeps);
  EXPECT_EQ(static_cast<int>(sender.procs.size()), c.sends);
  EXPECT_EQ(routes.droppedEntries, c.droppedEntries);
  EXPECT_EQ(routes.removedServers, c.removedServers);
  // Only an update that meets a transport error is reported to the CLDB. Cases that start with a
  // status, or with success, are not checked here.
  if (c.update && c.script.size() > 0 && c.script[0].err != 0) {
    EXPECT_GT(routes.reports, 0);
  }
  // A read must not report a node failure, whatever its outcome.
  if (!c.update) {
    EXPECT_EQ(routes.reports, 0);
  }
}

std::vector<Outcome> Times(int n, Outcome o) { return std::vector<Outcome>(n, o); }

// Soft cases give up at the third failed try, hence two sleeps and three sends. In
// HardReadSleepsLinearlyThenNine twelve failures sleep 1 to 9 seconds, then stay at 9, and the
// 13th send succeeds. Its 50 servers keep twelve removals from emptying the entry, which would
// bring a refill into the case.
const Case kCases[] = {
    {"SoftReadTransportGivesEagainAtTheThirdTry",
     false,
     false,
     {Net},
     true,
     0,
     3,
     EAGAIN,
     {1, 1},
     3,
     0,
     3},
    {"HardReadSleepsLinearlyThenNine",
     true,
     false,
     Times(12, Net),
     false,
     0,
     50,
     0,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9},
     13,
     0,
     12},
    {"HardUpdateReportedSleepsDecreasing",
     true,
     true,
     Times(5, Net),
     false,
     0,
     50,
     0,
     {15, 5, 3, 3, 3},
     6,
     0,
     5},
    {"SoftUpdateReportedSleepsOneSecond", false, true, {Net}, true, 0, 3, EAGAIN, {1, 1}, 3, 0, 3},
    {"SoftUpdateCldbAgainUsesLinearRule",
     false,
     true,
     {Net},
     true,
     EAGAIN,
     3,
     EAGAIN,
     {1, 1},
     3,
     0,
     3},
    {"HardUpdateCldbAgainUsesLinearRule",
     true,
     true,
     Times(3, Net),
     false,
     EAGAIN,
     50,
     0,
     {1, 2, 3},
     4,
     0,
     3},
    {"SoftUpdateCldbUnreachableGives104",
     false,
     true,
     {Net},
     true,
     ECONNRESET,
     3,
     ECONNRESET,
     {1, 1},
     3,
     0,
     3},
    {"UpdateReportFailureIsFinal", false, true, {Net}, true, EINVAL, 3, ECONNREFUSED, {}, 1, 0, 1},
    {"SoftNoMasterDropsTheEntryTwiceThenEagain",
     false,
     false,
     {St(3)},
     true,
     0,
     3,
     EAGAIN,
     {1, 1},
     3,
     2,
     0},
    {"HardNoMasterRecovers", true, true, {St(3), St(3)}, false, 0, 3, 0, {1, 2}, 3, 2, 0},
    {"NotOnNodeFirstTryHasNoSleep", false, false, {St(19), St(19)}, false, 0, 3, 0, {1}, 3, 0, 2},
    {"SoftNotOnNodeLastServerGone", false, false, {St(19)}, true, 0, 1, EAGAIN, {}, 1, 0, 1},
    {"HardNotOnNodeLastServerGoneRetries",
     true,
     false,
     {St(19), St(19)},
     false,
     0,
     1,
     0,
     {1},
     3,
     0,
     2},
    {"ServerRetryUpdateKeepsItsServer",
     true,
     true,
     {St(119), St(119)},
     false,
     0,
     3,
     0,
     {1, 2},
     3,
     0,
     0},
    {"ServerRetryReadDropsTheServer", false, false, {St(119)}, true, 0, 3, EAGAIN, {1, 1}, 3, 0, 2},
    {"SoftServerRetryReadNoServerLeft", false, false, {St(119)}, true, 0, 1, EAGAIN, {}, 1, 0, 1},
    {"FinalStatusEndsAtOnce", true, false, {St(2)}, false, 0, 3, 2, {}, 1, 0, 0},
    // A status no errno value takes is EIO, final, before anything negates it.
    {"NegativeStatusIsEio", false, true, {St(-5)}, false, 0, 3, EIO, {}, 1, 0, 0},
    {"IntMinStatusIsEio", false, false, {St(INT_MIN)}, false, 0, 3, EIO, {}, 1, 0, 0},
    {"StatusAboveErrnoRangeIsEio", true, false, {St(4096)}, false, 0, 3, EIO, {}, 1, 0, 0},
    {"LargestErrnoStatusIsKept", false, false, {St(4095)}, false, 0, 3, 4095, {}, 1, 0, 0},
    {"SuccessAtOnce", false, false, {}, false, 0, 3, 0, {}, 1, 0, 0},
    {"EnosysWithoutOlderProcedureIsATry",
     false,
     false,
     {{ENOSYS, 0}},
     true,
     0,
     3,
     EAGAIN,
     {1, 1},
     3,
     0,
     3},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, RetryTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With refilling off, GetBinding returns null on the first try, and the loop must end with
// kNoServer before it sends anything.
TEST(Retry, NoServerForTheContainer) {
  FakeRoutes routes;
  routes.refillFromCldb = false;
  ScriptedSender sender;
  ReplyClassifier cls(&routes);
  FidMsg fid;
  fid.set_cid(7);
  GetattrRequest req;
  GetattrResponse resp;
  EXPECT_EQ(FsRetryLoop(
                &cls, &sender, fid, false, [] { return FsProc::Getattr; }, req, &resp,
                [&] { return resp.status(); }),
            kNoServer);
  EXPECT_TRUE(sender.procs.empty());
}

TEST(Retry, EnosysFallsBackWithoutCountingATry) {
  ManualClock clock;
  ScopedClock scoped(&clock);
  FakeRoutes routes;
  ScriptedSender sender;
  sender.script = {{ENOSYS, 0}};
  ReplyClassifier cls(&routes);
  FidMsg fid;
  fid.set_cid(9);
  GetattrRequest req;
  GetattrResponse resp;
  // Asks the classifier on each attempt instead of fixing the procedure up front. That lets the
  // second attempt pick 2 once the ENOSYS answer to 125 has switched the newer form off.
  auto setattrProc = [&] { return cls.useSUProc() ? FsProc::SetattrSU : FsProc::Setattr; };
  auto st = [&] { return resp.status(); };
  EXPECT_EQ(FsRetryLoop(&cls, &sender, fid, true, setattrProc, req, &resp, st), 0);
  EXPECT_EQ(sender.procs, (std::vector<uint16_t>{125, 2}));
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(routes.removedServers, 0);
  // The client never tries 125 again.
  EXPECT_EQ(FsRetryLoop(&cls, &sender, fid, true, setattrProc, req, &resp, st), 0);
  // The script is empty by now, so a send of 125 would have succeeded and shown up here as the
  // last procedure.
  EXPECT_EQ(sender.procs.back(), 2);
  // Losing the newer set-attributes procedure leaves the separate switch for the MC procedures on.
  EXPECT_TRUE(cls.useMCProc());

  // A procedure with no older form answered ENOSYS ends with ENOSYS, not a loop.
  sender.script = {{ENOSYS, 0}};
  // ENOSYS now repeats without end on a hard mount, so a wrongly retried call would show as more
  // than one send.
  sender.repeatLast = true;
  routes.hard = true;
  sender.procs.clear();
  EXPECT_EQ(FsRetryLoop(
                &cls, &sender, fid, true, [] { return FsProc::FileWriteMC; }, req, &resp, st),
            ENOSYS);
  EXPECT_EQ(sender.procs.size(), 1u);
  EXPECT_FALSE(cls.useMCProc());
}

TEST(Retry, NewReadWriteProceduresComeBackAfter8192OldCalls) {
  FakeRoutes routes;
  ReplyClassifier cls(&routes);
  FidMsg fid;
  int tries = 0;
  // Feeds the classifier directly, without the loop. EAGAIN asks for another attempt, and tries
  // stays 0 because a fallback uses up no try.
  EXPECT_EQ(cls.HandleRpcReply(ENOSYS, 0, 28, FsProc::FileReadMC, nullptr, 0, fid, false, &tries),
            EAGAIN);
  EXPECT_EQ(tries, 0);
  EXPECT_FALSE(cls.useMCProc());
  // The check is called once for each old-style call: 8192 of them leave the new procedures off,
  // and the one after the loop, the 8193rd, turns them on.
  for (int i = 0; i < 8192; i++) {
    cls.CheckIfNewRpcsEnabled();
    ASSERT_FALSE(cls.useMCProc()) << i;
  }
  cls.CheckIfNewRpcsEnabled();
  EXPECT_TRUE(cls.useMCProc());
}

}  // namespace
}  // namespace velk::fs
