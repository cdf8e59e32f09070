// Compression, decompression with checksum verification, encryption and
// decryption of large buffers on up to three background threads, so that an
// event-loop thread hands the work off and gets its completion on its own
// dispatch queue. Each worker is a dispatch queue (ids 15 to 17, runtime/dispatch.h).
//
// Jobs of at most 16 KiB, and all jobs when no worker runs, run at once on the
// caller's thread with that thread's scratch memory, and their completion has
// run when the call returns. Larger jobs go to the workers in turn; each worker
// has its own scratch memory. Every call returns nothing: the result arrives as
// cb(cbarg, err). A job and every buffer it names belong to the caller and stay
// valid until the completion has run. A completion for a caller on no queue (0)
// runs on the worker thread, as no thread serves queue 0.
//
// Results in err: a compression job gives Compressor::Compress's result as it is
// (0, -7, -22, or a negative zlib code); a decompression job the negation of a
// negative result of Compressor::Decompress (7, 22, 52, a zlib code made
// positive), or 52 for a checksum mismatch; an encryption job the envelope's
// result (22 for a job that names neither both buffers nor both vector lists).
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/compressor.h"
#include "runtime/dispatch.h"

namespace velk::fs {

class Security;
class Key;
class Compression;

using WorkerFunc = void(void* workerArg, void* scratch);

// One job; owned by the caller, valid until its completion has run.
struct CompressionWA {
  bool doCompress = false;
  bool verifyCRC = false;
  uint32_t compressionType = 0;
  CompressionWA* next = nullptr;  // for the caller's chaining
  int err = 0;
  uint8_t* buf = nullptr;  // plain data: input of compression, output of decompression
  unsigned buflen = 0;
  iovec* iov = nullptr;  // compressed data
  int nIov = 0;
  uint16_t* retlen = nullptr;
  uint32_t* crcOut = nullptr;
  uint32_t crc = 0;  // expected checksum of a verified decompression
  CallbackFunc cb = nullptr;
  void* cbarg = nullptr;
  void* workerArg = nullptr;
  WorkerFunc* workerFunc = nullptr;
  int cbQid = 0;
  // The queue entry used to post the job and its completion.
  GlobalDispatchWA globWA;
};

// An encryption or decryption job.
struct SecurityWA {
  CompressionWA compressionwa;
  bool isEncrypt = false;
  Security* security = nullptr;
  Key* key = nullptr;
  iovec* inIov = nullptr;
  int inIovLen = 0;
  const uint8_t* inBuf = nullptr;
  int inBufLen = 0;
  iovec* outIov = nullptr;
  int outIovLen = 0;
  uint8_t* outBuf = nullptr;
  int outBufLen = 0;
  int* retlen = nullptr;
};

class Compression {
 public:
  static constexpr int MaxBGThreads = 3;
  static constexpr unsigned MinLenForCtxSwitch = 16384;
  static constexpr int kFirstWorkerQueue = GlobalDispatch::CpuQ_Compress1;
  static constexpr int kNumQueues = GlobalDispatch::CpuQ_Max;

  // Starts min(numBgThreads, 3) workers, worker i on queue 15 + i (none without
  // dispatch hooks). Call once, before submitting jobs.
  void Initialize(int numBgThreads);
  int numThreads() const { return numThreads_; }

  void Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen, iovec* ovec, int nOvec,
                uint16_t* retlen, uint32_t* crc, CallbackFunc cb, void* cbarg, CompressionWA* wa);
  void DecompressAndVerifyCRC(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf,
                              unsigned outLen, uint32_t crc, CallbackFunc cb, void* cbarg,
                              CompressionWA* wa);
  void Decompress(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf, unsigned outLen,
                  CallbackFunc cb, void* cbarg, CompressionWA* wa);
  // Any function of (workerArg, scratch) as a job; it sets wa->err itself. It
  // goes to a worker whenever there is one.
  void RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc cb, void* cbarg,
                 CompressionWA* wa);

  // Encryption jobs (defined with the security layer, velk_security): either both
  // buffers or both vector lists are given; the size that decides is inBufLen or
  // the sum of the input vectors.
  void EncryptDecryptCommon(bool isEncrypt, Security* security, Key* key, const uint8_t* inBuf,
                            int inBufLen, iovec* inIov, int inIovLen, uint8_t* outBuf,
                            int outBufLen, iovec* outIov, int outIovLen, int* retlen,
                            CallbackFunc cb, void* cbarg, SecurityWA* wa);
  void Encrypt(Security* s, Key* k, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
               int outBufLen, int* retlen, CallbackFunc cb, void* cbarg, SecurityWA* wa) {
    EncryptDecryptCommon(true, s, k, inBuf, inBufLen, nullptr, 0, outBuf, outBufLen, nullptr, 0,
                         retlen, cb, cbarg, wa);
  }
  void Encrypt(Security* s, Key* k, iovec* inIov, int inIovLen, iovec* outIov, int outIovLen,
               int* retlen, CallbackFunc cb, void* cbarg, SecurityWA* wa) {
    EncryptDecryptCommon(true, s, k, nullptr, 0, inIov, inIovLen, nullptr, 0, outIov, outIovLen,
                         retlen, cb, cbarg, wa);
  }
  void Decrypt(Security* s, Key* k, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
               int outBufLen, int* retlen, CallbackFunc cb, void* cbarg, SecurityWA* wa) {
    EncryptDecryptCommon(false, s, k, inBuf, inBufLen, nullptr, 0, outBuf, outBufLen, nullptr, 0,
                         retlen, cb, cbarg, wa);
  }
  void Decrypt(Security* s, Key* k, iovec* inIov, int inIovLen, iovec* outIov, int outIovLen,
               int* retlen, CallbackFunc cb, void* cbarg, SecurityWA* wa) {
    EncryptDecryptCommon(false, s, k, nullptr, 0, inIov, inIovLen, nullptr, 0, outIov, outIovLen,
                         retlen, cb, cbarg, wa);
  }

  // Hands a filled job (err, cbQid are set here) to a worker when there are
  // workers and the job is larger than MinLenForCtxSwitch (or alwaysWorker), else
  // runs it at once and calls its completion.
  void Submit(CompressionWA* wa, size_t len, bool alwaysWorker);
  // Runs one job with the given scratch memory.
  static void HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch);
  // Body of a worker thread: qid is the queue number cast to a pointer.
  static void* CompressionThread(void* qid);

 private:
  static void HandleCompressionWork(void* wa, int err);
  static void RunCompletion(void* wa, int err);

  int numThreads_ = 0;
  pthread_t tids_[MaxBGThreads] = {};
  std::atomic<int> numCalls_[kNumQueues] = {};
};

}  // namespace velk::fs
