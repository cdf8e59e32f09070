// RpcServer: the process's RPC endpoint. It owns the listen sockets, the table of
// exported programs, the receive contexts of the sockets and the advertised local
// addresses; the RPC thread runs its event loop (dispatch queue 1) and an accept
// thread hands new connections to it. Built once per process, published in
// g_Server, never destroyed while the loops run.
#ifndef VELK_RPC_SERVER_H_
#define VELK_RPC_SERVER_H_

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/rpc_stats.h"

namespace velk::fs {

class RpcServer;

// Base of every RPC service. A program either has a dispatch function, which
// receives every call, or overrides RequestArrived, which runs on CpuQ(proc).
class RpcProgram {
 public:
  using DispatchFunc = void (*)(RpcBinding* binding, RpcCallContext* ctx);
  RpcProgram(uint32_t programId, DispatchFunc f = nullptr)
      : programId_(programId), dispatchFunc_(f) {}
  virtual ~RpcProgram() = default;
  virtual void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure,
                              uint32_t msgLen, void* msg);
  virtual int CpuQ(uint16_t /*procedure*/) { return cpuQ_; }

  uint32_t programId_;
  int cpuQ_ = 0;
  RpcProgram* next_ = nullptr;
  std::atomic<DispatchFunc> dispatchFunc_;
};

class RpcServer : public RpcProgram {
 public:
  static constexpr int MaxSubnets = 4;
  static constexpr int MaxPorts = 4;
  static constexpr int MaxEvents = 64;
  static constexpr int ProgramTabSize = 11;
  static constexpr int ContextTabSize = 513;

  RpcServer(bool separateRpcThread, const char* clusterName);
  ~RpcServer() override;

  bool ExportProgram(RpcProgram* prog, int queue);
  RpcProgram* LookupProgram(uint32_t programId);
  static void RejectUnknownPrograms(RpcBinding* binding, RpcCallContext* ctx);
  int Listen(uint16_t port, bool onc, int slot);
  int ListenOn(uint16_t port, bool wellKnownServer);
  int IsListenSocket(int sock);
  void Poke();
  static int ExtractSubnets(const char* text, uint32_t* prefix, uint8_t* shift, int n);
  static bool IpInGivenSubnets(uint32_t ip, const uint32_t* prefix, const uint8_t* shift, int n);
  bool IpInAllowedSubnets(uint32_t ip);
  bool IsLocalIP(uint32_t ip);
  int GetLocalIpAddresses(uint32_t* out, int n);
  int NumLocalIps() const { return numIps_; }
  const uint32_t* LocalIps() const { return ip_; }
  int TraceLevel() const { return trace_.load(std::memory_order_relaxed); }
  void SetTraceLevel(int level) { trace_.store(level & 0x3FFF); }

  // Calls on the endpoint's own binding (state Local or Program), served in the
  // process without a socket (local_calls.cc).
  RpcBinding* LocalBinding() const { return localBinding_.load(std::memory_order_acquire); }
  static bool IsInProcess(const RpcBinding* b) {
    return b->State() == RpcBinding::Local || b->State() == RpcBinding::Program;
  }
  // Records the calling thread's queue for the completion (queue 1 without one).
  static void RecordCallerQueue(RpcWorkArea* wa);
  void LocalRequest(RpcBinding* binding, RpcWorkArea* wa);
  static int FlattenMsgIntoContext(RpcCallContext* ctx, const google::protobuf::MessageLite* msg,
                                   int iovlen, const iovec* iov);
  void LocalReply(RpcBinding* binding, RpcCallContext* ctx, RpcWorkArea* replyWA);
  static void LocalGetData(RpcWorkArea* wa);
  static void LocalRelease(RpcCallContext* ctx, RpcWorkArea* wa);

  // Client restrictions (onc.cc): the white list of the accept path, and the
  // subnets from which the ONC port takes connections.
  void InitWhiteList(const char* text);
  bool InWhiteList(uint32_t ip);
  void AcceptONCRequestsOnlyFrom(const char* text, CallbackFunc cb, void* arg, RpcWorkArea* wa);
  // Copies the ONC accept subnets when they changed since the last copy (each
  // loop keeps its own copy).
  void TakeAcceptSubnets(uint32_t* prefix, uint8_t* shift);
  uint16_t OncPort() const { return portONC_.load(std::memory_order_acquire); }

  // Context table (RPC thread).
  RpcCallContext* LookupOrCreateContext(int sock);
  void DisassociateContextFromSocket(RpcCallContext* ctx);
  void RemoveContextForSocket(int sock);
  RpcConnection* GetConnectionTo(RpcCallContext* ctx, int sock, uint16_t srcPort);
  // The frame inside which a socket's stream stopped.
  struct PartWayFrame {
    uint64_t lastByteEra = 0;  // call-timer era in which its last byte was read
    bool headerKnown = false;  // its header is read and checked: the fields below
    bool isReply = false;
    bool discarded = false;  // it completes no call (its data are being dropped)
    uint32_t callId = 0;
    uint32_t epoch = 0;
  };
  // True when the socket's stream stopped inside a frame's length, header or
  // message (or inside data being discarded): bytes of it were read, not all.
  // *f describes that frame.
  bool FrameCutPartWay(int sock, PartWayFrame* f) const;

