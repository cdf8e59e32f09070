/*
 * Turns the outcome of one file-server request into the retry loop's next step. FsRetryLoop sends
 * through an FsSender, by default the one over rpc::Call, and hands the transport error and the
 * reply's status to HandleRpcReply. The answer goes back two ways: the return value, and
 * *numTries, which makes the loop stop once it reaches TryLimit(). Before a retry the classifier
 * may drop routes and sleep, so GetBinding is asked again with a changed cache. Relaxed atomics
 * shared by the calling threads remember which newer procedures were refused.
 */
#include "client/retry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientRetry;
}
namespace {

// These are compared with the status inside a parsed reply, not with the transport's err. As Linux
// errno values 3 and 19 would mean ESRCH and ENODEV, so the two number spaces must stay apart.
constexpr int kStatusNoMaster = 3;
constexpr int kStatusNotOnNode = 19;
constexpr int kStatusServerRetry = 119;
constexpr int kOldProcCallsBeforeRetry = 8192;

class RpcSender : public FsSender {
 public:
  int Send(RpcBinding* b, uint16_t program, uint16_t procedure,
           const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
           const rpc::CallArgs& args) override {
    return rpc::Call(b, program, procedure, req, resp, args);
  }
  // Overrides the default halves so that the call is really under way between Start and Wait. The
  // result comes from rpc::Wait alone; out->rc is not set here.
  void Start(RpcBinding* b, uint16_t program, uint16_t procedure,
             const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
             const rpc::CallArgs& args, FsPendingSend* out) override {
    out->call = rpc::StartCall(b, program, procedure, req, resp, args);
  }
  int Wait(FsPendingSend* p) override {
    rpc::PendingCall* c = p->call;
    // Cleared before the wait, so the record no longer names a call that has been waited for.
    p->call = nullptr;
    return rpc::Wait(c);
  }
};

// Octet 0 is the top byte. For peer 0x0A01020300001388, octet 0 shifts by 56 and gives 10, octet 3
// shifts by 32 and gives 3, and Port gives 5000.
int64_t Ip(uint64_t peer, int octet) {
  return static_cast<int64_t>((peer >> (56 - 8 * octet)) & 0xff);
}
int64_t Port(uint64_t peer) { return static_cast<int64_t>(peer & 0xffff); }

}  // namespace

FsSender& DefaultSender() {
  static RpcSender sender;
  return sender;
}

const char* FsProcName(uint16_t proc) {
  switch (proc) {
    case FsProc::Getattr:
      return "GetattrProc";
    case FsProc::Setattr:
      return "SetattrProc";
    case FsProc::GetFidMap:
      return "GetFidMapProc";
    case FsProc::Readdir:
      return "ReaddirProc";
    case FsProc::Create:
      return "CreateProc";
    case FsProc::Mkdir:
      return "MkdirProc";
    case FsProc::Unlink:
      return "UnlinkProc";
    case FsProc::Rmdir:
      return "RmdirProc";
    case FsProc::Rename:
      return "RenameProc";
    case FsProc::Symlink:
      return "SymlinkProc";
    case FsProc::Readlink:
      return "ReadlinkProc";
    case FsProc::AllocateFid:
      return "AllocateFidProc";
    case FsProc::ContainerStat:
      return "ContainerStatProc";
    case FsProc::AdviseFile:
      return "AdviseFileProc";
    case FsProc::PathWalkPlus:
      return "PathWalkPlusProc";
    case FsProc::FileRead:
      return "FileReadProc";
    case FsProc::FileWrite:
      return "FileWriteProc";
    case FsProc::FileReadMC:
      return "FileReadMCProc";
    case FsProc::FileWriteMC:
      return "FileWriteMCProc";
    case FsProc::MkdirSU:
      return "MkdirSUProc";
    case FsProc::SetattrSU:
      return "SetattrSUProc";
    default:
      return "Proc";
  }
}

// FsRetryLoop calls this just before it returns kNoServer. A missing binding ends the operation at
// once, without a counted try or a sleep, on a hard mount too.
void TraceNoServer(uint16_t proc, const FidMsg& fid) {
  VELK_GTRACE(Client, Err, "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
              static_cast<int64_t>(kFsProgram), static_cast<int64_t>(proc),
              static_cast<uint64_t>(fid.cid()), static_cast<uint64_t>(fid.cid()),
              static_cast<uint64_t>(fid.cinum()), static_cast<uint64_t>(fid.uniq()));
}

