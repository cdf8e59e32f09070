// Retrieval's channel over RPC bindings and dispatch queue 1.
#include "rpc/cldb_channel.h"

#include "rpc/binding.h"
#include "runtime/dispatch.h"

namespace velk::fs {

namespace {

// Callback and work area share one heap block, so both outlive the return of Send; once the
// request is handed over, Sent is what frees the block.
struct CallState {
  CldbChannel::Done done = nullptr;
  void* arg = nullptr;
  RpcWorkArea wa;
  static void Sent(void* p, int err) {
    auto* c = static_cast<CallState*>(p);
    CldbChannel::Done d = c->done;
    void* a = c->arg;
    // Freed before the callback runs, which then works from the local copies and may start another
    // request without this block lingering.
    delete c;
    d(a, err);
  }
};

struct Deferred {
  CldbChannel::Done fn = nullptr;
  void* arg = nullptr;
  int err = 0;
  GlobalDispatchWA wa;
  static void Run(void* p, int) {
    auto* d = static_cast<Deferred*>(p);
    CldbChannel::Done f = d->fn;
    void* a = d->arg;
    int e = d->err;
    delete d;
    f(a, e);
  }
};

}  // namespace

RpcCldbChannel::RpcCldbChannel(RpcBinding* const* bindings, int numOfBindings) {
  for (int i = 0; i < numOfBindings; i++) bindings_.push_back(bindings[i]);
}

void RpcCldbChannel::Address(int index, uint32_t* ip, uint16_t* port) const {
  // An index out of range leaves *ip and *port as they were, so the caller must preset them.
  if (index < 0 || index >= NumCldbs()) return;
  *ip = bindings_[index]->LowestPeerIp();
  *port = bindings_[index]->port_;
}

void RpcCldbChannel::Send(int index, uint16_t proc, const google::protobuf::MessageLite* req,
                          google::protobuf::MessageLite* resp, Done done, void* arg) {
  auto* c = new CallState();
  c->done = done;
  c->arg = arg;
  c->wa.encryptMsg_ = true;  // takes effect on secure bindings only
  bindings_[index]->SendRequest(CldbProgram, proc, req, -1, nullptr, 0, nullptr,
                                static_cast<uint32_t>(RpcBinding::TimeoutSeconds()), resp, nullptr,
                                CallState::Sent, c, &c->wa);
}

void RpcCldbChannel::After(int ms, Done fn, void* arg) {
  auto* d = new Deferred();
  d->fn = fn;
  d->arg = arg;
  g_Dispatch.AddTimed(static_cast<uint64_t>(ms), Deferred::Run, d, 0, 0, &d->wa);
}

void RpcCldbChannel::Post(Done fn, void* arg) {
  // Remembers the starter's queue for Finish. One field serves the whole channel, so a channel
  // carries one exchange at a time.
  srcQ_ = g_Dispatch.MyCpuQid();
  auto* d = new Deferred();
  d->fn = fn;
  d->arg = arg;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, Deferred::Run, d, 0, 0, &d->wa);
}

void RpcCldbChannel::Blacklist(const uint32_t* ids, const uint64_t* times, int n) {
  RpcBinding::BlacklistUsersAndCloseConnections(ids, times, n, false);
}

void RpcCldbChannel::Finish(Done cb, void* cbarg, int status) {
  // Started from queue 3, the callback is posted back to queue 3. With 0 (no queue known) or the
  // RPC queue it runs inside this call, before Finish returns.
  if (srcQ_ == 0 || srcQ_ == GlobalDispatch::CpuQ_Rpc) {
    cb(cbarg, status);
    return;
  }
  auto* d = new Deferred();
  d->fn = cb;
  d->arg = cbarg;
  // Run ignores its integer argument and passes on err, so the status must be stored here to reach
  // cb.
  d->err = status;
  g_Dispatch.ExecuteAt(srcQ_, Deferred::Run, d, status, 0, &d->wa);
}

int PopulateVelkServerKeyAwait(RpcBinding* const* bindings, int numOfBindings,
                               const char* clusterName) {
  RpcCldbChannel channel(bindings, numOfBindings);
  return ServerKeyFetch::PopulateVelkServerKeyAwait(&channel, clusterName);
}

}  // namespace velk::fs
