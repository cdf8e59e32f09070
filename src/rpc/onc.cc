// ONC RPC records on the endpoint's ONC port, their replies, and the client
// restrictions of the accept path: the white list and the ONC accept subnets.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/trace.h"
#include "rpc/server.h"

namespace velk::fs {

namespace {
// Bounds on a record's length once the mark bit is masked off; a record outside them closes the
// connection before its body is read.
constexpr uint32_t kMaxOncRecordLen = 131571;
constexpr uint32_t kMinOncRecordLen = 24;  // the six words of a call header
constexpr int kWhiteListEntries = 50;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsVersion3 = 3;
constexpr uint32_t kNfsWrite = 7;

uint32_t BE32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t promotes to signed int, and shifting a byte
  // of 0x80 or more by 24 would overflow it.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
}  // namespace

// Takes one record from its length word to dispatch. The cases fall through, so a call resumes in
// the state where the socket last ran dry. DataArrived goes on looping on 1, and leaves on 0
// (waiting for bytes or for a receiver) or -1 (socket closed).
int RpcServer::OncDataArrived(int sock, RpcCallContext* ctx, uint16_t srcPort) {
  const int trace = trace_.load();
  int r;
  switch (ctx->state) {
    case RpcCallContext::ReadingONCLen:
      r = ReadAndChangeState(sock, ctx, ctx->tmpArea, 4, RpcCallContext::HaveONCLen);
      if (r == 0) return 0;
      if (r < 0) return CloseSocket(sock, ctx, -r);
      [[fallthrough]];
    case RpcCallContext::HaveONCLen: {
      // Record mark: the top bit marks the last fragment, the rest is the length.
      uint32_t len = BE32(ctx->tmpArea) & 0x7FFFFFFF;
      if (len > kMaxOncRecordLen) {
        VELK_TRACE(RPC, Err, "*****ONC: total Len too long, %d\n", static_cast<int>(len));
        return CloseSocket(sock, ctx, 7);
      }
      if (len < kMinOncRecordLen) {
        VELK_TRACE(RPC, Err, "*****ONC: total Len too short, %d\n", static_cast<int>(len));
        return CloseSocket(sock, ctx, 29);
      }
      // The header is read into tmpArea over the length word, so the length has to be saved in
      // totalLen first. msgLen is the part that fits tmpArea; a longer record leaves the remainder
      // on the socket.
      ctx->totalLen = len;
      ctx->msgLen = len < RpcCallContext::TmpAreaLen ? len : RpcCallContext::TmpAreaLen;
      ctx->bytesRecd = 0;
      ctx->state = RpcCallContext::ReadingONCHeader;
      [[fallthrough]];
    }
    case RpcCallContext::ReadingONCHeader:
      r = ReadAndChangeState(sock, ctx, ctx->tmpArea, ctx->msgLen, RpcCallContext::HaveONCHeader);
      if (r == 0) return 0;
      if (r < 0) return CloseSocket(sock, ctx, -r);
      [[fallthrough]];
    case RpcCallContext::HaveONCHeader:
      break;
    default:
      return 1;
  }
  const uint8_t* h = ctx->tmpArea;
  // The minimum length checked above is what keeps these six word reads within the bytes of this
  // record.
  const uint32_t xid = BE32(h), msgType = BE32(h + 4), rpcVers = BE32(h + 8);
  const uint32_t prog = BE32(h + 12), vers = BE32(h + 16), proc = BE32(h + 20);
  const int len = static_cast<int>(ctx->totalLen);
  if (trace > 0) {
    VELK_TRACE(RPC, Err, "ONC: len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len,
               static_cast<int>(msgType), static_cast<int>(rpcVers), static_cast<int>(prog),
               static_cast<int>(proc));
  }
  // Only calls of ONC RPC version 2 are served.
  if (msgType != 0 || rpcVers != 2) {
    VELK_TRACE(RPC, Err, "***ONC bad call, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len,
               static_cast<int>(msgType), static_cast<int>(rpcVers), static_cast<int>(prog),
               static_cast<int>(proc));
    return CloseSocket(sock, ctx, 38);
  }
  RpcProgram* p = LookupProgram(prog);
  if (p == nullptr) {
    VELK_TRACE(RPC, Err,
               "***ONC prog not found, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len,
               static_cast<int>(msgType), static_cast<int>(rpcVers), static_cast<int>(prog),
               static_cast<int>(proc));
    return CloseSocket(sock, ctx, 38);
  }
  // Bytes of the record still on the socket. Only an NFSv3 write may have some, because it goes
  // through the data-read states; for another call the program would see a truncated message.
  const uint32_t rest = ctx->totalLen - ctx->msgLen;
  if (rest > 0 && !(vers == kNfsVersion3 && prog == kNfsProgram && proc == kNfsWrite)) {
    VELK_TRACE(RPC, Err, "***ONC: no support for >1k packets, except NFSv3 write\n");
    return CloseSocket(sock, ctx, 7);
  }
  // The first record on a socket makes an anonymous binding, and later records find the connection
  // by its socket.
  RpcConnection* conn = RpcBinding::LookupConnection(sock);
  if (conn == nullptr)
    conn = RpcBinding::CreateAnon(sock, RpcBinding::GetPeerIp(sock), srcPort, true);
  RpcBinding* b = conn->binding_;
  ctx->conn = conn;
  ctx->program = p;
  ctx->isRequest = true;
  ctx->procedureId = static_cast<uint16_t>(proc);
  // A call header has no sequence number, so the xid fills both fields; SendONCReply later copies
  // sequenceNo into the reply's work area.
  ctx->callId = xid;
  ctx->sequenceNo = xid;
  // The message starts at the xid, so the program gets the call header words along with the
  // arguments.
  ctx->msg = ctx->tmpArea;
  ctx->decryptedMsg = ctx->tmpArea;
  ctx->decryptedMsgLen = ctx->msgLen;
  ctx->dataLen = rest;
  ctx->bindingEpoch = b->epoch_;
  ctx->myConnId = conn->myConnId_;
  if (rest > 0) {
    // The write's data stay on the socket until the program asks for them.
    ctx->state = RpcCallContext::WaitingForDataRead;
    // The connection must point at this context before dispatch, since the program may ask for the
    // data from within the call.
    conn->readDataMode_ = true;
    conn->callContext_ = ctx;
    RemoveSocketFromRead(sock, srcPort);
    DispatchNewCall(ctx, conn);
    return 0;
  }
  // Detached before dispatch, so that the next record on this socket gets a context of its own
  // while the program holds this one.
  DisassociateContextFromSocket(ctx);
  ctx->state = RpcCallContext::HaveONCPacket;
  DispatchNewCall(ctx, conn);
  return 1;
}

namespace {
// Second half of SendONCReply, run through PostToRpc. It takes the context out of the work area,
// releases it, and then fails, queues or sends the reply according to the binding's state.
void OncReply(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBinding* b = wa->callBinding;
  RpcCallContext* ctx = wa->context;
  wa->context = nullptr;
  wa->timeoutSeconds_ = static_cast<uint32_t>(RpcBinding::TimeoutSeconds());
  RpcBinding::RememberWA(wa, ctx->doNotTimeout);
  // Compared before the context is released on the next line. A different epoch means the binding
  // has changed since the request came in, so the reply is failed instead of being sent to the
  // wrong peer.
  const bool sameConn = b->epoch_ == ctx->bindingEpoch;
  RpcBinding::ConsumeStaleOrFreeContext(ctx, b);
  RpcBinding::ConnectState st = b->State();
  if (st == RpcBinding::Failed || st == RpcBinding::Unusable || !sameConn) {
    RpcBinding::CallAllCBs(wa, -107);
    return;
  }
  CountRpc(&RpcStats::bytesSent, static_cast<uint64_t>(wa->totalLen));
  if (st == RpcBinding::Connecting) {
    b->AppendConnectList(wa);
    return;
  }
  b->XmitOnAnyConnection(wa, false);
}
}  // namespace

// Copies the iovec list but not the bytes it points to: the caller may reuse the array after the
// return, while the buffers must stay valid until cb runs.
void RpcBinding::SendONCReply(RpcCallContext* ctx, int /*sendfileFd*/,
                              uint8_t* /*sendfileBaseAddr*/, int iovlen, iovec* iov,
                              CallbackFunc cb, void* arg, RpcWorkArea* wa) {
  if (RpcTraceLevel() > 2) {
    VELK_TRACE(RPC, Err, "Sending reply, seq %lld, callid %d\n",
               static_cast<long long>(ctx->sequenceNo), static_cast<int>(ctx->callId));
  }
  wa->ReleaseOwned();
  // Lists that fit use the arrays inside the work area; longer ones are allocated and flagged so
  // that they are freed later.
  if (iovlen > RpcWorkArea::MaxOutIOV + 1) {
    wa->outIov = new iovec[iovlen];
    wa->saveOutIov = new iovec[iovlen];
    wa->mustFreeIovs_ = true;
  } else {
    wa->outIov = wa->tmpOutIov;
    wa->saveOutIov = wa->tmpSaveOutIov;
  }
  wa->outIovBase_ = wa->outIov;
  uint64_t total = 0;
  for (int i = 0; i < iovlen; i++) {
    wa->outIov[i] = iov[i];
    total += iov[i].iov_len;
  }
  // A second copy keeps the original bases and lengths even if outIov is altered during sending.
  std::memcpy(wa->saveOutIov, wa->outIov, sizeof(iovec) * static_cast<size_t>(iovlen));
  wa->outIovLen = iovlen;
  wa->totalLen = total;
  wa->lenToXmit = static_cast<int64_t>(total);
  // The bytes go out with writev (no sendfile source); the mapped region they
  // point into is read directly.
  PrepareReplyWA(wa, ctx, cb, arg);
  wa->programId = ctx->program != nullptr ? static_cast<uint16_t>(ctx->program->programId_) : 0;
  wa->procedureId = ctx->procedureId;
  wa->seqNo = ctx->sequenceNo;
  wa->encryptMsg_ = false;
  PostToRpc(wa, OncReply);
}

// ---- client restrictions ----

void RpcServer::InitWhiteList(const char* text) {
  // Loopback is always allowed.
  std::string list = std::string("127.0.0.0/8,") + (text != nullptr ? text : "");
  // The new arrays are filled without the lock and swapped in under it, so InWhiteList sees either
  // the old list or the new one, and the old arrays are not freed while it reads them.
  auto* prefix = new uint32_t[kWhiteListEntries];
  auto* shift = new uint8_t[kWhiteListEntries];
  std::memset(prefix, 0, sizeof(uint32_t) * kWhiteListEntries);
  std::memset(shift, 0, kWhiteListEntries);
  ExtractSubnets(list.c_str(), prefix, shift, kWhiteListEntries);
  std::lock_guard<std::mutex> g(listMtx_);
  delete[] whitelistPrefix_;
  delete[] whitelistShift_;
  whitelistPrefix_ = prefix;
  whitelistShift_ = shift;
  whitelistLen_ = kWhiteListEntries;
}

// A length of 0 means that no list has been installed, and then every address passes.
bool RpcServer::InWhiteList(uint32_t ip) {
  std::lock_guard<std::mutex> g(listMtx_);
  return whitelistLen_ == 0 ||
         IpInGivenSubnets(ip, whitelistPrefix_, whitelistShift_, whitelistLen_);
}

// Parses into local arrays first, so the lock is held just for the copy. Null text falls back to
// the loopback subnet, and cb runs before the return.
void RpcServer::AcceptONCRequestsOnlyFrom(const char* text, CallbackFunc cb, void* arg,
                                          RpcWorkArea* /*wa*/) {
  uint32_t prefix[MaxSubnets] = {};
  uint8_t shift[MaxSubnets] = {};
  ExtractSubnets(text != nullptr ? text : "127.0.0.1/8", prefix, shift, MaxSubnets);
  {
    std::lock_guard<std::mutex> g(listMtx_);
    std::memcpy(acceptSubnetPrefix_, prefix, sizeof prefix);
    std::memcpy(acceptSubnetShift_, shift, sizeof shift);
  }
  // Set after the copy, so a thread that sees the flag also finds the new subnets.
  acceptSubnetChanged_.store(true, std::memory_order_release);
  if (cb != nullptr) cb(arg, 0);
}

// Leaves the caller's arrays untouched when nothing changed. The flag is cleared before the copy:
// an update landing in between sets it again and costs one extra copy, while clearing it
// afterwards could lose that update.
void RpcServer::TakeAcceptSubnets(uint32_t* prefix, uint8_t* shift) {
  if (!acceptSubnetChanged_.exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> g(listMtx_);
  std::memcpy(prefix, acceptSubnetPrefix_, sizeof acceptSubnetPrefix_);
  std::memcpy(shift, acceptSubnetShift_, sizeof acceptSubnetShift_);
}

}  // namespace velk::fs
