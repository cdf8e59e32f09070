/*
 * Lets ordinary threads make and serve RPC calls by turning each operation into a work area that
 * is posted to the RPC queue and waited for. A Start function then runs from that queue and begins
 * the operation on the binding, and a completion callback ends in Wakeup, which releases the
 * waiting thread. Incoming calls go the other way: Dispatch appends them to a queue under dispMtx,
 * and FetchNewCall hands them to plain threads. Work areas come from one shared free list and
 * serve both directions. Initialize must have succeeded first, since the RPC thread it starts
 * creates the server and runs its loop.
 */
#include "rpc/rpcthr.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ip_port.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
// Guards the free list availWA_, which is chained through next_. Areas go back to the list and are
// not deleted, so their mutex and condition stay valid for a signal that arrives late.
std::mutex availM_;
RpcThrWorkArea* availWA_ = nullptr;
std::mutex initM_;
std::atomic<bool> initialized_{false};
std::atomic<int> listenPort_{0};  // the port of the running RPC thread

// Guards the queue of incoming calls (dispHead, dispTail and the next_ links) and dispThreadAvail.
std::mutex dispMtx;
pthread_cond_t dispCond = PTHREAD_COND_INITIALIZER;
RpcThrWorkArea* dispHead = nullptr;
RpcThrWorkArea* dispTail = nullptr;
// Number of threads inside FetchNewCall that have not yet taken a call. Dispatch signals only when
// it is above zero.
int dispThreadAvail = 0;

// Hand-over between Initialize and the new RPC thread. It lives on the stack of Initialize, so the
// thread may touch it only until it has set done and released mtx.
struct StartRecord {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool done = false;
  uint16_t port = 0;
  int result = 0;
  int numPrograms = 0;
  const int* programs = nullptr;
  std::string clusterName;
  bool hasCluster = false;
};

void* ServerThread(void* arg) {
  auto* rec = static_cast<StartRecord*>(arg);
  // The disposition holds for the whole process: a write to a connection the peer has closed then
  // fails with EPIPE instead of killing the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  // The constructor publishes the server in g_Server, which RpcThr::ExportProgram needs, so it has
  // to come before the loop over the programs.
  auto* server = new RpcServer(false, rec->hasCluster ? rec->clusterName.c_str() : nullptr);
  for (int i = 0; i < rec->numPrograms; i++) {
    auto* p = new RpcProgram(static_cast<uint32_t>(rec->programs[i]));
    RpcThr::ExportProgram(p);
  }
  int r = server->ListenOn(rec->port, false);
  pthread_mutex_lock(&rec->mtx);
  rec->result = r;
  rec->done = true;
  // Signalled while mtx is held: Initialize cannot return and destroy the record before the
  // unlock. After that only the local copy r is used.
  pthread_cond_signal(&rec->cond);
  pthread_mutex_unlock(&rec->mtx);
  if (r > 0) {
    server->Run(true);  // never returns
  }
  // Reached when listening failed. The destructor clears g_Server, so a later Initialize can build
  // a new server.
  delete server;
  return nullptr;
}

// Serves queued calls one after another, so a handler that blocks holds up only its own thread.
// The work area goes back to the list before the handler runs, because the binding and context
// pointers have been copied out of it.
void* DispatchThread(void*) {
  for (;;) {
    RpcThrWorkArea* wa = RpcThr::FetchNewCall();
    RpcBinding* b = wa->binding;
    RpcCallContext* ctx = wa->ctx;
    RpcThr::FreeWorkArea(wa);
    ctx->program->RequestArrived(b, ctx, ctx->procedureId, ctx->decryptedMsgLen, ctx->decryptedMsg);
  }
  return nullptr;
}

void WakeupCB(void* arg, int err) { static_cast<RpcThrWorkArea*>(arg)->Wakeup(err); }

