// VelClntWriteBuffer, and the write-behind operations of Inode.
#include "client/write_buffer.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/client_check.h"
#include "client/fid_map.h"
#include "client/inode.h"
#include "client/shmem.h"
#include "common/block_checksum.h"
#include "common/common_records.h"
#include "common/compressor.h"
#include "common/trace.h"

namespace velk::fs {

namespace {

struct FreeList {
  std::mutex availMtx_;
  VelClntWriteBuffer* avail_ = nullptr;
};
// Never destroyed: flusher threads may free buffers while the process exits.
FreeList& g_freeList = *new FreeList;

bool SameCreds(const CredentialsMsg& a, const CredentialsMsg& b) {
  if (a.uid() != b.uid() || a.gids_size() != b.gids_size()) return false;
  for (int i = 0; i < a.gids_size(); i++) {
    if (a.gids(i) != b.gids(i)) return false;
  }
  return true;
}

constexpr int kBlock = VelClntWriteBuffer::kBlockSize;

}  // namespace

Shmem* WriteBufferClient::SharedPool() { return &shmem; }

// --- the buffer ---

VelClntWriteBuffer* VelClntWriteBuffer::Allocate() {
  {
    std::lock_guard<std::mutex> lk(g_freeList.availMtx_);
    VelClntWriteBuffer* wb = g_freeList.avail_;
    if (wb != nullptr) {
      g_freeList.avail_ = wb->next_;
      wb->next_ = nullptr;
      return wb;
    }
  }
  return new VelClntWriteBuffer;
}

void VelClntWriteBuffer::Free() {
  std::lock_guard<std::mutex> lk(g_freeList.availMtx_);
  next_ = g_freeList.avail_;
  g_freeList.avail_ = this;
}

void VelClntWriteBuffer::ReturnPages(int from) {
  if (ncompressiov_ <= from) return;
  if (compressedPagesFromShm_) {
    shm_->FreeIov(&compressIOV_[from], ncompressiov_ - from);
  } else {
    pageOwner_->FreeRegIov(&compressIOV_[from], ncompressiov_ - from);
  }
  for (int i = from; i < ncompressiov_; i++) compressIOV_[i] = iovec{};
  ncompressiov_ = from;
}

void VelClntWriteBuffer::Reset() {
  ReturnPages(0);
  writeReq_.Clear();
  creds_.Clear();
  ctotal_ = 0;
  nsendiov_ = 0;
  wirelen_ = 0;
  hasUncompressedData_ = false;
  compressedPagesFromShm_ = true;
  shm_ = nullptr;
  pageOwner_ = nullptr;
  client_ = nullptr;
  inode_ = nullptr;
  offsetInPrimary_ = 0;
  wNext_ = wPrev_ = nullptr;
  sNext_ = sPrev_ = nullptr;
  ticket_ = lo_ = hi_ = 0;
  packing_ = seal_ = false;
  waiters_ = nullptr;
}

int VelClntWriteBuffer::Compress(uint32_t compressorType, const uint8_t* in, int inLen,
                                 const iovec* out, int nOut, int outPos, uint16_t* retLen,
                                 uint32_t* crc) {
  iovec v[2];
  int n = std::min(nOut, 2);
  for (int i = 0; i < n; i++) v[i] = out[i];
  v[0].iov_base = static_cast<uint8_t*>(v[0].iov_base) + outPos;
  v[0].iov_len -= static_cast<size_t>(outPos);
  return Compressor::Compress(compressorType, in, static_cast<unsigned>(inLen), v, n, retLen, crc,
                              nullptr);
}

bool VelClntWriteBuffer::AppendSendIov(uint8_t* base, int size, int firstSendIov) {
  if (nsendiov_ > firstSendIov) {
    iovec& last = sendIOV_[nsendiov_ - 1];
    if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == base) {
      last.iov_len += static_cast<size_t>(size);
      return true;
    }
  }
  VELK_CLIENT_CHECK(nsendiov_ < kMaxSendIov);
  sendIOV_[nsendiov_++] = iovec{base, static_cast<size_t>(size)};
  return true;
}

