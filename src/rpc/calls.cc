// The client half of the engine: starting calls, the call table, transmission
// (one frame at a time per connection) and the time-out wheel.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"

namespace velk::fs {

// Hash table of requests that were started, chained through callNext_. The bucket is computed from
// callId and callEpoch, so neither may change while a call is in the table, or it could not be
// found again.
RpcWorkArea* RpcBinding::callsTab_[CallsTabSize];
// Time-out wheel: the slot timeoutEra_ % WheelSlots holds a doubly linked list of the calls that
// expire in that era.
RpcWorkArea* RpcBinding::runningHead_[WheelSlots];
RpcWorkArea* RpcBinding::runningTail_[WheelSlots];
GlobalDispatchWA RpcBinding::callTimerWA_;
// The era advances by one with each run of RunCallTimer. Time-outs in seconds are added to it
// directly, so one era stands for one second.
uint64_t RpcBinding::rpcStartEra_ = 0;
bool RpcBinding::timerRunning_ = false;
int RpcBinding::wheelCount_ = 0;
std::atomic<int> RpcBinding::timeoutSeconds_{300};

static RpcServer* Srv() { return g_Server.load(std::memory_order_acquire); }

// Clamps to 1..MaxTimeout: 0 or a negative value becomes 1.
void RpcBinding::SetTimeoutSeconds(int seconds) {
  if (seconds > MaxTimeout) seconds = MaxTimeout;
  if (seconds < 1) seconds = 1;
  timeoutSeconds_.store(seconds);
}

// Notes the caller's dispatch queue, where CallAllCBs later runs the callback, and moves the work
// area to the RPC queue. A caller whose queue id is 0 gets its completion on the RPC queue.
void RpcBinding::PostToRpc(RpcWorkArea* wa, CallbackFunc f) {
  unsigned q = g_Dispatch.MyCpuQid();
  wa->srcCpuQid_ = q == 0 ? static_cast<unsigned>(GlobalDispatch::CpuQ_Rpc) : q;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, f, wa, 0, 0, &wa->globalWA);
}

// Fills in the work area and hands it to the RPC queue. On a Failed or Unusable binding both
// callbacks run inside this call, before wa is touched, so the caller must be ready for its
// callback before SendRequest returns.
void RpcBinding::SendRequest(uint16_t programId, uint16_t procedureId,
                             const google::protobuf::MessageLite* request, int sendfileFd,
                             uint8_t* sendfileBaseAddr, int iovlen, iovec* iov,
                             uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                             CallbackFunc relCB, CallbackFunc cb, void* arg, RpcWorkArea* wa) {
  ConnectState st = State();
  if (st == Unusable || st == Failed) {
    if (relCB != nullptr) relCB(arg, 71);
    cb(arg, 71);
    return;
  }
  wa->callBinding = this;
  wa->programId = programId;
  wa->procedureId = procedureId;
  wa->requestMsg = request;
  wa->replyMsg = reply;
  wa->sendfileFd_ = sendfileFd;
  // SendOne subtracts this address from a data pointer to get the offset in the file, so it is
  // kept only when there is a file to send.
  wa->sendfileBaseAddr_ = sendfileFd >= 0 ? sendfileBaseAddr : nullptr;
  wa->iovlen = iovlen;
  wa->iov = iov;
  wa->timeoutSeconds_ = timeoutSeconds;
  wa->relCB_ = relCB;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  // CallAllCBs passes each work area to ForgetWA, which would unlink one that is not on the wheel
  // if a stale true were left here.
  wa->wasRemembered_ = false;
  wa->isAuthRequest_ = false;
  wa->doNotTimeout_ = false;
  wa->moreToRead = 0;
  wa->context = nullptr;
  wa->conn = nullptr;
  wa->err = 0;
  if (RpcServer::IsInProcess(this) && Srv() != nullptr) {
    RpcServer::RecordCallerQueue(wa);
    Srv()->LocalRequest(this, wa);
    return;
  }
  PostToRpc(wa, NewCallCB);
}

void RpcBinding::NewCallCB(void* arg, int) { NewCall(static_cast<RpcWorkArea*>(arg)); }

void RpcBinding::NewCall(RpcWorkArea* wa) {
  RpcBinding* b = wa->callBinding;
  // Tested again because g_Server may have been set between SendRequest and this queued callback.
  if (RpcServer::IsInProcess(b) && Srv() != nullptr) {
    Srv()->LocalRequest(b, wa);
    return;
  }
  // Dropping the wish to encrypt here lets the later steps test encryptMsg_ alone, without asking
  // again whether the binding is secure.
  if (!b->secure_) wa->encryptMsg_ = false;
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  // The top bit of the procedure id is a flag for "no time-out" and must be stripped before the id
  // goes into the frame: 0x8021 becomes procedure 0x0021 with doNotTimeout_ set.
  if (wa->procedureId & 0x8000) {
    wa->procedureId &= 0x7FFF;
    wa->doNotTimeout_ = true;
  }
  // The call goes on the wheel before it is connected, so its time-out also covers the wait for
  // the connection.
  RememberWA(wa, wa->doNotTimeout_);
  wa->callId = ++b->nextCallId_;
  b->ConnectToPeer(wa, 0);
}

// Queues a call, first in first out, until the binding is connected. The list is linked through
// next_, as the transmit queue is, so a work area can be on only one of the two at a time.
void RpcBinding::AppendConnectList(RpcWorkArea* wa) {
  wa->next_ = nullptr;
  wa->state_ = RpcWorkArea::WaitingToXmit;
  if (ctail_ != nullptr) {
    ctail_->next_ = wa;
  } else {
    chead_ = wa;
  }
  ctail_ = wa;
}

