// The receive path: cuts the byte stream of a socket into frames, checks every
// length and the header and message, and hands requests to their programs and
// replies to their calls. Runs on the RPC thread only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/frame_auth.h"
#include "rpc/frame_security.h"
#include "rpc/server.h"

namespace velk::fs {

namespace {
// Widens each byte before shifting; a plain uint8_t would promote to signed int and overflow when
// shifted by 24.
uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t BE16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
// The ticket and message lengths are little-endian, unlike the total and header lengths. The bytes
// 10 27 00 give 0x002710, or 10000.
uint32_t LE24(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
constexpr uint32_t kTmp = RpcCallContext::TmpAreaLen;
}  // namespace

// The connection that owns the socket's stream (and its read-ahead), or null
// before the first frame of an accepted socket has made one.
static RpcConnection* StreamOwner(int sock, const RpcCallContext* ctx) {
  // The context's connection is used just when it still owns this socket; otherwise its read-ahead
  // would belong to another stream.
  RpcConnection* c = ctx->conn;
  if (c != nullptr && c->sock_ == sock) return c;
  return RpcBinding::LookupConnection(sock);
}

// The error of a stream that its peer ended (a read of 0 bytes): the socket's
// own error when it has one, else ECONNRESET.
static int EndOfStreamError(int sock) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e == 0) e = ECONNRESET;
  return e;
}

// read() of a frame's piece: from the read-ahead first; a small piece fills it
// from the socket with one read, a large one is read directly.
static ssize_t ReadPiece(int sock, RpcConnection* c, uint8_t* buf, size_t n) {
  // Without a connection there is no place to keep surplus bytes, so exactly the piece is read.
  if (c == nullptr) return read(sock, buf, n);
  if (c->raPos_ < c->raLen_) {
    size_t k = c->raLen_ - c->raPos_;
    if (k > n) k = n;
    std::memcpy(buf, c->raBuf_.get() + c->raPos_, k);
    c->raPos_ += static_cast<uint32_t>(k);
    return static_cast<ssize_t>(k);
  }
  // Reached only with the read-ahead used up, so reading straight from the socket cannot put bytes
  // out of order.
  if (n >= RpcConnection::kReadAhead) return read(sock, buf, n);
  // Reports the drained socket as EAGAIN without a system call.
  if (c->raDry_) {
    errno = EAGAIN;
    return -1;
  }
  if (c->raBuf_ == nullptr) c->raBuf_.reset(new uint8_t[RpcConnection::kReadAhead]);
  ssize_t r = read(sock, c->raBuf_.get(), RpcConnection::kReadAhead);
  // The buffer positions are left alone here, still equal to each other, so the read-ahead stays
  // empty after an error or the end of the stream.
  if (r <= 0) return r;
  // A short read drained the socket: with edge-triggered events, further
  // bytes come with a new readable event.
  c->raDry_ = !c->raHup_ && r < static_cast<ssize_t>(RpcConnection::kReadAhead);
  size_t k = static_cast<size_t>(r) < n ? static_cast<size_t>(r) : n;
  std::memcpy(buf, c->raBuf_.get(), k);
  c->raPos_ = static_cast<uint32_t>(k);
  c->raLen_ = static_cast<uint32_t>(r);
  return static_cast<ssize_t>(k);
}

// Reads until buf holds size bytes, then moves to the next state. bytesRecd keeps the progress
// between calls, so a call that ran out of bytes must be repeated with the same buf and size.
// Returns 1 when complete, 0 when the socket is empty, or a negative errno. The size must not be
// 0: a read of no bytes returns 0 and would pass for the end of the stream.
int RpcServer::ReadAndChangeState(int sock, RpcCallContext* ctx, uint8_t* buf, uint32_t size,
                                  RpcCallContext::States next) {
  RpcConnection* owner = StreamOwner(sock, ctx);
  for (;;) {
    ssize_t n = ReadPiece(sock, owner, buf + ctx->bytesRecd, size - ctx->bytesRecd);
    // Saved at once, because tracing may change errno.
    int e = errno;
    if (trace_.load() > 1) {
      VELK_TRACE(RPC, Err, "read(%d) ask %d, ret %d, errno %d\n", sock,
                 static_cast<int>(size - ctx->bytesRecd), static_cast<int>(n), n < 0 ? e : 0);
    }
    if (n > 0) {
      ctx->bytesRecd += static_cast<uint32_t>(n);
      ctx->lastByteEra = RpcBinding::CurrentEra();
      if (ctx->bytesRecd == size) {
        if (trace_.load() > 1) VELK_TRACE(RPC, Err, "state %d ---> %d\n", ctx->state, next);
        // Cleared here so that the next piece starts at the beginning of its buffer.
        ctx->bytesRecd = 0;
        ctx->state = next;
        return 1;
      }
      continue;
    }
    if (n == 0) return -EndOfStreamError(sock);
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    return -e;
  }
}

