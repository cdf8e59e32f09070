/*
 * Hands out call contexts from a process-wide free list threaded through next, and creates a new
 * one only when that list is empty. Allocate pops a context and resets it; Free first gives up the
 * heap buffers and the ticket and then pushes the object back. The list and its counters are
 * touched only under availMutex, while the rest of a context belongs to whoever holds it.
 */
#include "rpc/callcontext.h"

#include "runtime/assert.h"
#include "security/key_store.h"

namespace velk::fs {

Mutex RpcCallContext::availMutex;
RpcCallContext* RpcCallContext::avail = nullptr;
int RpcCallContext::availCount_ = 0;
int RpcCallContext::allocCount_ = 0;

RpcCallContext* RpcCallContext::Allocate(int s) {
  RpcCallContext* c = nullptr;
  {
    MutexLock g(availMutex);
    if (avail != nullptr) {
      c = avail;
      avail = c->next;
      availCount_--;
      VELK_ASSERT(c->isFree, "fs/rpc/rpccallcontext");
    } else {
      allocCount_++;
    }
  }
  if (c == nullptr) c = new RpcCallContext();
  // Reset overwrites the pointers without freeing them, so it relies on Free having released the
  // buffers and the ticket before the context was pooled.
  c->Reset(s);
  return c;
}

void RpcCallContext::Reset(int s) {
  state = Init;
  sock = s;
  bytesRecd = 0;
  totalLen = 0;
  program = nullptr;
  hdr.Clear();
  hdrXor = msgXor = 0;
  hdrLen = 0;
  ticketLen = 0;
  dataLen = 0;
  procedureId = 0;
  myConnId = connId = callId = 0;
  msgLen = decryptedMsgLen = 0;
  sequenceNo = 0;
  bindingEpoch = peerEpoch = 0;
  lastByteEra = 0;
  msg = tmpArea;
  decryptedMsg = nullptr;
  hdrBuf = nullptr;
  wholeData = nullptr;
  conn = nullptr;
  localWA = nullptr;
  next = nullptr;
  mustFreeMsg = mustFreeDecryptedMsg = mustFreeHdrBuf = false;
  doNotTimeout = false;
  isFree = false;
  isAuthRequest = authnFailure = msgEncrypted = validCreds = false;
  allowImpersonation = knowsSessionKey = isSecure = isRequest = false;
  ticket = nullptr;
  creds.Clear();
  keyType = ServerKey;
}

void RpcCallContext::ReleaseBuffers() {
  if (mustFreeMsg) delete[] msg;
  msg = tmpArea;
  mustFreeMsg = false;
  if (msgEncrypted && decryptedMsg != nullptr && decryptedMsg != msg) {
    // Plaintext of an encrypted frame (a handshake reply holds a session key).
    volatile uint8_t* p = decryptedMsg;
    for (uint32_t i = 0; i < decryptedMsgLen; i++) p[i] = 0;
  }
  if (mustFreeDecryptedMsg) delete[] decryptedMsg;
  decryptedMsg = nullptr;
  mustFreeDecryptedMsg = false;
  if (mustFreeHdrBuf) delete[] hdrBuf;
  hdrBuf = nullptr;
  mustFreeHdrBuf = false;
  delete[] wholeData;
  wholeData = nullptr;
}

void RpcCallContext::Free() {
  // A second Free would put the context on the list twice and so hand it to two callers.
  VELK_ASSERT(isFree == false, "fs/rpc/rpccallcontext");
  isFree = true;
  ReleaseBuffers();
  // The key is wiped before the delete, which by itself leaves the bytes in the heap.
  if (ticket != nullptr && ticket->has_userkey()) WipeKey(ticket->mutable_userkey());
  delete ticket;
  ticket = nullptr;
  MutexLock g(availMutex);
  next = avail;
  avail = this;
  availCount_++;
}

int RpcCallContext::AllocCount() {
  MutexLock g(availMutex);
  return allocCount_;
}

int RpcCallContext::AvailCount() {
  MutexLock g(availMutex);
  return availCount_;
}

}  // namespace velk::fs
