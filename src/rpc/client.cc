#include "rpc/client.h"

#include <atomic>

#include "rpc/binding.h"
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
  return RpcThr::SendRequest(binding, program, procedure, &request, args.reqDataLen,
                             const_cast<iovec*>(args.reqData), reply, args.replyDataLen,
                             args.replyData, args.setup, args.setupArg);
}

void SetCallTimeoutSeconds(int seconds) { RpcBinding::SetTimeoutSeconds(seconds); }
int CallTimeoutSeconds() { return RpcBinding::TimeoutSeconds(); }

int LocalIpAddresses(uint32_t* out, int n) { return RpcThr::GetLocalIpAddresses(out, n); }

uint64_t PeerAddress(RpcBinding* binding) { return binding->GetPeer(); }
bool IsPeerLocal(RpcBinding* binding) { return binding->peerLocal_; }
uint16_t ServerIndexHint(RpcBinding* binding) {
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

}  // namespace velk::fs::rpc