  // Event loop and socket registration (RPC thread unless noted).
  void Run(bool forever);
  void AddSocketToListen(int sock);
  void RemoveSocketFromListen(int sock);
  void AddSocketToConnect(int sock, uint16_t srcPort);
  int MarkSocketConnected(int sock, uint16_t srcPort);
  void AddSocketToWrite(int sock, bool keepRead, uint16_t srcPort);
  void RemoveSocketFromWrite(int sock, bool keepRead, uint16_t srcPort);
  void StopReadNotify(int sock, bool keepWrite, uint16_t srcPort);
  void ResumeReadNotify(int sock, bool keepWrite, uint16_t srcPort);
  void AddSocketToRead(int, uint16_t) {}
  void RemoveSocketFromRead(int, uint16_t) {}
  void AcceptNewConnection(int sock, uint16_t srcPort, const uint32_t* acceptPrefix = nullptr,
                           const uint8_t* acceptShift = nullptr, int n = 0);
  void AddOncSocketToListen(int sock);

  // Receive path (RPC thread): reads the socket until a read would block.
  int DataArrived(int sock, uint16_t srcPort);
  int CloseSocket(int sock, RpcCallContext* ctx, int err);
  // Detaches ctx from its socket and lets a fresh context discard `bytes` of
  // the socket's stream; the caller runs DataArrived afterwards.
  void DiscardData(RpcCallContext* ctx, uint32_t bytes);

  // The event loop's busy-wait: before it sleeps, while work areas are under
  // way and their answers have been coming back within this many
  // microseconds, and once after the last call under way has completed (while
  // a core is free), the loop polls for up to that long; a thread waiting for
  // its call spins as long at most. 0 turns every spin off; the default comes
  // from VELK_RPC_BUSY_WAIT_US (50 when unset). Any thread.
  static void SetBusyWaitMicros(int us);
  static int BusyWaitMicros();
  // Cores not running a thread now (this host's, read at most every 100 ms):
  // how many may spin. Any thread.
  static int FreeCores();

  uint16_t FirstPort() const { return ports_[0]; }
  // Address the listen sockets bind to; INADDR_ANY unless set before Listen.
  static void SetListenAddress(uint32_t hostOrderIp);

 private:
  friend class RpcBinding;
  friend class RpcConnection;
  static void* ThreadMain(void* server);
  static void* AcceptThreadMain(void* server);
  void Runner();
  void AcceptRequests();
  void HandleEvent(uint64_t word, uint32_t events);
  void Accept(int listenSock, uint16_t port, const uint32_t* acceptPrefix = nullptr,
              const uint8_t* acceptShift = nullptr);
  // Reads ONC records on a socket of the ONC port (onc.cc); results as DeliverFrame.
  int OncDataArrived(int sock, RpcCallContext* ctx, uint16_t srcPort);
  void DispatchNewCall(RpcCallContext* ctx, RpcConnection* conn);
  static void DefaultNewCallDispatcher(void* ctx, int err);
  bool ValidateRpcHeader(RpcCallContext* ctx, const uint8_t* hdrBytes);
  bool ValidateRequest(RpcCallContext* ctx, int sock, uint16_t srcPort);
  int DeliverFrame(RpcCallContext* ctx, int sock, uint16_t srcPort, bool* stop);
  int ReadAndChangeState(int sock, RpcCallContext* ctx, uint8_t* buf, uint32_t size,
                         RpcCallContext::States next);
  int ReadvAndChangeState(int sock, RpcCallContext* ctx, RpcWorkArea* wa, uint32_t size,
                          RpcCallContext::States next);
  void ClearPoke();
  // Polls the epoll set and the queue's inboxes for up to the busy-wait;
  // returns the events found (0 when none, also when only posted work came).
  int SpinForWork(epoll_event* events, bool* found);

  int socks_[MaxPorts];
  uint16_t ports_[MaxPorts] = {};
  int numPorts_ = 0;
  std::atomic<int> trace_{0};
  std::atomic<bool> poked_{false};
  std::mutex pokeMtx_;
  int wakeupFd_ = -1;
  bool separateRpcThread_;
  pthread_t mytid_{};
  pthread_t acceptTid_{};
  int epollFd_ = -1;
  int epollAcceptFd_ = -1;
  std::atomic<RpcProgram*> programs_[ProgramTabSize] = {};
  RpcCallContext* ctxTab_[ContextTabSize] = {};
  uint32_t ip_[RpcBinding::MaxIps] = {};
  int numIps_ = 0;
  std::atomic<int> sockONC_{-1};
  std::atomic<uint16_t> portONC_{0};
  std::atomic<RpcBinding*> localBinding_{nullptr};
  std::mutex listMtx_;  // the white list and the ONC accept subnets
  uint32_t acceptSubnetPrefix_[MaxSubnets] = {};
  uint8_t acceptSubnetShift_[MaxSubnets] = {};
  std::atomic<bool> acceptSubnetChanged_{false};
  uint32_t subnetPrefix_[MaxSubnets] = {};
  uint8_t subnetShift_[MaxSubnets] = {};
  int whitelistLen_ = 0;
  uint32_t* whitelistPrefix_ = nullptr;
  uint8_t* whitelistShift_ = nullptr;
  RpcProgram* admin_ = nullptr;
  RpcProgram* secure_ = nullptr;
  uint32_t nowSecs_ = 0;
  // Busy-wait state (RPC thread): consecutive spins that found nothing, and the
  // smoothed time in ns after which work came when it came soon.
  int spinMisses_ = 2;
  uint64_t soonNs_ = 0;
  static int numInlineNewCalls[GlobalDispatch::CpuQ_Max];
};

extern std::atomic<RpcServer*> g_Server;

}  // namespace velk::fs

#endif  // VELK_RPC_SERVER_H_