// The scatter version of ReadAndChangeState, for a frame's data. The position is kept in the work
// area (iovIdx and bytesReadInIov) and in bytesRecd, which is not cleared at the end because
// DataArrived compares it with the wanted length. A return of 1 may mean just that one batch of
// buffers is full.
int RpcServer::ReadvAndChangeState(int sock, RpcCallContext* ctx, RpcWorkArea* wa, uint32_t size,
                                   RpcCallContext::States next) {
  RpcConnection* owner = StreamOwner(sock, ctx);
  for (;;) {
    int cnt = wa->iovlen - wa->iovIdx;
    // Linux accepts at most 1024 buffers in one readv, so longer lists go in batches.
    if (cnt > 1024) cnt = 1024;
    if (cnt <= 0) {
      ctx->state = next;
      return 1;
    }
    iovec v[1024];
    for (int i = 0; i < cnt; i++) v[i] = wa->iov[wa->iovIdx + i];
    // The first buffer may be partly filled from an earlier read; the copy in v is adjusted and
    // the caller's list stays unchanged.
    v[0].iov_base = static_cast<uint8_t*>(v[0].iov_base) + wa->bytesReadInIov;
    v[0].iov_len -= wa->bytesReadInIov;
    size_t batch = 0;
    for (int i = 0; i < cnt; i++) batch += v[i].iov_len;
    ssize_t n;
    size_t take = 0;
    if (owner != nullptr && owner->raPos_ < owner->raLen_) {
      size_t avail = owner->raLen_ - owner->raPos_;
      // The copy stops at the end of this frame's wanted data, so that bytes of a following frame
      // stay in the read-ahead.
      size_t left = size > ctx->bytesRecd ? size - ctx->bytesRecd : 0;
      take = avail < batch ? avail : batch;
      if (take > left) take = left;
    }
    if (take > 0) {
      // Bytes already read ahead go first, copied into the buffers.
      const uint8_t* src = owner->raBuf_.get() + owner->raPos_;
      size_t done = 0;
      for (int i = 0; i < cnt && done < take; i++) {
        size_t k = v[i].iov_len < take - done ? v[i].iov_len : take - done;
        std::memcpy(v[i].iov_base, src + done, k);
        done += k;
      }
      owner->raPos_ += static_cast<uint32_t>(take);
      n = static_cast<ssize_t>(take);
    } else {
      n = readv(sock, v, cnt);
    }
    int e = errno;
    if (trace_.load() > 1) {
      VELK_TRACE(RPC, Err, "readv(%d) mtr %d, ret %d, errno %d\n", sock,
                 static_cast<int>(size - ctx->bytesRecd), static_cast<int>(n), n < 0 ? e : 0);
    }
    if (n > 0) {
      ctx->bytesRecd += static_cast<uint32_t>(n);
      ctx->lastByteEra = RpcBinding::CurrentEra();
      size_t left = static_cast<size_t>(n);
      // Moves the position past the bytes just received. With buffers of 100 and 50 bytes and 120
      // received, the first is finished, leaving iovIdx at 1 and bytesReadInIov at 20.
      while (left > 0) {
        size_t room = wa->iov[wa->iovIdx].iov_len - wa->bytesReadInIov;
        if (left >= room) {
          left -= room;
          wa->iovIdx++;
          wa->bytesReadInIov = 0;
        } else {
          wa->bytesReadInIov += static_cast<uint32_t>(left);
          left = 0;
        }
      }
      // A filled batch also ends the call, even when size is not reached; DataArrived then starts
      // the next batch.
      if (ctx->bytesRecd >= size || static_cast<size_t>(n) == batch) {
        ctx->state = next;
        return 1;
      }
      continue;
    }
    if (n == 0) return -EndOfStreamError(sock);
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    return -e;
  }
}

// Drops the socket's context before closing, so ctx must not be used afterwards. A socket that has
// no connection yet is only taken off the listen set. The return of -1 lets callers end with this
// call and pass the result up.
int RpcServer::CloseSocket(int sock, RpcCallContext* ctx, int err) {
  if (ctx != nullptr) RemoveContextForSocket(sock);
  if (RpcConnection* c = RpcBinding::LookupConnection(sock)) {
    c->CloseConnection(err, false);
  } else {
    RemoveSocketFromListen(sock);
  }
  return -1;
}

bool RpcServer::ValidateRpcHeader(RpcCallContext* ctx, const uint8_t* h) {
  return FrameAuth::ValidateHeader(ctx, h, trace_.load());
}

bool RpcServer::ValidateRequest(RpcCallContext* ctx, int sock, uint16_t srcPort) {
  return FrameAuth::ValidateMessage(this, ctx, sock, srcPort, trace_.load());
}

// Runs from the queue chosen in DispatchNewCall and relies on conn, program and the decrypted
// message having been set in the context by then.
void RpcServer::DefaultNewCallDispatcher(void* arg, int) {
  auto* ctx = static_cast<RpcCallContext*>(arg);
  ctx->program->RequestArrived(ctx->conn->binding_, ctx, ctx->procedureId, ctx->decryptedMsgLen,
                               ctx->decryptedMsg);
}

