/*
 * Serves the administrative RPC calls of an endpoint: RequestArrived checks the procedure number
 * and the peer, parses the message and answers, with each accepted call carried by a
 * heap-allocated RpcAdminWA until its reply has gone out. Trace calls are answered at once, while
 * listing and removal are handed to RpcBinding and answered from their completion callbacks. A
 * listing fills one snapshot shared by all callers: a request with start 0 takes it, and later
 * pages are copied from it until a timer clears it. The flags iteratorInUse_, iteratorValid_ and
 * timerArmed_ carry that cycle and must stay in step with the snapshot.
 */
#include "rpc/admin.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ip_port.h"
#include "common/trace.h"

namespace velk::fs {

int MAX_CONNECTIONS_IN_PROTOBUF = 1000;

namespace {
std::atomic<int> g_allowRemote{-1};  // -1: not yet read from the environment

// Lives from RequestArrived to ReplySent, which deletes it. The responses are members because
// SendReply gets a pointer to one and reports completion later, when the handler's stack may be
// gone.
struct RpcAdminWA {
  RpcBinding* r = nullptr;
  RpcCallContext* ctx = nullptr;
  RpcAdminServer* adminServer = nullptr;
  RpcTraceResponse traceResp;
  QueryBindingsResponse queryBindingsResp;
  RemoveBindingResponse removeBindingResp;
  RpcWorkArea rpcWA;   // sends the reply
  RpcWorkArea listWA;  // the binding layer's listing or removal
};

void ReplySent(void* arg, int) { delete static_cast<RpcAdminWA*>(arg); }

void Reply(RpcAdminWA* w, const google::protobuf::MessageLite* m) {
  w->r->SendReply(w->ctx, m, -1, nullptr, 0, nullptr, ReplySent, w, &w->rpcWA);
}

// Ends the life of a snapshot, kSnapshotLifeMs after the listing that armed the timer. From here a
// request for a later page gets EINVAL, and one with start 0 is accepted again.
void InvalidateQueryBindings(void* arg, int) {
  auto* a = static_cast<RpcAdminServer*>(arg);
  a->bindingsIterator_.Clear();
  a->iteratorInUse_ = false;
  a->iteratorValid_ = false;
  a->timerArmed_ = false;
}

void QueryBindingsProcDone(void* arg, int err) {
  auto* w = static_cast<RpcAdminWA*>(arg);
  RpcAdminServer* a = w->adminServer;
  if (err != 0) {
    // Releases the snapshot at once, since no timer is armed for it. After a success the flag
    // stays set until InvalidateQueryBindings, so a second start 0 within 2000 ms gets EAGAIN.
    a->iteratorInUse_ = false;
  } else {
    a->iteratorValid_ = true;
    RpcAdminServer::CopyNumConnections(&w->queryBindingsResp, a->bindingsIterator_, 0,
                                       MAX_CONNECTIONS_IN_PROTOBUF);
    // dispWA is a single work area embedded in the server, so it must not be queued a second time
    // while the timer is pending.
    if (!a->timerArmed_) {
      a->timerArmed_ = true;
      g_Dispatch.AddTimed(RpcAdminServer::kSnapshotLifeMs, InvalidateQueryBindings, a, 0, 0,
                          &a->timerWA_.dispWA);
    }
  }
  w->queryBindingsResp.set_status(err);
  Reply(w, &w->queryBindingsResp);
}

void RemoveBindingProcDone(void* arg, int err) {
  auto* w = static_cast<RpcAdminWA*>(arg);
  w->removeBindingResp.set_status(err);
  Reply(w, &w->removeBindingResp);
}
}  // namespace

RpcAdminServer::RpcAdminServer() : RpcProgram(kProgramId) { timerWA_.adminServer = this; }

void RpcAdminServer::SetAllowRemote(bool allow) { g_allowRemote.store(allow ? 1 : 0); }

bool RpcAdminServer::PeerAllowed(const RpcCallContext* ctx, uint32_t peerIp) {
  int allow = g_allowRemote.load();
  // The first call reads the environment and stores the answer, so a later change of the variable
  // has no effect; SetAllowRemote still overrides it.
  if (allow < 0) {
    const char* e = std::getenv("VELK_RPCADMIN_ALLOW_REMOTE");
    allow = e != nullptr && std::strcmp(e, "1") == 0 ? 1 : 0;
    g_allowRemote.store(allow);
  }
  if (allow == 1) return true;
  // The address is in host byte order: 0x7F000001 shifted right by 24 leaves 127. A call without a
  // connection comes with 0 and does not pass here.
  if ((peerIp >> 24) == 127) return true;
  // On a secure endpoint: an authenticated caller who is this process's user,
  // root, or a cluster service.
  if (ctx->isSecure && ctx->validCreds) {
    uint32_t uid = ctx->creds.uid();
    return uid == getuid() || uid == 0 || ctx->keyType == ClusterKey;
  }
  return false;
}

void RpcAdminServer::CopyNumConnections(QueryBindingsResponse* reply,
                                        const QueryBindingsResponse& snap, int start,
                                        int pageSize) {
  int n = snap.connections_size();
  if (start < 0 || start >= n) {
    reply->set_hasmore(false);
    return;
  }
  // With 2500 entries and pages of 1000, start 0 announces 1000, start 1000 announces 2000, and
  // start 2000 computes 3000, so end is cut to 2500 and the last 500 are copied with hasmore
  // false.
  int end = start + pageSize;
  if (end < n) {
    reply->set_hasmore(true);
    reply->set_start(end);
  } else {
    reply->set_hasmore(false);
    end = n;
  }
  for (int i = start; i < end; i++) *reply->add_connections() = snap.connections(i);
}

void RpcAdminServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure,
                                    uint32_t msgLen, void* msg) {
  const int trace = RpcTraceLevel();
  if (procedure < TraceLevelProc || procedure > RemoveIpFromBindingProc) {
    VELK_TRACE(RPC, Err, "rpcadmin: Got a request for proc %d\n", procedure);
    binding->RejectCall(ctx);
    return;
  }
  auto* w = new RpcAdminWA();
  w->r = binding;
  w->ctx = ctx;
  w->adminServer = this;
  uint32_t peer = ctx->conn != nullptr ? ctx->conn->ip_ : 0;
  const bool allowed = PeerAllowed(ctx, peer);
  const auto* bytes = static_cast<const uint8_t*>(msg);
  const int len = static_cast<int>(msgLen);
  RpcServer* s = g_Server.load(std::memory_order_acquire);
  switch (procedure) {
    case TraceLevelProc: {
      RpcTraceRequest req;
      if (!req.ParsePartialFromArray(bytes, len) || !req.IsInitialized()) {
        if (trace > 0) VELK_TRACE(RPC, Err, "rpcadmin: Unable to parse trace level proc request\n");
        w->traceResp.set_status(EINVAL);
      } else if (!allowed) {
        w->traceResp.set_status(EACCES);
      } else {
        w->traceResp.set_status(0);
        if (req.level() >= 0 && s != nullptr) s->SetTraceLevel(req.level());
        w->traceResp.set_level(s != nullptr ? s->TraceLevel() : 0);
      }
      Reply(w, &w->traceResp);
      return;
    }
    case QueryBindingProc: {
      w->queryBindingsResp.Clear();
      QueryBindingsRequest req;
      if (!req.ParsePartialFromArray(bytes, len) || !req.IsInitialized()) {
        if (trace > 0) {
          VELK_TRACE(RPC, Err, "rpcadmin: Unable to parse query bindings proc request\n");
        }
        w->queryBindingsResp.set_status(EINVAL);
        Reply(w, &w->queryBindingsResp);
        return;
      }
      if (!allowed) {
        w->queryBindingsResp.set_status(EACCES);
        Reply(w, &w->queryBindingsResp);
        return;
      }
      if (req.start() == 0) {
        if (iteratorInUse_) {
          w->queryBindingsResp.set_status(EAGAIN);
          Reply(w, &w->queryBindingsResp);
          return;
        }
        // Taken before the listing is posted, so that a request arriving meanwhile cannot clear
        // the message being filled.
        iteratorInUse_ = true;
        bindingsIterator_.Clear();
        w->listWA.doneCB_ = nullptr;
        RpcBinding::QueryBindings(&bindingsIterator_, static_cast<uint32_t>(req.host()),
                                  QueryBindingsProcDone, w, &w->listWA);
        return;
      }
      if (iteratorValid_) {
        w->queryBindingsResp.set_status(0);
        CopyNumConnections(&w->queryBindingsResp, bindingsIterator_, req.start(),
                           MAX_CONNECTIONS_IN_PROTOBUF);
      } else {
        w->queryBindingsResp.set_status(EINVAL);
      }
      Reply(w, &w->queryBindingsResp);
      return;
    }
    case RemoveIpFromBindingProc: {
      RemoveBindingRequest req;
      if (!req.ParsePartialFromArray(bytes, len) || !req.IsInitialized()) {
        if (trace > 0) {
          VELK_TRACE(RPC, Err, "rpcadmin: Unable to parse remove binding proc request\n");
        }
        w->removeBindingResp.set_status(EINVAL);
        Reply(w, &w->removeBindingResp);
        return;
      }
      if (!allowed) {
        w->removeBindingResp.set_status(EACCES);
        Reply(w, &w->removeBindingResp);
        return;
      }
      uint32_t host = static_cast<uint32_t>(req.host());
      RpcPrintTimeStamp();
      VELK_TRACE(RPC, Err, "rpcadmin: remove connection to %s\n", IpPort(host, 0).c_str());
      RpcBinding::RemoveConnFromBinding(host, RemoveBindingProcDone, w, &w->listWA);
      return;
    }
    default:
      break;
  }
}

}  // namespace velk::fs
