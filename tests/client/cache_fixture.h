// Fixture of the container cache tests: a manual clock, a scripted channel and a
// small in-memory CLDB (containers and volumes) that tests can override per call.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "client/cid_cache.h"
#include "client/cldb_client.h"
#include "client/scripted_cldb.h"
#include "common/clock.h"
#include "common/trace.h"

namespace velk::fs::testing {

constexpr uint16_t kCldbPort = 7222;
constexpr uint32_t kCldb1 = Ip(10, 0, 0, 1);
constexpr uint32_t kCldb2 = Ip(10, 0, 0, 2);
constexpr uint32_t kCldb3 = Ip(10, 0, 0, 3);
constexpr uint32_t kRootCid = 2049;

// Answers CLDB requests from two maps. The mutex guards the maps and the override, so a test may
// change them while cache threads are calling in.
class CldbModel {
 public:
  // Return -1 to fall through to the model, else an errno (0: *out is the reply).
  using Override =
      std::function<int(uint64_t addr, uint16_t proc, const std::string& req, std::string* out)>;

  void SetOverride(Override o) {
    std::lock_guard<std::mutex> g(mu_);
    override_ = std::move(o);
  }
  void AddContainer(const cldb::ContainerInfo& ci) {
    std::lock_guard<std::mutex> g(mu_);
    // Container ids are signed in the protobuf messages but unsigned in the cache, hence the casts
    // here and in Handle. Adding an id again replaces its record.
    containers_[static_cast<uint32_t>(ci.containerid())] = ci;
  }
  void AddVolume(const std::string& name, uint32_t cid) {
    std::lock_guard<std::mutex> g(mu_);
    volumes_[name] = cid;
  }

  int Handle(uint64_t addr, uint16_t proc, const std::string& req, std::string* out) {
    // The override is copied under the lock and run outside it. The mutex is not recursive, so an
    // override that calls AddContainer or AddVolume would otherwise deadlock.
    Override o;
    {
      std::lock_guard<std::mutex> g(mu_);
      o = override_;
    }
    if (o) {
      int r = o(addr, proc, req, out);
      if (r >= 0) return r;
    }
    std::lock_guard<std::mutex> g(mu_);
    switch (proc) {
      case cldbproc::ContainerLookupProc: {
        cldb::ContainerLookupRequest q;
        q.ParseFromString(req);
        cldb::ContainerLookupResponse r;
        for (int32_t cid : q.containerid()) {
          auto it = containers_.find(static_cast<uint32_t>(cid));
          // One unknown id fails the whole batch: for 2049 followed by an unregistered 77, the
          // record already added for 2049 is cleared again.
          if (it == containers_.end()) {
            r.set_status(cldbstatus::kNoEntry);
            r.clear_containers();
            break;
          }
          *r.add_containers() = it->second;
        }
        // Status is set earlier only on a miss, so its absence means that every id was found. An
        // empty request therefore also succeeds.
        if (!r.has_status()) r.set_status(0);
        *out = r.SerializeAsString();
        // A missing entry is reported in the reply's status; the call itself still returns 0.
        // Errors of the call are what overrides and the default branch produce.
        return 0;
      }
      case cldbproc::ContainerRootLookupProc: {
        cldb::ContainerRootLookupRequest q;
        q.ParseFromString(req);
        cldb::ContainerRootLookupResponse r;
        auto it = volumes_.find(q.rootpath());
        if (it == volumes_.end()) {
          r.set_status(cldbstatus::kNoEntry);
        } else {
          r.set_status(0);
          auto c = containers_.find(it->second);
          if (c != containers_.end()) {
            *r.mutable_container() = c->second;
          } else {
            // A volume may name a container that was never added. The reply then carries the bare
            // id without servers, so the cache must look the container up separately.
            r.mutable_container()->set_containerid(static_cast<int32_t>(it->second));
          }
        }
        *out = r.SerializeAsString();
        return 0;
      }
      default:
        return 38;  // ENOSYS
    }
  }

 private:
  std::mutex mu_;
  Override override_;
  std::map<uint32_t, cldb::ContainerInfo> containers_;
  std::map<std::string, uint32_t> volumes_;
};

class CacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Failure paths trace at Err level; keep the test output readable.
    ModuleInfo[Module::Cidcache].level.store(TraceLevel::Fatal);
    DisableHardMount(true);  // a failing test must not retry for ever
    // This setting, like the trace level and the hard mount switch, outlives the fixture, so
    // TearDown puts it back for the next test.
    SetExpireCidCacheInSecs(43200);
    channel_.SetHandler([this](uint64_t a, uint16_t p, const std::string& q, std::string* o) {
      return model_.Handle(a, p, q, o);
    });
    // MakeCache depends on this pair: Init resolves the root volume by name and must get container
    // 2049.
    model_.AddContainer(Record(kRootCid, {{Ip(10, 1, 0, 1), 5660, "fs1"}}));
    model_.AddVolume("velk.cluster.root", kRootCid);
  }
  void TearDown() override {
    ModuleInfo[Module::Cidcache].level.store(ModuleInfo[Module::Cidcache].defaultLevel);
    DisableHardMount(false);
    SetExpireCidCacheInSecs(43200);
  }

  // A cache of cluster c1 initialised against the given CLDBs.
  std::unique_ptr<CidCache> MakeCache(std::vector<uint32_t> cldbs = {kCldb1}, int* err = nullptr) {
    // Without err, Init is expected to succeed and return the root container. With err, its result
    // is handed to the test unchecked, for cases where Init should fail. The cache keeps a pointer
    // to channel_, so it must not outlive the fixture.
    auto c = std::make_unique<CidCache>("c1");
    // The channel goes in before Init, which already sends lookups.
    c->SetRpcChannel(&channel_);
    std::vector<uint64_t> addrs;
    for (uint32_t ip : cldbs) addrs.push_back(Addr(ip, kCldbPort));
    uint32_t root = 0;
    int rc = c->Init("velk.cluster.root", static_cast<int>(addrs.size()), addrs.data(), &root,
                     nullptr, false);
    if (err != nullptr) {
      *err = rc;
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(root, kRootCid);
    }
    // Init's own calls and sleeps are dropped so that a test counts just what it causes itself.
    channel_.ClearCalls();
    clock_.ClearSleeps();
    return c;
  }

  uint64_t AddrOf(RpcBinding* b) { return b == nullptr ? 0 : channel_.PeerAddress(b); }

  ManualClock clock_;
  // Declared after clock_ so that it is destroyed first and the manual clock is uninstalled while
  // it still exists.
  ScopedClock scoped_{&clock_};
  ScriptedChannel channel_;
  CldbModel model_;
};

}  // namespace velk::fs::testing