// Decides by the binding's state whether a call is sent, waits on the connect list or completes
// with an error. A nonzero err fails the binding and the call; if the binding is already Unusable,
// the switch below completes the call with EADDRNOTAVAIL instead.
void RpcBinding::ConnectToPeer(RpcWorkArea* wa, int err) {
  if (err != 0 && State() != Unusable) {
    connectState_.store(Failed);
    CallAllCBs(wa, ENOTCONN);
    return;
  }
  switch (State()) {
    case Disconnect: {
      if (anon_) {
        CloseBinding(EADDRNOTAVAIL, false);
        CallAllCBs(wa, EADDRNOTAVAIL);
        return;
      }
      // Checked before a socket is opened: the first encrypted request on a connection is sealed
      // with the ticket's user key, so without a ticket the connection would be of no use to this
      // call.
      if (wa->encryptMsg_ && ticketAndKeyToUse_ == nullptr) {
        if (RpcTraceLevel() > 0) {
          uint32_t ip = LowestPeerIp();
          VELK_TRACE(RPC, Err, "Unable to connect to the peer %s as ticket is not present\n",
                     IpPort(ip, port_).c_str());
        }
        CloseBinding(kErrNoTicket, false);
        CallAllCBs(wa, kErrNoTicket);
        return;
      }
      RpcServer* s = Srv();
      int started = 0;
      int lastErr = 111;  // no address that may be connected
      int n = numIps_.load();
      for (int i = 0; i < n; i++) {
        RpcConnection* c = &peer_[i];
        // Every other address is tried in the same pass, and one that fails does not stop the
        // rest. With three addresses of which one fails, started is 2 and the binding goes to
        // Connecting; only when it stays 0 is the binding closed, with the last error seen.
        if (c->connectState_ == BlackList || c->sock_ >= 0) continue;
        int sock = -1;
        int e = ConnectTo(c->ip_, port_, &sock, true);
        if (RpcTraceLevel() > 2) {
          VELK_TRACE(RPC, Err, "Connect to peer %x %d, sock %d, err %d\n", c->ip_, port_, sock, e);
        }
        if (e != 0) {
          c->connectState_ = Failed;
          lastErr = e;
          continue;
        }
        c->sock_ = sock;
        c->connectState_ = Connecting;
        AddConnectionToSocketTab(c);
        s->AddSocketToConnect(sock, listenPort_);
        started++;
      }
      if (started > 0) {
        connectState_.store(Connecting);
        AppendConnectList(wa);
      } else {
        CloseBinding(lastErr, false);
        CallAllCBs(wa, lastErr);
      }
      return;
    }
    case Connecting:
      AppendConnectList(wa);
      return;
    case Connected:
      // Calls that waited for the connect are restarted by ProcessConnectedCB,
      // which is yet to run while any wait: this call goes out after them, in
      // the order the calls were started.
      if (chead_ != nullptr) {
        AppendConnectList(wa);
        return;
      }
      // The epoch is stamped before SaveCallWA, which uses it to choose the bucket.
      wa->callEpoch = epoch_;
      SaveCallWA(wa);
      StartCall(wa);
      return;
    case Failed:
      CallAllCBs(wa, ENOTCONN);
      return;
    case Unusable:
      CallAllCBs(wa, EADDRNOTAVAIL);
      return;
    case Authenticating:
      // During the handshake only its own request may go out; other calls wait on the connect
      // list.
      if (wa->isAuthRequest_) {
        wa->callEpoch = epoch_;
        SaveCallWA(wa);
        StartCall(wa);
      } else {
        AppendConnectList(wa);
      }
      return;
    default:
      // No binding of this engine is in any other state for calls.
      CallAllCBs(wa, ENOTCONN);
      return;
  }
}

void RpcBinding::StartCall(RpcWorkArea* wa) {
  CountRpc(&RpcStats::callsMade);
  if (RpcTraceLevel() > 0 && !(wa->programId == 2345 && wa->procedureId == 33)) {
    uint32_t ip = LowestPeerIp();
    RpcPrintTimeStamp();
    VELK_TRACE(RPC, Err, ">Rpc %s %d.%d e:%d seq:%lld, in pkt %p\n", IpPort(ip, port_).c_str(),
               wa->programId, wa->procedureId, epoch_, static_cast<long long>(wa->seqNo),
               static_cast<void*>(wa));
  }
  XmitOnAnyConnection(wa, false);
}

