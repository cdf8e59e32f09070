// RpcThr: the door of threads that belong to no dispatch queue. SendRequest hands
// a call to the RPC thread and blocks the calling thread until the call has
// completed, the reply's data included. Initialize starts the RPC thread once per
// process. Exported programs are served on plain threads: their calls queue up
// for threads in FetchNewCall (or the dispatch threads Initialize starts), which
// answer with the blocking SendReply / RejectCall and read a request's data with
// the blocking GetData. Every function here may be called from any thread except
// the RPC thread itself.
#ifndef VELK_RPC_RPCTHR_H_
#define VELK_RPC_RPCTHR_H_

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/server.h"
#include "rpc/workarea.h"

namespace velk::fs {

struct RpcThrWorkArea {
  RpcThrWorkArea();
  // Posts f(this) to queue 1 and waits for Wakeup; returns the call's error.
  int ScheduleOnServerThreadAndWait(CallbackFunc f);
  // The two halves: post f(this) to queue 1; wait for Wakeup and return the error.
  void ScheduleOnServerThread(CallbackFunc f);
  int WaitForWakeup();
  void Wakeup(int err);

  RpcBinding* binding = nullptr;
  RpcWorkArea rpcWA;
  RpcProgram* rpcProgram = nullptr;
  iovec* outIov = nullptr;
  int outIovlen = 0;
  RpcCallContext* ctx = nullptr;
  const google::protobuf::MessageLite* reply = nullptr;
  GlobalDispatchWA globalWA_;
  // Pending -> Done, or Pending -> Sleeping -> Done. The waiter spins on the
  // state for a while and only then sleeps on cond_; Wakeup signals cond_ only
  // when the waiter sleeps.
  enum WaitState : int { Pending, Sleeping, Done };
  std::atomic<int> state_{Pending};
  pthread_cond_t cond_;
  pthread_mutex_t mtx_;
  RpcThrWorkArea* next_ = nullptr;
};

class RpcThr {
 public:
  // Starts the RPC thread once (port 0: any). Returns the port listened on (> 0),
  // or 0 / a negative errno when listening failed; a later call may try again.
  // When already running, returns the port it listens on at once.
  static int Initialize(uint16_t port, const char* clusterName, int numThreads, int numPrograms,
                        const int* programs);
  static int Initialize(uint16_t port, const char* clusterName, int numThreads) {
    return Initialize(port, clusterName, numThreads, 0, nullptr);
  }
  // One blocking call. Procedure bit 0x8000: no time-out. The reply's data go
  // into outIov, or into the buffers the optional function chooses once the
  // reply message has arrived. Returns 0 or a positive error (110 time-out, 38
  // rejected, 71 bad reply or data beyond the buffers, connect errors, ...).
  static int SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                         const google::protobuf::MessageLite* request, int inIovlen, iovec* inIov,
                         google::protobuf::MessageLite* response, int outIovlen, iovec* outIov,
                         RpcIovSetupCallback iovSetup, void* iovSetupArg);
  // A call whose request bytes (the vectors) stand in the request message's
  // place and whose reply message is handed, as bytes, to rawReply(len, bytes,
  // arg) on the RPC thread before the caller wakes; reply data are not taken.
  // SendRequest in two halves for calls that overlap: StartRequest hands the call
  // to the RPC thread and returns at once; WaitRequest blocks until it has
  // completed, returns its error as SendRequest does and frees the work area.
  // Every work area StartRequest returns is waited for exactly once.
  static RpcThrWorkArea* StartRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                                      const google::protobuf::MessageLite* request, int inIovlen,
                                      iovec* inIov, google::protobuf::MessageLite* response,
                                      int outIovlen, iovec* outIov, RpcIovSetupCallback iovSetup,
                                      void* iovSetupArg);
  static int WaitRequest(RpcThrWorkArea* wa);
  static int SendRawRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                            int inIovlen, iovec* inIov, RpcRawReplyCallback rawReply,
                            void* rawReplyArg);
  static int SendReply(RpcBinding* binding, RpcCallContext* ctx,
                       const google::protobuf::MessageLite* reply, int iovlen, iovec* iov);
  static int RejectCall(RpcBinding* binding, RpcCallContext* ctx);
  // Reads the data that followed the request message into the buffers (exactly
  // GetGetdataLen bytes; beyond the buffers they are discarded and 71 returned).
  static int GetData(RpcBinding* binding, RpcCallContext* ctx, int iovlen, iovec* iov);
  // Ends a request without an answer (its unread data are discarded).
  static int ReleaseRequest(RpcBinding* binding, RpcCallContext* ctx);
  static RpcThrWorkArea* FetchNewCall();
  static RpcCallContext* JavaFetchNewCall(RpcBinding** binding, int* program, int* procedure,
                                          int* msgLen, uint8_t** msg);
  static void ExportProgram(RpcProgram* prog);
  static int GetLocalIpAddresses(uint32_t* out, int n);
  static RpcThrWorkArea* AllocateWorkArea();
  static void FreeWorkArea(RpcThrWorkArea* wa);
  // The receive path's dispatch function of exported programs.
  static void Dispatch(RpcBinding* binding, RpcCallContext* ctx);

 private:
  static RpcThrWorkArea* Start(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                               const google::protobuf::MessageLite* request, int inIovlen,
                               iovec* inIov, google::protobuf::MessageLite* response, int outIovlen,
                               iovec* outIov, RpcIovSetupCallback iovSetup, void* iovSetupArg,
                               RpcRawReplyCallback rawReply, void* rawReplyArg);
};

}  // namespace velk::fs

#endif  // VELK_RPC_RPCTHR_H_
