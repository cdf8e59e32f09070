#include "fs_service.h"

#include "proto/fileserver.pb.h"
#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace velk::testcluster {

FsService::FsService(const Options& o, const Layout& l, Control* c, int index)
    : RpcProgram(kFsProgram), opt_(o), layout_(l), control_(c), index_(index) {}

void FsService::RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                               void* msg) {
  if (opt_.secure && !ctx->validCreds) {
    RpcThr::RejectCall(b, ctx);
    return;
  }
  control_->Serve(b, ctx, proc, len, msg,
                  [this](uint16_t p, const std::string& req, RpcBinding* bb, RpcCallContext* c) {
                    return Handle(p, req, bb, c);
                  });
}

Reply FsService::Handle(uint16_t proc, const std::string& req, RpcBinding*, RpcCallContext*) {
  Reply r;
  if (proc == FsNullProc) {
    auto resp = std::make_unique<FsNullProcResponse>();
    (void)req;
    r.msg = std::move(resp);
  }
  return r;
}

}  // namespace velk::testcluster