// Gives wa to an idle connection, or puts it on the binding's transmit queue when there is none. A
// queued frame is picked up later by whichever connection of the binding next has room.
void RpcBinding::XmitOnAnyConnection(RpcWorkArea* wa, bool enqueueAtHead) {
  wa->next_ = nullptr;
  wa->sendfileHdrSent_ = false;
  wa->firsttimeXmit_ = true;
  auto enqueue = [&]() {
    wa->state_ = RpcWorkArea::WaitingToXmit;
    wa->conn = nullptr;
    if (enqueueAtHead) {
      wa->next_ = xmitHead_;
      xmitHead_ = wa;
      if (xmitTail_ == nullptr) xmitTail_ = wa;
    } else {
      if (xmitTail_ != nullptr) {
        xmitTail_->next_ = wa;
      } else {
        xmitHead_ = wa;
      }
      xmitTail_ = wa;
    }
  };
  // Frames are already waiting, so wa queues as well, even if a connection is idle; otherwise it
  // would overtake them.
  if (xmitHead_ != nullptr) {
    enqueue();
    return;
  }
  int n = numIps_.load();
  RpcConnection* chosen = nullptr;
  // Replies that go out plain (rejects) or belong to the handshake may use a
  // connection that is still authenticating.
  const bool mayAuth = secure_ && wa->isReply_ && (!wa->encryptMsg_ || wa->programId == 4001);
  // A connection is usable when it has a socket and no frame in xmitQ_. It must be Connected, or
  // still authenticating if the frame is a reply allowed by mayAuth; needSent further asks that it
  // has already written a frame.
  auto usable = [&](RpcConnection* c, bool needSent) {
    if (c->xmitQ_ != nullptr || c->sock_ < 0) return false;
    if (c->connectState_ == Connected) return !needSent || c->sentRequest_;
    return !needSent && mayAuth && c->connectState_ == Authenticating;
  };
  if (n == 1) {
    if (usable(&peer_[0], false)) chosen = &peer_[0];
  } else if (n > 1) {
    // Round robin over the addresses, where the starting point moves on past skipped connections
    // too. With n = 3 and nextXmitPeer_ = 2 the order is 2, 0, 1; if 0 is chosen, the next search
    // starts at 1.
    auto pick = [&](bool needSent) -> RpcConnection* {
      for (int k = 0; k < n; k++) {
        RpcConnection* c = &peer_[nextXmitPeer_ % n];
        nextXmitPeer_ = static_cast<uint8_t>((nextXmitPeer_ + 1) % n);
        if (usable(c, needSent)) return c;
      }
      return nullptr;
    };
    // Replies on a secure binding prefer a connection that has already sent a frame, and fall back
    // to any usable one.
    if (secure_ && wa->isReply_) chosen = pick(true);
    if (chosen == nullptr) chosen = pick(false);
  }
  if (chosen == nullptr) {
    enqueue();
    return;
  }
  wa->state_ = RpcWorkArea::Xmitting;
  wa->conn = chosen;
  chosen->xmitQ_ = wa;
  if (RpcTraceLevel() > 0) {
    RpcPrintTimeStamp();
    VELK_TRACE(RPC, Err, ">>> xmit to %s, pkt %p\n", IpPort(chosen->ip_, port_).c_str(),
               static_cast<void*>(wa));
  }
  // The frame stays in xmitQ_ until FlushDeferred. Until then the connection counts as busy, so
  // further frames gather on the transmit queue and can leave in the same writev.
  if (chosen->connectState_ == Connected && RpcConnection::DeferWrites()) {
    chosen->DeferWrite();
    return;
  }
  chosen->NotifyReadyToWrite(0);
}

// Unlinks wa from the binding's transmit queue and reports whether it was there. A frame that a
// connection has already taken into xmitQ_ is not found here.
void RpcBinding::RemoveFromXmitQueue(RpcWorkArea* wa, bool* found) {
  *found = false;
  RpcWorkArea* prev = nullptr;
  for (RpcWorkArea* w = xmitHead_; w != nullptr; prev = w, w = w->next_) {
    if (w != wa) continue;
    if (prev != nullptr) {
      prev->next_ = w->next_;
    } else {
      xmitHead_ = w->next_;
    }
    if (xmitTail_ == w) xmitTail_ = prev;
    w->next_ = nullptr;
    *found = true;
    return;
  }
}

// Numbers and formats a request just before it is written, so sequence numbers follow the order on
// the wire. Returns the formatted length; on a negative result wa has already been completed and
// the caller must not touch it again.
int RpcConnection::InitiateCall(RpcWorkArea* wa, bool afterAnother) {
  RpcBinding* b = binding_;
  wa->seqNo = ++sequence_;
  const Key* key = nullptr;
  const bool sent = sentRequest_ || afterAnother;
  if (wa->encryptMsg_) {
    // The first request on a connection, and any handshake request, is sealed with the ticket's
    // user key; later ones use the current session key. afterAnother covers a request gathered
    // behind a frame that is not written yet, when sentRequest_ may still be false.
    if (sent && !wa->isAuthRequest_) {
      key = b->sessionKeys_.current;
    } else if (b->ticketAndKeyToUse_ != nullptr) {
      key = &b->ticketAndKeyToUse_->userkey();
    }
    // The ticket is required even if a session key was chosen. The call is taken out of xmitQ_ and
    // the call table before its completion, after which wa may be gone, and the connection is
    // closed last.
    if (b->ticketAndKeyToUse_ == nullptr) {
      if (xmitQ_ == wa) xmitQ_ = nullptr;
      RpcBinding::RemoveCallWA(wa);
      RpcBinding::CallAllCBs(wa, kErrNoTicket);
      CloseConnection(kErrNoTicket, false);
      return -kErrNoTicket;
    }
  }
  int r = b->FormatMsg(wa, true, wa->doNotTimeout_, wa->isAuthRequest_, !sent, key, wa->programId,
                       wa->procedureId, wa->callId, b->epoch_, wa->seqNo, myConnId_, wa->requestMsg,
                       wa->iovlen, wa->iov, nullptr);
  // A formatting failure ends only this call; the connection stays open for others.
  if (r < 0) {
    if (xmitQ_ == wa) xmitQ_ = nullptr;
    RpcBinding::RemoveCallWA(wa);
    RpcBinding::CallAllCBs(wa, -r);
    return r;
  }
  // RunCallTimer compares this with the connection's id to tell whether the stream that carried
  // the request is still the same one.
  wa->connId = myConnId_;
  CountRpc(&RpcStats::bytesSent, static_cast<uint64_t>(r));
  return r;
}

void RpcConnection::StopWriting() {
  RpcServer* s = Srv();
  // While TCP_CORK is set the kernel holds back partial segments; clearing it sends the remainder
  // at once.
  if (corked_) {
    int zero = 0;
    setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    corked_ = false;
  }
  if (writeNotifyEnabled_) {
    writeNotifyEnabled_ = false;
    s->RemoveSocketFromWrite(sock_, !readNotifyDisabled_, binding_->listenPort_);
  }
}

