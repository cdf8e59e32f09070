// RpcBinding: the handle of one peer server (up to five IPv4 addresses, one
// port, one TCP connection per address), and the engine state of the client half
// of the RPC layer: the call table, the transmit queues, the 300-slot time-out
// wheel and the call timer. Everything here runs on the RPC thread (queue 1)
// unless marked "any thread"; other threads reach it by posting to queue 1.
// Bindings are never destroyed, so a binding pointer stays valid for ever.
#ifndef VELK_RPC_BINDING_H_
#define VELK_RPC_BINDING_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "proto/security.pb.h"
#include "rpc/session_keys.h"
#include "rpc/workarea.h"
#include "runtime/dispatch.h"
#include "runtime/mutex.h"
#include "runtime/slab.h"

namespace velk::fs {

class RpcBinding;
class RpcCallContext;
class RpcHeader;
class QueryBindingsResponse;

class RpcConnection {
 public:
  void NotifyConnected(int err);
  void NotifyReadyToWrite(int err);
  void CloseConnection(int err, bool lockTaken);
  void ClearReadDataMode();
  int SendOne(RpcWorkArea* wa);
  void SendOneRequest(RpcWorkArea* wa);
  // Formats a request for this connection; `afterAnother`: it follows another
  // frame in the same write, so it is not the connection's first request.
  int InitiateCall(RpcWorkArea* wa, bool afterAnother = false);
  void StopWriting();
  // Writes xmitQ_ and the frames queued behind it on the binding in one writev;
  // results as SendOne. Frames the socket did not take at all go back to the
  // front of the binding's transmit queue, to be formatted again.
  int SendGathered();
  // While the event loop runs, the connection chosen for a frame writes at the
  // end of the loop's pass (FlushDeferred), so that the frames queued during
  // the pass share one writev. Returns true when the flush completed frames.
  void DeferWrite();
  static bool FlushDeferred();
  static void SetDeferWrites(bool on);
  static bool DeferWrites();
  void FrameWritten(RpcWorkArea* wa);
  void RequeueUnsent(RpcWorkArea** frames, int n);

  // Read-ahead of the socket (receive path, RPC thread): bytes read beyond the
  // piece asked for, consumed before the socket is read again.
  static constexpr uint32_t kReadAhead = 16384;
  void ResetReadAhead() {
    raPos_ = raLen_ = 0;
    raDry_ = raHup_ = false;
  }

  uint32_t ip_ = 0;
  uint8_t connectState_ = 0;
  bool readDataMode_ = false;
  bool writeNotifyEnabled_ = false;
  bool readNotifyDisabled_ = false;
  bool wellKnownConnection_ = false;
  bool corked_ = false;
  bool sentRequest_ = false;
  bool knowPeerId_ = false;
  uint32_t myConnId_ = 0;
  uint32_t peerConnId_ = 0;
  uint64_t sequence_ = 0;
  uint64_t lastSeenSequence_ = 0;
  int sock_ = -1;
  RpcWorkArea* xmitQ_ = nullptr;
  RpcCallContext* callContext_ = nullptr;
  RpcWorkArea* getdataWA_ = nullptr;
  RpcBinding* binding_ = nullptr;
  RpcConnection* hnext_ = nullptr;
  RpcConnection* wkNext_ = nullptr;
  bool writeDeferred_ = false;
  // Read-ahead buffer (allocated on first use) and its unread part; raDry_: the
  // last fill found the socket drained, so until the next readable event a
  // read would block; raHup_: the peer has hung up, so the stream is read to
  // its end.
  std::unique_ptr<uint8_t[]> raBuf_;
  uint32_t raPos_ = 0;
  uint32_t raLen_ = 0;
  bool raDry_ = false;
  bool raHup_ = false;
};

// One blacklisting of users (or removal from the blacklist), carried to queue 1.
struct BlacklistWA {
  uint32_t* uids = nullptr;
  uint64_t* blacklistTimes = nullptr;
  int numUids = 0;
  bool reinitBlacklist = false;
  bool remove = false;
  CallbackFunc cb = nullptr;
  void* cbarg = nullptr;
  unsigned srcCpuQid = 0;
  GlobalDispatchWA globalWA;
};

struct ConnectionWA {
  uint32_t epoch = 0;
  RpcConnection* conn = nullptr;
  GlobalDispatchWA globalWA;
  ConnectionWA* next = nullptr;
};

class RpcBinding {
 public:
  using Connection = RpcConnection;
  enum ConnectState : uint8_t {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,
    Unusable = 4,
    BlackList = 5,
    Authenticating = 6,
    Local = 7,
    Program = 8,
  };