// Packs the blocks of one cluster; false when a block would not compress, so
// that the caller packs the cluster again without compression.
bool VelClntWriteBuffer::PackCluster(const iovec* inIOV, uint64_t off, int len, bool canCompress,
                                     bool compressFailed, uint32_t compressorType,
                                     int firstSendIov) {
  uint64_t curOff = off;
  int left = len;
  for (int i = 0; left > 0; i++) {
    int lenInBlock =
        static_cast<int>(std::min<size_t>(inIOV[i].iov_len, static_cast<size_t>(left)));
    VELK_CLIENT_CHECK(lenInBlock <= kBlock);
    if (lenInBlock == 0) continue;
    const auto* src = static_cast<const uint8_t*>(inIOV[i].iov_base);
    WriteRequestBlockInfo* bi = writeReq_.add_blockinfo();
    bool compress = canCompress && curOff % kBlock == 0 && lenInBlock == kBlock;
    if (compress) {
      int cidx = ctotal_ / kBlock;
      int outPos = ctotal_ % kBlock;
      int n = std::min(2, ncompressiov_ - cidx);
      uint16_t clen = 0;
      uint32_t crc = 0;
      if (n < 1 || Compress(compressorType, src, lenInBlock, &compressIOV_[cidx], n, outPos, &clen,
                            &crc) != 0) {
        return false;
      }
      bi->set_iscompressed(true);
      bi->set_length(clen);
      bi->set_crc(crc);
      int remaining = clen;
      while (remaining > 0) {
        VELK_CLIENT_CHECK(cidx < ncompressiov_);
        uint8_t* base = static_cast<uint8_t*>(compressIOV_[cidx].iov_base) + outPos;
        int size = std::min(kBlock - outPos, remaining);
        AppendSendIov(base, size, firstSendIov);
        if (compressedPagesFromShm_) {
          ShmIovec* s = bi->add_shmiov();
          s->set_base(shm_->OffsetOf(base));
          s->set_len(static_cast<uint32_t>(size));
        }
        ctotal_ += size;
        remaining -= size;
        cidx++;
        outPos = 0;
      }
      wirelen_ += clen;
    } else {
      if (compressFailed) bi->set_compressfailed(true);
      bi->set_iscompressed(false);
      bi->set_length(static_cast<uint32_t>(lenInBlock));
      bi->set_crc(
          BlockChecksum(src, static_cast<size_t>(lenInBlock), static_cast<unsigned>(curOff % 4)));
      if (ctotal_ % kBlock != 0) ctotal_ = (ctotal_ / kBlock + 1) * kBlock;
      int pidx = ctotal_ / kBlock;
      VELK_CLIENT_CHECK(pidx < ncompressiov_);
      auto* page = static_cast<uint8_t*>(compressIOV_[pidx].iov_base);
      std::memcpy(page, src, static_cast<size_t>(lenInBlock));
      VELK_CLIENT_CHECK(nsendiov_ < kMaxSendIov);
      sendIOV_[nsendiov_++] = iovec{page, static_cast<size_t>(lenInBlock)};
      if (compressedPagesFromShm_) {
        ShmIovec* s = bi->add_shmiov();
        s->set_base(shm_->OffsetOf(page));
        s->set_len(static_cast<uint32_t>(lenInBlock));
      }
      ctotal_ += lenInBlock;
      hasUncompressedData_ = true;
      wirelen_ += lenInBlock;
    }
    curOff += static_cast<uint64_t>(lenInBlock);
    left -= lenInBlock;
  }
  return true;
}

bool VelClntWriteBuffer::AddCluster(WriteBufferClient* client, Inode* inode,
                                    uint64_t offsetInPrimary, const FidMsg* filelet, int niov,
                                    const iovec* inIOV, uint64_t off, int len, int lenLeft,
                                    bool useInCompressType, bool inCanCompress,
                                    uint8_t inCompressorType, bool inMarkCompressFailed) {
  (void)niov;
  bool fileCanCompress;
  uint8_t fileType;
  inode->CompressionInfo(&fileCanCompress, &fileType);
  if (wirelen_ == 0) {
    writeReq_.Clear();
    *writeReq_.mutable_fid() = *filelet;
    writeReq_.set_offset(off);
    writeReq_.set_needrespattrs(true);
    uint32_t type = CompressionType::LZF;
    if (useInCompressType) {
      type = inCompressorType;
    } else if (client->UseMCProc() && fileType >= CompressionType::LZF &&
               fileType <= CompressionType::ZLIB) {
      type = fileType;
    }
    writeReq_.set_compressortype(type);
    inode_ = inode;
    offsetInPrimary_ = offsetInPrimary;
  }
  bool canCompress = useInCompressType ? inCanCompress : (off >= 65536 && fileCanCompress);
  bool compressFailed = useInCompressType ? inMarkCompressFailed : false;

  if (ncompressiov_ == 0) {
    Shmem* pool = client->SharedPool();
    if (pool != nullptr && pool->AllocIov(compressIOV_, kNumPages) == kNumPages) {
      compressedPagesFromShm_ = true;
      shm_ = pool;
    } else {
      client->AllocRegIov(compressIOV_, kNumPages);
      compressedPagesFromShm_ = false;
      pageOwner_ = client;
    }
    ncompressiov_ = kNumPages;
  }

  int saveSend = nsendiov_;
  int saveWire = wirelen_;
  int saveTotal = ctotal_;
  int saveBlocks = writeReq_.blockinfo_size();
  while (!PackCluster(inIOV, off, len, canCompress, compressFailed, writeReq_.compressortype(),
                      saveSend)) {
    // Compression given up for the whole cluster: every block goes uncompressed.
    canCompress = false;
    compressFailed = true;
    nsendiov_ = saveSend;
    wirelen_ = saveWire;
    ctotal_ = saveTotal;
    while (writeReq_.blockinfo_size() > saveBlocks) writeReq_.mutable_blockinfo()->RemoveLast();
  }
  writeReq_.set_count(writeReq_.count() + static_cast<uint32_t>(len));
  VELK_CLIENT_CHECK(wirelen_ <= kMaxWireLen);
  return lenLeft == 0 && (wirelen_ > 65536 || !client->AggregateWrites());
}