// Writes as much of wa as the socket takes. 0: finished (or failed and
// completed), 1: to be continued on a writable event, negative: hard error.
int RpcConnection::SendOne(RpcWorkArea* wa) {
  RpcBinding* b = binding_;
  // Requests are formatted on their first attempt only, as a continued write must go on with the
  // same bytes. If InitiateCall fails, it has already completed wa, so 0 tells the caller that the
  // frame is finished.
  if (wa->firsttimeXmit_ && !wa->isReply_) {
    if (InitiateCall(wa) < 0) return 0;
  }
  wa->firsttimeXmit_ = false;
  // Corking keeps the pieces of a frame from leaving as separate small segments. StopWriting lifts
  // it.
  if (wa->outIovLen > 1 && !corked_) {
    int one = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    corked_ = true;
  }
  for (;;) {
    ssize_t n;
    bool wroteAllGiven;
    // A frame with a file goes out in two ways: the first vector, which is in memory, by write,
    // and the vectors after it by sendfile. sendfileHdrSent_ is set below once the first vector is
    // used up.
    if (wa->sendfileFd_ >= 0 && wa->sendfileHdrSent_) {
      // The vector's address serves only to find the place in the file: a base address plus 8192
      // gives offset 8192.
      off_t off = static_cast<uint8_t*>(wa->outIov[0].iov_base) - wa->sendfileBaseAddr_;
      n = sendfile(sock_, wa->sendfileFd_, &off, wa->outIov[0].iov_len);
      wroteAllGiven = n == static_cast<ssize_t>(wa->outIov[0].iov_len);
    } else if (wa->sendfileFd_ >= 0) {
      n = write(sock_, wa->outIov[0].iov_base, wa->outIov[0].iov_len);
      wroteAllGiven = n == static_cast<ssize_t>(wa->outIov[0].iov_len);
    } else {
      // Linux takes at most 1024 vectors in one writev. A frame of 1500 vectors needs a second
      // round, which the loop makes if the first was written in full.
      int cnt = wa->outIovLen < 1024 ? wa->outIovLen : 1024;
      size_t want = 0;
      for (int i = 0; i < cnt; i++) want += wa->outIov[i].iov_len;
      n = writev(sock_, wa->outIov, cnt);
      wroteAllGiven = n == static_cast<ssize_t>(want);
    }
    // An interrupted write is tried again; a full socket leaves the loop to wait for a writable
    // event; other errors close the connection.
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      VELK_TRACE(RPC, Err, "ntrw: Hard error %d, sock %d\n", e, sock_);
      CloseConnection(e, false);
      return -e;
    }
    if (n == 0 && wa->lenToXmit > 0) {
      // The socket took nothing although it did not report an error.
      CloseConnection(EPIPE, false);
      return -EPIPE;
    }
    wa->lenToXmit -= n;
    // The connection is released before the completion, because the callback may start another
    // call or give up wa.
    if (wa->lenToXmit <= 0) {
      sentRequest_ = true;
      xmitQ_ = nullptr;
      if (wa->isReply_) {
        if (RpcTraceLevel() > 5) {
          VELK_TRACE(RPC, Err, "<Reply Sent %sfor %d.%d seq:%lld on sock %d\n",
                     IpPort(ip_, b->port_).c_str(), wa->programId, wa->procedureId,
                     static_cast<long long>(wa->seqNo), sock_);
        }
        RpcBinding::CallAllCBs(wa, 0);
        return 0;
      }
      wa->state_ = RpcWorkArea::WaitingForReply;
      if (RpcTraceLevel() > 5) {
        VELK_TRACE(RPC, Err, "<Request Sent %sfor %d.%d seq:%lld on sock %d\n",
                   IpPort(ip_, b->port_).c_str(), wa->programId, wa->procedureId,
                   static_cast<long long>(wa->seqNo), sock_);
      }
      // The reply overtook the end of the write. Completion was held back until now because the
      // write still used wa's buffers.
      if (wa->responseReceived_) RpcBinding::CallAllCBs(wa, wa->err);
      return 0;
    }
    // Drop what was written from the front of the list.
    size_t left = static_cast<size_t>(n);
    // Example: with vectors of 100 and 4000 bytes and 1100 written, the first is dropped and left
    // is 1000, so the second now starts 1000 bytes further on with 3000 to go.
    int i = 0;
    while (i < wa->outIovLen && left >= wa->outIov[i].iov_len) {
      left -= wa->outIov[i].iov_len;
      i++;
      wa->sendfileHdrSent_ = true;
    }
    // Holds as long as lenToXmit equals the sum of the vector lengths: bytes remain, so a vector
    // must remain too.
    VELK_ASSERT(i < wa->outIovLen, "fs/rpc/rpcbinding");
    wa->outIov += i;
    wa->outIovLen -= i;
    wa->outIov[0].iov_base = static_cast<uint8_t*>(wa->outIov[0].iov_base) + left;
    wa->outIov[0].iov_len -= left;
    // A short write means the socket is full. If all that was offered went out, such as the header
    // before sendfile, the loop goes on at once.
    if (!wroteAllGiven) break;
  }
  if (!writeNotifyEnabled_) {
    writeNotifyEnabled_ = true;
    Srv()->AddSocketToWrite(sock_, !readNotifyDisabled_, b->listenPort_);
  }
  return 1;
}

// Writes a frame during the handshake and does not draw on the transmit queue afterwards. The
// socket is tested because SendOne can return 0 after InitiateCall has closed the connection.
void RpcConnection::SendOneRequest(RpcWorkArea* wa) {
  int r = SendOne(wa);
  if (r == 0 && sock_ >= 0) {
    xmitQ_ = nullptr;
    StopWriting();
  }
}