void ReplyClassifier::ResetProcs() {
  numOldRWProc_.store(0, std::memory_order_relaxed);
  useMCProc_.store(true, std::memory_order_relaxed);
  useSUProc_.store(true, std::memory_order_relaxed);
}

// On a soft mount the third failure moves the count from 2 to 3 and returns true. On a hard mount
// 9 would become 10, so it is put back to 9, and the loop's test against TryLimit() never fires
// from counting alone. Callers ask before they sleep, so the last soft failure returns without a
// wait.
bool ReplyClassifier::CountTry(int* numTries) {
  int before = *numTries;
  *numTries = before + 1;
  if (*numTries < TryLimit()) return false;
  if (routes_->IsHardMount()) {
    *numTries = before;
    return false;
  }
  *numTries = kSoftTries;
  return true;
}

// Counts only while the MC procedures are switched off. fetch_add returns the old value, hence the
// + 1: calls 1 to 8192 pass, and call 8193 clears the counter and switches them on again. The SU
// flag has no such timer; ResetProcs is what restores it.
void ReplyClassifier::CheckIfNewRpcsEnabled() {
  if (useMCProc_.load(std::memory_order_relaxed)) return;
  if (numOldRWProc_.fetch_add(1, std::memory_order_relaxed) + 1 > kOldProcCallsBeforeRetry) {
    numOldRWProc_.store(0, std::memory_order_relaxed);
    useMCProc_.store(true, std::memory_order_relaxed);
  }
}

