// RpcCallContext: one frame being received, or one incoming call being served.
// Contexts come from a process-wide pool (its own mutex); while a frame is read
// the context belongs to the RPC thread, while a request is served to its program
// until the reply (or release) hands it back.
#ifndef VELK_RPC_CALLCONTEXT_H_
#define VELK_RPC_CALLCONTEXT_H_

#include <cstdint>
#include <mutex>

#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "runtime/dispatch.h"
#include "runtime/mutex.h"

namespace velk::fs {

class RpcProgram;
class RpcConnection;
struct RpcWorkArea;

class RpcCallContext {
 public:
  enum States {
    Init = 0,
    ReadingTotalLen = 1,
    HaveTotalLen = 2,
    ReadingWholeMsg = 3,
    HaveWholeMsg = 4,
    ReadingHdrAndRequest = 5,
    HaveHdrAndRequest = 6,
    ReadingHdr = 7,
    HaveHdr = 8,
    ReadingRequest = 9,
    HaveRequest = 10,
    WaitingForDataRead = 12,
    InitiatedDataRead = 13,
    DataReadStarted = 14,
    ReadingData = 15,
    HaveData = 16,
    ReadingONCLen = 17,
    HaveONCLen = 18,
    ReadingONCHeader = 19,
    HaveONCHeader = 20,
    HaveONCPacket = 21,
    ConsumeStale = 22,
    ConsumedOneStaleSegment = 23,
    CallFailed = 24,
    AuthnFailed = 25,
    AuthnFailedConsumeMore = 26,
    AuthnFailedRejectCall = 27,
  };
  static constexpr uint32_t TmpAreaLen = 1536;
  static constexpr uint32_t VelkRpcMsgLen = 256;

  // Takes a context from the pool (or a new one), reset, for `sock`.
  static RpcCallContext* Allocate(int sock);
  // Returns the context to the pool; freeing a free context stops the process.
  void Free();
  // Releases heap buffers; keeps the context.
  void ReleaseBuffers();
  static int AllocCount();
  static int AvailCount();

  States state = Init;
  int sock = -1;
  uint32_t bytesRecd = 0;
  uint32_t totalLen = 0;
  RpcProgram* program = nullptr;
  RpcHeader hdr;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
  uint16_t hdrLen = 0;
  uint32_t ticketLen = 0;  // 24 bits on the wire
  uint32_t dataLen = 0;
  uint16_t procedureId = 0;
  uint32_t myConnId = 0;
  uint32_t connId = 0;
  uint32_t callId = 0;
  uint32_t msgLen = 0;
  uint32_t decryptedMsgLen = 0;
  uint64_t sequenceNo = 0;
  uint32_t bindingEpoch = 0;
  uint32_t peerEpoch = 0;
  uint64_t lastByteEra = 0;  // call-timer era in which the frame's last byte was read
  uint8_t* msg = nullptr;
  uint8_t* decryptedMsg = nullptr;
  uint8_t* hdrBuf = nullptr;  // ticket + header when they exceed tmpArea
  // The data of a whole frame whose data were taken from the connection's
  // read-ahead (owned); null when they lie behind the message.
  uint8_t* wholeData = nullptr;
  RpcConnection* conn = nullptr;
  RpcWorkArea* localWA = nullptr;
  RpcCallContext* next = nullptr;
  GlobalDispatchWA globalWA;
  bool mustFreeMsg = false;
  bool mustFreeDecryptedMsg = false;
  bool mustFreeHdrBuf = false;
  bool doNotTimeout = false;
  bool isFree = false;
  bool isAuthRequest = false;
  bool authnFailure = false;
  bool msgEncrypted = false;
  bool validCreds = false;
  bool allowImpersonation = false;
  bool knowsSessionKey = false;
  bool isSecure = false;
  bool isRequest = false;
  Ticket* ticket = nullptr;
  CredentialsMsg creds;
  ServerKeyType keyType = ServerKey;
  uint8_t tmpArea[TmpAreaLen];
  uint8_t tmpArea2[VelkRpcMsgLen];

 private:
  void Reset(int s);
  static Mutex availMutex;
  static RpcCallContext* avail GUARDED_BY(availMutex);
  static int availCount_ GUARDED_BY(availMutex);
  static int allocCount_;
};

}  // namespace velk::fs

#endif  // VELK_RPC_CALLCONTEXT_H_