// Runs on a writable event, and is also called directly to start a write on an idle connection.
// While connecting, writability means that the connect has finished; in a state without a live
// stream the connection is closed.
void RpcConnection::NotifyReadyToWrite(int) {
  RpcBinding* b = binding_;
  switch (connectState_) {
    case RpcBinding::Connecting:
      NotifyConnected(0);
      return;
    case RpcBinding::Authenticating:
      if (xmitQ_ != nullptr) {
        SendOneRequest(xmitQ_);
      } else {
        VELK_TRACE(RPC, Err,
                   "\t*********** spurious write wakeup in authenticating state ***********\n");
      }
      return;
    case RpcBinding::Connected:
      break;
    default:
      CloseConnection(ENOTCONN, false);
      return;
  }
  if (xmitQ_ == nullptr) {
    if (b->xmitHead_ == nullptr) {
      if (RpcTraceLevel() > 2)
        VELK_TRACE(RPC, Err, "\t*********** spurious write wakeup ***********\n");
      StopWriting();
      return;
    }
  }
  // Finishes the current frame, then draws from the binding's queue until it is empty or the
  // socket is full. Frames with a file go out alone, as sendfile cannot be part of a writev.
  for (;;) {
    if (xmitQ_ == nullptr) {
      RpcWorkArea* next = b->xmitHead_;
      if (next == nullptr) break;
      b->xmitHead_ = next->next_;
      if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
      next->next_ = nullptr;
      next->state_ = RpcWorkArea::Xmitting;
      next->conn = this;
      xmitQ_ = next;
    }
    int r = xmitQ_->sendfileFd_ >= 0 ? SendOne(xmitQ_) : SendGathered();
    // A result of 0 also covers a frame that failed and took the connection down with it, so the
    // connection is tested again before the next frame.
    if (r != 0 || sock_ < 0 || connectState_ != RpcBinding::Connected) return;
  }
  StopWriting();
}

namespace {
// Both are per thread: a connection deferred on one thread is flushed only by FlushDeferred on
// that same thread.
thread_local bool t_deferWrites = false;
thread_local std::vector<RpcConnection*> t_deferred;
constexpr int kGatherFrames = 64;
constexpr int kGatherIov = 1024;
constexpr int64_t kGatherBytes = 256 * 1024;  // about what the send buffer takes
}  // namespace

void RpcConnection::SetDeferWrites(bool on) { t_deferWrites = on; }
bool RpcConnection::DeferWrites() { return t_deferWrites; }

void RpcConnection::DeferWrite() {
  // The flag keeps a connection from being listed twice, however many frames are deferred on it.
  if (writeDeferred_) return;
  writeDeferred_ = true;
  t_deferred.push_back(this);
}

bool RpcConnection::FlushDeferred() {
  if (t_deferred.empty()) return false;
  const uint64_t before = RpcBinding::CompletionsOnThisThread();
  // A flush may defer more writes (a frame moved to another connection).
  for (size_t i = 0; i < t_deferred.size(); i++) {
    RpcConnection* c = t_deferred[i];
    if (!c->writeDeferred_) continue;
    // Cleared before the write, so that the connection can be deferred again during the flush and
    // is then met later in this loop. The loop goes by index because such a push_back may move the
    // vector's storage.
    c->writeDeferred_ = false;
    if (c->connectState_ != RpcBinding::Connected || c->sock_ < 0 || c->writeNotifyEnabled_) {
      continue;  // closed meanwhile, or a writable event will go on
    }
    if (c->xmitQ_ != nullptr || c->binding_->xmitHead_ != nullptr) c->NotifyReadyToWrite(0);
  }
  t_deferred.clear();
  // Tells the caller whether calls were completed during the flush, not whether bytes were
  // written.
  return RpcBinding::CompletionsOnThisThread() != before;
}

// One writev for xmitQ_ and the frames queued behind it. Requests are formatted
// in queue order, so their sequence numbers follow the order on the wire; one
// that follows another frame of the same write is not the connection's first
// request, as it would not be if written alone after it.
int RpcConnection::SendGathered() {
  RpcBinding* b = binding_;
  RpcWorkArea* head = xmitQ_;
  if (head->firsttimeXmit_ && !head->isReply_) {
    if (InitiateCall(head) < 0) return 0;
  }
  head->firsttimeXmit_ = false;
  // Too many vectors for the local array; SendOne writes them in rounds. firsttimeXmit_ is already
  // false, so it does not format the request a second time.
  if (head->outIovLen > kGatherIov) return SendOne(head);
  RpcWorkArea* batch[kGatherFrames];
  iovec iov[kGatherIov];
  int nb = 0, niov = 0;
  int64_t bytes = 0;
  auto add = [&](RpcWorkArea* w) {
    batch[nb++] = w;
    std::memcpy(iov + niov, w->outIov, sizeof(iovec) * static_cast<size_t>(w->outIovLen));
    niov += w->outIovLen;
    bytes += w->lenToXmit;
  };
  add(head);
  while (nb < kGatherFrames && bytes < kGatherBytes && b->xmitHead_ != nullptr) {
    RpcWorkArea* n = b->xmitHead_;
    if (n->sendfileFd_ >= 0) break;
    // A request is not formatted yet, so its vectors are counted as its data vectors plus one.
    // With niov at 1020, a request with 4 data vectors needs 5, which makes 1025, and stays
    // queued. The limits are tested before the frame is unlinked, so nothing has to be put back.
    const int need = n->isReply_ ? n->outIovLen : n->iovlen + 1;
    if (niov + need > kGatherIov) break;
    // A request that cannot be sealed fails on its own turn, as the head.
    if (!n->isReply_ && n->encryptMsg_ && b->ticketAndKeyToUse_ == nullptr) break;
    b->xmitHead_ = n->next_;
    if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
    n->next_ = nullptr;
    n->state_ = RpcWorkArea::Xmitting;
    n->conn = this;
    if (!n->isReply_ && n->firsttimeXmit_) {
      // The break above has kept out requests that lack their ticket, so a failure here is one of
      // formatting, which leaves the connection open for the rest of the batch.
      if (InitiateCall(n, true) < 0) continue;  // completed with its error
    }
    n->firsttimeXmit_ = false;
    add(n);
  }
  ssize_t w;
  for (;;) {
    w = writev(sock_, iov, niov);
    if (w < 0 && errno == EINTR) continue;
    break;
  }
  if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    int e = errno;
    VELK_TRACE(RPC, Err, "ntrw: Hard error %d, sock %d\n", e, sock_);
    // The frames behind the head go back to the binding before the close, while the head stays in
    // xmitQ_.
    RequeueUnsent(batch + 1, nb - 1);
    CloseConnection(e, false);
    return -e;
  }
  if (w == 0 && bytes > 0) {
    // The socket took nothing although it did not report an error.
    RequeueUnsent(batch + 1, nb - 1);
    CloseConnection(EPIPE, false);
    return -EPIPE;
  }
  // A full socket counts as 0 bytes written. Example: with frames of 300, 500 and 400 bytes and
  // 600 written, the first is finished, the second has 200 bytes left and the third is queued
  // again.
  int64_t left = w < 0 ? 0 : w;
  int i = 0;
  for (; i < nb && left >= batch[i]->lenToXmit; i++) {
    left -= batch[i]->lenToXmit;
    batch[i]->lenToXmit = 0;
    // May complete the frame, so its length is read before this and batch[i] is not touched
    // afterwards.
    FrameWritten(batch[i]);
  }
  if (i == nb) return 0;
  // batch[i] is partly written (or not at all): it stays on the connection,
  // and the frames behind it go back to the binding's queue.
  RpcWorkArea* part = batch[i];
  part->lenToXmit -= left;
  size_t l = static_cast<size_t>(left);
  int k = 0;
  while (k < part->outIovLen && l >= part->outIov[k].iov_len) l -= part->outIov[k++].iov_len;
  part->outIov += k;
  part->outIovLen -= k;
  part->outIov[0].iov_base = static_cast<uint8_t*>(part->outIov[0].iov_base) + l;
  part->outIov[0].iov_len -= l;
  // FrameWritten may have cleared xmitQ_ together with the head. The partly written frame must
  // hold the connection, or another frame would be written into the middle of it.
  xmitQ_ = part;
  RequeueUnsent(batch + i + 1, nb - i - 1);
  if (!writeNotifyEnabled_) {
    writeNotifyEnabled_ = true;
    Srv()->AddSocketToWrite(sock_, !readNotifyDisabled_, b->listenPort_);
  }
  return 1;
}