// Completion of an outgoing call, which can run twice. When the reply message has arrived with
// data still to read, it starts GetData with itself as callback; the second run, or a first one
// with an error or no data, wakes the caller.
void ReplyReady(void* arg, int err) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  RpcWorkArea* rpc = &wa->rpcWA;
  if (err == 0 && rpc->moreToRead != 0) {
    if (RpcTraceLevel() > 0) {
      uint32_t ip = wa->binding->LowestPeerIp();
      VELK_TRACE(RPC, Err, "RPC: getdata: %s %d.%d mtr:%d\n",
                 IpPort(ip, wa->binding->port_).c_str(), rpc->programId, rpc->procedureId,
                 rpc->moreToRead);
    }
    // The callback may replace both outIov and outIovlen, so it has to run before they are passed
    // to GetData.
    if (rpc->iovSetupCB != nullptr) {
      rpc->iovSetupCB(rpc->iovSetupCBArg, static_cast<int>(rpc->moreToRead), &wa->outIovlen,
                      &wa->outIov);
    }
    // Cleared before GetData so that the second run takes the Wakeup path instead of starting
    // another read.
    rpc->moreToRead = 0;
    RpcCallContext* ctx = rpc->context;
    rpc->context = nullptr;
    wa->binding->GetData(ctx, wa->outIovlen, wa->outIov, ReplyReady, wa, rpc);
    return;
  }
  wa->Wakeup(err);
}

void StartRpc(void* arg, int) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  RpcWorkArea* rpc = &wa->rpcWA;
  rpc->srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
  RpcBinding::NewCall(rpc);
}

void StartReply(void* arg, int) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  wa->binding->SendReply(wa->ctx, wa->reply, -1, nullptr, wa->outIovlen, wa->outIov, WakeupCB, wa,
                         &wa->rpcWA);
}

// RejectCall takes no completion callback, so the waiter is woken here with error 0.
void StartRejectCall(void* arg, int) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  wa->binding->RejectCall(wa->ctx);
  wa->Wakeup(0);
}

// Completes with WakeupCB, not ReplyReady: this read was asked for by the thread that serves the
// request, and no further stage follows it.
void StartGetData(void* arg, int) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  wa->binding->GetData(wa->ctx, wa->outIovlen, wa->outIov, WakeupCB, wa, &wa->rpcWA);
}

void StartRelease(void* arg, int) {
  auto* wa = static_cast<RpcThrWorkArea*>(arg);
  wa->binding->ReleaseResources(wa->ctx, WakeupCB, wa, &wa->rpcWA);
}
}  // namespace

RpcThrWorkArea::RpcThrWorkArea() {
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&mtx_, nullptr);
}

int RpcThrWorkArea::ScheduleOnServerThreadAndWait(CallbackFunc f) {
  ScheduleOnServerThread(f);
  return WaitForWakeup();
}

void RpcThrWorkArea::ScheduleOnServerThread(CallbackFunc f) {
  // Has to be set before the post. The callback may complete at once, and a later store would
  // overwrite Done and leave the waiter hanging.
  state_.store(Pending, std::memory_order_relaxed);
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, f, this, 0, 0, &globalWA_);
}

namespace {
// How long waiters have recently waited for their completion (a running mean),
// and how many spin now.
std::atomic<uint64_t> g_recentWaitNs{0};
// Counts waiters in the spin section, including one that is just finding out that there is no free
// core for it.
std::atomic<int> g_spinners{0};

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Tells the core that this thread spins.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a waiter spins before it sleeps: twice the recent wait, within the
// busy-wait setting; none when completions take longer than that.
uint64_t SpinBudgetNs() {
  // With a setting of 50 microseconds, maxNs is 50000. A recent wait of 20000 gives a budget of
  // 40000, 30000 is capped at 50000, and 60000 gives 0. With no wait measured yet, the whole 50000
  // is allowed.
  const uint64_t maxNs = static_cast<uint64_t>(RpcServer::BusyWaitMicros()) * 1000;
  const uint64_t recent = g_recentWaitNs.load(std::memory_order_relaxed);
  if (maxNs == 0 || recent > maxNs) return 0;
  if (recent == 0) return maxNs;
  return recent * 2 < maxNs ? recent * 2 : maxNs;
}
}  // namespace