// Shared by socket, ONC and local requests. It fills in the caller's rights, then hands the
// context to the program's own dispatch function if there is one, else to a queue. The callers
// read nothing from ctx after this call, as the program may already have finished with it.
void RpcServer::DispatchNewCall(RpcCallContext* ctx, RpcConnection* conn) {
  ctx->conn = conn;
  RpcBinding* b = conn->binding_;
  if (b->secure_) {
    // Cleared first, so that a ticket without user credentials leaves none behind and validCreds
    // is false.
    ctx->creds.Clear();
    ctx->validCreds = false;
    if (b->ticketObtained_ != nullptr && b->ticketObtained_->has_usercreds()) {
      ctx->creds = b->ticketObtained_->usercreds();
      ctx->validCreds = true;
    }
    ctx->allowImpersonation = b->allowImpersonation_ != 0;
  } else {
    ctx->allowImpersonation = true;
  }
  RpcProgram* p = ctx->program;
  if (DispatchFunc f = p->dispatchFunc_.load()) {
    f(b, ctx);
    return;
  }
  int q = p->CpuQ(ctx->procedureId);
  // A queue number out of range falls back to the RPC queue.
  if (q < 0 || q >= GlobalDispatch::CpuQ_Max) q = GlobalDispatch::CpuQ_Rpc;
  g_Dispatch.CompleteOnQueue(static_cast<unsigned>(q), DefaultNewCallDispatcher, ctx, 0,
                             &ctx->globalWA, numInlineNewCalls);
}