  static constexpr uint32_t MaxTicketLen = 0xFFFFFF;
  static constexpr uint32_t MaxMsgLen = 65535;
  static constexpr uint32_t MaxMsgLenExtended = 0xFFFFFF;
  static constexpr uint32_t MaxMsgPayloadLen = 2147483647;
  static constexpr uint32_t RpcHdrLen = 65535;
  static constexpr uint32_t MaxTotalLen = 0x82010007u;
  static constexpr uint32_t MaxONCMsgLen = 131072;
  static constexpr int MaxIps = 5;
  static constexpr int MaxTimeout = 300;
  static constexpr int SessionKeyRenewalTimeSecs = 3300;
  static constexpr int BindingTabSize = 513;
  static constexpr int CallsTabSize = 513;
  static constexpr int WheelSlots = 300;
  static constexpr uint32_t MinHdrLen = 10;
  static constexpr uint32_t MaxHdrLen = 150;
  static constexpr uint32_t MinTotalLen = 12;
  static constexpr uint16_t ReservedProgramId = 1;
  static constexpr uint16_t UnknownProcedureProc = 2;
  static constexpr uint16_t AuthnFailedProc = 3;

  // ---- any thread ----
  static RpcBinding* GetBindingTo(int count, const uint32_t* ips, uint16_t port,
                                  uint16_t listenPort, uint32_t natIp, bool isAnon,
                                  const char* clusterName, ServerKeyType keyType,
                                  bool copyClusterName, bool isSecure);
  // Asynchronous call; the completion runs on the caller's queue (queue 1 for a
  // thread without one).
  void SendRequest(uint16_t programId, uint16_t procedureId,
                   const google::protobuf::MessageLite* request, int sendfileFd,
                   uint8_t* sendfileBaseAddr, int iovlen, iovec* iov, uint32_t timeoutSeconds,
                   google::protobuf::MessageLite* reply, CallbackFunc relCB, CallbackFunc cb,
                   void* arg, RpcWorkArea* wa);
  // Replies, rejects, data reads (any queue; the work runs on queue 1).
  void SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply, int srcFd,
                 uint8_t* srcBaseAddr, int iovlen, iovec* iov, CallbackFunc cb, void* arg,
                 RpcWorkArea* wa);
  void RejectCall(RpcCallContext* ctx, uint16_t procedureId, bool encryptMsg);
  void RejectCall(RpcCallContext* ctx) { RejectCall(ctx, UnknownProcedureProc, true); }
  void ReleaseResources(RpcCallContext* ctx, CallbackFunc cb, void* arg, RpcWorkArea* wa);
  static uint32_t GetGetdataLen(RpcCallContext* ctx);
  void GetData(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc cb, void* arg,
               RpcWorkArea* wa);
  void CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc cb, void* arg, RpcWorkArea* wa);
  // Sends bytes already in the ONC record format (onc.cc).
  void SendONCReply(RpcCallContext* ctx, int sendfileFd, uint8_t* sendfileBaseAddr, int iovlen,
                    iovec* iov, CallbackFunc cb, void* arg, RpcWorkArea* wa);
  // Blacklists users in the security layer and closes the connections whose peer
  // ticket belongs to one of them (103). The completion runs on the caller's
  // queue, or on queue 1 for a thread without one; the first form frees its own
  // copies.
  static void BlacklistUsersAndCloseConnections(const uint32_t* uids, const uint64_t* times,
                                                int count, bool reinitBlacklist);
  static void BlacklistUsersAndCloseConnections(const uint32_t* uids, const uint64_t* times,
                                                int count, bool reinitBlacklist, CallbackFunc cb,
                                                void* arg, BlacklistWA* wa);
  static void RemoveFromBlacklist(const uint32_t* uids, int count);
  static void CloseBlacklistedConnections();
  static void QueryBindings(QueryBindingsResponse* reply, uint32_t host, CallbackFunc cb, void* arg,
                            RpcWorkArea* wa);
  static void RemoveConnFromBinding(uint32_t host, CallbackFunc cb, void* arg, RpcWorkArea* wa);
  uint64_t GetPeer();
  static void GetPeer(int sock, uint32_t* ip, uint16_t* port);
  static uint32_t GetPeerIp(int sock);
  ConnectState State() const { return static_cast<ConnectState>(connectState_.load()); }

  // Per-try time-out of the blocking bridge and of handshakes, in seconds;
  // values above MaxTimeout are clamped (refused by the file client anyway).
  static void SetTimeoutSeconds(int seconds);
  static int TimeoutSeconds() { return timeoutSeconds_.load(); }

  // ---- RPC thread ----
  static int ConnectTo(uint32_t ip, uint16_t port, int* sock, bool dontBlock);
  static void StartKeepalive(int sock);
  static void RpcSlabInit();
  static void QoxSlabInit();
  static ScratchSpace* AllocScratchSpace(int len);
  static void ReleaseScratchSpace(ScratchSpace* s);
  int FormatMsg(RpcWorkArea* wa, bool isRequest, bool doNotTimeout, bool isAuthRequest,
                bool firstRequest, const Key* key, uint16_t programId, uint16_t procedureId,
                uint32_t callId, uint32_t epoch, uint64_t sequenceId, uint32_t connId,
                const google::protobuf::MessageLite* body, int iovlen, const iovec* iov,
                bool* closeConnections);
  void SetConnected(RpcConnection* c);
  void CloseBinding(int err, bool lockTaken);
  void CloseAllConnections(int err);
  // lockTaken: the caller holds wkBindingMtx (not expressible to the analysis).
  void SetUnusable(bool lockTaken) NO_THREAD_SAFETY_ANALYSIS;
  uint32_t LowestPeerIp();
  static RpcBinding* Allocate();
  // Closed anonymous bindings wait 900 s before they are reused (replies still
  // under way find a binding of another epoch); at most kMaxIdleAnon wait,
  // beyond that the oldest is reused at once.
  static constexpr int kMaxIdleAnon = 1024;
  static void RecycleUnusables(uint32_t nowSecs);
  static int IdleAnonCount() { return unusableCount_; }
  static void AddConnectionToSocketTab(RpcConnection* c);
  static void RemoveConnectionFromSocketTab(RpcConnection* c);
  static RpcConnection* LookupConnection(int sock);
  static RpcConnection* CreateAnon(int sock, uint32_t ip, uint16_t listenPort, bool isONC);
  static RpcConnection* FindExistingOrCreateAnon(const RpcHeader* hdr, int sock,
                                                 uint16_t listenPort, ServerKeyType keyType);
  static void NewCall(RpcWorkArea* wa);
  void ConnectToPeer(RpcWorkArea* wa, int err);
  void StartCall(RpcWorkArea* wa);
  void XmitOnAnyConnection(RpcWorkArea* wa, bool enqueueAtHead);
  static void SaveCallWA(RpcWorkArea* wa);
  static RpcWorkArea* RetrieveCallWA(uint32_t callId, uint32_t callEpoch);
  // As RetrieveCallWA, leaving the call in the table.
  static RpcWorkArea* FindCallWA(uint32_t callId, uint32_t callEpoch);
  static bool RemoveCallWA(RpcWorkArea* wa);
  static void RememberWA(RpcWorkArea* wa, bool doNotTimeout);
  static void ForgetWA(RpcWorkArea* wa);
  static void CallAllCBs(RpcWorkArea* wa, int err);
  // Completions run by CallAllCBs on the calling thread so far.
  static uint64_t CompletionsOnThisThread();
  // Work areas on the time-out wheel: calls, replies and data reads under way.
  static int WheelCount() { return wheelCount_; }
  static void TimeoutCall(RpcWorkArea* wa);
  static void StartCallTimer();
  static uint64_t CurrentEra() { return rpcStartEra_; }
  static void NewReply(void* arg, int err);
  static void GetDataStart(RpcWorkArea* wa);
  static void ConsumeStaleOrFreeContext(RpcCallContext* ctx, RpcBinding* b);
  bool HasConnectionTo(uint32_t ip) const;
  void RemoveFromXmitQueue(RpcWorkArea* wa, bool* found);
  void AppendConnectList(RpcWorkArea* wa);

  // Members (see the class comment for who touches them).
  uint16_t serverIdx = 0;
  uint32_t lowestIp_ = 0;
  uint32_t epoch_ = 0;
  uint32_t nextConnId_ = 0;
  uint16_t port_ = 0;
  uint16_t listenPort_ = 0;
  uint8_t ipsConnected_ = 0;
  std::atomic<uint8_t> connectState_{Disconnect};
  bool isONC_ = false;
  bool newIpsDropped_ = false;
  bool peerLocal_ = false;
  uint8_t nextXmitPeer_ = 0;
  bool copyClusterName_ = false;
  std::atomic<uint8_t> numIps_{0};
  uint8_t anon_ = 0;
  uint8_t doNotTimeout_ = 0;
  uint8_t failAllOnTimeout_ = 0;
  uint8_t allowImpersonation_ = 0;
  uint8_t secure_ = 0;
  uint32_t natIp_ = 0;
  uint32_t nextCallId_ = 0;
  RpcConnection peer_[MaxIps];
  RpcWorkArea* chead_ = nullptr;
  RpcWorkArea* ctail_ = nullptr;
  RpcBinding* nextFree_ = nullptr;
  RpcWorkArea* xmitHead_ = nullptr;
  RpcWorkArea* xmitTail_ = nullptr;
  ServerKeyType keyType_ = ServerKey;
  std::string* clusterName_ = nullptr;
  TicketAndKey* ticketAndKeyToUse_ = nullptr;
  Ticket* ticketObtained_ = nullptr;
  BindingSessionKeys sessionKeys_;  // SessionKeys' own

  static Mutex wkBindingMtx;     // the table of well-known connections
  static Mutex bindingAllocMtx;  // the free list of bindings
  static std::atomic<uint32_t> RpcBindingEpoch;
  static std::atomic<uint16_t> ListenPort;
  static bool isSecurityEnabled;
  static std::atomic<bool> partOfSecureCluster;
  static Slab<ConnectionWA>* availConnectionWASlab;
  static Slab<ScratchSpace>* availScratchSpace;
  static int numInlineDispatches[GlobalDispatch::CpuQ_Max];
  static RpcConnection* wellKnownConnections_[BindingTabSize] GUARDED_BY(wkBindingMtx);
  static RpcConnection* allConnections_[BindingTabSize];
  static RpcWorkArea* callsTab_[CallsTabSize];
  // Records the caller's queue (queue 1 for a thread without one) and posts f.
  static void PostToRpc(RpcWorkArea* wa, CallbackFunc f);
  // The fields every reply's work area starts with: no message, data or
  // sendfile source, this binding and ctx, completion cb(arg).
  void PrepareReplyWA(RpcWorkArea* wa, RpcCallContext* ctx, CallbackFunc cb, void* arg);

 private:
  friend class RpcConnection;
  friend class RpcServer;
  static RpcBinding* LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp,
                                     uint16_t listenPort) REQUIRES(wkBindingMtx);
  void AddWKConnection(uint32_t ip) REQUIRES(wkBindingMtx);
  static void ProcessConnectedCB(void* arg, int err);
  static void RunCallTimer(void* arg, int err);
  static void KickTimer();
  static void NewCallCB(void* arg, int err);
  void FailConnectList(int err);

  static RpcBinding* availList_ GUARDED_BY(bindingAllocMtx);
  static int availCount_ GUARDED_BY(bindingAllocMtx);
  static int activeCount_ GUARDED_BY(bindingAllocMtx);
  static RpcBinding* unusableHead_;
  static RpcBinding* unusableTail_;
  static int unusableCount_;
  static void RecycleOldestUnusable();
  static RpcWorkArea* runningHead_[WheelSlots];
  static RpcWorkArea* runningTail_[WheelSlots];
  static GlobalDispatchWA callTimerWA_;
  static uint64_t rpcStartEra_;
  static bool timerRunning_;
  static int wheelCount_;
  static std::atomic<int> timeoutSeconds_;
};

uint8_t ComputeXor(const uint8_t* bytes, int len);
// Trace level of the process's RPC endpoint (0 without one).
int RpcTraceLevel();
// "%04u-%02u-%02u %02u:%02u:%02u,%04lu " in local time, to standard error.
void RpcPrintTimeStamp();
inline uint8_t Oct(uint32_t ip, int i) { return static_cast<uint8_t>(ip >> (24 - 8 * i)); }

}  // namespace velk::fs

#endif  // VELK_RPC_BINDING_H_