bool VelClntWriteBuffer::FlushRequired(const Inode* inode, const FidMsg* filelet, uint64_t off,
                                       int len, int nblocks, const CredentialsMsg& creds) const {
  VELK_CLIENT_CHECK(len <= kClusterSize);
  if (wirelen_ == 0) return false;
  VELK_CLIENT_CHECK(inode_ == inode);
  if (!SameFid(*filelet, writeReq_.fid())) return true;
  if (off != writeReq_.offset() + writeReq_.count()) return true;
  if (off % kBlock != 0) return true;
  if (wirelen_ > 65536) return true;
  if (nsendiov_ > 48) return true;
  if (static_cast<uint32_t>(writeReq_.count() + static_cast<uint32_t>(len)) > kMaxWriteRequestLen) {
    return true;
  }
  // Room for the cluster at its worst (every block on a page of its own, every
  // compressed block in two pieces).
  int pagesUsed = (ctotal_ + kBlock - 1) / kBlock;
  if (pagesUsed + nblocks > kNumPages) return true;
  if (nsendiov_ + 2 * nblocks > kMaxSendIov) return true;
  if (wirelen_ + len > kMaxWireLen) return true;
  // Each request names its writer: another identity starts a buffer of its own.
  if (!SameCreds(creds, creds_)) return true;
  return false;
}

int VelClntWriteBuffer::EnqueueFlush(WriteBufferClient* client, bool* mustWait, bool doInline) {
  int keep = std::min(ncompressiov_, (ctotal_ + kBlock - 1) / kBlock);
  ReturnPages(keep);
  client_ = client;
  if (!doInline) {
    *mustWait = client->Queue()->Enq(this);
    return 0;
  }
  *mustWait = false;
  return FlushWrite(nullptr);
}

int VelClntWriteBuffer::FlushWrite(JNIEnv** /*env*/) { return FlushWriteBuffer(client_); }

int VelClntWriteBuffer::FlushWriteBuffer(WriteBufferClient* client) {
  *writeReq_.mutable_creds() = creds_;
  bool switched = client->SwitchThreadUser(creds_);
  Inode* inode = inode_;
  int result = 0;
  bool retriedOnEstale = false;
  for (;;) {
    int32_t kept = inode->wbufErr_.load(std::memory_order_acquire);
    if (kept != 0) {
      result = kept;
      break;
    }
    int rc = client->DoWriteRPC(inode, &writeReq_, compressedPagesFromShm_, nsendiov_, sendIOV_);
    if (rc < 0) rc = -rc;
    if (rc == 0) {
      result = 0;
      break;
    }
    if (rc == ESTALE && !retriedOnEstale) {
      // The chunk's fid may have moved: fetch it again and send once more.
      Fidmap* map = client->ChunkFidMap();
      map->ClearEntryForOffset(inode, offsetInPrimary_);
      FidMsg fid;
      int ferr = map->GetFidForOffset(client->ChunkFidSource(), inode, offsetInPrimary_, true, &fid,
                                      nullptr);
      if (ferr == 0) {
        *writeReq_.mutable_fid() = fid;
        retriedOnEstale = true;
        continue;
      }
      result = -std::abs(ferr);
    } else {
      result = -rc;
    }
    std::string name = inode->Name();
    VELK_GTRACE_AT(
        FileId::ClientWriteBuffer, Client, Err,
        "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid "
        "%llu.%llu.%llu",
        name.c_str(), std::strerror(-result), static_cast<long long>(-result),
        inode->primaryFid().cid(), inode->primaryFid().cinum(), inode->primaryFid().uniq(),
        offsetInPrimary_, writeReq_.fid().cid(), writeReq_.fid().cinum(), writeReq_.fid().uniq());
    int32_t none = 0;
    inode->wbufErr_.compare_exchange_strong(none, result, std::memory_order_acq_rel);
    break;
  }
  if (switched) client->RestoreThreadUser();
  // The pages go back before the waiters wake: one of them may end the client.
  ReturnPages(0);
  inode->MarkBufferClean(this);
  Reset();
  return result;
}

