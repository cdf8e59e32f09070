// The container location cache fed with CLDB replies from the input, over a
// channel with bindings of its own: root volume, volume name, container and
// batch lookups and mount points (cldb_reply_script.h), then the cluster's
// figures (ClusterInfo) and a snapshot removed (SnapshotRemove). Input: replies in call
// order, each u16 length and the reply message; 0xffff stands for a call that
// timed out. When the replies run out the CLDB refuses connections.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cldb_reply_script.h"
#include "client/cid_cache.h"
#include "client/cldb_client.h"
#include "client/rpc_channel.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/trace.h"

using namespace velk::fs;

namespace {

struct Binding {
  uint64_t addr = 0;
  bool local = false;
  uint16_t hint = 0;
};

class FuzzChannel final : public RpcChannel {
 public:
  FuzzChannel(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  RpcBinding* GetBinding(const uint32_t* ips, int numIps, uint16_t port, const char*) override {
    const uint64_t a = (uint64_t{numIps > 0 ? ips[0] : 0} << 32) | port;
    auto& b = bindings_[a];
    if (!b) {
      b = std::make_unique<Binding>();
      b->addr = a;
      b->local = (a >> 56) == 127;
    }
    return reinterpret_cast<RpcBinding*>(b.get());
  }
  int Call(RpcBinding*, uint16_t, uint16_t proc, const google::protobuf::MessageLite&,
           google::protobuf::MessageLite* reply) override {
    lastProc = proc;
    lastReply.clear();
    if (++calls_ > 64 || n_ < 2) return ECONNREFUSED;
    const size_t len = p_[0] | (size_t{p_[1]} << 8);
    p_ += 2;
    n_ -= 2;
    if (len == 0xffff) return ETIMEDOUT;
    const size_t k = len < n_ ? len : n_;
    const bool ok = reply->ParseFromArray(p_, static_cast<int>(k));
    p_ += k;
    n_ -= k;
    if (ok) lastReply = reply->SerializeAsString();
    return ok ? 0 : EPROTO;
  }
  // The last call's procedure and its reply (empty unless one was parsed).
  uint16_t lastProc = 0;
  std::string lastReply;
  uint64_t PeerAddress(RpcBinding* b) override { return B(b)->addr; }
  bool IsPeerLocal(RpcBinding* b) override { return B(b)->local; }
  uint16_t ServerIndexHint(RpcBinding* b) override { return B(b)->hint; }
  void SetServerIndexHint(RpcBinding* b, uint16_t idx) override { B(b)->hint = idx; }

 private:
  Binding* B(RpcBinding* b) {
    auto* f = reinterpret_cast<Binding*>(b);
    auto it = bindings_.find(f->addr);
    // A binding the cache did not get from this channel is a fault of the cache.
    if (it == bindings_.end() || it->second.get() != f) __builtin_trap();
    return f;
  }
  const uint8_t* p_;
  size_t n_;
  int calls_ = 0;
  std::map<uint64_t, std::unique_ptr<Binding>> bindings_;
};

bool InServerRange(int rc) { return rc >= -kMaxServerStatus && rc <= kMaxServerStatus; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ManualClock* clock = [] {
    auto* c = new ManualClock();
    SetClock(c);
    DisableHardMount(true);
    ModuleInfo[Module::Cidcache].level.store(TraceLevel::Fatal);
    return c;
  }();
  clock->ClearSleeps();
  FuzzChannel channel(data, size);
  {
    CidCache cache("velk.test");
    cache.SetRpcChannel(&channel);
    fuzzwalk::WalkCache(&cache, (uint64_t{0x7f000002} << 32) | 7222);
    if (!cache.CheckInvariants().empty()) __builtin_trap();
    // Then the cluster's figures and a snapshot removed: each 0 only for a
    // last reply of status 0, whose figures the caller gets.
    cldb::ClusterInfoResponse info;
    int rc = cache.getClusterInfo(&info);
    if (!InServerRange(rc) && rc != kErrNoCldb) __builtin_trap();
    if (rc == 0) {
      cldb::ClusterInfoResponse last;
      if (channel.lastProc != cldbproc::ClusterInfoProc ||
          !last.ParseFromString(channel.lastReply) || last.status() != 0 ||
          info.SerializeAsString() != channel.lastReply) {
        __builtin_trap();
      }
    }
    rc = cache.DeleteSnapshot(77, nullptr);
    if (!InServerRange(rc) && rc != kErrNoCldb) __builtin_trap();
    if (rc == 0) {
      cldb::SnapshotRemoveResponse last;
      if (channel.lastProc != cldbproc::SnapshotRemoveProc ||
          !last.ParseFromString(channel.lastReply) || last.status() != 0) {
        __builtin_trap();
      }
    }
    if (!cache.CheckInvariants().empty()) __builtin_trap();
  }
  return 0;
}
