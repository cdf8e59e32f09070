// Calls on the endpoint's own binding (state Local or Program). The request is
// flattened into a receive context and handed to its program as if it had come
// off a socket; the reply goes straight into the caller's work area, and data
// are copied from the sender's buffers into the receiver's. No socket is used.
#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/rpc_stats.h"
#include "rpc/server.h"

namespace velk::fs {

namespace {
constexpr uint64_t kMaxLocalMsgLen = 0xFFFFFE;
constexpr uint64_t kMaxLocalIovLen = 0xFFFFFF;
// Why a message could not pass between the two sides of a call in this
// process. The reply-side codes are what such a call completes with.
constexpr int kLocalReplySerializeFailed = -1;
constexpr int kLocalSerializeFailed = -2;
constexpr int kLocalReplyParseFailed = -2;
constexpr int kLocalMsgTooBig = -3;
constexpr int kLocalDataTooBig = -4;

uint64_t IovTotal(int iovlen, const iovec* iov) {
  uint64_t n = 0;
  for (int i = 0; i < iovlen; i++) n += iov[i].iov_len;
  return n;
}

// Copies up to `limit` bytes across both lists, element by element; returns the
// bytes copied.
uint64_t CopyIovs(const iovec* src, int srcLen, const iovec* dst, int dstLen, uint64_t limit) {
  uint64_t copied = 0;
  int si = 0, di = 0;
  size_t so = 0, dof = 0;
  while (si < srcLen && di < dstLen && copied < limit) {
    size_t sl = src[si].iov_len - so;
    size_t dl = dst[di].iov_len - dof;
    if (sl == 0) {
      si++;
      so = 0;
      continue;
    }
    if (dl == 0) {
      di++;
      dof = 0;
      continue;
    }
    size_t n = sl < dl ? sl : dl;
    if (n > limit - copied) n = static_cast<size_t>(limit - copied);
    std::memcpy(static_cast<uint8_t*>(dst[di].iov_base) + dof,
                static_cast<const uint8_t*>(src[si].iov_base) + so, n);
    so += n;
    dof += n;
    copied += n;
  }
  return copied;
}

std::string Gather(int iovlen, const iovec* iov) {
  std::string s;
  s.reserve(IovTotal(iovlen, iov));
  for (int i = 0; i < iovlen; i++)
    s.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return s;
}

// The reply message `from` into the caller's reply message: a plain copy for the
// same type, through the wire form for another.
bool CopyReply(const google::protobuf::MessageLite& from, google::protobuf::MessageLite* to) {
  to->Clear();
  if (from.GetTypeName() == to->GetTypeName()) {
    to->CheckTypeAndMergeFrom(from);
    return true;
  }
  std::string s;
  return from.SerializePartialToString(&s) && to->ParsePartialFromString(s) && to->IsInitialized();
}
}  // namespace

void RpcServer::RecordCallerQueue(RpcWorkArea* wa) {
  unsigned q = g_Dispatch.MyCpuQid();
  wa->srcCpuQid_ = q == 0 ? static_cast<unsigned>(GlobalDispatch::CpuQ_Rpc) : q;
}

int RpcServer::FlattenMsgIntoContext(RpcCallContext* ctx, const google::protobuf::MessageLite* msg,
                                     int iovlen, const iovec* iov) {
  const uint64_t iovTotal = IovTotal(iovlen, iov);
  uint64_t len;
  if (msg != nullptr) {
    len = msg->ByteSizeLong();
    if (len > kMaxLocalMsgLen) {
      VELK_TRACE(RPC, Err, "localrpc: msglen %d too large\n", static_cast<int>(len));
      return kLocalMsgTooBig;
    }
    if (iovTotal > RpcBinding::MaxMsgPayloadLen) {
      VELK_TRACE(RPC, Err, "localrpc: iov data len %lld too large\n",
                 static_cast<long long>(iovTotal));
      return kLocalDataTooBig;
    }
  } else if (iovTotal > kMaxLocalIovLen) {
    VELK_TRACE(RPC, Err, "localrpc: iov data len %d too large\n", static_cast<int>(iovTotal));
    return kLocalDataTooBig;
  } else {
    len = iovTotal;
  }
  ctx->ReleaseBuffers();
  if (len > RpcCallContext::TmpAreaLen) {
    ctx->msg = new uint8_t[len];
    ctx->mustFreeMsg = true;
  } else {
    ctx->msg = ctx->tmpArea;
  }
  if (msg != nullptr) {
    // A message without its required fields cannot be serialized.
    if (!msg->IsInitialized() || !msg->SerializeToArray(ctx->msg, static_cast<int>(len))) {
      VELK_TRACE(RPC, Err, "localrpc: body serialize failed\n");
      return kLocalSerializeFailed;
    }
    ctx->dataLen = static_cast<uint32_t>(iovTotal);
  } else {
    uint8_t* p = ctx->msg;
    for (int i = 0; i < iovlen; i++) {
      if (iov[i].iov_len > 0) std::memcpy(p, iov[i].iov_base, iov[i].iov_len);
      p += iov[i].iov_len;
    }
    ctx->dataLen = 0;
  }
  ctx->msgLen = static_cast<uint32_t>(len);
  ctx->decryptedMsg = ctx->msg;
  ctx->decryptedMsgLen = ctx->msgLen;
  ctx->state = ctx->dataLen > 0 ? RpcCallContext::WaitingForDataRead : RpcCallContext::HaveRequest;
  return 0;
}

void RpcServer::LocalRequest(RpcBinding* b, RpcWorkArea* wa) {
  if (wa->procedureId & 0x8000) {
    wa->procedureId &= 0x7FFF;
    wa->doNotTimeout_ = true;
  }
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  wa->moreToRead = 0;
  wa->context = nullptr;
  wa->err = 0;
  wa->state_ = RpcWorkArea::WaitingForReply;
  RpcCallContext* ctx = RpcCallContext::Allocate(-1);
  ctx->program = LookupProgram(wa->programId);
  if (ctx->program == nullptr ||
      FlattenMsgIntoContext(ctx, wa->requestMsg, wa->iovlen, wa->iov) < 0) {
    ctx->Free();
    RpcBinding::CallAllCBs(wa, ENOSYS);
    return;
  }
  ctx->isRequest = true;
  ctx->procedureId = wa->procedureId;
  ctx->hdr.set_program_proc((static_cast<uint32_t>(wa->programId) << 16) | wa->procedureId);
  ctx->hdr.set_request(true);
  ctx->doNotTimeout = true;
  ctx->bindingEpoch = b->epoch_;
  ctx->peerEpoch = b->epoch_;
  if (trace_.load() > 0) {
    uint32_t ip = b->numIps_.load() > 0 ? b->peer_[0].ip_ : 0;
    VELK_TRACE(RPC, Err, ">LRpc %s %d.%d len:%d dlen:%d\n", IpPort(ip, b->port_).c_str(),
               wa->programId, wa->procedureId, static_cast<int>(ctx->msgLen),
               static_cast<int>(ctx->dataLen));
  }
  ctx->localWA = wa;
  RpcConnection* conn = &b->peer_[0];
  ctx->conn = conn;
  CountRpc(&RpcStats::localCallsRecd);
  DispatchNewCall(ctx, conn);
}

void RpcServer::LocalReply(RpcBinding* b, RpcCallContext* ctx, RpcWorkArea* rwa) {
  RpcWorkArea* cwa = ctx->localWA;
  if (trace_.load() > 0) {
    uint32_t ip = b->numIps_.load() > 0 ? b->peer_[0].ip_ : 0;
    VELK_TRACE(RPC, Err, ">Lreply %s %d.%d\n", IpPort(ip, b->port_).c_str(), rwa->programId,
               rwa->procedureId);
  }
  if (cwa == nullptr) {
    // Not a request of a local caller (already answered): nothing to deliver.
    ctx->Free();
    RpcBinding::CallAllCBs(rwa, 116);
    return;
  }
  int err = 0;
  if (rwa->programId == RpcBinding::ReservedProgramId) {
    // A reject, as the receive path reports one from a peer.
    err = rwa->procedureId == RpcBinding::AuthnFailedProc ? kErrInvalidTicket : ENOSYS;
  } else if (rwa->requestMsg != nullptr) {
    if (cwa->replyMsg != nullptr) {
      if (!CopyReply(*rwa->requestMsg, cwa->replyMsg)) err = EPROTO;
    } else {
      std::string s;
      if (!rwa->requestMsg->SerializePartialToString(&s)) {
        VELK_TRACE(RPC, Err, "******* local serialize failed\n");
        err = kLocalReplySerializeFailed;
      } else if (cwa->rawReplyCB != nullptr) {
        cwa->rawReplyCB(static_cast<int>(s.size()), s.data(), cwa->rawReplyCBArg);
      }
    }
    const uint64_t data = IovTotal(rwa->iovlen, rwa->iov);
    if (err == 0 && data > 0) {
      if (cwa->replyMsg == nullptr || data > RpcBinding::MaxMsgPayloadLen) {
        // Nobody could take these data.
        err = EPROTO;
      } else {
        // The caller completes first and takes the data later; the reply's work
        // area waits until then.
        ctx->state = RpcCallContext::WaitingForDataRead;
        ctx->isRequest = false;
        ctx->localWA = rwa;
        ctx->dataLen = static_cast<uint32_t>(data);
        cwa->context = ctx;
        cwa->moreToRead = static_cast<uint32_t>(data);
        RpcBinding::CallAllCBs(cwa, 0);
        return;
      }
    }
  } else {
    // Without a reply message the data are the message.
    std::string s = Gather(rwa->iovlen, rwa->iov);
    if (cwa->replyMsg != nullptr) {
      if (!cwa->replyMsg->ParsePartialFromString(s) || !cwa->replyMsg->IsInitialized()) {
        VELK_TRACE(RPC, Err, "local reply: parse from IOV failed\n");
        err = kLocalReplyParseFailed;
      }
    } else if (cwa->rawReplyCB != nullptr) {
      cwa->rawReplyCB(static_cast<int>(s.size()), s.data(), cwa->rawReplyCBArg);
    }
  }
  cwa->context = nullptr;
  cwa->moreToRead = 0;
  ctx->localWA = nullptr;
  RpcBinding::CallAllCBs(cwa, err);
  ctx->Free();
  RpcBinding::CallAllCBs(rwa, err);
}

void RpcServer::LocalGetData(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  RpcWorkArea* src = ctx->localWA;
  if (src == nullptr || ctx->state != RpcCallContext::WaitingForDataRead) {
    RpcBinding::CallAllCBs(wa, EINVAL);
    return;
  }
  uint64_t cap = IovTotal(wa->iovlen, wa->iov);
  CopyIovs(src->iov, src->iovlen, wa->iov, wa->iovlen, ctx->dataLen);
  // As from a socket: data beyond the receiver's buffers are dropped and the
  // read fails.
  int err = cap < ctx->dataLen ? EPROTO : 0;
  if (src->isReply_) {
    ctx->localWA = nullptr;
    ctx->Free();
    RpcBinding::CallAllCBs(src, 0);
  } else {
    ctx->state = RpcCallContext::HaveRequest;  // the request's data are taken
  }
  RpcBinding::CallAllCBs(wa, err);
}

void RpcServer::LocalRelease(RpcCallContext* ctx, RpcWorkArea* wa) {
  // A request ended without an answer: a local caller has no time-out, so it
  // learns now what a remote one would learn from its timer.
  if (RpcWorkArea* cwa = ctx->localWA) {
    ctx->localWA = nullptr;
    cwa->context = nullptr;
    cwa->moreToRead = 0;
    RpcBinding::CallAllCBs(cwa, ETIMEDOUT);
  }
  ctx->Free();
  RpcBinding::CallAllCBs(wa, 0);
}

}  // namespace velk::fs
