// A scripted RPC channel for the container cache tests: bindings are plain test
// objects keyed by address, and every CLDB call is answered by a handler the
// test sets (an errno, or a reply message), with a log of what was sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rpc_channel.h"
#include "proto/cldb.pb.h"
#include "proto/common.pb.h"

namespace velk::fs::testing {

// The object behind the opaque RpcBinding pointers this channel hands out; the channel casts them
// back to reach the fields. Apart from hint, the fields are set once at creation.
struct FakeBinding {
  uint32_t ip = 0;
  uint16_t port = 0;
  int numIps = 0;
  bool local = false;
  // Atomic because the hint is read and written without the channel's mutex.
  std::atomic<uint16_t> hint{0};
};

inline uint64_t Addr(uint32_t ip, uint16_t port) { return (uint64_t{ip} << 32) | port; }
// Each part is made unsigned before the shift, because 128 or more shifted by 24 does not fit a
// signed int.
constexpr uint32_t Ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

struct SentCall {
  uint64_t addr;  // the server called
  uint16_t procedure;
  std::string request;  // serialized
};

// The mutex guards the handler, the local addresses, the binding map and the call log. The handler
// itself runs outside it.
class ScriptedChannel : public RpcChannel {
 public:
  // Answers one call: returns an errno (0: *reply holds the serialized answer).
  using Handler =
      std::function<int(uint64_t addr, uint16_t proc, const std::string& req, std::string* reply)>;

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
  }
  // Takes effect only for bindings made afterwards, because GetBinding works out local once, at
  // creation.
  void SetLocalIp(uint32_t ip) {
    std::lock_guard<std::mutex> g(mu_);
    localIps_.push_back(ip);
  }

  // Bindings are keyed by the first IP and the port, so asking again returns the same pointer even
  // if the other IPs differ. The map owns them, and they stay valid as long as the channel.
  RpcBinding* GetBinding(const uint32_t* ips, int numIps, uint16_t port, const char*) override {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t a = Addr(numIps > 0 ? ips[0] : 0, port);
    auto& b = bindings_[a];
    if (!b) {
      b = std::make_unique<FakeBinding>();
      b->ip = numIps > 0 ? ips[0] : 0;
      b->port = port;
      b->numIps = numIps;
      for (uint32_t l : localIps_) b->local |= (l == b->ip);
    }
    return reinterpret_cast<RpcBinding*>(b.get());
  }
  int Call(RpcBinding* binding, uint16_t program, uint16_t procedure,
           const google::protobuf::MessageLite& request,
           google::protobuf::MessageLite* reply) override {
    Handler h;
    uint64_t a = PeerAddress(binding);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Logged before the program check and the handler, so refused and failed calls count in
      // Calls and CallsOf too.
      calls_.push_back({a, procedure, request.SerializeAsString()});
      // The handler is copied under the lock and run after its release. It may therefore call
      // SetHandler or Calls on this channel, which would deadlock on the non-recursive mutex
      // otherwise.
      h = handler_;
    }
    if (program != 2345 || !h) return 111;  // ECONNREFUSED
    std::string out;
    int err = h(a, procedure, request.SerializeAsString(), &out);
    if (err != 0) return err;
    // An answer that does not parse as the expected message is reported as 71, EPROTO on Linux.
    return reply->ParseFromString(out) ? 0 : 71;
  }
  uint64_t PeerAddress(RpcBinding* b) override {
    auto* f = reinterpret_cast<FakeBinding*>(b);
    return Addr(f->ip, f->port);
  }
  bool IsPeerLocal(RpcBinding* b) override { return reinterpret_cast<FakeBinding*>(b)->local; }
  uint16_t ServerIndexHint(RpcBinding* b) override {
    return reinterpret_cast<FakeBinding*>(b)->hint.load(std::memory_order_relaxed);
  }
  void SetServerIndexHint(RpcBinding* b, uint16_t idx) override {
    reinterpret_cast<FakeBinding*>(b)->hint.store(idx, std::memory_order_relaxed);
  }

  RpcBinding* BindingOf(uint32_t ip, uint16_t port) { return GetBinding(&ip, 1, port, nullptr); }
  // Returns a copy, so the test can walk it while other threads go on calling.
  std::vector<SentCall> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  int CallsOf(uint16_t proc) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& c : calls_) n += c.procedure == proc;
    return n;
  }
  // The addresses called, in order.
  std::vector<uint64_t> Addresses() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint64_t> out;
    for (auto& c : calls_) out.push_back(c.addr);
    return out;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<uint32_t> localIps_;
  std::map<uint64_t, std::unique_ptr<FakeBinding>> bindings_;
  std::vector<SentCall> calls_;
};

// One server of a location record.
struct Srv {
  uint32_t ip;
  uint16_t port;
  std::string hostname = {};
  std::string topology = {};
};

inline void FillServer(Server* s, const Srv& v) {
  IPAddress* a = s->add_ips();
  a->set_host(static_cast<int32_t>(v.ip));
  a->set_port(v.port);
  if (!v.hostname.empty()) a->set_hostname(v.hostname);
  if (!v.topology.empty()) s->set_topology(v.topology);
}

// A record with these active servers and, when master >= 0, aServers[master] as master.
inline cldb::ContainerInfo Record(uint32_t cid, const std::vector<Srv>& servers, int master = 0) {
  cldb::ContainerInfo ci;
  ci.set_containerid(static_cast<int32_t>(cid));
  for (const Srv& v : servers) FillServer(ci.add_aservers(), v);
  // A master of -1, or an index past the list, leaves the record without a master. That includes
  // the default 0 with an empty server list.
  if (master >= 0 && master < static_cast<int>(servers.size())) {
    FillServer(ci.mutable_mserver(), servers[master]);
  }
  return ci;
}

// Builds the serialized bytes a handler puts in *reply; without records it carries the status
// alone.
inline std::string LookupReply(int status, const std::vector<cldb::ContainerInfo>& recs = {}) {
  cldb::ContainerLookupResponse r;
  r.set_status(status);
  for (auto& c : recs) *r.add_containers() = c;
  return r.SerializeAsString();
}

}  // namespace velk::fs::testing