int ReplyClassifier::HandleRpcReply(int err, int status, int progId, int procId,
                                    RpcBinding* binding, int serverId, const FidMsg& fid,
                                    bool isUpdate, int* numTries) {
  // The peer is needed for traces only, so the lookup is skipped when Err tracing is off.
  uint64_t peer =
      TraceLevel::Err <= ModuleInfo[Module::Client].level.load(std::memory_order_relaxed)
          ? routes_->PeerOf(binding)
          : 0;
  const uint32_t cid = fid.cid();
  const bool hard = routes_->IsHardMount();
// Each macro expands to several trace arguments, five for the address and three for the fid, so
// their order must follow the format string of each trace.
#define VC_ADDR Ip(peer, 0), Ip(peer, 1), Ip(peer, 2), Ip(peer, 3), Port(peer)
#define VC_FID                                                          \
  static_cast<uint64_t>(fid.cid()), static_cast<uint64_t>(fid.cinum()), \
      static_cast<uint64_t>(fid.uniq())
  const int64_t prog = progId, proc = procId;

  if (err != 0) {
    VELK_GTRACE(Client, Debug,
                "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed "
                "err %lld",
                prog, proc, VC_ADDR, VC_FID, static_cast<int64_t>(isUpdate),
                static_cast<int64_t>(err));
    if (err == ENOSYS) {
      // A refused newer procedure is no server failure: the flag is cleared, the route stays and
      // *numTries is left alone. FsRetryLoop recognises ENOSYS with an unchanged count and gives
      // up if proc() picks the same procedure again.
      if (procId == FsProc::FileReadMC || procId == FsProc::FileWriteMC) {
        useMCProc_.store(false, std::memory_order_relaxed);
        return EAGAIN;
      }
      if (procId == FsProc::MkdirSU || procId == FsProc::SetattrSU) {
        useSUProc_.store(false, std::memory_order_relaxed);
        return EAGAIN;
      }
    }
    if (*numTries == 0) {
      char text[64];
      snprintf(text, sizeof(text), "%s", STRERROR(err));
      VELK_GTRACE(Client, Err,
                  "rpc err %s(%lld) %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd "
                  "%lld",
                  static_cast<const char*>(text), static_cast<int64_t>(err), prog, proc, VC_ADDR,
                  VC_FID, static_cast<int64_t>(isUpdate));
    }
    // The failed server leaves the cache before any sleep or report, so the retry does not start
    // from the same entry. A read stops there; an update must also tell the CLDB.
    routes_->RemoveServer(cid, binding, isUpdate, serverId);
    if (!isUpdate) {
      if (CountTry(numTries)) return EAGAIN;
      CldbBackoff(*numTries, hard);
      return EAGAIN;
    }
    int r = routes_->ReportNodeFailure(cid, binding, serverId);
    if (r == 0) {
      if (CountTry(numTries)) return EAGAIN;
      CldbBackoffDecreasing(*numTries, hard);
      return EAGAIN;
    }
    if (r == EAGAIN) {
      if (*numTries == 0) {
        VELK_GTRACE(Client, Err,
                    "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: "
                    "%llu.%llu.%llu for server: %lld.%lld.%lld.%lld:%lld, sleeping...",
                    prog, proc, VC_FID, VC_ADDR);
      }
      if (CountTry(numTries)) return EAGAIN;
      CldbBackoff(*numTries, hard);
      return EAGAIN;
    }
    if (r == ECONNRESET) {
      if (*numTries == 0) {
        VELK_GTRACE(Client, Err,
                    "rpc %lld.%lld failed, CLDB not reachable at %lld.%lld.%lld.%lld:%lld for fid "
                    "%llu.%llu.%llu, sleeping...",
                    prog, proc, VC_ADDR, VC_FID);
      }
      // ECONNRESET reaches the operation's caller only when the soft limit is hit. Otherwise the
      // count is still below the limit and the loop just tries again.
      if (CountTry(numTries)) return ECONNRESET;
      CldbBackoffDecreasing(*numTries, hard);
      return ECONNRESET;
    }
    *numTries = TryLimit();
    // With the count set to the limit, even a hard mount stops here. The caller gets the request's
    // own error, not the one from the failed report.
    VELK_GTRACE(Client, Err, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", prog, proc,
                VC_FID);
    return err;
  }

  // A status that ServerStatus does not return unchanged becomes EIO, which the default case below
  // treats as final.
  if (ServerStatus(status) != status) {
    VELK_GTRACE(Client, Err,
                "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu: status %lld "
                "out of range, taken as EIO",
                prog, proc, VC_ADDR, VC_FID, static_cast<int64_t>(status));
    status = EIO;
  }
  switch (status) {
    case 0:
      VELK_GTRACE(Client, Debug,
                  "Successfully received response to rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, "
                  "fid %llu.%llu.%llu",
                  prog, proc, VC_ADDR, VC_FID);
      return 0;
    case kStatusNoMaster:
      VELK_GTRACE(Client, Debug,
                  "Received NoMasterForContainer err in response to rpc %lld.%lld to "
                  "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                  prog, proc, VC_ADDR, VC_FID);
      if (CountTry(numTries)) return EAGAIN;
      // The whole entry goes, not one server, because the reply says the container has no master.
      // The status returned below does not leave FsRetryLoop, since CountTry has kept the count
      // under the limit.
      routes_->RemoveEntryForCid(cid);
      CldbBackoff(*numTries, hard);
      return kStatusNoMaster;
    case kStatusNotOnNode:
      VELK_GTRACE(Client, Debug,
                  "Received ContainerNotOnNode err in response to rpc %lld.%lld to "
                  "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                  prog, proc, VC_ADDR, VC_FID);
      if (CountTry(numTries)) return EAGAIN;
      routes_->RemoveServer(cid, binding, isUpdate, serverId);
      // With no server left a soft mount ends early, whatever the count was; a hard mount goes on.
      if (!hard && routes_->NumFileServers(cid) == 0) {
        *numTries = kSoftTries;
        return EAGAIN;
      }
      // CountTry has already counted this failure, so 1 means the first one: it is retried at once
      // on the changed cache, and later ones wait a second.
      if (*numTries <= 1) return EAGAIN;
      SleepSecs(1);
      return EAGAIN;
    case kStatusServerRetry:
      VELK_GTRACE(Client, Debug,
                  "Received ErrServerRetry err in response to rpc %lld.%lld to "
                  "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
                  prog, proc, VC_ADDR, VC_FID);
      if (CountTry(numTries)) return EAGAIN;
      // A read drops this server so that another replica can be chosen. An update keeps it and
      // only waits.
      if (!isUpdate) {
        routes_->RemoveServer(cid, binding, false, serverId);
        if (!hard && routes_->NumFileServers(cid) == 0) {
          *numTries = kSoftTries;
          return EAGAIN;
        }
      }
      CldbBackoff(*numTries, hard);
      return EAGAIN;
    // Other statuses are final: setting the limit ends the loop on the first such reply, on both
    // kinds of mount.
    default:
      *numTries = TryLimit();
      return status;
  }
#undef VC_ADDR
#undef VC_FID
}

}  // namespace velk::fs