// Returns the error left by Wakeup, after spinning and then sleeping as needed. A call that is
// already Done returns at once and does not enter the running mean.
int RpcThrWorkArea::WaitForWakeup() {
  if (state_.load(std::memory_order_acquire) != Done) {
    const uint64_t budget = SpinBudgetNs();
    const uint64_t start = NowNs();
    if (budget > 0) {
      // fetch_add returns the count before this thread. With two free cores the first two waiters
      // see 0 and 1 and spin, while a third sees 2 and goes on to sleep. The fetch_sub below is
      // needed in either case.
      if (g_spinners.fetch_add(1, std::memory_order_relaxed) < RpcServer::FreeCores()) {
        for (unsigned i = 1; state_.load(std::memory_order_acquire) != Done; i++) {
          CpuRelax();
          // The clock is read on every 64th turn only, so the loop spends its time on the state
          // and may overrun the budget slightly.
          if (i % 64 == 0 && NowNs() - start >= budget) break;
        }
      }
      g_spinners.fetch_sub(1, std::memory_order_relaxed);
    }
    if (state_.load(std::memory_order_acquire) != Done) {
      pthread_mutex_lock(&mtx_);
      int expected = Pending;
      // Announces the sleep while mtx_ is held. If the exchange fails, Wakeup has already stored
      // Done and will send no signal, so waiting would never end. The loop tests the state again
      // after each return from the wait, so a stray signal does no harm.
      if (state_.compare_exchange_strong(expected, Sleeping, std::memory_order_acq_rel)) {
        while (state_.load(std::memory_order_acquire) != Done) pthread_cond_wait(&cond_, &mtx_);
      }
      pthread_mutex_unlock(&mtx_);
    }
    // Waits that did not spin are measured too, so the mean can fall back below the limit and
    // spinning resumes. An old mean of 800 and a wait of 1600 give (5600 + 1600) / 8 = 900.
    // Concurrent waiters may overwrite each other's sample, which only shifts a hint.
    const uint64_t took = NowNs() - start;
    const uint64_t old = g_recentWaitNs.load(std::memory_order_relaxed);
    g_recentWaitNs.store((old * 7 + took) / 8, std::memory_order_relaxed);
  }
  return rpcWA.err;
}

void RpcThrWorkArea::Wakeup(int err) {
  // Written before the exchange publishes Done, so a waiter that sees Done also sees this error.
  rpcWA.err = err;
  // After the exchange the waiter may go on and reuse this work area; only a
  // sleeping waiter waits for the signal (under the mutex) before it can.
  if (state_.exchange(Done, std::memory_order_acq_rel) == Sleeping) {
    // The waiter holds mtx_ from announcing its sleep until it is inside the wait, so taking the
    // mutex keeps the signal from falling between its test and its sleep.
    pthread_mutex_lock(&mtx_);
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mtx_);
  }
}

// Reuses an area or makes a new one. Only the link and three message flags are reset; the other
// fields still hold the values of the previous use, so each caller must set what its Start
// function reads.
RpcThrWorkArea* RpcThr::AllocateWorkArea() {
  RpcThrWorkArea* wa = nullptr;
  {
    std::lock_guard<std::mutex> g(availM_);
    if (availWA_ != nullptr) {
      wa = availWA_;
      availWA_ = wa->next_;
    }
  }
  if (wa == nullptr) wa = new RpcThrWorkArea();
  wa->next_ = nullptr;
  wa->rpcWA.mustFreeMsg_ = false;
  wa->rpcWA.mustFreeIovs_ = false;
  wa->rpcWA.encryptMsg_ = true;
  return wa;
}

// The area may be handed out again as soon as the lock is released, so the caller must have read
// its result first and no callback may still be due.
void RpcThr::FreeWorkArea(RpcThrWorkArea* wa) {
  std::lock_guard<std::mutex> g(availM_);
  wa->next_ = availWA_;
  availWA_ = wa;
}

