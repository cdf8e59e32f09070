// Replies, rejects, releases and data reads of the engine.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/rpc_stats.h"
#include "rpc/server.h"

namespace velk::fs {

// The result can be null, so SendReply and NewReply take the in-process path only when a server is
// present.
static RpcServer* Srv() { return g_Server.load(std::memory_order_acquire); }

// Resets the fields a former use may have left behind, since RejectCall hands in recycled work
// areas and a stale buffer list or file descriptor would end up in the new reply. The sealing
// flag, program id and procedure id are not set here; both callers fill them in afterwards.
void RpcBinding::PrepareReplyWA(RpcWorkArea* wa, RpcCallContext* ctx, CallbackFunc cb, void* arg) {
  wa->sendfileFd_ = -1;
  wa->sendfileBaseAddr_ = nullptr;
  wa->requestMsg = nullptr;
  wa->replyMsg = nullptr;
  wa->callBinding = this;
  wa->context = ctx;
  wa->iovlen = 0;
  wa->iov = nullptr;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->relCB_ = nullptr;
  wa->isReply_ = true;
  wa->wasRemembered_ = false;
  wa->isAuthRequest_ = false;
  wa->conn = nullptr;
}

void RpcBinding::SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                           int srcFd, uint8_t* srcBaseAddr, int iovlen, iovec* iov, CallbackFunc cb,
                           void* arg, RpcWorkArea* wa) {
  PrepareReplyWA(wa, ctx, cb, arg);
  // A reply of a program is sealed on a secure binding like every other frame
  // after the handshake; only rejects choose (RejectCall).
  wa->encryptMsg_ = true;
  // Without a resolved program the id comes from the upper 16 bits of the header word: 0x00020005
  // gives program 2.
  wa->programId = ctx->program != nullptr ? static_cast<uint16_t>(ctx->program->programId_)
                                          : static_cast<uint16_t>(ctx->hdr.program_proc() >> 16);
  wa->procedureId = ctx->procedureId;
  if (srcFd >= 0) {
    wa->sendfileFd_ = srcFd;
    wa->sendfileBaseAddr_ = srcBaseAddr;
  }
  // The reply travels in requestMsg, because NewReply passes that field to FormatMsg; replyMsg
  // stays null.
  wa->requestMsg = reply;
  wa->iovlen = iovlen;
  wa->iov = iov;
  if (RpcServer::IsInProcess(this) && Srv() != nullptr) {
    RpcServer::RecordCallerQueue(wa);
    Srv()->LocalReply(this, ctx, wa);
    return;
  }
  PostToRpc(wa, NewReply);
}

// Ends a context whose call is over. In WaitingForDataRead its dataLen bytes are still unread on
// the socket, so a program that replies without fetching 4096 bytes of data has those 4096
// discarded here; otherwise they would be taken for the next message. A context from an older
// epoch is only freed.
void RpcBinding::ConsumeStaleOrFreeContext(RpcCallContext* ctx, RpcBinding* b) {
  RpcServer* s = Srv();
  if (ctx->state == RpcCallContext::WaitingForDataRead && b->epoch_ == ctx->bindingEpoch &&
      ctx->sock >= 0 && s != nullptr) {
    // Copied now because the context is gone by the time DataArrived needs the socket.
    RpcConnection* c = ctx->conn;
    int sock = ctx->sock;
    uint32_t left = ctx->dataLen;
    // Detach the connection only while it still points at this context; it may be serving another
    // call.
    if (c != nullptr && c->readDataMode_ && c->callContext_ == ctx) {
      c->getdataWA_ = nullptr;
      c->callContext_ = nullptr;
      c->readDataMode_ = false;
    }
    s->DiscardData(ctx, left);
    ctx->Free();
    s->DataArrived(sock, b->listenPort_);
    return;
  }
  ctx->Free();
}