// Steps after both checks: the connection, the security state, and handing the
// frame on. Returns 1 when the caller goes on with the next frame, 0 when the
// socket's data is left for a receiver, -1 when the socket was closed.
int RpcServer::DeliverFrame(RpcCallContext* ctx, int sock, uint16_t srcPort, bool*) {
  uint32_t peerIp = 0;
  uint16_t peerPort = 0;
  RpcConnection* conn = ctx->conn;
  if (conn == nullptr) conn = RpcBinding::LookupConnection(sock);
  if (conn == nullptr) conn = GetConnectionTo(ctx, sock, srcPort);
  if (conn == nullptr) {
    RpcBinding::GetPeer(sock, &peerIp, &peerPort);
    VELK_TRACE(RPC, Err, "Unable to obtain binding for request from %s. Closing connection\n",
               IpPort(peerIp, peerPort).c_str());
    return CloseSocket(sock, ctx, 72);
  }
  // Set before the checks below, because IsReplayAttack needs the connection.
  ctx->conn = conn;
  CountRpc(&RpcStats::bytesRecd, static_cast<uint64_t>(ctx->totalLen) + 13);
  RpcBinding* b = conn->binding_;
  const uint32_t prog = ctx->hdr.program_proc() >> 16;
  const bool isReq = ctx->hdr.request();
  ctx->isRequest = isReq;
  if (ctx->msgEncrypted && !b->secure_) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err,
               "Received encrypted message on non-secure binding from %s. Closing "
               "connection\n",
               IpPort(ip, b->port_).c_str());
    return CloseSocket(sock, ctx, 14);
  }
  // The exception is a reply from the reserved program, that is, a reject: it may arrive
  // unencrypted even on a secure binding.
  if (!ctx->msgEncrypted && b->secure_ && (isReq || prog != RpcBinding::ReservedProgramId)) {
    uint32_t ip = b->LowestPeerIp();
    VELK_TRACE(RPC, Err,
               "Received an unencrypted %s (%d.%d) on secure binding from %s. "
               "Closing connection\n",
               isReq ? "request" : "response", prog, ctx->procedureId,
               IpPort(ip, b->port_).c_str());
    return CloseSocket(sock, ctx, 14);
  }
  // Must follow the two encryption checks, since a frame that proved the session key authenticates
  // the connection here.
  FrameAuth::AfterSecurityState(ctx, conn, trace_.load());
  if (ctx->msgEncrypted && isReq && FrameAuth::IsReplayAttack(ctx, trace_.load())) {
    return CloseSocket(sock, ctx, 14);
  }
  ctx->connId = ctx->hdr.has_connid() ? ctx->hdr.connid() : 0;
  if (ctx->state != RpcCallContext::HaveWholeMsg && ctx->dataLen > 0) {
    // Data already read ahead are taken with the frame, so the frames behind
    // them are read on without waiting for the receiver's buffers.
    RpcConnection* owner = StreamOwner(sock, ctx);
    // All of the data must be there, or none is taken. With 500 bytes unread and a dataLen of 300,
    // the data are copied out and the next frame begins in the remaining 200. The frame then
    // counts as whole.
    if (owner != nullptr && owner->raLen_ - owner->raPos_ >= ctx->dataLen) {
      ctx->wholeData = new uint8_t[ctx->dataLen];
      std::memcpy(ctx->wholeData, owner->raBuf_.get() + owner->raPos_, ctx->dataLen);
      owner->raPos_ += ctx->dataLen;
      ctx->state = RpcCallContext::HaveWholeMsg;
    }
  }
  const bool whole = ctx->state == RpcCallContext::HaveWholeMsg;
  // Kept in a local because the context may be gone once the request has been dispatched or the
  // reply completed.
  const bool dataOnSocket = ctx->dataLen > 0 && !whole;
  // Parks the socket: reading stops until the receiver asks for the data, and the connection
  // remembers which context they belong to.
  auto enterDataMode = [&]() {
    ctx->state = RpcCallContext::WaitingForDataRead;
    ctx->myConnId = conn->myConnId_;
    conn->readDataMode_ = true;
    conn->callContext_ = ctx;
    RemoveSocketFromRead(sock, srcPort);
  };
  if (isReq) {
    CountRpc(&RpcStats::callsRecd);
    ctx->bindingEpoch = b->epoch_;
    ctx->peerEpoch = ctx->hdr.epoch();
    ctx->myConnId = conn->myConnId_;
    if (trace_.load() > 0 && !(prog == 2345 && ctx->procedureId == 33)) {
      RpcPrintTimeStamp();
      VELK_TRACE(RPC, Err, ">NewCall%s %d.%d e:%d seq:%lld len:%d mtr:%d\n",
                 IpPort(conn->ip_, b->port_).c_str(), prog, ctx->procedureId, ctx->hdr.epoch(),
                 static_cast<long long>(ctx->sequenceNo), static_cast<int>(ctx->totalLen),
                 static_cast<int>(ctx->dataLen));
    }
    // Both branches come before the dispatch. The program may ask for the data at once, and
    // without data on the socket the next frame needs a fresh context.
    if (dataOnSocket) {
      enterDataMode();
    } else {
      DisassociateContextFromSocket(ctx);
    }
    DispatchNewCall(ctx, conn);
    return dataOnSocket ? 0 : 1;
  }
  // A reply.
  auto dropFrame = [&]() -> int {
    // Unread data have to be passed over, or their bytes would be parsed as the length prefix of
    // the next frame.
    if (dataOnSocket) {
      DiscardData(ctx, ctx->dataLen);
      ctx->Free();
      return 1;
    }
    DisassociateContextFromSocket(ctx);
    ctx->Free();
    return 1;
  };
  // Handled before the reply is matched to a call: an authentication failure concerns the whole
  // connection, so it is closed with kErrInvalidTicket.
  if (prog == RpcBinding::ReservedProgramId && ctx->procedureId == RpcBinding::AuthnFailedProc) {
    DisassociateContextFromSocket(ctx);
    ctx->Free();
    conn->CloseConnection(kErrInvalidTicket, false);
    return -1;
  }
  // A reply of an earlier incarnation of the binding, a second reply of a call
  // already completed, or one for a call never sent: it completes nothing.
  auto dropUnmatched = [&](const char* why) -> int {
    VELK_TRACE(RPC, Warn, "Dropping reply %d.%d from %s, call %u e:%u seq:%llu mtr:%u: %s\n", prog,
               ctx->procedureId, IpPort(conn->ip_, b->port_).c_str(), ctx->hdr.callid(),
               ctx->hdr.epoch(), static_cast<unsigned long long>(ctx->hdr.sequence()), ctx->dataLen,
               why);
    return dropFrame();
  };
  // Tested before the lookup, because RetrieveCallWA takes the call out of the table and a stale
  // reply must not do that.
  if (ctx->hdr.epoch() != b->epoch_) return dropUnmatched("stale epoch");
  RpcWorkArea* wa = RpcBinding::RetrieveCallWA(ctx->hdr.callid(), ctx->hdr.epoch());
  if (wa == nullptr) return dropUnmatched("no such call");
  if (trace_.load() > 0 && !(prog == 2345 && ctx->procedureId == 33)) {
    RpcPrintTimeStamp();
    VELK_TRACE(RPC, Err, "<Reply %s %d.%d e:%d seq:%lld len:%d mtr:%d\n",
               IpPort(conn->ip_, b->port_).c_str(), prog, ctx->procedureId, ctx->hdr.epoch(),
               static_cast<long long>(ctx->sequenceNo), static_cast<int>(ctx->totalLen),
               static_cast<int>(ctx->dataLen));
  }
  ctx->peerEpoch = ctx->hdr.epoch();
  ctx->bindingEpoch = b->epoch_;
  wa->err = EPROTO;
  // Completes the call according to how far its sending got. While it is still being transmitted,
  // the result is only recorded, as the send is using the work area. A call waiting to be sent
  // again leaves the transmit queue first, so it cannot go out after completion. Otherwise the
  // callbacks run now.
  auto finish = [&](RpcWorkArea* w, int err) {
    if (w->state_ == RpcWorkArea::Xmitting) {
      w->responseReceived_ = true;
      w->err = err;
    } else if (w->state_ == RpcWorkArea::WaitingToXmit) {
      bool found = false;
      w->callBinding->RemoveFromXmitQueue(w, &found);
      RpcBinding::CallAllCBs(w, err);
    } else {
      w->state_ = RpcWorkArea::InDispatch;
      RpcBinding::CallAllCBs(w, err);
    }
  };
  // The connection id is compared only on secure bindings. A mismatch means the stream cannot be
  // relied on to answer the right calls, so the connection is closed as well.
  if (wa->seqNo != ctx->hdr.sequence() || (b->secure_ && wa->connId != ctx->connId) ||
      wa->callId != ctx->hdr.callid()) {
    VELK_TRACE(RPC, Err, "Wrong call, closing connection\n");
    // The call has left the call table: it completes now, then the stream goes.
    wa->context = nullptr;
    DisassociateContextFromSocket(ctx);
    ctx->Free();
    finish(wa, EPROTO);
    conn->CloseConnection(EPROTO, false);
    return -1;
  }
  bool isReject = prog == RpcBinding::ReservedProgramId;
  int err = EPROTO;
  if (isReject) {
    err = ctx->procedureId == RpcBinding::AuthnFailedProc ? kErrInvalidTicket : ENOSYS;
  } else if (wa->replyMsg == nullptr) {
    // The callback runs before the context is released, since the message bytes belong to it and
    // are not valid later.
    if (wa->rawReplyCB != nullptr) {
      wa->rawReplyCB(static_cast<int>(ctx->decryptedMsgLen), ctx->decryptedMsg, wa->rawReplyCBArg);
    }
    // Parsing and the check for required fields are separate steps; if either fails, err keeps its
    // EPROTO from above.
    err = 0;
  } else if (wa->replyMsg->ParsePartialFromArray(ctx->decryptedMsg,
                                                 static_cast<int>(ctx->decryptedMsgLen)) &&
             wa->replyMsg->IsInitialized()) {
    err = 0;
  }
  wa->conn = conn;
  // Data go to the caller of an accepted reply unless it asked for the raw
  // reply message only; otherwise they are discarded.
  if (ctx->dataLen > 0 && err == 0 && (wa->replyMsg != nullptr || wa->rawReplyCB == nullptr)) {
    // The work area must know the context and the amount of data before finish runs, because the
    // callback may ask for the data immediately. The context now stays alive for that read.
    wa->context = ctx;
    wa->moreToRead = ctx->dataLen;
    if (dataOnSocket) {
      enterDataMode();
    } else {
      DisassociateContextFromSocket(ctx);
    }
    finish(wa, err);
    return dataOnSocket ? 0 : 1;
  }
  wa->context = nullptr;
  wa->moreToRead = 0;
  // The frame is dropped before the call completes, since a callback may reuse the work area or
  // start new traffic.
  int r = dropFrame();
  finish(wa, err);
  return r;
}

