// RpcWorkArea: the caller-owned record of one call or reply in flight. The caller
// keeps it alive until its completion has run; it is completed exactly once.
#ifndef VELK_RPC_WORKAREA_H_
#define VELK_RPC_WORKAREA_H_

#include <sys/uio.h>

#include <cstdint>

#include "runtime/dispatch.h"

namespace google::protobuf {
class MessageLite;
}

namespace velk::fs {

class RpcBinding;
class RpcCallContext;
class RpcConnection;
class QueryBindingsResponse;

// Chooses the buffers for a reply's data once the reply message has arrived:
// (argument, data length, in/out buffer count, in/out buffers).
using RpcIovSetupCallback = void (*)(void* arg, int dataLen, int* iovlen, iovec** iov);
using JavaEnvAllocCallback = RpcIovSetupCallback;
// Receives a reply message as bytes, for calls without a reply message object.
using RpcRawReplyCallback = void (*)(int len, const void* bytes, void* arg);

struct RpcWorkArea {
  enum State { Invalid = 0, WaitingToXmit, Xmitting, WaitingForReply, InDispatch, InDataRead };
  static constexpr int MaxOutIOV = 32;
  static constexpr int TmpAreaLen = 512;

  RpcWorkArea();
  ~RpcWorkArea();
  RpcWorkArea(const RpcWorkArea&) = delete;
  RpcWorkArea& operator=(const RpcWorkArea&) = delete;
  // Frees the prefix buffer and output lists the work area owns.
  void ReleaseOwned();

  WADebugInfo dbgInfo{};
  GlobalDispatchWA globalWA;
  uint64_t startTime = 0;
  int err = 0;
  RpcWorkArea* next = nullptr;  // slab / free list link
  uint32_t callId = 0;
  uint32_t callEpoch = 0;
  RpcCallContext* context = nullptr;
  RpcBinding* callBinding = nullptr;
  RpcConnection* conn = nullptr;
  uint64_t seqNo = 0;
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  uint32_t connId = 0;
  const google::protobuf::MessageLite* requestMsg = nullptr;
  google::protobuf::MessageLite* replyMsg = nullptr;
  CallbackFunc relCB_ = nullptr;
  CallbackFunc doneCB_ = nullptr;
  void* cbarg_ = nullptr;
  int iovlen = 0;
  iovec* iov = nullptr;
  int iovIdx = 0;
  uint32_t bytesReadInIov = 0;
  uint32_t moreToRead = 0;
  // Two separate slots: the buffer function for reply data and the raw-reply
  // function for calls without a reply message.
  RpcIovSetupCallback iovSetupCB = nullptr;
  void* iovSetupCBArg = nullptr;
  RpcRawReplyCallback rawReplyCB = nullptr;
  void* rawReplyCBArg = nullptr;
  uint64_t totalLen = 0;
  int64_t lenToXmit = 0;
  int outIovLen = 0;
  // What is still to write; it advances through outIovBase_ (tmpOutIov or the
  // heap list) as the frame goes out.
  iovec* outIov = nullptr;
  iovec* outIovBase_ = nullptr;
  int saveOutIovLen = 0;
  iovec* saveOutIov = nullptr;
  iovec tmpOutIov[MaxOutIOV + 1];
  iovec tmpSaveOutIov[MaxOutIOV + 1];
  uint8_t* sendfileBaseAddr_ = nullptr;
  int sendfileFd_ = -1;
  uint8_t* msg = nullptr;
  uint8_t tmpArea[TmpAreaLen];
  bool sendfileHdrSent_ = false;
  bool firsttimeXmit_ = false;
  bool mustFreeMsg_ = false;
  bool isReply_ = false;
  bool wasRemembered_ = false;
  bool doNotTimeout_ = false;
  bool responseReceived_ = false;
  bool isAuthRequest_ = false;
  bool mustFreeIovs_ = false;
  bool encryptMsg_ = false;
  // Data bytes beyond the receiver's buffers, discarded; the read then fails.
  uint32_t surplus_ = 0;
  unsigned srcCpuQid_ = 0;
  uint32_t hostIp = 0;
  QueryBindingsResponse* queryBindingsMsg = nullptr;
  RpcWorkArea* next_ = nullptr;
  RpcWorkArea* callNext_ = nullptr;
  RpcWorkArea* runningNext_ = nullptr;
  RpcWorkArea* runningPrev_ = nullptr;
  uint64_t timeoutEra_ = 0;
  uint32_t timeoutSeconds_ = 0;
  State state_ = Invalid;

  static RpcWorkArea* avail_[GlobalDispatch::CpuQ_Max];
};

}  // namespace velk::fs

#endif  // VELK_RPC_WORKAREA_H_