// Second half of SendReply and RejectCall, run through PostToRpc. The context is taken out of the
// work area first, because it is given up on each path below while the work area lives on until
// its callback.
void RpcBinding::NewReply(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBinding* b = wa->callBinding;
  RpcCallContext* ctx = wa->context;
  wa->context = nullptr;
  // SendReply has already diverted in-process replies, but RejectCall posts without that test, so
  // its rejects are diverted here.
  if (RpcServer::IsInProcess(b) && Srv() != nullptr) {
    Srv()->LocalReply(b, ctx, wa);
    return;
  }
  // Must come before the key choice: a binding that is not secure would otherwise find no key and
  // fail with ESTALE.
  if (!b->secure_) wa->encryptMsg_ = false;
  wa->timeoutSeconds_ = static_cast<uint32_t>(timeoutSeconds_.load());
  RememberWA(wa, ctx->doNotTimeout);
  // The binding has changed epoch since the request came in, so the reply is dropped rather than
  // sent into a different session.
  if (b->epoch_ != ctx->bindingEpoch) {
    ctx->Free();
    CallAllCBs(wa, ESTALE);
    return;
  }
  const Key* key = nullptr;
  if (wa->encryptMsg_) {
    // The answer to an authentication request is sealed with the ticket's user key, other replies
    // with the current session key. A missing key fails the reply instead of letting it go out
    // unsealed.
    if (ctx->isAuthRequest) {
      key = b->ticketObtained_ != nullptr ? &b->ticketObtained_->userkey() : nullptr;
    } else {
      key = b->sessionKeys_.current;
    }
    if (key == nullptr) {
      ctx->Free();
      CallAllCBs(wa, ESTALE);
      return;
    }
  }
  bool closeAll = false;
  int r = b->FormatMsg(wa, false, ctx->doNotTimeout, false, false, key, wa->programId,
                       wa->procedureId, ctx->callId, ctx->peerEpoch, ctx->sequenceNo, ctx->connId,
                       wa->requestMsg, wa->iovlen, wa->iov, &closeAll);
  wa->seqNo = ctx->sequenceNo;
  if (RpcTraceLevel() > 0 && !(wa->programId == 2345 && wa->procedureId == 33)) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err, "<Rpc %s %d.%d e:%d seq:%lld len:%d\n", IpPort(ip, b->port_).c_str(),
               wa->programId, wa->procedureId, ctx->peerEpoch,
               static_cast<long long>(ctx->sequenceNo), r);
  }
  // FormatMsg and the trace above still read the context, so it can be given up no earlier. From
  // here on ctx must not be touched.
  ConsumeStaleOrFreeContext(ctx, b);
  if (r < 0) {
    CallAllCBs(wa, r);
    if (closeAll) b->CloseAllConnections(62);
    return;
  }
  ConnectState st = b->State();
  if (st == Failed || st == Unusable) {
    CallAllCBs(wa, -107);
    return;
  }
  // A reply parked for a connecting binding is counted too; one dropped for a failed or unusable
  // binding is not.
  CountRpc(&RpcStats::bytesSent, static_cast<uint64_t>(r));
  if (st == Connecting) {
    b->AppendConnectList(wa);
    return;
  }
  b->XmitOnAnyConnection(wa, false);
}

namespace {
// Completion callback of a reject. No caller waits for the work area, so it goes onto the list of
// the queue it completes on, which may differ from the one it was taken from.
void RejectedCall(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->ReleaseOwned();
  unsigned q = g_Dispatch.MyCpuQid();
  wa->next = RpcWorkArea::avail_[q];
  RpcWorkArea::avail_[q] = wa;
}
}  // namespace

void RpcBinding::RejectCall(RpcCallContext* ctx, uint16_t procedureId, bool encryptMsg) {
  // During a started read the connection still holds this context and the receiver's buffers, and
  // NewReply would free the context under it.
  VELK_ASSERT(ctx->state != RpcCallContext::InitiatedDataRead, "fs/rpc/rpcbinding");
  unsigned q = g_Dispatch.MyCpuQid();
  RpcWorkArea* wa = nullptr;
  // Threads without a queue share list 0, so they take no work area from it.
  if (q != 0 && RpcWorkArea::avail_[q] != nullptr) {
    wa = RpcWorkArea::avail_[q];
    RpcWorkArea::avail_[q] = wa->next;
    wa->next = nullptr;
  } else {
    wa = new RpcWorkArea();
  }
  // The work area is its own callback argument, which lets RejectedCall recycle it.
  PrepareReplyWA(wa, ctx, RejectedCall, wa);
  wa->encryptMsg_ = encryptMsg;
  wa->programId = ReservedProgramId;
  wa->procedureId = procedureId;
  PostToRpc(wa, NewReply);
}