int RpcThr::Initialize(uint16_t port, const char* clusterName, int numThreads, int numPrograms,
                       const int* programs) {
  if (initialized_.load()) return listenPort_.load();
  // Threads that arrive together wait here. The second test makes the later ones return the port
  // instead of starting another RPC thread.
  std::lock_guard<std::mutex> g(initM_);
  if (initialized_.load()) return listenPort_.load();
  StartRecord rec;
  rec.port = port;
  rec.numPrograms = numPrograms;
  rec.programs = programs;
  if (clusterName != nullptr) {
    rec.clusterName = clusterName;
    rec.hasCluster = true;
  }
  pthread_t tid;
  if (pthread_create(&tid, nullptr, ServerThread, &rec) != 0) return -11;
  pthread_mutex_lock(&rec.mtx);
  while (!rec.done) pthread_cond_wait(&rec.cond, &rec.mtx);
  pthread_mutex_unlock(&rec.mtx);
  if (rec.result <= 0) {
    // Joining waits until the failed server has been deleted, so a retry cannot overlap with its
    // destructor. initialized_ stays false and allows that retry.
    pthread_join(tid, nullptr);
    return rec.result;
  }
  pthread_detach(tid);
  if (RpcServer* s = g_Server.load()) s->Poke();
  for (int i = 0; i < numThreads; i++) {
    pthread_t t;
    pthread_create(&t, nullptr, DispatchThread, nullptr);
    pthread_detach(t);
  }
  // The port is stored before the flag, so the test without the lock at the top cannot see the
  // flag set and return port 0.
  listenPort_.store(rec.result);
  initialized_.store(true);
  return rec.result;
}

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const google::protobuf::MessageLite* request, int inIovlen, iovec* inIov,
                        google::protobuf::MessageLite* response, int outIovlen, iovec* outIov,
                        RpcIovSetupCallback iovSetup, void* iovSetupArg) {
  return WaitRequest(StartRequest(binding, programId, procedureId, request, inIovlen, inIov,
                                  response, outIovlen, outIov, iovSetup, iovSetupArg));
}

RpcThrWorkArea* RpcThr::StartRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                                     const google::protobuf::MessageLite* request, int inIovlen,
                                     iovec* inIov, google::protobuf::MessageLite* response,
                                     int outIovlen, iovec* outIov, RpcIovSetupCallback iovSetup,
                                     void* iovSetupArg) {
  return Start(binding, programId, procedureId, request, inIovlen, inIov, response, outIovlen,
               outIov, iovSetup, iovSetupArg, nullptr, nullptr);
}

int RpcThr::WaitRequest(RpcThrWorkArea* wa) {
  // The error is copied out first, because after FreeWorkArea another call may already own the
  // area.
  int err = wa->WaitForWakeup();
  FreeWorkArea(wa);
  return err;
}

int RpcThr::SendRawRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                           int inIovlen, iovec* inIov, RpcRawReplyCallback rawReply,
                           void* rawReplyArg) {
  return WaitRequest(Start(binding, programId, procedureId, nullptr, inIovlen, inIov, nullptr, 0,
                           nullptr, nullptr, nullptr, rawReply, rawReplyArg));
}

// Fills a work area and posts it. Request, response and vectors are kept as pointers, so the
// caller must leave them in place until the wait has returned. Each call field is set even when it
// is null, since a recycled area still holds the last call's values.
RpcThrWorkArea* RpcThr::Start(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                              const google::protobuf::MessageLite* request, int inIovlen,
                              iovec* inIov, google::protobuf::MessageLite* response, int outIovlen,
                              iovec* outIov, RpcIovSetupCallback iovSetup, void* iovSetupArg,
                              RpcRawReplyCallback rawReply, void* rawReplyArg) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  RpcWorkArea* rpc = &wa->rpcWA;
  wa->binding = binding;
  rpc->callBinding = binding;
  rpc->programId = programId;
  rpc->procedureId = procedureId;
  rpc->requestMsg = request;
  rpc->iov = inIov;
  rpc->iovlen = inIovlen;
  rpc->replyMsg = response;
  rpc->relCB_ = nullptr;
  rpc->isAuthRequest_ = false;
  rpc->doNotTimeout_ = false;
  rpc->wasRemembered_ = false;
  rpc->sendfileFd_ = -1;
  rpc->sendfileBaseAddr_ = nullptr;
  // With the work area as argument, ReplyReady can read the reply's data into outIov before the
  // caller wakes.
  rpc->doneCB_ = ReplyReady;
  rpc->cbarg_ = wa;
  rpc->iovSetupCB = iovSetup;
  rpc->iovSetupCBArg = iovSetupArg;
  rpc->rawReplyCB = rawReply;
  rpc->rawReplyCBArg = rawReplyArg;
  rpc->moreToRead = 0;
  rpc->context = nullptr;
  rpc->conn = nullptr;
  rpc->err = 0;
  // The time-out in force when the call is started, not when the RPC thread
  // takes it up.
  rpc->timeoutSeconds_ = static_cast<uint32_t>(RpcBinding::TimeoutSeconds());
  wa->outIov = outIov;
  wa->outIovlen = outIovlen;
  // Must come last: once posted, the area may be in use on the RPC thread, and the caller may only
  // wait for it.
  wa->ScheduleOnServerThread(StartRpc);
  return wa;
}

