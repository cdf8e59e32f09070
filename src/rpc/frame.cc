// The frame of one call or reply (plain and secure layouts) and the helpers the
// whole engine shares.
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/ip_port.h"
#include "common/trace.h"
#include "proto/rpcheader.pb.h"
#include "rpc/binding.h"
#include "rpc/frame_security.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"

namespace velk::fs {

namespace {
// Why a frame could not be built, as FormatMsg returns them (negated errors: a
// call that fails so completes with the error itself).
constexpr int kFrameTooBig = -E2BIG;     // message, data or a length field beyond the limits
constexpr int kFrameBadHeader = -ESRCH;  // the header is too long or does not serialize
// Wraps one contiguous buffer as single-element iovecs for EnvelopeEncrypt. The caller must give
// out room for EnvelopeSize(len) bytes. The value returned through n is not used, because
// FormatMsg computes every sealed length from EnvelopeSize beforehand. Zero means success.
int EnvelopeSeal(const Key& key, const uint8_t* in, size_t len, uint8_t* out) {
  iovec i{const_cast<uint8_t*>(in), len};
  iovec o{out, EnvelopeSize(len)};
  int n = 0;
  const std::string& k = key.key();
  return EnvelopeEncrypt(reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()), &i,
                         1, &o, 1, &n);
}

// Counterpart of EnvelopeSeal: len counts the sealed bytes, and out must hold DecryptedSize(len)
// bytes.
int EnvelopeOpen(const Key& key, const uint8_t* in, size_t len, uint8_t* out) {
  iovec i{const_cast<uint8_t*>(in), len};
  iovec o{out, DecryptedSize(len)};
  int n = 0;
  const std::string& k = key.key();
  return EnvelopeDecrypt(reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()), &i,
                         1, &o, 1, &n);
}

// Sets seal and open only. While decryptTicket is null, ValidateHeader rejects encrypted frames
// that carry a ticket.
FrameSecurityHooks DefaultHooks() {
  FrameSecurityHooks h;
  h.seal = EnvelopeSeal;
  h.open = EnvelopeOpen;
  return h;
}

FrameSecurityHooks g_hooks = DefaultHooks();

// Most significant byte first: 147 is stored as 00 00 00 93.
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Low byte first, unlike the two helpers above, so 0x012345 becomes 45 23 01. Bits above 23 are
// dropped, so callers must bound the value first.
void PutLE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
}  // namespace

// Replaces the whole set: a null hook does not fall back to the default. With a null seal
// FormatMsg fails encrypted frames with -EOPNOTSUPP, and with a null open no envelope can be read.
void SetFrameSecurityHooks(const FrameSecurityHooks& hooks) { g_hooks = hooks; }
const FrameSecurityHooks& GetFrameSecurityHooks() { return g_hooks; }

// Folds all bytes into one, so 01 02 04 gives 07. A length of zero gives 0, which is why an empty
// message carries a zero check byte.
uint8_t ComputeXor(const uint8_t* bytes, int len) {
  uint8_t x = 0;
  for (int i = 0; i < len; i++) x ^= bytes[i];
  return x;
}

// Reads the level through the global server pointer and counts a null server as level 0, so it can
// be called when no server is set.
int RpcTraceLevel() {
  RpcServer* s = g_Server.load(std::memory_order_acquire);
  return s != nullptr ? s->TraceLevel() : 0;
}

void RpcPrintTimeStamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  localtime_r(&tv.tv_sec, &t);
  // The fraction is in tenths of a millisecond, hence four digits: 123456 microseconds print as
  // 1234.
  VELK_TRACE(RPC, Err, "%04u-%02u-%02u %02u:%02u:%02u,%04lu ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             static_cast<unsigned long>(tv.tv_usec / 100));
}

// Static storage, so every slot starts out null.
RpcWorkArea* RpcWorkArea::avail_[GlobalDispatch::CpuQ_Max];

RpcWorkArea::RpcWorkArea() {
  std::memset(tmpOutIov, 0, sizeof tmpOutIov);
  std::memset(tmpSaveOutIov, 0, sizeof tmpSaveOutIov);
}

RpcWorkArea::~RpcWorkArea() { ReleaseOwned(); }

// Frees only what the flags mark as heap memory; a msg that points into tmpArea is left alone.
// Clearing the flags makes repeated calls harmless, which FormatMsg's error paths and the
// destructor rely on.
void RpcWorkArea::ReleaseOwned() {
  if (mustFreeMsg_ && msg != nullptr) delete[] msg;
  if (mustFreeMsg_) msg = nullptr;
  mustFreeMsg_ = false;
  if (mustFreeIovs_) {
    // Deletes through outIovBase_, so the start of the array is still known if outIov has been
    // moved forward.
    delete[] outIovBase_;
    delete[] saveOutIov;
    outIov = outIovBase_ = saveOutIov = nullptr;
    mustFreeIovs_ = false;
  }
}