// State machine for one socket, looping over frames until the socket has no more bytes, a receiver
// must act first, or the socket is closed. Progress lives in the context and not on the stack, so
// the next readable event continues in the middle of a piece. Returns 0 to wait and -1 after a
// close.
int RpcServer::DataArrived(int sock, uint16_t srcPort) {
  for (;;) {
    // Looked up on every pass, because the previous step may have handed the context to a program
    // or freed it.
    RpcCallContext* ctx = LookupOrCreateContext(sock);
    int r;
    switch (ctx->state) {
      case RpcCallContext::Init:
        ctx->bytesRecd = 0;
        if (srcPort != 0 && srcPort == portONC_.load(std::memory_order_relaxed)) {
          ctx->state = RpcCallContext::ReadingONCLen;
          continue;
        }
        ctx->state = RpcCallContext::ReadingTotalLen;
        [[fallthrough]];
      case RpcCallContext::ReadingTotalLen: {
        if (!ctx->isSecure) {
          RpcConnection* c = ctx->conn != nullptr ? ctx->conn : RpcBinding::LookupConnection(sock);
          ctx->conn = c;
          // Chooses between the 15-byte and the 11-byte prefix. Before the first frame has made a
          // connection, the cluster-wide setting decides.
          ctx->isSecure =
              c != nullptr ? c->binding_->secure_ != 0 : RpcBinding::partOfSecureCluster.load();
        }
        r = ReadAndChangeState(sock, ctx, ctx->tmpArea, ctx->isSecure ? 15 : 11,
                               RpcCallContext::HaveTotalLen);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        [[fallthrough]];
      }
      case RpcCallContext::HaveTotalLen: {
        const uint8_t* p = ctx->tmpArea;
        uint32_t total = BE32(p);
        uint32_t peerIp = 0;
        uint16_t peerPort = 0;
        // A total of 0 carries no frame: the prefix is already consumed, and the next one is read.
        if (total == 0) {
          ctx->state = RpcCallContext::Init;
          continue;
        }
        // The peer's address is only needed for the trace, so it is fetched just on these paths.
        auto bad = [&]() { RpcBinding::GetPeer(sock, &peerIp, &peerPort); };
        if (total < RpcBinding::MinTotalLen || total > RpcBinding::MaxTotalLen) {
          bad();
          VELK_TRACE(RPC, Err, "totalLen bad, %u, received from %s\n", total,
                     IpPort(peerIp, peerPort).c_str());
          return CloseSocket(sock, ctx, 7);
        }
        uint32_t rest;
        if (ctx->isSecure) {
          ctx->msgEncrypted = (p[4] & 1) != 0;
          ctx->ticketLen = LE24(p + 5);
          ctx->hdrLen = static_cast<uint16_t>(BE16(p + 8));
          ctx->msgLen = LE24(p + 10);
          ctx->hdrXor = p[13];
          ctx->msgXor = p[14];
          // Prefix bytes behind the 4-byte total, which the total includes: 15 - 4 = 11 here and
          // 11 - 4 = 7 in the branch below.
          rest = 11;
        } else {
          ctx->msgEncrypted = false;
          ctx->ticketLen = 0;
          ctx->hdrLen = static_cast<uint16_t>(BE16(p + 4));
          ctx->msgLen = LE24(p + 6);
          ctx->hdrXor = p[9];
          ctx->msgXor = p[10];
          rest = 7;
        }
        if (ctx->hdrLen < RpcBinding::MinHdrLen || ctx->hdrLen > RpcBinding::MaxHdrLen) {
          bad();
          VELK_TRACE(RPC, Err, "hdrlen bad, %d, received from %s\n", ctx->hdrLen,
                     IpPort(peerIp, peerPort).c_str());
          return CloseSocket(sock, ctx, 7);
        }
        // This check keeps the subtraction for dataLen below from wrapping around. A secure frame
        // with total 1000, ticket 100, header 60 and message 200 needs 371; totalLen becomes 989
        // and dataLen 989 - 360 = 629.
        uint64_t need = static_cast<uint64_t>(rest) + ctx->ticketLen + ctx->hdrLen + ctx->msgLen;
        if (total < need) {
          bad();
          VELK_TRACE(RPC, Err,
                     "lengths all wrong total=%u, ticket=%u, hdr=%d, msg=%u, received from "
                     "%s\n",
                     total, ctx->ticketLen, ctx->hdrLen, ctx->msgLen,
                     IpPort(peerIp, peerPort).c_str());
          return CloseSocket(sock, ctx, 7);
        }
        if (trace_.load() > 1) {
          bad();
          VELK_TRACE(RPC, Err,
                     "*** Start: tLen %u, ticketLen %u, hdrLen %d, reqLen %u, received from "
                     "%s\n",
                     total, ctx->ticketLen, ctx->hdrLen, ctx->msgLen,
                     IpPort(peerIp, peerPort).c_str());
        }
        ctx->totalLen = total - rest;
        uint32_t thm = ctx->ticketLen + ctx->hdrLen + ctx->msgLen;
        ctx->dataLen = ctx->totalLen - thm;
        ctx->bytesRecd = 0;
        // Picks the fewest reads that fit tmpArea: the whole frame, else everything but the data,
        // else ticket and header alone with the message read later into a buffer of its own size.
        if (ctx->totalLen <= kTmp) {
          ctx->state = RpcCallContext::ReadingWholeMsg;
        } else if (thm <= kTmp) {
          ctx->state = RpcCallContext::ReadingHdrAndRequest;
        } else {
          uint32_t th = ctx->ticketLen + ctx->hdrLen;
          if (th > kTmp) {
            ctx->hdrBuf = new uint8_t[th];
            ctx->mustFreeHdrBuf = true;
          } else {
            ctx->hdrBuf = ctx->tmpArea;
          }
          ctx->state = RpcCallContext::ReadingHdr;
        }
        continue;
      }
      case RpcCallContext::ReadingWholeMsg:
        r = ReadAndChangeState(sock, ctx, ctx->tmpArea, ctx->totalLen,
                               RpcCallContext::HaveWholeMsg);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        continue;
      case RpcCallContext::ReadingHdrAndRequest:
        r = ReadAndChangeState(sock, ctx, ctx->tmpArea, ctx->ticketLen + ctx->hdrLen + ctx->msgLen,
                               RpcCallContext::HaveHdrAndRequest);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        continue;
      case RpcCallContext::ReadingHdr:
        r = ReadAndChangeState(sock, ctx, ctx->hdrBuf, ctx->ticketLen + ctx->hdrLen,
                               RpcCallContext::HaveHdr);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        continue;
      case RpcCallContext::HaveWholeMsg:
      case RpcCallContext::HaveHdrAndRequest:
      case RpcCallContext::HaveHdr:
      case RpcCallContext::HaveRequest: {
        RpcCallContext::States st = ctx->state;
        // HaveRequest comes from the split read, whose header was checked on an earlier pass, so
        // only the message check remains.
        if (st != RpcCallContext::HaveRequest) {
          const uint8_t* base = st == RpcCallContext::HaveHdr ? ctx->hdrBuf : ctx->tmpArea;
          // The ticket comes first in the buffer and the header directly behind it.
          bool ok = ValidateRpcHeader(ctx, base + ctx->ticketLen);
          if (ok) {
            ctx->procedureId = static_cast<uint16_t>(ctx->hdr.program_proc() & 0xFFFF);
            ctx->doNotTimeout = ctx->hdr.has_donottimeout() && ctx->hdr.donottimeout();
            ctx->sequenceNo = ctx->hdr.sequence();
            ctx->callId = ctx->hdr.callid();
            if (ctx->hdr.request()) {
              uint32_t prog = ctx->hdr.program_proc() >> 16;
              // An unknown program is refused here, before a large message is allocated and read.
              ctx->program = LookupProgram(prog);
              if (ctx->program == nullptr) {
                VELK_TRACE(RPC, Err,
                           st == RpcCallContext::HaveHdr
                               ? "prog: %d, proc %d, RpcProgram not found.\n"
                               : "prog: %d, proc %d, RpcProgram not found\n",
                           prog, ctx->procedureId);
                return CloseSocket(sock, ctx, 38);
              }
            }
          }
          if (!ok) {
            if (!ctx->authnFailure) return CloseSocket(sock, ctx, 14);
            // Counts the bytes of this frame still on the socket; they must be skipped before the
            // reject so that the stream stays on a frame boundary. With only the header read, a
            // message of 5000 and data of 300 leave 5300.
            uint32_t unread = st == RpcCallContext::HaveWholeMsg ? 0
                              : st == RpcCallContext::HaveHdr    ? ctx->msgLen + ctx->dataLen
                                                                 : ctx->dataLen;
            ctx->dataLen = unread;
            ctx->state =
                unread > 0 ? RpcCallContext::AuthnFailed : RpcCallContext::AuthnFailedRejectCall;
            continue;
          }
          if (st == RpcCallContext::HaveHdr) {
            // The parsed header is in ctx->hdr by now, so its raw bytes can go. The message may
            // then reuse tmpArea, which overwrites them.
            if (ctx->mustFreeHdrBuf) delete[] ctx->hdrBuf;
            ctx->hdrBuf = nullptr;
            ctx->mustFreeHdrBuf = false;
            if (ctx->msgLen > kTmp) {
              ctx->msg = new uint8_t[ctx->msgLen];
              ctx->mustFreeMsg = true;
            } else {
              ctx->msg = ctx->tmpArea;
            }
            ctx->bytesRecd = 0;
            // An empty message skips the read, as a read of size 0 would look like the end of the
            // stream.
            if (ctx->msgLen == 0) {
              ctx->state = RpcCallContext::HaveRequest;
            } else {
              ctx->state = RpcCallContext::ReadingRequest;
            }
            continue;
          }
          ctx->msg = ctx->tmpArea + ctx->ticketLen + ctx->hdrLen;
        }
        if (!ValidateRequest(ctx, sock, srcPort)) {
          if (!ctx->authnFailure) return CloseSocket(sock, ctx, 14);
          // In a whole frame the data are already in tmpArea, so there is nothing to skip and the
          // reject follows directly.
          ctx->state = ctx->dataLen > 0 && st != RpcCallContext::HaveWholeMsg
                           ? RpcCallContext::AuthnFailed
                           : RpcCallContext::AuthnFailedRejectCall;
          continue;
        }
        bool unused = false;
        r = DeliverFrame(ctx, sock, srcPort, &unused);
        if (r <= 0) return r;
        continue;
      }
      case RpcCallContext::ReadingRequest:
        r = ReadAndChangeState(sock, ctx, ctx->msg, ctx->msgLen, RpcCallContext::HaveRequest);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        continue;
      case RpcCallContext::WaitingForDataRead:
        return 0;  // the receiver has not asked for the data yet
      case RpcCallContext::InitiatedDataRead:
        ctx->state = RpcCallContext::DataReadStarted;
        // From here on, bytesRecd counts the frame's data.
        ctx->bytesRecd = 0;
        [[fallthrough]];
      case RpcCallContext::DataReadStarted:
      case RpcCallContext::ReadingData: {
        RpcConnection* c = ctx->conn;
        RpcWorkArea* wa = c != nullptr ? c->getdataWA_ : nullptr;
        if (wa == nullptr) {
          if (trace_.load() > 0) {
            VELK_TRACE(RPC, Err, "in DataReadStarted, dataWA not found, closing socket, ctx %p\n",
                       static_cast<void*>(ctx));
          }
          return CloseSocket(sock, ctx, 110);
        }
        // surplus_ is the part of the data that does not go into the receiver's buffers. With
        // dataLen 1000 and a surplus of 200, 800 bytes are read, 200 are discarded, and the read
        // completes with EPROTO.
        uint32_t want = ctx->dataLen - wa->surplus_;
        if (ctx->state == RpcCallContext::DataReadStarted && wa->iovIdx < wa->iovlen &&
            ctx->bytesRecd < want) {
          if (trace_.load() > 2) VELK_TRACE(RPC, Err, "GetData: asking for %d\n", want);
          r = ReadvAndChangeState(sock, ctx, wa, want, RpcCallContext::ReadingData);
          if (r < 0) {
            VELK_TRACE(RPC, Err, "Getdata: socket closed\n");
            return CloseSocket(sock, ctx, -r);
          }
          if (r == 0) {
            int one = 1;
            // Acknowledges at once so that the peer goes on sending the rest. The option does not
            // stick on Linux, so it is set again on each wait.
            setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            return 0;
          }
        }
        // With 3000 buffers and full reads, this takes rounds of 1024, 1024 and 952.
        if (wa->iovIdx < wa->iovlen && ctx->bytesRecd < want) {
          ctx->state = RpcCallContext::DataReadStarted;  // next batch of buffers
          continue;
        }
        if (trace_.load() > 2) {
          RpcPrintTimeStamp();
          VELK_TRACE(RPC, Err, "GetData: got %d\n", static_cast<int>(ctx->bytesRecd));
        }
        // The connection leaves data mode before the callback runs, since the callback may start
        // another read; the surplus is saved because the work area is reset with it.
        uint32_t surplus = wa->surplus_;
        wa->surplus_ = 0;
        c->getdataWA_ = nullptr;
        c->callContext_ = nullptr;
        c->readDataMode_ = false;
        if (surplus > 0) {
          DiscardData(ctx, surplus);
        } else {
          DisassociateContextFromSocket(ctx);
        }
        // A reply's context ends with its data, while a request's context is still needed by its
        // program to answer.
        if (!ctx->isRequest) ctx->Free();
        RpcBinding::CallAllCBs(wa, surplus > 0 ? EPROTO : 0);
        continue;
      }
      case RpcCallContext::ConsumeStale:
      case RpcCallContext::AuthnFailed: {
        // Skips unwanted bytes in pieces of at most tmpArea's size, using it as scratch space.
        // dataLen falls only after a complete piece, so a resumed read computes the same n and
        // continues at bytesRecd.
        uint32_t n = ctx->dataLen < kTmp ? ctx->dataLen : kTmp;
        bool authn = ctx->state == RpcCallContext::AuthnFailed;
        if (n == 0) {
          if (authn) {
            ctx->state = RpcCallContext::AuthnFailedRejectCall;
          } else {
            DisassociateContextFromSocket(ctx);
            ctx->Free();
          }
          continue;
        }
        r = ReadAndChangeState(sock, ctx, ctx->tmpArea, n,
                               authn ? RpcCallContext::AuthnFailedConsumeMore
                                     : RpcCallContext::ConsumedOneStaleSegment);
        if (r == 0) return 0;
        if (r < 0) return CloseSocket(sock, ctx, -r);
        ctx->dataLen -= n;
        // ReadAndChangeState has set an intermediate state; it goes back to the skipping state,
        // which finds the end when n is 0.
        ctx->state = authn ? RpcCallContext::AuthnFailed : RpcCallContext::ConsumeStale;
        continue;
      }
      case RpcCallContext::AuthnFailedRejectCall: {
        // Detached first, because the context goes on to RejectCall while the next pass of the
        // loop starts a new one.
        DisassociateContextFromSocket(ctx);
        RpcConnection* c = RpcBinding::LookupConnection(sock);
        if (c == nullptr)
          c = RpcBinding::CreateAnon(sock, RpcBinding::GetPeerIp(sock), srcPort, false);
        ctx->conn = c;
        ctx->bindingEpoch = c->binding_->epoch_;
        ctx->peerEpoch = ++RpcBinding::RpcBindingEpoch;
        // Marks the frame as completely read, so that no data are expected from the socket for it.
        ctx->state = RpcCallContext::HaveWholeMsg;
        ctx->dataLen = 0;
        c->binding_->RejectCall(ctx, RpcBinding::AuthnFailedProc, false);
        continue;
      }
      case RpcCallContext::ReadingONCLen:
      case RpcCallContext::HaveONCLen:
      case RpcCallContext::ReadingONCHeader:
      case RpcCallContext::HaveONCHeader:
        r = OncDataArrived(sock, ctx, srcPort);
        // A result of 1 means the record was handed on, and the next one on this socket may
        // already be waiting.
        if (r <= 0) return r;
        continue;
      default:
        // A state without a case here means the machine has lost its place in the stream, so the
        // process ends instead of misreading frames.
        VELK_TRACE(RPC, Err, "Data not handled yet\n");
        std::exit(1);
    }
  }
}

}  // namespace velk::fs