// The last byte of w is written: as step 4 of SendOne.
void RpcConnection::FrameWritten(RpcWorkArea* w) {
  RpcBinding* b = binding_;
  sentRequest_ = true;
  if (xmitQ_ == w) xmitQ_ = nullptr;
  if (w->isReply_) {
    if (RpcTraceLevel() > 5) {
      VELK_TRACE(RPC, Err, "<Reply Sent %sfor %d.%d seq:%lld on sock %d\n",
                 IpPort(ip_, b->port_).c_str(), w->programId, w->procedureId,
                 static_cast<long long>(w->seqNo), sock_);
    }
    RpcBinding::CallAllCBs(w, 0);
    return;
  }
  w->state_ = RpcWorkArea::WaitingForReply;
  if (RpcTraceLevel() > 5) {
    VELK_TRACE(RPC, Err, "<Request Sent %sfor %d.%d seq:%lld on sock %d\n",
               IpPort(ip_, b->port_).c_str(), w->programId, w->procedureId,
               static_cast<long long>(w->seqNo), sock_);
  }
  // As in SendOne, a reply that came before the write ended completes the call only now.
  if (w->responseReceived_) RpcBinding::CallAllCBs(w, w->err);
}

// Frames formatted for a write that the socket did not take go back to the
// front of the binding's transmit queue, in order; requests are formatted
// again on their turn, with the sequence numbers they had.
void RpcConnection::RequeueUnsent(RpcWorkArea** frames, int n) {
  RpcBinding* b = binding_;
  uint64_t firstSeq = 0;
  // Goes backwards because each frame is pushed to the front: the last push is the first frame,
  // which restores the order. For the same reason firstSeq ends up as the lowest number among the
  // requests.
  for (int j = n - 1; j >= 0; j--) {
    RpcWorkArea* w = frames[j];
    if (!w->isReply_) {
      w->firsttimeXmit_ = true;
      firstSeq = w->seqNo;
    }
    w->state_ = RpcWorkArea::WaitingToXmit;
    w->conn = nullptr;
    w->next_ = b->xmitHead_;
    b->xmitHead_ = w;
    if (b->xmitTail_ == nullptr) b->xmitTail_ = w;
  }
  // InitiateCall increments before use: if requests 8, 9 and 10 come back, sequence_ becomes 7 and
  // the next request gets 8 again. Zero means that only replies came back and no number has to be
  // returned.
  if (firstSeq != 0) sequence_ = firstSeq - 1;
}

// ---- call table ----

void RpcBinding::SaveCallWA(RpcWorkArea* wa) {
  int b = static_cast<int>((wa->callId + wa->callEpoch) % CallsTabSize);
  wa->callNext_ = callsTab_[b];
  callsTab_[b] = wa;
}

// Finds a call by id and epoch and takes it out of the table, so a second lookup for the same call
// returns null. FindCallWA below leaves it in place.
RpcWorkArea* RpcBinding::RetrieveCallWA(uint32_t callId, uint32_t callEpoch) {
  for (RpcWorkArea** pp = &callsTab_[(callId + callEpoch) % CallsTabSize]; *pp != nullptr;
       pp = &(*pp)->callNext_) {
    RpcWorkArea* w = *pp;
    if (w->callId == callId && w->callEpoch == callEpoch) {
      *pp = w->callNext_;
      w->callNext_ = nullptr;
      return w;
    }
  }
  return nullptr;
}

RpcWorkArea* RpcBinding::FindCallWA(uint32_t callId, uint32_t callEpoch) {
  for (RpcWorkArea* w = callsTab_[(callId + callEpoch) % CallsTabSize]; w != nullptr;
       w = w->callNext_) {
    if (w->callId == callId && w->callEpoch == callEpoch) return w;
  }
  return nullptr;
}

