/*
 * Answers one trace request: parse it, check the peer, run it against GT, and send the status or
 * result in a reply that is freed once sent.
 */
#include "rpc/trace_program.h"

#include <cerrno>

#include "common/trace_program.h"
#include "rpc/admin.h"
#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/workarea.h"

namespace velk::fs {

namespace {

// Lives on the heap because the reply and its work area must outlast RequestArrived; ReplySent
// deletes both.
struct GTraceWA {
  GTraceResponse resp;
  RpcWorkArea rpcWA;
};

void ReplySent(void* arg, int) { delete static_cast<GTraceWA*>(arg); }

}  // namespace

void GTraceProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure,
                                   uint32_t msgLen, void* msg) {
  if (procedure != GTraceProc) {
    binding->RejectCall(ctx);
    return;
  }
  auto* w = new GTraceWA();
  GTraceRequest req;
  uint32_t peer = ctx->conn != nullptr ? ctx->conn->ip_ : 0;
  // Parsing comes first, so a malformed request gets EINVAL whatever its peer.
  if (!req.ParsePartialFromArray(msg, static_cast<int>(msgLen)) || !req.IsInitialized()) {
    w->resp.set_status(EINVAL);
  } else if (!RpcAdminServer::PeerAllowed(ctx, peer)) {
    w->resp.set_status(EACCES);
  } else {
    HandleGTraceRequest(GT, req, &w->resp);
  }
  binding->SendReply(ctx, &w->resp, -1, nullptr, 0, nullptr, ReplySent, w, &w->rpcWA);
}

}  // namespace velk::fs