// --- the inode's side ---

void Inode::WaitOn(std::unique_lock<std::mutex>& lk, VelClntWriteBuffer* target) {
  VelClntBufferWaiter w;
  w.next = target->waiters_;
  target->waiters_ = &w;
  w.cv.wait(lk, [&w] { return w.ready; });
}

void Inode::WakeWaiters(VelClntWriteBuffer* wb) {
  VelClntBufferWaiter* waiters = wb->waiters_;
  wb->waiters_ = nullptr;
  while (waiters != nullptr) {
    VelClntBufferWaiter* next = waiters->next;
    waiters->ready = true;
    waiters->cv.notify_one();
    waiters = next;
  }
}

void Inode::Stage(VelClntWriteBuffer* wb) {
  wb->ticket_ = ++wbufTicket_;
  wb->sPrev_ = wStagedNew_;
  wb->sNext_ = nullptr;
  if (wStagedNew_ != nullptr) {
    wStagedNew_->sNext_ = wb;
  } else {
    wStagedOld_ = wb;
  }
  wStagedNew_ = wb;
}

void Inode::Unstage(VelClntWriteBuffer* wb) {
  if (wb->sPrev_ != nullptr) {
    wb->sPrev_->sNext_ = wb->sNext_;
  } else {
    wStagedOld_ = wb->sNext_;
  }
  if (wb->sNext_ != nullptr) {
    wb->sNext_->sPrev_ = wb->sPrev_;
  } else {
    wStagedNew_ = wb->sPrev_;
  }
  wb->sNext_ = wb->sPrev_ = nullptr;
  // Whoever waits for it to be listed looks again (and finds it in flight).
  WakeWaiters(wb);
}

void Inode::CheckOverlapAndFlush(std::unique_lock<std::mutex>& lk, VelClntWriteBuffer* wb) {
  for (;;) {
    VelClntWriteBuffer* overlap = nullptr;
    // An older buffer still being packed or waiting for its turn holds older
    // data: it goes first. (The open buffer is always the newest.)
    for (VelClntWriteBuffer* s = wStagedOld_; s != nullptr && s != wb; s = s->sNext_) {
      if (s->lo_ < wb->hi_ && wb->lo_ < s->hi_) {
        overlap = s;
        break;
      }
    }
    if (overlap == nullptr && (wMin_ == nullptr || wMin_->startPos() < wb->hi_)) {
      for (VelClntWriteBuffer* b = wMax_; b != nullptr; b = b->wPrev_) {
        if (b->endPos() < wb->lo_) break;  // this one and all below lie below wb
        if (b->startPos() < wb->hi_) {
          overlap = b;
          break;
        }
      }
    }
    if (overlap == nullptr) return;
    WaitOn(lk, overlap);
  }
}

void Inode::AddBufferToFlushList(VelClntWriteBuffer* wb) {
  VelClntWriteBuffer* b = wMax_;
  while (b != nullptr && b->startPos() > wb->startPos()) b = b->wPrev_;
  VelClntWriteBuffer* bnext = b != nullptr ? b->wNext_ : wMin_;
  VELK_CLIENT_CHECK(b == nullptr || b->endPos() < wb->startPos());
  VELK_CLIENT_CHECK(bnext == nullptr || wb->endPos() < bnext->startPos());
  wb->wPrev_ = b;
  wb->wNext_ = bnext;
  if (b != nullptr) {
    b->wNext_ = wb;
  } else {
    wMin_ = wb;
  }
  if (bnext != nullptr) {
    bnext->wPrev_ = wb;
  } else {
    wMax_ = wb;
  }
}