// Looks for this very work area, not for its ids. A call that was never saved, such as one still
// on the connect list, gives false and leaves the table unchanged.
bool RpcBinding::RemoveCallWA(RpcWorkArea* wa) {
  for (RpcWorkArea** pp = &callsTab_[(wa->callId + wa->callEpoch) % CallsTabSize]; *pp != nullptr;
       pp = &(*pp)->callNext_) {
    if (*pp == wa) {
      *pp = wa->callNext_;
      wa->callNext_ = nullptr;
      return true;
    }
  }
  return false;
}

// ---- time-out wheel ----

void RpcBinding::RememberWA(RpcWorkArea* wa, bool doNotTimeout) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  RpcBinding* b = wa->callBinding;
  if (doNotTimeout || (b != nullptr && b->doNotTimeout_)) {
    wa->wasRemembered_ = false;
    return;
  }
  uint32_t t = wa->timeoutSeconds_;
  if (t > static_cast<uint32_t>(MaxTimeout)) t = MaxTimeout;  // later slots would wait a turn
  // Example: in era 1000 a time-out of 30 gives era 1030, and the call expires when the timer
  // handles that era. A time-out of 0 expires at the next tick.
  wa->timeoutEra_ = rpcStartEra_ + t;
  int slot = static_cast<int>(wa->timeoutEra_ % WheelSlots);
  wa->runningNext_ = nullptr;
  wa->runningPrev_ = runningTail_[slot];
  if (runningTail_[slot] != nullptr) {
    runningTail_[slot]->runningNext_ = wa;
  } else {
    runningHead_[slot] = wa;
  }
  runningTail_[slot] = wa;
  wa->wasRemembered_ = true;
  wheelCount_++;
}

// Does nothing for a work area that is not on the wheel, so it may be called on each completion.
// timeoutEra_ must not change in between, since the slot is computed from it again.
void RpcBinding::ForgetWA(RpcWorkArea* wa) {
  if (!wa->wasRemembered_) return;
  int slot = static_cast<int>(wa->timeoutEra_ % WheelSlots);
  if (wa->runningPrev_ != nullptr) {
    wa->runningPrev_->runningNext_ = wa->runningNext_;
  } else {
    runningHead_[slot] = wa->runningNext_;
  }
  if (wa->runningNext_ != nullptr) {
    wa->runningNext_->runningPrev_ = wa->runningPrev_;
  } else {
    runningTail_[slot] = wa->runningPrev_;
  }
  wa->runningNext_ = wa->runningPrev_ = nullptr;
  wa->wasRemembered_ = false;
  wheelCount_--;
}

namespace {
// Raised by CallAllCBs; FlushDeferred compares the values before and after its writes.
thread_local uint64_t t_completions = 0;
}  // namespace

uint64_t RpcBinding::CompletionsOnThisThread() { return t_completions; }

// Ends a call: frees what it owns, takes it off the wheel and sends the callback to the caller's
// queue. It does not touch the call table or the transmit lists, so callers unlink wa from those
// first. Afterwards wa may be gone.
void RpcBinding::CallAllCBs(RpcWorkArea* wa, int err) {
  t_completions++;
  wa->ReleaseOwned();
  ForgetWA(wa);
  wa->state_ = RpcWorkArea::Invalid;
  CallbackFunc cb = wa->doneCB_;
  // Cleared so that a second completion is traced below and does not run the callback again.
  wa->doneCB_ = nullptr;
  if (cb == nullptr) {
    VELK_TRACE(RPC, Err, "rpc: work area %p completed twice\n", static_cast<void*>(wa));
    return;
  }
  unsigned q =
      wa->srcCpuQid_ == 0 ? static_cast<unsigned>(GlobalDispatch::CpuQ_Rpc) : wa->srcCpuQid_;
  g_Dispatch.CompleteOnQueue(q, cb, wa->cbarg_, err, &wa->globalWA, numInlineDispatches);
}

// Completes wa, which the caller has already unlinked, with ETIMEDOUT. If the binding has
// failAllOnTimeout_ set, its other calls in the table fail too; those on the connect list are not
// in the table and keep their own time-outs. The binding is read first, as wa may be gone after
// its completion.
void RpcBinding::TimeoutCall(RpcWorkArea* wa) {
  RpcBinding* b = wa->callBinding;
  CallAllCBs(wa, ETIMEDOUT);
  if (b != nullptr && b->failAllOnTimeout_) {
    for (int i = 0; i < CallsTabSize; i++) {
      RpcWorkArea** pp = &callsTab_[i];
      // After an unlink *pp is already the next entry, so pp moves only past calls of other
      // bindings.
      while (*pp != nullptr) {
        RpcWorkArea* w = *pp;
        if (w->callBinding == b) {
          VELK_ASSERT(w->isReply_ == 0, "fs/rpc/rpcbinding");
          *pp = w->callNext_;
          w->callNext_ = nullptr;
          if (w->conn != nullptr && w->conn->xmitQ_ == w) w->conn->xmitQ_ = nullptr;
          bool found;
          b->RemoveFromXmitQueue(w, &found);
          CallAllCBs(w, 110);
        } else {
          pp = &w->callNext_;
        }
      }
    }
  }
}

// Starts the timer once; later calls do nothing, so there is a single chain of ticks.
void RpcBinding::StartCallTimer() {
  if (timerRunning_) return;
  timerRunning_ = true;
  KickTimer();
}

// Arms one tick only. RunCallTimer calls it again at its end to keep the chain going.
void RpcBinding::KickTimer() {
  g_Dispatch.AddTimed(1000, RunCallTimer, nullptr, 0, 0, &callTimerWA_);
}

