// GTraceProgram: the trace program (777, procedure GTraceProc 1) over the
// process's trace object GT. The endpoint does not export it; a process that
// wants its trace steered from outside exports it (RpcServer::ExportProgram).
// Like program 3001 it serves only loopback peers or authenticated callers of a
// secure endpoint, unless remote administration is allowed; others get 13.
#ifndef VELK_RPC_TRACE_PROGRAM_H_
#define VELK_RPC_TRACE_PROGRAM_H_

#include "rpc/server.h"

namespace velk::fs {

class GTraceProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 777;  // GTraceProgramId
  GTraceProgram() : RpcProgram(kProgramId) {}
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t msgLen,
                      void* msg) override;
};

}  // namespace velk::fs

#endif  // VELK_RPC_TRACE_PROGRAM_H_