// Blocks until the reply's completion callback has run, so the message and the vectors may live on
// the caller's stack.
int RpcThr::SendReply(RpcBinding* binding, RpcCallContext* ctx,
                      const google::protobuf::MessageLite* reply, int iovlen, iovec* iov) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  wa->binding = binding;
  wa->ctx = ctx;
  wa->reply = reply;
  wa->outIovlen = iovlen;
  wa->outIov = iov;
  int err = wa->ScheduleOnServerThreadAndWait(StartReply);
  FreeWorkArea(wa);
  return err;
}

int RpcThr::RejectCall(RpcBinding* binding, RpcCallContext* ctx) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  wa->binding = binding;
  wa->ctx = ctx;
  wa->ScheduleOnServerThreadAndWait(StartRejectCall);
  FreeWorkArea(wa);
  return 0;
}

int RpcThr::GetData(RpcBinding* binding, RpcCallContext* ctx, int iovlen, iovec* iov) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  wa->binding = binding;
  wa->ctx = ctx;
  wa->outIovlen = iovlen;
  wa->outIov = iov;
  int err = wa->ScheduleOnServerThreadAndWait(StartGetData);
  FreeWorkArea(wa);
  return err;
}

int RpcThr::ReleaseRequest(RpcBinding* binding, RpcCallContext* ctx) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  wa->binding = binding;
  wa->ctx = ctx;
  int err = wa->ScheduleOnServerThreadAndWait(StartRelease);
  FreeWorkArea(wa);
  return err;
}

// Appends the call and returns without waiting for a handler. When no thread is in FetchNewCall,
// the call stays queued and the next thread to enter takes it without sleeping.
void RpcThr::Dispatch(RpcBinding* binding, RpcCallContext* ctx) {
  RpcThrWorkArea* wa = AllocateWorkArea();
  wa->binding = binding;
  wa->ctx = ctx;
  std::lock_guard<std::mutex> g(dispMtx);
  if (dispTail != nullptr) {
    dispTail->next_ = wa;
  } else {
    dispHead = wa;
  }
  dispTail = wa;
  if (dispThreadAvail > 0) pthread_cond_signal(&dispCond);
}

// Takes the oldest call, sleeping while there is none. The caller owns the returned area and gives
// it back with FreeWorkArea once it has copied the binding and context.
RpcThrWorkArea* RpcThr::FetchNewCall() {
  std::unique_lock<std::mutex> g(dispMtx);
  dispThreadAvail++;
  while (dispHead == nullptr) pthread_cond_wait(&dispCond, g.mutex()->native_handle());
  RpcThrWorkArea* wa = dispHead;
  dispHead = wa->next_;
  // Without this, the next Dispatch would link its call behind an area that has already left the
  // queue, and that call would be lost.
  if (dispHead == nullptr) dispTail = nullptr;
  wa->next_ = nullptr;
  dispThreadAvail--;
  return wa;
}

// Flattens a queued call into plain output values. The message pointer is the context's own, not a
// copy, and the returned context is what the answering functions need later.
RpcCallContext* RpcThr::JavaFetchNewCall(RpcBinding** binding, int* program, int* procedure,
                                         int* msgLen, uint8_t** msg) {
  RpcThrWorkArea* wa = FetchNewCall();
  RpcCallContext* ctx = wa->ctx;
  *binding = wa->binding;
  FreeWorkArea(wa);
  *program = static_cast<int>(ctx->program->programId_);
  *procedure = ctx->procedureId;
  *msgLen = static_cast<int>(ctx->decryptedMsgLen);
  *msg = ctx->decryptedMsg;
  return ctx;
}

void RpcThr::ExportProgram(RpcProgram* prog) {
  // Set before the program enters the server's table, so a call that finds it there also finds the
  // dispatch function. Without a server, only this assignment takes effect.
  prog->dispatchFunc_.store(Dispatch);
  if (RpcServer* s = g_Server.load()) s->ExportProgram(prog, GlobalDispatch::CpuQ_Rpc);
}

int RpcThr::GetLocalIpAddresses(uint32_t* out, int n) {
  RpcServer* s = g_Server.load();
  return s != nullptr ? s->GetLocalIpAddresses(out, n) : 0;
}

}  // namespace velk::fs