// Builds the frame in wa and returns the number of bytes to send, or a negated error. The prefix
// buffer holds the length fields, ticket, header and any message bytes that had to be copied or
// sealed. Other buffers are only referenced from outIov, so the caller must keep them alive while
// the frame is in use. Lengths are settled before anything is written, because the prefix is one
// allocation with fixed offsets.
int RpcBinding::FormatMsg(RpcWorkArea* wa, bool isRequest, bool doNotTimeout, bool isAuthRequest,
                          bool firstRequest, const Key* key, uint16_t programId,
                          uint16_t procedureId, uint32_t callId, uint32_t epoch,
                          uint64_t sequenceId, uint32_t connId,
                          const google::protobuf::MessageLite* body, int iovlen, const iovec* iov,
                          bool* closeConnections) {
  const int trace = RpcTraceLevel();
  RpcServer* server = g_Server.load(std::memory_order_acquire);
  // A work area may be reused, so memory of an earlier frame goes first, before the pointers and
  // flags below are overwritten.
  wa->ReleaseOwned();
  // 1. Output list.
  if (iovlen + 1 > RpcWorkArea::MaxOutIOV + 1) {
    wa->outIov = new iovec[iovlen + 1];
    wa->saveOutIov = new iovec[iovlen + 1];
    wa->mustFreeIovs_ = true;
  } else {
    wa->outIov = wa->tmpOutIov;
    wa->saveOutIov = wa->tmpSaveOutIov;
  }
  wa->outIovBase_ = wa->outIov;
  // 2. Header.
  RpcHeader hdr;
  hdr.set_version(1);
  hdr.set_epoch(epoch);
  // Program in the high half, procedure in the low half: program 2, procedure 5 gives 0x00020005.
  // The receiver shifts right by 16 to get the program back.
  hdr.set_program_proc((static_cast<uint32_t>(programId) << 16) | procedureId);
  hdr.set_sequence(sequenceId);
  hdr.set_callid(callId);
  hdr.set_request(isRequest);
  // Cleared here so the caller reads a defined value even if renewal below is skipped.
  if (closeConnections != nullptr) *closeConnections = false;
  if (server != nullptr) {
    hdr.set_port(listenPort_);
    uint32_t ips[MaxIps];
    int n = server->GetLocalIpAddresses(ips, MaxIps);
    for (int i = 0; i < n; i++) hdr.add_ipaddr(ips[i]);
  }
  if (doNotTimeout) hdr.set_donottimeout(true);
  hdr.set_connid(connId);
  // Encryption needs both the flag and a key; a null key yields a plain frame even when
  // encryptMsg_ is set.
  const bool encrypt = wa->encryptMsg_ && key != nullptr;
  // On a later connection of a binding, ValidateMessage demands this copy of the session key. It
  // is added only under encryption, so the key does not travel in clear text.
  if (isRequest && firstRequest && sessionKeys_.current != nullptr && encrypt) {
    *hdr.mutable_sessionkey() = *sessionKeys_.current;
  }
  // 3. Session-key renewal.
  if (encrypt) {
    // Renew receives the header and may change it, so it has to run before the header is measured
    // and serialized.
    int rr = SessionKeys::Renew(this, isRequest, &hdr, closeConnections);
    if (rr < 0) return rr;
  }

  // 4. Lengths.
  uint64_t dataLen = 0;
  for (int i = 0; i < iovlen; i++) dataLen += iov[i].iov_len;
  const size_t hdrPlain = hdr.ByteSizeLong();
  size_t bodyPlain = body != nullptr ? body->ByteSizeLong() : 0;
  // The 24-bit length field holds the message as sent: its envelope when encrypted.
  if (body != nullptr && (encrypt ? EnvelopeSize(bodyPlain) : bodyPlain) >= MaxMsgLenExtended) {
    if (trace > 0) {
      uint32_t ip = LowestPeerIp();
      VELK_TRACE(RPC, Err,
                 "rpcbinding: message too big, msglen %d - RPC to %s program %d, "
                 "procedure %d\n",
                 static_cast<int>(bodyPlain), IpPort(ip, port_).c_str(), programId, procedureId);
    }
    return kFrameTooBig;
  }
  // With no body, a lone buffer is counted as the message, not as data, so msgLen covers it and
  // dataSent becomes 0.
  const bool singleAsMsg = body == nullptr && iovlen == 1;
  size_t hdrLen = encrypt ? EnvelopeSize(hdrPlain) : hdrPlain;
  size_t msgLen = 0;
  size_t msgInPrefix = 0;
  uint64_t dataSent = dataLen;
  if (body != nullptr) {
    msgLen = encrypt ? EnvelopeSize(bodyPlain) : bodyPlain;
    msgInPrefix = msgLen;
  } else if (singleAsMsg) {
    msgLen = encrypt ? EnvelopeSize(iov[0].iov_len) : iov[0].iov_len;
    if (msgLen >= MaxMsgLenExtended) {
      if (trace > 0) {
        VELK_TRACE(RPC, Err, "rpcbinding: serialize failed, len %d too large, max %d allowed\n",
                   static_cast<int>(msgLen), static_cast<int>(MaxMsgLenExtended));
      }
      return kFrameTooBig;
    }
    // Only a sealed copy needs room in the prefix. A plain buffer is sent from the caller's memory
    // and adds nothing to prefixSize.
    if (encrypt) msgInPrefix = msgLen;
    dataSent = 0;
  }
  if (hdrLen > RpcHdrLen) {
    if (trace > 0) VELK_TRACE(RPC, Err, "hdr serialize failed\n");
    return kFrameBadHeader;
  }
  if (dataSent > MaxMsgPayloadLen) return kFrameTooBig;
  size_t ticketLen = 0;
  const std::string* ticket = nullptr;
  if (encrypt && (firstRequest || isAuthRequest) && ticketAndKeyToUse_ != nullptr) {
    ticket = &ticketAndKeyToUse_->encryptedticket();
    ticketLen = ticket->size();
  }
  VELK_ASSERT(ticketLen <= MaxTicketLen, "fs/rpc/rpcbinding");
  // Bytes between the 4-byte total and the header. Plain: 2 header length, 3 message length, 2
  // check bytes. Secure: those 7 plus 1 encryption flag and 3 ticket length, then the ticket
  // itself.
  const size_t rest = secure_ ? 11 + ticketLen : 7;
  // 5. Prefix buffer.
  const size_t prefixSize = 4 + rest + hdrLen + msgInPrefix;
  uint8_t* p;
  if (prefixSize <= static_cast<size_t>(RpcWorkArea::TmpAreaLen)) {
    p = wa->tmpArea;
    wa->mustFreeMsg_ = false;
  } else {
    p = new uint8_t[prefixSize];
    wa->mustFreeMsg_ = true;
  }
  wa->msg = p;
  uint8_t* h = p + 4 + rest;
  // The secure layout's fixed fields end at offset 15, so the ticket lies directly before the
  // header. ValidateHeader finds it by stepping back ticketLen from the header.
  if (ticket != nullptr) std::memcpy(p + 15, ticket->data(), ticketLen);
  // 6. Header.
  uint8_t hdrXor = 0;
  if (encrypt) {
    uint8_t tmp[512];
    // Sealing reads from a separate plaintext copy, on the stack up to 512 bytes and on the heap
    // beyond. It is freed before the result is examined so that no exit leaks it.
    uint8_t* plain = hdrPlain <= sizeof tmp ? tmp : new uint8_t[hdrPlain];
    bool ok = hdr.SerializeToArray(plain, static_cast<int>(hdrPlain));
    int e = ok ? (g_hooks.seal ? g_hooks.seal(*key, plain, hdrPlain, h) : EOPNOTSUPP) : 0;
    if (plain != tmp) delete[] plain;
    if (!ok || e != 0) {
      // ok is kept apart from e because a serialization failure returns kFrameBadHeader, while a
      // sealing failure returns the hook's own error, negated.
      wa->ReleaseOwned();
      if (!ok) {
        if (trace > 0) VELK_TRACE(RPC, Err, "hdr serialize failed\n");
        return kFrameBadHeader;
      }
      VELK_TRACE(RPC, Err, "Encryption of hdr failed\n");
      return -e;
    }
  } else {
    if (!hdr.SerializeToArray(h, static_cast<int>(hdrPlain))) {
      wa->ReleaseOwned();
      if (trace > 0) VELK_TRACE(RPC, Err, "hdr serialize failed\n");
      return kFrameBadHeader;
    }
    hdrXor = ComputeXor(h, static_cast<int>(hdrPlain));
  }
  uint8_t* m = h + hdrLen;
  uint8_t msgXor = 0;
  int outLen = 1;
  // 7. Body.
  if (body != nullptr) {
    if (encrypt) {
      ScratchSpace* s = AllocScratchSpace(static_cast<int>(bodyPlain));
      bool ok = body->SerializeToArray(s->buf, static_cast<int>(bodyPlain));
      int e = ok ? (g_hooks.seal ? g_hooks.seal(*key, s->buf, bodyPlain, m) : EOPNOTSUPP) : 0;
      ReleaseScratchSpace(s);
      if (!ok || e != 0) {
        wa->ReleaseOwned();
        if (!ok) return kFrameTooBig;
        VELK_TRACE(RPC, Err, "Encryption of msg failed\n");
        return -e;
      }
    } else {
      if (!body->SerializeToArray(m, static_cast<int>(bodyPlain))) {
        wa->ReleaseOwned();
        if (trace > 0) {
          uint32_t ip = LowestPeerIp();
          VELK_TRACE(RPC, Err,
                     "rpcbinding: body serialize failed, msglen %d - RPC to %s "
                     "program %d, procedure %d\n",
                     static_cast<int>(bodyPlain), IpPort(ip, port_).c_str(), programId,
                     procedureId);
        }
        return kFrameTooBig;
      }
      msgXor = ComputeXor(m, static_cast<int>(bodyPlain));
    }
    // Entries are copied, not the bytes they point to. Slot 0 stays reserved for the prefix, which
    // is why outLen starts at 1.
    for (int i = 0; i < iovlen; i++) wa->outIov[outLen++] = iov[i];
  } else if (singleAsMsg) {
    // 8. One buffer and no body: the buffer is the message.
    const auto* b = static_cast<const uint8_t*>(iov[0].iov_base);
    if (encrypt) {
      int e = g_hooks.seal ? g_hooks.seal(*key, b, iov[0].iov_len, m) : EOPNOTSUPP;
      if (e != 0) {
        wa->ReleaseOwned();
        VELK_TRACE(RPC, Err, "Encryption of msg failed\n");
        return -e;
      }
    } else {
      msgXor = ComputeXor(b, static_cast<int>(iov[0].iov_len));
      wa->outIov[outLen++] = iov[0];
    }
  } else {
    // 9. Zero or several buffers: plain data after an empty message.
    for (int i = 0; i < iovlen; i++) wa->outIov[outLen++] = iov[i];
  }
  // 10. Prefix.
  const uint64_t total = rest + hdrLen + msgLen + dataSent;
  if (total > MaxTotalLen) {
    wa->ReleaseOwned();
    return kFrameTooBig;
  }
  // The total excludes its own 4 bytes. With a 40-byte plain header and a 100-byte body, total is
  // 7 + 40 + 100 = 147 and 151 bytes are sent.
  PutBE32(p, static_cast<uint32_t>(total));
  if (secure_) {
    p[4] = encrypt ? 1 : 0;
    PutLE24(p + 5, static_cast<uint32_t>(ticketLen));
    PutBE16(p + 8, static_cast<uint32_t>(hdrLen));
    PutLE24(p + 10, static_cast<uint32_t>(msgLen));
    // Both check bytes stay 0 under encryption, where the receiver relies on opening the envelope
    // instead.
    p[13] = hdrXor;
    p[14] = msgXor;
  } else {
    PutBE16(p + 4, static_cast<uint32_t>(hdrLen));
    PutLE24(p + 6, static_cast<uint32_t>(msgLen));
    p[9] = hdrXor;
    p[10] = msgXor;
  }
  if (trace > 2) {
    VELK_TRACE(RPC, Err, "-->totalLen %d, ticketLen %d, hdrLen %d, reqLen %d\n",
               static_cast<int>(total), static_cast<int>(ticketLen), static_cast<int>(hdrLen),
               static_cast<int>(msgLen));
  }
  // 11. Record.
  wa->outIov[0].iov_base = p;
  wa->outIov[0].iov_len = prefixSize;
  wa->outIovLen = outLen;
  // Keeps a second copy of the list, so the full frame description survives changes to outIov.
  std::memcpy(wa->saveOutIov, wa->outIov, sizeof(iovec) * static_cast<size_t>(outLen));
  wa->saveOutIovLen = outLen;
  wa->totalLen = total;
  wa->lenToXmit = static_cast<int64_t>(total) + 4;
  // Capped for the int return type; lenToXmit holds the exact 64-bit count.
  return static_cast<int>(wa->lenToXmit > 0x7FFFFFFF ? 0x7FFFFFFF : wa->lenToXmit);
}

}  // namespace velk::fs