void Inode::MarkBufferClean(VelClntWriteBuffer* wb) {
  FlushWaitLock& fwl = GetFWLock(this);
  std::lock_guard<std::mutex> lk(fwl.m);
  wbufCount_--;
  // Writers wait while the file has more buffers than the limit and no error
  // is kept: wake them when it comes down to it or an error came.
  if (wbufWaiters_ > 0 && (wbufCount_ <= NumWBufToWaitBehind.load(std::memory_order_acquire) ||
                           wbufErr_.load(std::memory_order_acquire) != 0)) {
    fwl.c.notify_all();
  }
  VelClntWriteBuffer* lo = wb->wPrev_;
  VelClntWriteBuffer* hi = wb->wNext_;
  if (hi != nullptr) {
    hi->wPrev_ = lo;
  } else {
    wMax_ = lo;
  }
  if (lo != nullptr) {
    lo->wNext_ = hi;
  } else {
    wMin_ = hi;
  }
  wb->wNext_ = wb->wPrev_ = nullptr;
  if (lo != nullptr) {
    // They wait until everything below them is written too.
    VelClntBufferWaiter** tail = &lo->waiters_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = wb->waiters_;
    wb->waiters_ = nullptr;
  } else {
    WakeWaiters(wb);
  }
}

int Inode::SendOffLocked(std::unique_lock<std::mutex>& lk, WriteBufferClient* client,
                         VelClntWriteBuffer* wb, bool inlineSend, bool* mustWait) {
  wb->seal_ = true;
  CheckOverlapAndFlush(lk, wb);
  Unstage(wb);
  AddBufferToFlushList(wb);
  if (!inlineSend) {
    bool mw = false;
    wb->EnqueueFlush(client, &mw, false);
    *mustWait = *mustWait || mw;
    return 0;
  }
  lk.unlock();
  bool mw = false;
  int rc = wb->EnqueueFlush(client, &mw, true);
  wb->Free();
  lk.lock();
  return rc;
}

int Inode::AddClusterToBuffer(WriteBufferClient* client, uint64_t offsetInPrimary,
                              const FidMsg* filelet, int niov, const iovec* iov,
                              uint64_t clusterOff, int clusterLen, int lenLeft,
                              bool useInCompressType, bool canCompress, uint8_t compressorType,
                              bool markCompressFailed) {
  int32_t kept = wbufErr_.load(std::memory_order_acquire);
  if (kept != 0) return kept;
  // The cluster's vectors: each at most one block, at most one buffer's pages.
  if (clusterLen <= 0 || clusterLen > VelClntWriteBuffer::kClusterSize) return -EINVAL;
  int nblocks = 0;
  for (int sum = 0; sum < clusterLen; nblocks++) {
    if (nblocks >= niov || iov[nblocks].iov_len > static_cast<size_t>(kBlock)) return -EINVAL;
    sum += static_cast<int>(
        std::min<size_t>(iov[nblocks].iov_len, static_cast<size_t>(clusterLen - sum)));
  }
  if (nblocks > VelClntWriteBuffer::kNumPages) return -EINVAL;

  CredentialsMsg creds;
  int crc = client->AddCredentials(&creds);
  if (crc != 0) {
    std::string name = Name();
    VELK_GTRACE_AT(FileId::ClientWriteBuffer, Client, Err,
                   "AddClusterToBuffer: table: %s, failed to add credentials, rc %lld for fid "
                   "%llu.%llu.%llu",
                   name.c_str(), static_cast<long long>(crc), primaryFid_.cid(),
                   primaryFid_.cinum(), primaryFid_.uniq());
  }

  FlushWaitLock& fwl = GetFWLock(this);
  std::unique_lock<std::mutex> lk(fwl.m);
  bool mustWait = false;
  const bool inlineSend = client->Queue()->NumFlushers() == 0;
  // The open buffer, when the cluster continues it. A new one is opened only
  // while there is no open buffer: the open buffer is the file's newest (one
  // may have been opened while a send-off waited).
  VelClntWriteBuffer* wb = nullptr;
  while (wbuf_ != nullptr) {
    VelClntWriteBuffer* open = wbuf_;
    wbuf_ = nullptr;
    if (!open->FlushRequired(this, filelet, clusterOff, clusterLen, nblocks, creds)) {
      wb = open;
      break;
    }
    SendOffLocked(lk, client, open, inlineSend, &mustWait);
  }
  if (wb == nullptr) {
    wb = VelClntWriteBuffer::Allocate();
    wb->inode_ = this;
    wb->creds_ = creds;
    wb->lo_ = offsetInPrimary;
    Stage(wb);
    wbufCount_++;
  }
  // Staged and being packed: a flush or an overlapping newer buffer that
  // finds it meanwhile waits for it.
  wb->hi_ = offsetInPrimary + static_cast<uint64_t>(clusterLen);
  wb->packing_ = true;
  lk.unlock();

  bool mustFlush =
      wb->AddCluster(client, this, offsetInPrimary, filelet, niov, iov, clusterOff, clusterLen,
                     lenLeft, useInCompressType, canCompress, compressorType, markCompressFailed);
  *wb->writeReq_.mutable_creds() = creds;

  lk.lock();
  wb->packing_ = false;
  // A buffer opened meanwhile is newer: this one takes no more data (a later
  // write to its bytes would go out before them), and a flush asked for it.
  if (mustFlush || wb->seal_ || wb->ticket_ != wbufTicket_) {
    SendOffLocked(lk, client, wb, inlineSend, &mustWait);
  } else {
    VELK_CLIENT_CHECK(wbuf_ == nullptr);
    wbuf_ = wb;
    WakeWaiters(wb);
  }
  uint32_t limit = NumWBufToWaitBehind.load(std::memory_order_acquire);
  if (wbufCount_ > limit) {
    wbufWaiters_++;
    fwl.c.wait(lk, [this, limit] {
      return wbufCount_ <= limit || wbufErr_.load(std::memory_order_acquire) != 0;
    });
    wbufWaiters_--;
  }
  lk.unlock();
  if (mustWait && wbufErr_.load(std::memory_order_acquire) == 0) client->Queue()->Wait();
  return wbufErr_.load(std::memory_order_acquire);
}