// Whether the time-out of w, a request written on c and waiting for its reply,
// closes c: the stream stopped inside a frame that may be w's reply, and no
// byte of that frame came for w's time-out, so nothing behind it can come
// either. The frame may be w's reply when its header says so, when its header
// is not read yet, or when it answers no call still waiting. A reply of
// another call still waiting is left to that call's own time-out, unless that
// call has none: it would then hold the stream for ever, and its frame counts
// as one of no waiting call. A frame whose bytes are still coming is left to
// come: the calls behind it complete.
static bool StreamStalledOnReplyOf(const RpcWorkArea* w, const RpcConnection* c, uint64_t era) {
  RpcServer* s = Srv();
  RpcServer::PartWayFrame f;
  if (s == nullptr || c->sock_ < 0 || !s->FrameCutPartWay(c->sock_, &f)) return false;
  // The same cap as in RememberWA, so the silence asked for is as long as the time-out the call
  // really had.
  uint64_t t = w->timeoutSeconds_ < static_cast<uint32_t>(RpcBinding::MaxTimeout)
                   ? w->timeoutSeconds_
                   : static_cast<uint64_t>(RpcBinding::MaxTimeout);
  // Example: with the last byte in era 100 and a time-out of 30, the frame still counts as
  // arriving in era 129 and as stalled from era 130 on.
  if (era < f.lastByteEra + t) return false;
  if (!f.headerKnown || f.discarded || !f.isReply) return true;
  if (f.callId == w->callId && f.epoch == w->callEpoch) return true;
  const RpcWorkArea* owner = RpcBinding::FindCallWA(f.callId, f.epoch);
  return owner == nullptr || !owner->wasRemembered_;
}

void RpcBinding::RunCallTimer(void* arg, int) {
  // The counter moves on before calls are completed. One started meanwhile, even with a time-out
  // of 0, expires in a later era and does not prolong the loop below.
  uint64_t era = rpcStartEra_++;
  SessionKeys::ExpireRetired(era);
  int slot = static_cast<int>(era % WheelSlots);
  // The head is read afresh each time, because completing one call may remove others. Each case
  // must take its call off the wheel, which TimeoutCall does through CallAllCBs, or the loop would
  // not end.
  while (runningHead_[slot] != nullptr && runningHead_[slot]->timeoutEra_ <= era) {
    RpcWorkArea* w = runningHead_[slot];
    RpcBinding* b = w->callBinding;
    switch (w->state_) {
      case RpcWorkArea::WaitingToXmit: {
        bool found = false;
        if (b != nullptr) {
          RpcWorkArea* prev = nullptr;
          // The state WaitingToXmit covers two lists, so the connect list is searched first and
          // the transmit queue only if the call was not there.
          for (RpcWorkArea* c = b->chead_; c != nullptr; prev = c, c = c->next_) {
            if (c != w) continue;
            if (prev != nullptr) {
              prev->next_ = c->next_;
            } else {
              b->chead_ = c->next_;
            }
            if (b->ctail_ == c) b->ctail_ = prev;
            c->next_ = nullptr;
            found = true;
            break;
          }
          if (!found) b->RemoveFromXmitQueue(w, &found);
        }
        if (!w->isReply_) RemoveCallWA(w);
        TimeoutCall(w);
        break;
      }
      case RpcWorkArea::Xmitting: {
        RpcConnection* c = w->conn;
        VELK_ASSERT(c->xmitQ_ == w, "fs/rpc/rpcbinding");
        // The frame may be partly written, so the stream cannot be used for another one and is
        // closed. w is detached and completed before that, and c is kept in a local because w may
        // be gone by then.
        c->xmitQ_ = nullptr;
        if (!w->isReply_) RemoveCallWA(w);
        TimeoutCall(w);
        c->CloseConnection(ETIMEDOUT, false);
        break;
      }
      case RpcWorkArea::WaitingForReply: {
        VELK_ASSERT(!w->isReply_, "fs/rpc/rpcbinding");
        RemoveCallWA(w);
        if (b != nullptr && b->numIps_.load() > 1 && w->conn != nullptr) {
          uint32_t ip = w->conn->ip_;
          VELK_TRACE(RPC, Err, "Timing out request %u.%u sent to %s\n", w->programId,
                     w->procedureId, IpPort(ip, b->port_).c_str());
          VELK_TRACE(RPC, Err, "Other ips are:");
          for (int i = 0; i < b->numIps_.load(); i++) {
            uint32_t o = b->peer_[i].ip_;
            VELK_TRACE(RPC, Err, " %s", IpPort(o, b->port_).c_str());
          }
          VELK_TRACE(RPC, Err, "\n");
        }
        RpcConnection* c = w->conn;
        // Decided before the completion, after which w may be gone. A reply
        // stalled inside its header or message leaves the stream in the
        // middle of a frame: it cannot go on, the next call reconnects.
        // Only the stream w was written on says anything of w's reply: the
        // connection may have been closed and connected again since.
        const bool stalled =
            c != nullptr && c->myConnId_ == w->connId && StreamStalledOnReplyOf(w, c, era);
        TimeoutCall(w);
        if (stalled && c->sock_ >= 0) {
          VELK_TRACE(RPC, Err, "Frame cut part-way on socket %d, closing the connection\n",
                     c->sock_);
          c->CloseConnection(ETIMEDOUT, false);
        }
        break;
      }
      case RpcWorkArea::InDataRead: {
        RpcConnection* c = w->conn;
        VELK_ASSERT(c->getdataWA_ == w, "fs/rpc/rpcbinding");
        // Detached first, so that the connection no longer refers to a work area that is about to
        // be completed.
        c->getdataWA_ = nullptr;
        if (!w->isReply_) RemoveCallWA(w);
        TimeoutCall(w);
        // The frame is cut in the middle of its data: the stream cannot go on.
        if (c->sock_ >= 0) c->CloseConnection(ETIMEDOUT, false);
        break;
      }
      default:
        VELK_ASSERT(0, "fs/rpc/rpcbinding");
    }
  }
  (void)arg;
  // The next tick is armed only after this era's calls are handled, so long runs delay the eras
  // rather than overlap.
  KickTimer();
}

}  // namespace velk::fs
