// The encryption and decryption jobs of the compression workers
// (common/compress_workers.h), which need the envelope of this layer.
#include <cerrno>

#include "common/compress_workers.h"
#include "security/security.h"

namespace velk::fs {

namespace {

// Runs one job from the work area that EncryptDecryptCommon stored in workerArg. A non-null inBuf
// selects the flat-buffer form, otherwise the vector lists are used. The function returns nothing,
// so the result code goes into compressionwa.err.
void EncryptDecryptWorker(void* arg, void* /*scratch*/) {
  SecurityWA* s = static_cast<SecurityWA*>(arg);
  int r;
  if (s->key == nullptr) {
    r = EINVAL;
  } else if (s->isEncrypt) {
    r = s->inBuf
            ? Security::Encrypt(s->key, s->inBuf, s->inBufLen, s->outBuf, s->outBufLen, s->retlen)
            : Security::Encrypt(s->key, s->inIov, s->inIovLen, s->outIov, s->outIovLen, s->retlen);
  } else {
    r = s->inBuf
            ? Security::Decrypt(s->key, s->inBuf, s->inBufLen, s->outBuf, s->outBufLen, s->retlen)
            : Security::Decrypt(s->key, s->inIov, s->inIovLen, s->outIov, s->outIovLen, s->retlen);
  }
  s->compressionwa.err = r;
}

}  // namespace

// Fills the work area, then hands it to Submit. Buffers, lists, key and retlen are kept as
// pointers, so they and wa must stay valid until the worker has run.
void Compression::EncryptDecryptCommon(bool isEncrypt, Security* security, Key* key,
                                       const uint8_t* inBuf, int inBufLen, iovec* inIov,
                                       int inIovLen, uint8_t* outBuf, int outBufLen, iovec* outIov,
                                       int outIovLen, int* retlen, CallbackFunc cb, void* cbarg,
                                       SecurityWA* wa) {
  CompressionWA* cw = &wa->compressionwa;
  cw->doCompress = false;
  cw->verifyCRC = false;
  cw->cb = cb;
  cw->cbarg = cbarg;
  cw->workerArg = wa;
  cw->workerFunc = EncryptDecryptWorker;
  wa->isEncrypt = isEncrypt;
  wa->security = security;
  wa->key = key;
  wa->inBuf = inBuf;
  wa->inBufLen = inBufLen;
  wa->inIov = inIov;
  wa->inIovLen = inIovLen;
  wa->outBuf = outBuf;
  wa->outBufLen = outBufLen;
  wa->outIov = outIov;
  wa->outIovLen = outIovLen;
  wa->retlen = retlen;
  // Both buffers or both vector lists: anything else is refused with 22.
  if (!((inBuf && outBuf) || (inIov && outIov))) {
    // A refused request never reaches a worker: the callback runs here, before the function
    // returns, and *retlen is not written.
    cw->err = EINVAL;
    if (cb) cb(cbarg, EINVAL);
    return;
  }
  size_t len = 0;
  if (inBuf) {
    // A negative length counts as 0, since the cast would turn it into a huge size.
    len = inBufLen > 0 ? size_t(inBufLen) : 0;
  } else {
    for (int i = 0; i < inIovLen; i++) len += inIov[i].iov_len;
  }
  Submit(cw, len, false);
}

}  // namespace velk::fs