int Inode::FlushBelow(WriteBufferClient* client, uint64_t limit, bool reaching, bool wait) {
  FlushWaitLock& fwl = GetFWLock(this);
  std::unique_lock<std::mutex> lk(fwl.m);
  if (wbufCount_ == 0) return wait ? wbufErr_.load(std::memory_order_acquire) : 0;
  // Buffers opened after this point hold no write that returned before the
  // flush began: they are not waited for (a steady writer cannot hold it up).
  const uint64_t last = wbufTicket_;
  const bool inlineSend = wait || client->Queue()->NumFlushers() == 0;
  int result = 0;
  bool mustWait = false;
  for (;;) {
    VelClntWriteBuffer* target = nullptr;
    for (VelClntWriteBuffer* s = wStagedOld_; s != nullptr && s->ticket_ <= last; s = s->sNext_) {
      if (s->lo_ >= limit) continue;
      const bool open = s == wbuf_ || s->packing_;
      if (open && !reaching && s->hi_ > limit) continue;  // reaches the limit: stays open
      if (s == wbuf_ || wait) {
        target = s;
        break;
      }
      if (s->packing_) s->seal_ = true;  // its packer sends it
    }
    if (target == nullptr) break;
    if (target == wbuf_) {
      VELK_CLIENT_CHECK(!target->IsEmpty());
      wbuf_ = nullptr;
      int rc = SendOffLocked(lk, client, target, inlineSend, &mustWait);
      if (result == 0) result = rc;
      continue;
    }
    // Being packed (it goes out once packed) or waiting for its turn: wait
    // until it is in flight, then look again.
    if (target->packing_) target->seal_ = true;
    WaitOn(lk, target);
  }
  if (!wait) return 0;
  // Everything in flight that starts below the limit; a waiter is released
  // only when its buffer and every buffer below it are written.
  for (;;) {
    VelClntWriteBuffer* b = wMax_;
    while (b != nullptr && (b->startPos() >= limit || b->ticket_ > last)) b = b->wPrev_;
    if (b == nullptr) break;
    WaitOn(lk, b);
  }
  int32_t kept = wbufErr_.load(std::memory_order_acquire);
  return kept != 0 ? kept : result;
}

int Inode::FlushBuffers(WriteBufferClient* client, uint64_t flushToPos, bool wait) {
  return FlushBelow(client, flushToPos == 0 ? UINT64_MAX : flushToPos, false, wait);
}

int Inode::FlushBuffersForRead(WriteBufferClient* client, uint64_t /*start*/, uint64_t end) {
  // Every buffer that starts below the end: those in the range, and those
  // below it that the ordinary flush to end sends as well.
  return FlushBelow(client, end, true, true);
}

}  // namespace velk::fs
