// What the container location cache needs of the RPC layer, behind one small
// interface: making bindings, the blocking call, and the few facts it reads of a
// binding. The default forwards to rpc/client.h; unit tests put a scripted
// channel with bindings of their own in its place. Implementations are called
// from any application thread at once and must be thread-safe.
#ifndef VELK_CLIENT_RPC_CHANNEL_H_
#define VELK_CLIENT_RPC_CHANNEL_H_

#include <cstdint>

namespace google::protobuf {
class MessageLite;
}

namespace velk::fs {

class RpcBinding;

class RpcChannel {
 public:
  virtual ~RpcChannel() = default;
  // The binding of the server at these IPv4 addresses (host order) and port;
  // always returns one, the same object for the same server.
  virtual RpcBinding* GetBinding(const uint32_t* ips, int numIps, uint16_t port,
                                 const char* clusterName) = 0;
  // The same for a CLDB, which a secure cluster reaches with the user's ticket.
  virtual RpcBinding* GetCldbBinding(const uint32_t* ips, int numIps, uint16_t port,
                                     const char* clusterName) {
    return GetBinding(ips, numIps, port, clusterName);
  }
  // The blocking call; 0 when a reply was parsed into `reply`, else an errno.
  virtual int Call(RpcBinding* binding, uint16_t program, uint16_t procedure,
                   const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite* reply) = 0;
  // IPv4 << 32 | port of the server.
  virtual uint64_t PeerAddress(RpcBinding* binding) = 0;
  // The server runs on this host.
  virtual bool IsPeerLocal(RpcBinding* binding) = 0;
  // The per-binding row hint of the container caches (relaxed, shared by all).
  virtual uint16_t ServerIndexHint(RpcBinding* binding) = 0;
  virtual void SetServerIndexHint(RpcBinding* binding, uint16_t idx) = 0;
};

// The channel over the real RPC layer (process-wide, never destroyed).
RpcChannel* DefaultRpcChannel();

}  // namespace velk::fs

#endif  // VELK_CLIENT_RPC_CHANNEL_H_
