#include "rpc/client.h"

#include "rpc/binding.h"
#include "rpc/rpcthr.h"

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

}  // namespace velk::fs::rpc