namespace {
// Ends a call without sending anything. Unread data are consumed only in the same epoch; otherwise
// the context is just freed and the caller gets ESTALE.
void ReleaseResourcesInternal(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBinding* b = wa->callBinding;
  RpcCallContext* ctx = wa->context;
  wa->context = nullptr;
  if (b->epoch_ == ctx->bindingEpoch) {
    RpcBinding::ConsumeStaleOrFreeContext(ctx, b);
    RpcBinding::CallAllCBs(wa, 0);
  } else {
    ctx->Free();
    RpcBinding::CallAllCBs(wa, ESTALE);
  }
}

void GetDataStartCB(void* arg, int) { RpcBinding::GetDataStart(static_cast<RpcWorkArea*>(arg)); }

void CloseIncomingOnRpc(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBinding* b = wa->callBinding;
  RpcCallContext* ctx = wa->context;
  // The connection id must match as well, so that a connection object which has since taken
  // another id is left open. The callback gets 0 even if nothing was closed, and the context is
  // not freed.
  if (b->epoch_ == ctx->bindingEpoch && ctx->conn != nullptr && ctx->conn->sock_ >= 0 &&
      ctx->conn->myConnId_ == ctx->myConnId) {
    ctx->conn->CloseConnection(ECONNABORTED, false);
  }
  RpcBinding::CallAllCBs(wa, 0);
}
}  // namespace

void RpcBinding::ReleaseResources(RpcCallContext* ctx, CallbackFunc cb, void* arg,
                                  RpcWorkArea* wa) {
  wa->context = ctx;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->callBinding = this;
  wa->relCB_ = nullptr;
  wa->replyMsg = nullptr;
  wa->isReply_ = true;
  wa->wasRemembered_ = false;
  if (RpcServer::IsInProcess(this)) {
    RpcServer::RecordCallerQueue(wa);
    RpcServer::LocalRelease(ctx, wa);
    return;
  }
  PostToRpc(wa, ReleaseResourcesInternal);
}

uint32_t RpcBinding::GetGetdataLen(RpcCallContext* ctx) { return ctx->dataLen; }

// The buffer array is kept by pointer and its lengths may be shortened, so it must stay valid
// until the callback and its lengths should not be relied on afterwards.
void RpcBinding::GetData(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc cb, void* arg,
                         RpcWorkArea* wa) {
  wa->callBinding = this;
  wa->context = ctx;
  wa->conn = ctx->conn;
  wa->iov = iov;
  wa->iovlen = iovlen;
  wa->iovIdx = 0;
  wa->bytesReadInIov = 0;
  wa->surplus_ = 0;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->relCB_ = nullptr;
  wa->wasRemembered_ = false;
  if (RpcServer::IsInProcess(this)) {
    RpcServer::RecordCallerQueue(wa);
    RpcServer::LocalGetData(wa);
    return;
  }
  // Already on the Rpc queue, the read starts inline and the origin queue is recorded by hand.
  if (g_Dispatch.MyCpuQid() == GlobalDispatch::CpuQ_Rpc) {
    wa->srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    GetDataStart(wa);
  } else {
    PostToRpc(wa, GetDataStartCB);
  }
}

namespace {
// Cuts the receiver's buffer list to exactly `need` bytes (the last buffer used
// is shortened); a list that holds less is left whole.
void CutToLength(RpcWorkArea* wa, uint32_t need) {
  // With need 5000 and two buffers of 4096, the first is kept, the second is cut to 904 and iovlen
  // stays 2. With need 0 the loop does not run and iovlen becomes 0.
  int i = 0;
  uint64_t acc = 0;
  for (; i < wa->iovlen && acc < need; i++) {
    if (acc + wa->iov[i].iov_len >= need) {
      wa->iov[i].iov_len = need - acc;
      acc = need;
      i++;
      break;
    }
    acc += wa->iov[i].iov_len;
  }
  wa->iovlen = i;
}
}  // namespace

