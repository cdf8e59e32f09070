/*
 * Forwards the container location cache's RPC needs to the process's real RPC layer. The class
 * keeps no state of its own, so one shared instance serves all callers, and bindings pass through
 * as the RPC layer hands them out.
 */
#include "client/rpc_channel.h"

#include "rpc/client.h"

namespace velk::fs {
namespace {

class RealRpcChannel : public RpcChannel {
 public:
  RpcBinding* GetBinding(const uint32_t* ips, int numIps, uint16_t port,
                         const char* clusterName) override {
    rpc::Peer p;
    p.ips = ips;
    p.numIps = numIps;
    p.port = port;
    p.clusterName = clusterName;
    return rpc::GetBinding(p);
  }
  RpcBinding* GetCldbBinding(const uint32_t* ips, int numIps, uint16_t port,
                             const char* clusterName) override {
    rpc::Peer p;
    p.ips = ips;
    p.numIps = numIps;
    p.port = port;
    p.clusterName = clusterName;
    // The one difference from GetBinding: without it a CLDB would be contacted with the default
    // key type.
    p.keyType = CldbKey;
    return rpc::GetBinding(p);
  }
  int Call(RpcBinding* binding, uint16_t program, uint16_t procedure,
           const google::protobuf::MessageLite& request,
           google::protobuf::MessageLite* reply) override {
    return rpc::Call(binding, program, procedure, request, reply);
  }
  uint64_t PeerAddress(RpcBinding* binding) override { return rpc::PeerAddress(binding); }
  bool IsPeerLocal(RpcBinding* binding) override { return rpc::IsPeerLocal(binding); }
  uint16_t ServerIndexHint(RpcBinding* binding) override { return rpc::ServerIndexHint(binding); }
  void SetServerIndexHint(RpcBinding* binding, uint16_t idx) override {
    rpc::SetServerIndexHint(binding, idx);
  }
};

}  // namespace

RpcChannel* DefaultRpcChannel() {
  // Held by pointer so that no destructor runs at exit, while other threads may still be making
  // calls.
  static RealRpcChannel* channel = new RealRpcChannel();  // never destroyed
  return channel;
}

}  // namespace velk::fs
