/*
 * Passes plain functions on binding handles through to the engine's static classes. A blocking
 * call is the overlapping pair run back to back: StartCall hands the request to the RPC thread,
 * Wait collects its result. Served programs go the other way: WaitForCall takes one call with its
 * context, and that context comes back through Reply or Reject. The runtime must be started before
 * calls are made; StartAndExport does so, or only adds programs when a port is already listened
 * on.
 */
#include "rpc/client.h"

#include <atomic>
#include <mutex>

#include "rpc/binding.h"
#include "rpc/cldb_channel.h"
#include "rpc/rpcthr.h"
#include "rpc/topology.h"

namespace velk::fs::rpc {

int Start(uint16_t port, const char* clusterName, int numThreads) {
  return RpcThr::Initialize(port, clusterName, numThreads);
}

RpcBinding* GetBinding(const Peer& peer) {
  return RpcBinding::GetBindingTo(peer.numIps, peer.ips, peer.port, 0, 0, false, peer.clusterName,
                                  peer.keyType, peer.clusterName != nullptr, peer.secure);
}

int Call(RpcBinding* binding, uint16_t program, uint16_t procedure,
         const google::protobuf::MessageLite& request, google::protobuf::MessageLite* reply,
         const CallArgs& args) {
  return Wait(StartCall(binding, program, procedure, request, reply, args));
}

PendingCall* StartCall(RpcBinding* binding, uint16_t program, uint16_t procedure,
                       const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* reply, const CallArgs& args) {
  // The fields of args are passed on by value, so the CallArgs itself may be a temporary; only
  // what its pointers name must live until Wait returns.
  return RpcThr::StartRequest(binding, program, procedure, &request, args.reqDataLen,
                              const_cast<iovec*>(args.reqData), reply, args.replyDataLen,
                              args.replyData, args.setup, args.setupArg);
}

int Wait(PendingCall* call) { return RpcThr::WaitRequest(call); }

int WaitAll(PendingCall* const* calls, int n, int* errs) {
  int first = 0;
  // A failed call does not end the loop, since each handle is freed only by its own wait. Results
  // 0, ETIMEDOUT, EPROTO return ETIMEDOUT; n of 0 returns 0.
  for (int i = 0; i < n; i++) {
    int e = RpcThr::WaitRequest(calls[i]);
    if (errs != nullptr) errs[i] = e;
    if (first == 0) first = e;
  }
  return first;
}

void SetCallTimeoutSeconds(int seconds) { RpcBinding::SetTimeoutSeconds(seconds); }
int CallTimeoutSeconds() { return RpcBinding::TimeoutSeconds(); }

int LocalIpAddresses(uint32_t* out, int n) { return RpcThr::GetLocalIpAddresses(out, n); }

uint64_t PeerAddress(RpcBinding* binding) { return binding->GetPeer(); }
bool IsPeerLocal(RpcBinding* binding) { return binding->peerLocal_; }
uint16_t ServerIndexHint(RpcBinding* binding) {
  // serverIdx is not itself atomic, so both accessors go through an atomic view to avoid a data
  // race; relaxed order promises nothing about other memory.
  return std::atomic_ref<uint16_t>(binding->serverIdx).load(std::memory_order_relaxed);
}
void SetServerIndexHint(RpcBinding* binding, uint16_t idx) {
  std::atomic_ref<uint16_t>(binding->serverIdx).store(idx, std::memory_order_relaxed);
}

void SortActiveServers(cldb::ContainerInfo* ci, const char* myTopology, int len) {
  Topology::SortActiveServers(ci, myTopology, len);
}
void SortMirrorContainers(cldb::ContainerRootLookupResponse* resp, const char* myTopology,
                          int len) {
  Topology::SortMirrorContainers(resp, myTopology, len);
}

uint16_t ListenPort() { return RpcBinding::ListenPort.load(); }

int StartAndExport(uint16_t port, const char* clusterName, int numPrograms, const int* programs) {
  static std::mutex m;
  // Held across the test and the start: of two threads arriving together one initializes, and the
  // other then finds the port set and only exports.
  std::lock_guard<std::mutex> g(m);
  if (ListenPort() == 0) {
    int r = RpcThr::Initialize(port, clusterName, 0, numPrograms, programs);
    if (r <= 0 || ListenPort() == 0) return r;
  } else {
    for (int i = 0; i < numPrograms; i++) ExportProgram(programs[i]);
  }
  return ListenPort();
}

void ExportProgram(int programId) {
  RpcThr::ExportProgram(new RpcProgram(static_cast<uint32_t>(programId)));
}

RpcBinding* GetRawBinding(const uint32_t* ips, int numIps, uint16_t port, uint16_t srcPort,
                          const char* clusterName, ServerKeyType keyType) {
  // The last argument is false, so a raw binding is not secure even with a cluster name;
  // GetBinding passes the peer's own choice there.
  return RpcBinding::GetBindingTo(numIps, ips, port, srcPort, 0, false, clusterName, keyType,
                                  clusterName != nullptr, false);
}

uint32_t PeerLowestIp(RpcBinding* binding) { return binding->LowestPeerIp(); }
uint16_t PeerPort(RpcBinding* binding) { return binding->port_; }
void SetDoNotTimeout(RpcBinding* binding) { binding->doNotTimeout_ = 1; }
void SetAllowImpersonation(RpcBinding* binding) { binding->allowImpersonation_ = 1; }

int RawCall(RpcBinding* binding, uint16_t program, uint16_t procedure, const void* request,
            int requestLen, RawReplyFn onReply, void* arg) {
  // The iovec can live on this stack frame because the call blocks until completion. requestLen
  // must not be negative: the cast would make it huge.
  iovec v{const_cast<void*>(request), static_cast<size_t>(requestLen)};
  return RpcThr::SendRawRequest(binding, program, procedure, 1, &v, onReply, arg);
}

IncomingCall WaitForCall() {
  IncomingCall c;
  int msgLen = 0;
  uint8_t* msg = nullptr;
  RpcCallContext* ctx =
      RpcThr::JavaFetchNewCall(&c.binding, &c.program, &c.procedure, &msgLen, &msg);
  c.context = ctx;
  c.msg = msg;
  c.msgLen = msgLen;
  c.allowImpersonation = ctx->allowImpersonation;
  c.validCreds = ctx->validCreds;
  c.keyType = ctx->keyType;
  // Points into the context instead of copying, so it must not be read once the context has gone
  // to Reply or Reject.
  c.creds = &ctx->creds;
  return c;
}

int Reply(RpcBinding* binding, void* context, const void* bytes, int len) {
  iovec v{const_cast<void*>(bytes), static_cast<size_t>(len)};
  return RpcThr::SendReply(binding, static_cast<RpcCallContext*>(context), nullptr, 1, &v);
}

int Reject(RpcBinding* binding, void* context) {
  return RpcThr::RejectCall(binding, static_cast<RpcCallContext*>(context));
}

int PopulateServerKey(RpcBinding* const* cldbs, int numCldbs, const char* clusterName) {
  return PopulateVelkServerKeyAwait(cldbs, numCldbs, clusterName);
}

void BlacklistUsers(const uint32_t* uids, const uint64_t* times, int count, bool reinit) {
  RpcBinding::BlacklistUsersAndCloseConnections(uids, times, count, reinit);
}

void RemoveFromBlacklist(const uint32_t* uids, int count) {
  RpcBinding::RemoveFromBlacklist(uids, count);
}

}  // namespace velk::fs::rpc