void RpcBinding::GetDataStart(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  RpcBinding* b = wa->callBinding;
  RpcServer* s = Srv();
  wa->timeoutSeconds_ = static_cast<uint32_t>(timeoutSeconds_.load());
  RememberWA(wa, ctx->doNotTimeout);
  if (ctx->state == RpcCallContext::CallFailed) {
    if (RpcTraceLevel() > 4) {
      VELK_TRACE(RPC, Err, "ctx %p, state CallFailed, sock %d\n", static_cast<void*>(ctx),
                 ctx->sock);
    }
    // A request's context stays with its program until the reply or release.
    if (!ctx->isRequest) ctx->Free();
    CallAllCBs(wa, ENOTCONN);
    return;
  }
  // Capacity of the receiver's buffers; what does not fit is discarded and the
  // read fails with EPROTO.
  uint64_t cap = 0;
  // Summed before CutToLength shortens the buffers, because the surplus below is computed from the
  // full capacity.
  for (int i = 0; i < wa->iovlen; i++) cap += wa->iov[i].iov_len;
  if (ctx->state == RpcCallContext::HaveWholeMsg) {
    const uint8_t* src = ctx->wholeData != nullptr ? ctx->wholeData : ctx->msg + ctx->msgLen;
    // Data taken from the read-ahead are the data a read from the socket would
    // have given: the buffer list is cut to them in the same way.
    if (ctx->wholeData != nullptr) CutToLength(wa, ctx->dataLen);
    uint32_t left = ctx->dataLen;
    // For 100 bytes of data and buffers of 60, 60 are copied, left ends at 40 and the read fails
    // with EPROTO.
    for (int i = 0; i < wa->iovlen && left > 0; i++) {
      uint32_t n = wa->iov[i].iov_len < left ? static_cast<uint32_t>(wa->iov[i].iov_len) : left;
      std::memcpy(wa->iov[i].iov_base, src, n);
      src += n;
      left -= n;
    }
    bool isReq = ctx->isRequest;
    if (!isReq) ctx->Free();
    CallAllCBs(wa, left > 0 ? EPROTO : 0);
    return;
  }
  // For example a second GetData while the first is in progress; the context is left alone for
  // that read.
  if (ctx->state != RpcCallContext::WaitingForDataRead) {
    CallAllCBs(wa, EINVAL);
    return;
  }
  RpcConnection* c = ctx->conn;
  if (b->epoch_ == ctx->bindingEpoch && c != nullptr && c->sock_ >= 0 &&
      c->connectState_ == Connected && b->State() != Unusable) {
    VELK_ASSERT(c->callContext_ == ctx, "fs/rpc/rpcbinding");
    VELK_ASSERT(c->readDataMode_, "fs/rpc/rpcbinding");
    VELK_ASSERT(c->getdataWA_ == nullptr, "fs/rpc/rpcbinding");
    uint32_t need = ctx->dataLen;
    CutToLength(wa, need);
    // With 5000 bytes due and room for 4096, the surplus is 904; when the buffers suffice it is 0.
    wa->surplus_ = cap < need ? static_cast<uint32_t>(need - cap) : 0;
    // States and pointers are set before DataArrived, which continues reading on the socket and
    // needs to find this work area. Nothing touches wa or ctx after that call.
    ctx->state = RpcCallContext::InitiatedDataRead;
    wa->state_ = RpcWorkArea::InDataRead;
    wa->conn = c;
    c->getdataWA_ = wa;
    int sock = c->sock_;
    s->DataArrived(sock, b->listenPort_);
    return;
  }
  if (RpcTraceLevel() > 4) {
    VELK_TRACE(RPC, Err, "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
               static_cast<void*>(ctx), ctx->bindingEpoch, b->epoch_, b->State());
  }
  if (c != nullptr && c->callContext_ == ctx) {
    c->callContext_ = nullptr;
    c->readDataMode_ = false;
  }
  if (ctx->sock >= 0) s->RemoveContextForSocket(ctx->sock);
  // A request's context is kept but marked, so a later GetData ends with ENOTCONN and the reply or
  // release still has a context to free.
  if (!ctx->isRequest) {
    ctx->Free();
  } else {
    ctx->state = RpcCallContext::CallFailed;
  }
  CallAllCBs(wa, ESTALE);
}

// The close is posted so that the connection is examined and closed in CloseIncomingOnRpc, not on
// the caller's thread. The caller still owes the context a reply or release.
void RpcBinding::CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc cb, void* arg,
                                         RpcWorkArea* wa) {
  wa->context = ctx;
  wa->callBinding = this;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->wasRemembered_ = false;
  PostToRpc(wa, CloseIncomingOnRpc);
}

}  // namespace velk::fs
