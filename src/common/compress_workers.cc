/*
 * Fills a caller-owned job record, then runs it on the calling thread or posts it to a worker's
 * queue, from which the completion is posted back to the caller's queue. The public calls here all
 * end in Submit; HandleCompressionWork is the worker's half and RunCompletion the last step. The
 * job's one globWA carries first the work and then the completion, so a job must not be submitted
 * again before its callback has run. Initialize comes first, as Submit reads numThreads_ without a
 * lock.
 */
#include "common/compress_workers.h"

#include <cerrno>

#include "common/block_checksum.h"

namespace velk::fs {

void Compression::Initialize(int numBgThreads) {
  if (numBgThreads > MaxBGThreads) numBgThreads = MaxBGThreads;
  if (numBgThreads < 0) numBgThreads = 0;
  for (auto& c : numCalls_) c.store(0, std::memory_order_relaxed);
  int started = 0;
  for (int i = 0; i < numBgThreads; i++) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached because no code here joins the workers.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    void* qid = reinterpret_cast<void*>(static_cast<intptr_t>(kFirstWorkerQueue + i));
    int rc = pthread_create(&tids_[i], &attr, CompressionThread, qid);
    pthread_attr_destroy(&attr);
    // Stopping at the first failure keeps the worker queues contiguous, which the modulo in Submit
    // relies on; with none started, jobs run in place.
    if (rc != 0) break;
    started++;
  }
  numThreads_ = started;
}

void* Compression::CompressionThread(void* qid) {
  g_Dispatch.SetMyCpuQid(static_cast<unsigned>(reinterpret_cast<intptr_t>(qid)));
  g_Dispatch.Dispatch(true);
  return nullptr;
}

void Compression::Submit(CompressionWA* wa, size_t len, bool alwaysWorker) {
  wa->err = 0;
  wa->cbQid = static_cast<int>(g_Dispatch.MyCpuQid());
  if (numThreads_ > 0 && (alwaysWorker || len > MinLenForCtxSwitch)) {
    int q = wa->cbQid >= 0 && wa->cbQid < kNumQueues ? wa->cbQid : 0;
    // Each calling queue has its own round-robin count. With three workers its first job has n = 1
    // and goes to queue 16, the next ones to 17 and 15.
    int n = numCalls_[q].fetch_add(1, std::memory_order_relaxed) + 1;
    // From here the job belongs to the worker and may already be finished, so wa is not touched
    // again.
    g_Dispatch.ExecuteAt(static_cast<unsigned>(kFirstWorkerQueue + n % numThreads_),
                         HandleCompressionWork, wa, 0, 0, &wa->globWA);
    return;
  }
  // In place, with the calling thread's own scratch memory.
  HandleCompDecomp(wa, CreateCompressScratchMem());
  // The last use of wa, since the callback may release it.
  if (wa->cb) wa->cb(wa->cbarg, wa->err);
}

void Compression::HandleCompressionWork(void* arg, int) {
  CompressionWA* wa = static_cast<CompressionWA*>(arg);
  HandleCompDecomp(wa, CreateCompressScratchMem());  // the worker's own
  if (wa->cbQid > 0) {
    g_Dispatch.ExecuteAt(static_cast<unsigned>(wa->cbQid), RunCompletion, wa, 0, 0, &wa->globWA);
  } else {
    RunCompletion(wa, 0);
  }
}

void Compression::RunCompletion(void* arg, int) {
  CompressionWA* wa = static_cast<CompressionWA*>(arg);
  if (wa->cb) wa->cb(wa->cbarg, wa->err);
}

void Compression::HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch) {
  // Tested first, and before the scratch check: the function may get null scratch memory and
  // reports its own error.
  if (wa->workerFunc != nullptr) {
    wa->workerFunc(wa->workerArg, scratch);
    return;
  }
  if (scratch == nullptr) {
    // Compression errors are negative and decompression errors positive.
    wa->err = wa->doCompress ? -ENOMEM : ENOMEM;
    return;
  }
  if (wa->doCompress) {
    wa->err = Compressor::Compress(wa->compressionType, wa->buf, wa->buflen, wa->iov, wa->nIov,
                                   wa->retlen, wa->crcOut, scratch);
    return;
  }
  if (wa->verifyCRC) {
    int n = wa->nIov < 2 ? wa->nIov : 2;
    // Checked before decoding, so a damaged block does not reach the decoder; missing vectors
    // count as a mismatch.
    if (wa->iov == nullptr || n < 1 || BlockChecksum(wa->iov, n) != wa->crc) {
      wa->err = EBADE;
      return;
    }
  }
  int r = Compressor::Decompress(wa->compressionType, wa->iov, wa->nIov, wa->buf,
                                 static_cast<int>(wa->buflen), scratch);
  // A length becomes 0, while -52 becomes 52.
  wa->err = r < 0 ? -r : 0;
}

void Compression::Compress(uint32_t type, const uint8_t* inBuf, unsigned inLen, iovec* ovec,
                           int nOvec, uint16_t* retlen, uint32_t* crc, CallbackFunc cb, void* cbarg,
                           CompressionWA* wa) {
  wa->doCompress = true;
  wa->verifyCRC = false;
  wa->compressionType = type;
  // The const is dropped because buf also serves as decompression output; a compression job just
  // reads it.
  wa->buf = const_cast<uint8_t*>(inBuf);
  wa->buflen = inLen;
  wa->iov = ovec;
  wa->nIov = nOvec;
  wa->retlen = retlen;
  wa->crcOut = crc;
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->workerFunc = nullptr;
  wa->workerArg = nullptr;
  Submit(wa, inLen, false);
}

namespace {
// Overwrites what an earlier use of the job left behind; a stale workerFunc would run in place of
// the decompression.
void FillDecompress(CompressionWA* wa, bool verify, uint32_t type, const iovec* ivec, int nIvec,
                    uint8_t* outBuf, unsigned outLen, uint32_t crc, CallbackFunc cb, void* cbarg) {
  wa->doCompress = false;
  wa->verifyCRC = verify;
  wa->compressionType = type;
  wa->buf = outBuf;
  wa->buflen = outLen;
  wa->iov = const_cast<iovec*>(ivec);
  wa->nIov = nIvec;
  wa->retlen = nullptr;
  wa->crcOut = nullptr;
  wa->crc = crc;
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->workerFunc = nullptr;
  wa->workerArg = nullptr;
}
}  // namespace

void Compression::DecompressAndVerifyCRC(uint32_t type, const iovec* ivec, int nIvec,
                                         uint8_t* outBuf, unsigned outLen, uint32_t crc,
                                         CallbackFunc cb, void* cbarg, CompressionWA* wa) {
  FillDecompress(wa, true, type, ivec, nIvec, outBuf, outLen, crc, cb, cbarg);
  // The plain length decides where the job runs, not the compressed one.
  Submit(wa, outLen, false);
}

void Compression::Decompress(uint32_t type, const iovec* ivec, int nIvec, uint8_t* outBuf,
                             unsigned outLen, CallbackFunc cb, void* cbarg, CompressionWA* wa) {
  FillDecompress(wa, false, type, ivec, nIvec, outBuf, outLen, 0, cb, cbarg);
  Submit(wa, outLen, false);
}

void Compression::RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc cb, void* cbarg,
                            CompressionWA* wa) {
  wa->doCompress = false;
  wa->verifyCRC = false;
  wa->workerArg = workerArg;
  wa->workerFunc = workerFunc;
  wa->cb = cb;
  wa->cbarg = cbarg;
  // The length plays no part here, as alwaysWorker is set.
  Submit(wa, 0, true);
}

}  // namespace velk::fs
