// The one retry loop of every file-server operation: find a server for the
// container, send, classify the outcome, and either finish or drop what failed
// from the container location cache, back off and try again.
//
// ReplyClassifier::HandleRpcReply is the classification; FsRetryLoop runs the
// loop. Both run on the calling application thread; every sleep goes through
// the clock seam (common/clock.h). On a soft mount a retryable failure ends the
// operation at the third try with EAGAIN (ECONNRESET when the CLDB could not be
// told of a failed update); on a hard mount the count stops at 9 and the loop
// ends only on success or a final error.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "proto/common.pb.h"
#include "rpc/client.h"

namespace velk::fs {

// What the loop needs of the container location cache.
class ContainerRoutes {
 public:
  virtual ~ContainerRoutes() = default;
  // A binding for the container's master (update) or a replica (read), or null.
  virtual RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId) = 0;
  virtual void RemoveServer(uint32_t cid, RpcBinding* b, bool isUpdate, int serverId) = 0;
  virtual void RemoveEntryForCid(uint32_t cid) = 0;
  // Tells the CLDB an update's server failed: 0, 11 (try again), 104 (CLDB
  // unreachable) or another error.
  virtual int ReportNodeFailure(uint32_t cid, RpcBinding* b, int serverId) = 0;
  virtual int NumFileServers(uint32_t cid) = 0;
  virtual bool IsHardMount() = 0;
  // The server address of a binding (IPv4 << 32 | port), for traces.
  virtual uint64_t PeerOf(RpcBinding* b) = 0;
};

// A send started by FsSender::Start and not yet waited for.
struct FsPendingSend {
  rpc::PendingCall* call = nullptr;  // the engine's handle (null: done at start)
  int rc = 0;                        // the result of a send done at start
  void* fake = nullptr;              // a test sender's own record
};

// How a request leaves (rpc::Call in production; tests count and fake sends).
// Start and Wait are the two halves of Send, for sends that overlap, with the
// ownership rules of rpc::StartCall: from Start until Wait returns, the
// messages and everything `args` names belong to the send, and every started
// send is waited for exactly once. The default halves run Send inside Start.
class FsSender {
 public:
  virtual ~FsSender() = default;
  virtual int Send(RpcBinding* b, uint16_t program, uint16_t procedure,
                   const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
                   const rpc::CallArgs& args) = 0;
  virtual void Start(RpcBinding* b, uint16_t program, uint16_t procedure,
                     const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
                     const rpc::CallArgs& args, FsPendingSend* out) {
    out->call = nullptr;
    out->rc = Send(b, program, procedure, req, resp, args);
  }
  virtual int Wait(FsPendingSend* p) { return p->rc; }
};
FsSender& DefaultSender();

constexpr uint16_t kFsProgram = 28;
constexpr int kSoftTries = 3;
constexpr int kHardTries = 10;
constexpr int kNoServer = -2;

// The procedures with an older form that a server may not know.
namespace FsProc {
enum : uint16_t {
  Getattr = 1,
  Setattr = 2,
  GetFidMap = 6,
  Readdir = 9,
  Create = 11,
  Mkdir = 12,
  Unlink = 13,
  Rmdir = 14,
  Rename = 15,
  Symlink = 16,
  Readlink = 17,
  AllocateFid = 19,
  PathWalkPlus = 21,
  FileRead = 22,
  FileWrite = 23,
  ContainerStat = 64,
  FileReadMC = 122,
  FileWriteMC = 123,
  MkdirSU = 124,
  SetattrSU = 125,
  AdviseFile = 126,
};
}
const char* FsProcName(uint16_t proc);

class ReplyClassifier {
 public:
  explicit ReplyClassifier(ContainerRoutes* routes) : routes_(routes) {}

  // 0 for success, otherwise the loop's error; adjusts *numTries (the loop
  // stops when it reaches the try limit).
  int HandleRpcReply(int err, int status, int progId, int procId, RpcBinding* binding, int serverId,
                     const FidMsg& fid, bool isUpdate, int* numTries);
  // Before choosing a read or write procedure: after 8192 calls with the old
  // ones, try the new ones again.
  void CheckIfNewRpcsEnabled();

  int TryLimit() const { return routes_->IsHardMount() ? kHardTries : kSoftTries; }
  bool useMCProc() const { return useMCProc_.load(std::memory_order_relaxed); }
  bool useSUProc() const { return useSUProc_.load(std::memory_order_relaxed); }
  void ResetProcs();
  ContainerRoutes* routes() const { return routes_; }
  void SetRoutes(ContainerRoutes* r) { routes_ = r; }

 private:
  // Counts a try and applies the limit rule; true when the loop must stop
  // with softResult (soft mount, limit reached).
  bool CountTry(int* numTries);

  ContainerRoutes* routes_;
  std::atomic<bool> useMCProc_{true};
  std::atomic<bool> useSUProc_{true};
  std::atomic<int32_t> numOldRWProc_{0};
};

// One operation's loop: binding of fid's container, send, classify. proc()
// chooses the procedure at every try. Returns 0 (the reply is in resp), the
// loop's final error, or kNoServer.
template <class ProcFn, class StatusFn>
int FsRetryLoop(ReplyClassifier* cls, FsSender* sender, const FidMsg& fid, bool isUpdate,
                ProcFn proc, const google::protobuf::MessageLite& req,
                google::protobuf::MessageLite* resp, StatusFn status,
                const rpc::CallArgs& args = rpc::CallArgs());

// Trace helper of the loop (the "no server found" entry).
void TraceNoServer(uint16_t proc, const FidMsg& fid);

template <class ProcFn, class StatusFn>
int FsRetryLoop(ReplyClassifier* cls, FsSender* sender, const FidMsg& fid, bool isUpdate,
                ProcFn proc, const google::protobuf::MessageLite& req,
                google::protobuf::MessageLite* resp, StatusFn status, const rpc::CallArgs& args) {
  int numTries = 0;
  int refusedProc = -1;  // a procedure the server answered ENOSYS to
  for (;;) {
    int serverId = 0;
    uint16_t p = proc();
    // No older procedure to fall back to: the refusal is final.
    if (p == refusedProc) return ENOSYS;
    RpcBinding* b = cls->routes()->GetBinding(fid.cid(), isUpdate, &serverId);
    if (b == nullptr) {
      TraceNoServer(p, fid);
      return kNoServer;
    }
    int err = sender->Send(b, kFsProgram, p, req, resp, args);
    int triesBefore = numTries;
    int rc = cls->HandleRpcReply(err, err == 0 ? status() : 0, kFsProgram, p, b, serverId, fid,
                                 isUpdate, &numTries);
    if (rc == 0) return 0;
    // ENOSYS switched to an older procedure without counting the try.
    if (err == ENOSYS && numTries == triesBefore) refusedProc = p;
    if (numTries >= cls->TryLimit()) return rc;
  }
}

}  // namespace velk::fs
