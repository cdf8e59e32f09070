// RpcAdminServer: program 3001 of every endpoint: read or set the RPC trace
// level, list the bindings and connections page by page, drop the connections to
// one host. Runs on queue 1. Calls are served only to peers on loopback, or to
// authenticated callers of a secure endpoint, unless remote administration is
// allowed (SetAllowRemote, or VELK_RPCADMIN_ALLOW_REMOTE=1 in the environment).
#ifndef VELK_RPC_ADMIN_H_
#define VELK_RPC_ADMIN_H_

#include "proto/rpcadminserver.pb.h"
#include "rpc/server.h"

namespace velk::fs {

class RpcAdminServer : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 3001;
  static constexpr int kSnapshotLifeMs = 2000;
  RpcAdminServer();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t msgLen,
                      void* msg) override;

  static void SetAllowRemote(bool allow);
  // Whether a call that came with ctx may use the program.
  static bool PeerAllowed(const RpcCallContext* ctx, uint32_t peerIp);
  // Appends entries [start, start + pageSize) of the snapshot to reply.
  static void CopyNumConnections(QueryBindingsResponse* reply, const QueryBindingsResponse& snap,
                                 int start, int pageSize);

  bool iteratorInUse_ = false;
  bool iteratorValid_ = false;
  QueryBindingsResponse bindingsIterator_;
  struct RpcAdminTimerWA {
    RpcAdminServer* adminServer = nullptr;
    GlobalDispatchWA dispWA;
  } timerWA_;
  bool timerArmed_ = false;
};

extern int MAX_CONNECTIONS_IN_PROTOBUF;

}  // namespace velk::fs

#endif  // VELK_RPC_ADMIN_H_
