#include "client/read_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "client/attributes.h"
#include "client/backoff.h"
#include "client/client_init.h"
#include "client/page_pool.h"
#include "client/read_reply.h"
#include "client/shmem.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/compressor.h"
#include "common/trace.h"
#include "proto/fileserver.pb.h"
#include "rpc/client.h"

namespace velk::fs {
namespace {

constexpr uint16_t kFile = FileId::ClientReadPath;
constexpr uint64_t kBlk = kPageSize;
// A span asks for at most this much (spans of a file without chunks, or of a
// huge chunk, are cut at block boundaries so that their pages stay bounded).
constexpr uint64_t kMaxSpanBytes = kReadSpanBytes;

// The descriptors of one span: small spans need no allocation.
class SpanIovs {
 public:
  SpanIovs() = default;
  SpanIovs(const SpanIovs&) = delete;
  SpanIovs& operator=(const SpanIovs&) = delete;
  void Reset(int n) {
    if (n > kInline) {
      heap_.resize(static_cast<size_t>(n) * 2);
      pages_ = heap_.data();
      cipher_ = heap_.data() + n;
    } else {
      pages_ = inline_;
      cipher_ = inline_ + kInline;
    }
    std::memset(pages_, 0, sizeof(iovec) * static_cast<size_t>(n));
  }
  iovec* pages() { return pages_; }
  iovec* cipher() { return cipher_; }

 private:
  static constexpr int kInline = 40;
  iovec inline_[2 * kInline];
  std::vector<iovec> heap_;
  iovec* pages_ = inline_;
  iovec* cipher_ = inline_ + kInline;
};

// The pages of one span, all from the shared-memory pool or all from the heap.
class SpanPages {
 public:
  SpanPages() = default;
  SpanPages(const SpanPages&) = delete;
  SpanPages& operator=(const SpanPages&) = delete;
  ~SpanPages() { Free(); }
  // The descriptors of the next pages to take (none held).
  void Reset(iovec* v, int n) {
    Free();
    v_ = v;
    n_ = n;
  }
  void Take() {
    shm_ = shmem.AllocIov(v_, n_) == n_ && n_ > 0;
    if (!shm_) AllocRegIov(v_, n_);
    held_ = true;
  }
  void Free() {
    if (!held_) return;
    if (shm_) {
      shmem.FreeIov(v_, n_);
    } else {
      FreeRegIov(v_, n_);
    }
    held_ = false;
  }
  bool shm() const { return shm_; }

 private:
  iovec* v_ = nullptr;
  int n_ = 0;
  bool shm_ = false;
  bool held_ = false;
};

const char* NameOf(const Inode* inode, const std::string& name) {
  return inode != nullptr ? name.c_str() : "(no-inode)";
}

// The client's chunk-map fills, with the holes each reply gives noted in the
// file's hole cache (asked at the time and data generation of the request).
// A chunk the reply gives no fid is a hole.
class HoleNotingSource final : public FidmapSource {
 public:
  explicit HoleNotingSource(FidmapSource* inner) : inner_(inner) {}
  int FetchFidsForChunks(Inode* inode, uint64_t chunkIdx, int count, FidMsg* fids,
                         uint32_t* validBitmap) override {
    const int64_t bornMs = NowMs();
    const uint64_t gen = inode->DataGeneration();
    const uint64_t attrsTaken = inode->AttrsTaken();
    bool mayReachEnd = true;
    const int rc = inner_->FetchFidsToEnd(inode, chunkIdx, count, fids, validBitmap, &mayReachEnd);
    if (rc == 0 && count > 0 && count <= 32) {
      uint32_t holes = 0;
      for (int i = 0; i < count; i++) {
        if (((*validBitmap >> i) & 1u) == 0 || fids[i].cid() == 0) holes |= 1u << i;
      }
      inode->holes.Note(chunkIdx, count, holes, bornMs, gen, attrsTaken, mayReachEnd);
    }
    return rc;
  }
  int AllocateFid(Inode* inode, uint64_t chunkIdx, FidMsg* fid) override {
    return inner_->AllocateFid(inode, chunkIdx, fid);
  }

 private:
  FidmapSource* inner_;
};

}  // namespace

uint64_t FreshFileSize(const ReadPathEnv& env, Inode* inode, int* err) {
  if (err != nullptr) *err = 0;
  if (env.serverSize && !inode->WrittenHere() && !inode->AttrsFresh()) {
    uint64_t size = 0;
    const int e = env.serverSize(inode, &size);
    if (e == 0) return size;
    if (err != nullptr) *err = e < 0 ? -e : e;
    VELK_GTRACE(Client, Debug, "Read: getattr of file %s for its end failed, error %lld",
                inode->Name().c_str(), static_cast<int64_t>(e));
  }
  return inode->FileSize();
}

ReadSpan NextReadSpan(uint64_t cur, uint64_t remaining, uint64_t chunkSize) {
  ReadSpan s;
  uint64_t len;
  if (chunkSize == 0) {
    s.off = cur;
    len = remaining;
  } else if (cur <= Fidmap::kPrimarySize - 1) {
    s.off = cur;
    len = Fidmap::kPrimarySize - cur;
    if (remaining < len) len = remaining;
  } else {
    s.off = cur % chunkSize;
    len = chunkSize >= s.off + remaining ? remaining : chunkSize - s.off;
  }
  if (len > kMaxSpanBytes) len = kMaxSpanBytes - (s.off & (kBlk - 1));
  s.len = static_cast<uint32_t>(len);
  return s;
}

int BlocksTouched(uint64_t off, uint64_t len) {
  if (len == 0) return 0;
  const uint64_t last = off + len - 1;
  return static_cast<int>(((last & ~(kBlk - 1)) - (off & ~(kBlk - 1))) / kBlk + 1);
}

namespace {

std::atomic<int> g_spansInFlight{kDefaultReadSpansInFlight};

// What a span's step leaves to do.
constexpr int kSpanDone = 0;
constexpr int kSpanAgain = 1;  // send once more (a retry)

// One span of a read, from its layout to its bytes in the caller's entries:
// Prepare (fid and pages), Send (starts the request), Reap (waits for it and
// classifies the reply; a retry is sent again by Finish). The descriptors and
// the messages stay at their place while the request is out.
class SpanRead {
 public:
  SpanRead(const ReadPathEnv& env, Inode* inode, const char* fname, const FidMsg* dirFid,
           const char* file, uint64_t startOff, uint32_t reqLength, uint64_t end, uint64_t gen,
           uint64_t truncGen, bool truncAtStart)
      : env_(env),
        cls_(env.classifier),
        inode_(inode),
        fname_(fname),
        dirFid_(dirFid),
        file_(file),
        startOff_(startOff),
        reqLength_(reqLength),
        end_(end),
        gen_(gen),
        truncGen_(truncGen),
        truncAtStart_(truncAtStart) {}
  SpanRead(const SpanRead&) = delete;
  SpanRead& operator=(const SpanRead&) = delete;
  ~SpanRead() { Drain(); }

  // Lays the span out at file offset cur over the caller's entries spanIov.
  void Init(uint64_t cur, ReadSpan span, iovec* spanIov) {
    cur_ = cur;
    off_ = span.off;
    lenToRead_ = span.len;
    numIov_ = BlocksTouched(off_, lenToRead_);
    numCiov_ = numIov_ + 1;
    spanIov_ = spanIov;
    pages_.Free();
    descs_.Reset(numCiov_);
    pages_.Reset(descs_.pages(), numCiov_);
    clearedFidMap_ = false;
    hole_ = false;
    got_ = 0;
    localRead_ = false;
    failed_ = 0;
  }
  int numIov() const { return numIov_; }
  uint32_t lenToRead() const { return lenToRead_; }
  uint32_t got() const { return got_; }
  bool localRead() const { return localRead_; }
  const ReadFileResponse& resp() const { return resp_; }
  bool sent() const { return sentOnce_; }

  // The request's fid and pages (again after a stale fid): 0, or the error
  // that ends the read.
  int Prepare(SecondaryFid* sfid) {
    req_.Clear();
    if (inode_ != nullptr && !clearedFidMap_ && CachedHole()) {
      fid_.Clear();
      hole_ = true;
      return 0;
    }
    if (inode_ != nullptr) {
      VELK_GTRACE(Client, Debug, "ReadRPC: %s >GetFidForOffset off: %lld", fname_,
                  static_cast<int64_t>(cur_));
      HoleNotingSource fids(env_.fids);
      int e = env_.fidmap->GetFidForOffset(&fids, inode_, cur_, false, req_.mutable_fid(),
                                           clearedFidMap_ ? nullptr : sfid);
      if (e != 0) {
        const int ae = e < 0 ? -e : e;
        VELK_GTRACE(Client, Err,
                    "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, "
                    "error %lld",
                    fname_, VELK_FID_ARGS(inode_->primaryFid()), static_cast<int64_t>(off_),
                    static_cast<int64_t>(lenToRead_), static_cast<int64_t>(e));
        return -ae;
      }
      fid_ = req_.fid();
    } else {
      req_.set_needrespattrs(true);
      if (file_ != nullptr) {
        *req_.mutable_dirfid() = *dirFid_;
        req_.set_filepath(file_);
      } else {
        *req_.mutable_fid() = *dirFid_;
      }
      fid_ = *dirFid_;
    }
    if (inode_ != nullptr && fid_.cid() == 0) {
      hole_ = true;  // filled in order, by Finish
      return 0;
    }
    VELK_GTRACE(Client, Debug,
                "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld", fname_,
                static_cast<int64_t>(cur_), static_cast<int64_t>(lenToRead_), VELK_FID_ARGS(fid_),
                static_cast<int64_t>(off_), static_cast<int64_t>(lenToRead_));
    pages_.Take();
    req_.set_offset(off_);
    req_.set_count(lenToRead_);
    req_.set_clientid(ReadaheadClientId);
    if (env_.addCreds) env_.addCreds(req_.mutable_creds());

    arg_ = SetupReadIovArg();
    arg_.readReq = &req_;
    arg_.readResp = &resp_;
    arg_.numIov = numIov_;
    arg_.numCiov = numCiov_;
    arg_.iov = spanIov_;
    arg_.cIov = descs_.pages();
    arg_.cipherIov = descs_.cipher();
    arg_.boff = static_cast<uint32_t>(off_ & (kBlk - 1));
    numRetriesOnCrcError_ = 0;
    BeginTries();
    return 0;
  }
  bool hole() const { return hole_; }

  // Starts one try: 0 with the request out, or the error that ends the read.
  int Send() {
    serverId_ = 0;
    binding_ = cls_->routes()->GetBinding(fid_.cid(), false, &serverId_);
    if (binding_ == nullptr) {
      VELK_GTRACE(Client, Err,
                  "Read failed for file %s, no server found for cid %llu fid "
                  "%llu.%llu.%llu",
                  fname_, static_cast<uint64_t>(fid_.cid()), VELK_FID_ARGS(fid_));
      return -1;
    }
    req_.clear_shmsegid();
    req_.clear_shmindex();
    req_.clear_maxcompressortype();
    proc_ = FsProc::FileRead;
    if (cls_->useMCProc()) {
      proc_ = FsProc::FileReadMC;
      req_.set_maxcompressortype(CompressionType::ZLIB);
    }
    if (proc_ == refusedProc_) return -ENOSYS;
    ResetReadIovArg(&arg_);
    resp_.Clear();
    rpc::CallArgs args;
    localRead_ = pages_.shm() && configuredLocalIO.load(std::memory_order_relaxed) &&
                 env_.peerLocal && env_.peerLocal(binding_);
    req_.set_isremote(!localRead_);
    if (localRead_) {
      req_.set_shmsegid(shmem.shmid());
      for (int k = 0; k < numIov_; k++) {
        arg_.cIov[k].iov_len = spanIov_[k].iov_len;
        req_.add_shmindex(shmem.PageIndex(arg_.cIov[k].iov_base));
      }
      args.replyData = arg_.cIov;
      args.replyDataLen = numIov_;
    } else {
      args.setup = SetupReadIovCB;
      args.setupArg = &arg_;
    }
    VELK_GTRACE(Client, Debug,
                ">ReadRPC: %s, %s read req at %lld len: %lld for fid: "
                "%llu.%llu.%llu off %lld len %lld",
                fname_, localRead_ ? "local" : "remote", static_cast<int64_t>(cur_),
                static_cast<int64_t>(lenToRead_), VELK_FID_ARGS(fid_), static_cast<int64_t>(off_),
                static_cast<int64_t>(lenToRead_));
    const uint16_t proc = localRead_ ? static_cast<uint16_t>(proc_ | rpc::kNoTimeout) : proc_;
    env_.sender->Start(binding_, kFsProgram, proc, req_, &resp_, args, &pending_);
    inFlight_ = true;
    sentOnce_ = true;
    return 0;
  }

  // Waits for the try in flight and classifies it: kSpanDone (the bytes are
  // in the caller's entries, got() of them), kSpanAgain (Send once more), or
  // the error that ends the read.
  int Reap(SecondaryFid* sfid) {
    const int rc = env_.sender->Wait(&pending_);
    inFlight_ = false;
    bool decryptFailed = false;
    if (!localRead_ && rc == 0 && resp_.status() == 0 && resp_.has_datakey() && !arg_.refused) {
      decryptFailed = DecryptReadReply(&arg_) != 0;
    }
    if (arg_.refused) return -EIO;
    const int triesBefore = numTries_;
    const int err = cls_->HandleRpcReply(rc, rc != 0 ? 0 : resp_.status(), kFsProgram, proc_,
                                         binding_, serverId_, fid_, false, &numTries_);
    VELK_GTRACE(Client, Debug,
                "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld "
                "len %lld, err: %lld",
                fname_, static_cast<int64_t>(cur_), static_cast<int64_t>(lenToRead_),
                VELK_FID_ARGS(fid_), static_cast<int64_t>(off_), static_cast<int64_t>(lenToRead_),
                static_cast<int64_t>(err));
    if (rc == ENOSYS && numTries_ == triesBefore) refusedProc_ = proc_;
    if (err == ESTALE && inode_ != nullptr) {
      VELK_GTRACE(Client, Debug,
                  "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, "
                  "for off %lld",
                  fname_, VELK_FID_ARGS(fid_), static_cast<int64_t>(cur_));
      env_.fidmap->ClearEntryForOffset(inode_, cur_);
      if (!clearedFidMap_) {
        pages_.Free();
        clearedFidMap_ = true;
        VELK_GTRACE(Client, Debug, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld",
                    fname_, static_cast<int64_t>(cur_), static_cast<int64_t>(lenToRead_));
        const int p = Prepare(sfid);
        if (p != 0) return p;
        return hole_ ? FillHole() : kSpanAgain;
      }
    }
    if (err != 0 && numTries_ < cls_->TryLimit()) return kSpanAgain;
    if (err != 0) {
      VELK_GTRACE(Client, Err,
                  "Read failed for file %s, error %s(%lld), off %lld len %lld for fid "
                  "%llu.%llu.%llu",
                  fname_, STRERROR(err), static_cast<int64_t>(err), static_cast<int64_t>(off_),
                  static_cast<int64_t>(lenToRead_), VELK_FID_ARGS(fid_));
      return err < 0 ? err : -err;
    }
    VELK_GTRACE(Client, Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", fname_,
                static_cast<int64_t>(resp_.count()), static_cast<int64_t>(resp_.eof()),
                static_cast<int64_t>(resp_.blockinfo_size()));
    // A remote reply's blocks must match the bytes that followed it: with none
    // (no data callback), the pages would hand out what an earlier try left.
    if (!CheckReadReplySizes(&arg_, lenToRead_, localRead_, localRead_ ? -1 : arg_.dataLen)) {
      return -EIO;
    }
    uint32_t badCrc = 0;
    const int bad = decryptFailed ? 0 : FirstBadBlock(arg_, localRead_, &badCrc);
    if (decryptFailed || bad >= 0) {
      TraceBadChecksum(decryptFailed, bad, badCrc);
      if (numRetriesOnCrcError_ == 0) {
        req_.set_retryingoncrcfailure(true);
        numRetriesOnCrcError_ = 1;
        BeginTries();
        return kSpanAgain;
      }
      return -EIO;
    }
    if (MoveOutReadData(arg_, localRead_) != 0) return -EIO;
    pages_.Free();
    got_ = resp_.count();
    return kSpanDone;
  }

  // Runs the span to its end on this thread: the try in flight, the retries,
  // or the zeros of a hole. 0 (got() bytes) or the error that ends the read.
  int Finish(SecondaryFid* sfid) {
    if (failed_ != 0) return failed_;
    if (hole_) return FillHole();
    for (;;) {
      const int r = Reap(sfid);
      if (r != kSpanAgain) return r < 0 ? r : 0;
      const int s = Send();
      if (s != 0) return s;
    }
  }
  // Prepare and Send; an error is kept for Finish (it belongs to this span's
  // turn, after the spans before it).
  void Begin(SecondaryFid* sfid) {
    failed_ = Prepare(sfid);
    if (failed_ == 0 && !hole_) failed_ = Send();
  }
  void Fail(int err) { failed_ = err; }
  // A span whose result is not wanted: its try in flight is waited for (the
  // buffers are its own until then) and its pages go back.
  void Drain() {
    if (inFlight_) {
      env_.sender->Wait(&pending_);
      inFlight_ = false;
    }
    pages_.Free();
  }

 private:
  void BeginTries() {
    numTries_ = 0;
    refusedProc_ = -1;
  }
  // The span's chunk is a hole by a chunk-map reply of the file younger than
  // the attributes' freshness, asked under its current data generation.
  bool CachedHole() const {
    if (cur_ < Fidmap::kPrimarySize || inode_->holes.Empty()) return false;
    const uint64_t chunkSize = inode_->ChunkSize();
    if (chunkSize == 0) return false;
    return inode_->holes.IsHole(cur_ / chunkSize, NowMs(), inode_->DataGeneration());
  }
  // Whether the file's end may have moved under the read through this
  // process: a truncation in flight when the read began or since, one begun
  // or answered since, a stale chunk fid, or the file found gone.
  bool EndInDoubt() const {
    return truncAtStart_ || clearedFidMap_ || inode_->TruncationsInFlight() != 0 ||
           inode_->TruncationGeneration() != truncGen_ || !inode_->IsValid();
  }
  // A chunk without storage: zeros, up to an end that holds for the file as
  // it stood when the chunk map answered. For a file this process writes, the
  // end the read took (its own, which writes through this process only
  // raise: another thread's writes into the file's holes do not end the read
  // at a hole). For another, the cached end while the attributes are fresh
  // and the file unchanged through this process since the read began. Else,
  // and whenever the end is in doubt (a truncation of this process in flight:
  // the chunk map may be of the file already cut, the cached end of the file
  // before; or a hole by a chunk map newer than the attributes that may lie
  // past the file's end), the end as the servers know it after the chunk
  // map's answer.
  // 0 (got() bytes, fewer than asked at the end of the file) or the error
  // that ends the read.
  int FillHole() {
    uint64_t limit = end_;
    const bool doubt = EndInDoubt();
    const bool own = inode_->WrittenHere();
    if (own && !doubt) {
      // the end the read took
    } else if (env_.serverSize && (doubt || !inode_->AttrsFresh() ||
                                   inode_->DataGeneration() != gen_ || PastKnownEnd())) {
      uint64_t size = 0;
      const int e = env_.serverSize(inode_, &size);
      if (e != 0) {
        VELK_GTRACE(Client, Err, "Read: File %s, getattr for a hole at off %lld failed, error %lld",
                    fname_, static_cast<int64_t>(cur_), static_cast<int64_t>(e));
        return e < 0 ? e : -e;
      }
      if (size < limit) limit = size;
    } else if (own) {
      limit = cur_;  // in doubt, and no way to ask: the end of the file here
    } else {
      limit = std::min(limit, inode_->FileSize());
    }
    const uint64_t fill = limit <= cur_ ? 0 : std::min<uint64_t>(limit - cur_, lenToRead_);
    got_ = 0;
    ZeroTo(static_cast<uint32_t>(fill));
    localRead_ = false;
    return kSpanDone;
  }

 public:
  // A span of a file this process writes that came back short below the end
  // the read took: the servers hold no bytes there yet, and this process's
  // own writes above it (buffered, not yet sent: a read sends only those
  // below its end) make the file longer, so the rest up to that end is a hole
  // of the file as this process sees it. Fills it with zeros, unless the end
  // is in doubt (a truncation of this process in flight, a stale chunk fid).
  void FillShortBelowOwnEnd() {
    if (inode_ == nullptr || end_ <= cur_ + got_ || !inode_->WrittenHere() || EndInDoubt()) return;
    ZeroTo(static_cast<uint32_t>(std::min<uint64_t>(end_ - cur_, lenToRead_)));
  }

 private:
  // Zeros in the caller's entries from got() up to n bytes of the span.
  void ZeroTo(uint32_t n) {
    uint64_t skip = got_;
    for (int k = 0; k < numIov_ && got_ < n; k++) {
      const uint64_t len = spanIov_[k].iov_len;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      const uint64_t take = std::min<uint64_t>(len - skip, n - got_);
      std::memset(static_cast<char*>(spanIov_[k].iov_base) + skip, 0, take);
      got_ += static_cast<uint32_t>(take);
      skip = 0;
    }
  }
  // The chunk is a hole by a chunk-map reply asked after the cached
  // attributes were taken, with no chunk of storage after it there: the file
  // may have been cut below it since, and the cached end is not the end of
  // the file that reply saw.
  bool PastKnownEnd() const {
    if (cur_ < Fidmap::kPrimarySize || inode_->holes.Empty()) return false;
    const uint64_t chunkSize = inode_->ChunkSize();
    return chunkSize != 0 && inode_->holes.PastKnownEnd(cur_ / chunkSize, inode_->AttrsTaken());
  }
  void TraceBadChecksum(bool decryptFailed, int bad, uint32_t badCrc) const {
    if (!decryptFailed) {
      const ReadResponseBlockInfo& bi = resp_.blockinfo(bad);
      VELK_GTRACE(Client, Err,
                  "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x "
                  "eof(%lld) len(%lld) isRemote(%lld)",
                  bi.iscompressed() ? " Compressed" : "", static_cast<int64_t>(bad), badCrc,
                  bi.crc(), static_cast<int64_t>(resp_.eof()), static_cast<int64_t>(bi.length()),
                  static_cast<int64_t>(resp_.isremote()));
    }
    if (inode_ != nullptr) {
      VELK_GTRACE(Client, Err,
                  "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, "
                  "len %lld, %llu.%llu.%llu off %lld len %lld",
                  fname_, VELK_FID_ARGS(inode_->primaryFid()), static_cast<int64_t>(startOff_),
                  static_cast<int64_t>(reqLength_), VELK_FID_ARGS(fid_), static_cast<int64_t>(off_),
                  static_cast<int64_t>(lenToRead_));
    } else {
      VELK_GTRACE(Client, Err,
                  "***Read: CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
                  "off %lld len %lld",
                  VELK_FID_ARGS(fid_), static_cast<int64_t>(startOff_),
                  static_cast<int64_t>(reqLength_), static_cast<int64_t>(off_),
                  static_cast<int64_t>(lenToRead_));
    }
  }

  const ReadPathEnv& env_;
  ReplyClassifier* cls_;
  Inode* inode_;
  const char* fname_;
  const FidMsg* dirFid_;
  const char* file_;
  uint64_t startOff_;
  uint32_t reqLength_;
  uint64_t end_;
  uint64_t gen_;       // the file's data generation when the read took its end
  uint64_t truncGen_;  // its truncation generation when the read began
  bool truncAtStart_;  // a truncation of this process was in flight then

  uint64_t cur_ = 0;
  uint64_t off_ = 0;
  uint32_t lenToRead_ = 0;
  int numIov_ = 0;
  int numCiov_ = 0;
  iovec* spanIov_ = nullptr;
  SpanIovs descs_;
  SpanPages pages_;  // declared after descs_: freed before them
  bool clearedFidMap_ = false;
  bool hole_ = false;
  FidMsg fid_;
  ReadFileRequest req_;
  ReadFileResponse resp_;
  SetupReadIovArg arg_;
  int numRetriesOnCrcError_ = 0;
  int numTries_ = 0;
  int refusedProc_ = -1;
  int serverId_ = 0;
  RpcBinding* binding_ = nullptr;
  uint16_t proc_ = 0;
  bool localRead_ = false;
  FsPendingSend pending_;
  bool inFlight_ = false;
  bool sentOnce_ = false;
  uint32_t got_ = 0;
  int failed_ = 0;
};

}  // namespace

void SetReadSpansInFlight(int n) {
  g_spansInFlight.store(n < 1 ? 1 : (n > kMaxReadSpansInFlight ? kMaxReadSpansInFlight : n),
                        std::memory_order_relaxed);
}
int ReadSpansInFlight() { return g_spansInFlight.load(std::memory_order_relaxed); }

struct RangeRead::State {
  ReadPathEnv env;
  Inode* inode = nullptr;
  std::string name;
  const char* fname = nullptr;
  uint64_t startOff = 0;
  uint32_t reqLength = 0;
  int iovlen = 0;
  iovec* iov = nullptr;
  SecondaryFid* sfid = nullptr;
  const FidMsg* dirFid = nullptr;
  const char* file = nullptr;
  uint64_t chunkSize = 0;
  uint64_t end = 0;
  uint64_t gen = 0;       // the file's data generation when end was taken
  uint64_t truncGen = 0;  // its truncation generation when the read began
  bool truncAtStart = false;
  bool ownEnd = false;  // the file is written here: spans stop at end
  int early = 0;        // an error found before any span
  // Up to `depth` spans are out at once, in a ring; they finish in file
  // order, so an error or the end of the file is that of the first span that
  // meets it, and the spans after it are waited for and forgotten.
  int depth = 1;
  std::unique_ptr<SpanRead> ring[kMaxReadSpansInFlight];
  int head = 0, count = 0;
  uint64_t next = 0;  // the file offset of the next span to begin
  uint64_t remaining = 0;
  int iovStart = 0;

  void BeginSpans() {
    while (count < depth && next < end) {
      // A file this process writes ends where its own end says: the servers
      // may hold bytes past it that writes after the read began put there.
      const ReadSpan span =
          NextReadSpan(next, ownEnd ? std::min(remaining, end - next) : remaining, chunkSize);
      const int numIov = BlocksTouched(span.off, span.len);
      std::unique_ptr<SpanRead>& slot = ring[(head + count) % depth];
      if (!slot) {
        slot = std::make_unique<SpanRead>(env, inode, fname, dirFid, file, startOff, reqLength, end,
                                          gen, truncGen, truncAtStart);
      }
      slot->Init(next, span, iov + iovStart);
      count++;
      if (iovlen > 0 && iovStart + numIov > iovlen) {
        VELK_GTRACE(Client, Err, "Read: the buffers for file %s (%lld) do not cover %lld blocks",
                    fname, static_cast<int64_t>(iovlen), static_cast<int64_t>(iovStart + numIov));
        slot->Fail(-EINVAL);
        next = end;  // nothing after it
        break;
      }
      slot->Begin(sfid);
      next += span.len;
      remaining -= span.len;
      iovStart += numIov;
    }
  }
  void DrainAll() {
    for (int i = 0; i < count; i++) ring[(head + i) % depth]->Drain();
    count = 0;
  }
};

RangeRead::RangeRead() = default;
RangeRead::~RangeRead() { Cancel(); }

void RangeRead::Start(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
                      uint64_t intendReadTillOffset, int iovlen, iovec* iov, SecondaryFid* sfid,
                      const FidMsg* dirFid, const char* file, uint64_t dirChunkSize) {
  Cancel();
  st_ = std::make_unique<State>();
  State& st = *st_;
  st.env = env;
  st.inode = inode;
  st.name = inode != nullptr ? inode->Name() : std::string();
  st.fname = NameOf(inode, st.name);
  st.startOff = startOff;
  st.reqLength = reqLength;
  st.iovlen = iovlen;
  st.iov = iov;
  st.sfid = sfid;
  st.dirFid = dirFid;
  st.file = file;
  VELK_GTRACE(Client, Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu",
              startOff, static_cast<uint64_t>(reqLength), intendReadTillOffset);
  VELK_GTRACE(Client, Debug, " -- Enter ReadRPC -- %s", st.fname);
  if (reqLength > static_cast<uint32_t>(INT_MAX) || (inode == nullptr && dirFid == nullptr)) {
    st.early = -EINVAL;
    return;
  }
  env.classifier->CheckIfNewRpcsEnabled();

  // The end is taken before the flush: a write of this process that raised
  // it has its bytes in a buffer the flush sends. Pieces buffered after the
  // flush began are not sent by it, so an end they raised is not the read's
  // (the servers would be asked for bytes that have not landed).
  uint64_t genBefore = 0, sizeBefore = 0;
  if (inode != nullptr) {
    st.truncGen = inode->TruncationGeneration();
    st.truncAtStart = inode->TruncationsInFlight() != 0;
    genBefore = inode->DataGeneration();
    sizeBefore = inode->FileSize();
    if (env.writes != nullptr && reqLength > 0) {
      inode->FlushBuffersForRead(env.writes, startOff, startOff + reqLength);
    }
  }
  st.chunkSize = inode != nullptr ? inode->ChunkSize() : dirChunkSize;
  st.end = startOff + reqLength;
  if (inode != nullptr) {
    // A read that reaches the cached end asks the servers' end once the
    // attributes are older than their freshness (another client may have
    // written the file longer); a file this process writes keeps its own,
    // as it stood before the flush.
    st.gen = inode->DataGeneration();
    uint64_t size = sizeBefore;
    uint64_t cap = UINT64_MAX;
    if (st.gen != genBefore) {
      size = inode->FileSize();
      if (inode->WrittenHere()) cap = sizeBefore;
      size = std::min(size, cap);
    }
    if (st.end > size) {
      int e = 0;
      size = FreshFileSize(env, inode, &e);
      if (e == ESTALE) {
        // The file is gone (removed, or replaced at its path): its cached end
        // is no end of a file that stands.
        st.early = -ESTALE;
        return;
      }
      // A write of this process since the generation was looked at above may
      // have raised the cached end over bytes the flush did not send: the end
      // is read before the generation, so that such a write shows as a moved
      // generation, and the read keeps the end it had before the flush.
      const uint64_t cached = inode->FileSize();
      st.gen = inode->DataGeneration();
      if (st.gen != genBefore && inode->WrittenHere()) cap = sizeBefore;
      size = std::min({size, cached, cap});
    }
    if (st.end > size) {
      if (startOff >= size) {
        VELK_GTRACE(Client, Debug,
                    "ReadRPC: Attempting to read past end of file for file %s, EOF is at "
                    "offset %lld, request starts at offset %lld",
                    st.fname, static_cast<int64_t>(size), static_cast<int64_t>(startOff));
      }
      st.end = size;
    }
    st.ownEnd = cap != UINT64_MAX;
  }
  st.depth = env.spansInFlight > 0 ? env.spansInFlight : ReadSpansInFlight();
  if (st.depth > kMaxReadSpansInFlight) st.depth = kMaxReadSpansInFlight;
  st.next = startOff;
  st.remaining = reqLength;
  st.BeginSpans();
}

int RangeRead::Finish(bool* eofp, uint64_t* localBytesReadp, Inode** retInode) {
  *eofp = false;
  *localBytesReadp = 0;
  if (!st_) return -EINVAL;
  std::unique_ptr<State> owned = std::move(st_);
  State& st = *owned;
  if (st.early != 0) return st.early;
  int64_t bytesRecd = 0;
  bool eof = false;
  const ReadFileResponse* lastResp = nullptr;
  while (st.count > 0) {
    SpanRead& s = *st.ring[st.head];
    const int r = s.Finish(st.sfid);
    if (r < 0) {
      st.DrainAll();
      return r;
    }
    if (s.sent()) lastResp = &s.resp();
    if (s.got() < s.lenToRead()) s.FillShortBelowOwnEnd();
    const uint32_t got = s.got();
    bytesRecd += got;
    if (s.localRead()) *localBytesReadp += got;
    st.head = (st.head + 1) % st.depth;
    st.count--;
    // End of file: this span came back short.
    if (got < s.lenToRead()) {
      eof = true;
      st.DrainAll();
      break;
    }
    st.BeginSpans();
  }

  VelClntFileAttr fattr;
  // Attributes with a chunk size no caller could set are not kept: they would
  // send the file's next reads elsewhere.
  if (st.inode == nullptr && lastResp != nullptr && lastResp->has_attr() && lastResp->has_child() &&
      st.env.itab != nullptr && GetAttrFromMsg(lastResp->attr(), &fattr) == 0) {
    const FidMsg& f = st.file != nullptr ? lastResp->child() : *st.dirFid;
    fattr.fid = f;
    Inode* in = st.env.itab->CreateOrUpdate(&f, &fattr, nullptr, true, false, true);
    if (retInode != nullptr) {
      *retInode = in;
    } else {
      st.env.itab->Release(in);
    }
  }
  *eofp = eof || bytesRecd < static_cast<int64_t>(st.reqLength);
  VELK_GTRACE(Client, Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", st.fname,
              static_cast<int64_t>(bytesRecd));
  return static_cast<int>(bytesRecd);
}

void RangeRead::Cancel() {
  if (!st_) return;
  st_->DrainAll();
  st_.reset();
}

namespace {

// The inode of the file that a read without one reached, with a reference
// for the caller: the reply's `child` (the fid read, in the form without a
// name). The reply's attributes make the record of a file the table does not
// hold; an inode it holds keeps its own (its freshness decides when they are
// asked again, and a file this process writes keeps what its writes gave it).
// Null when the reply names no file.
Inode* InodeOfReply(const ReadPathEnv& env, const ReadFileResponse& resp, const FidMsg* dirFid,
                    const char* file) {
  VelClntFileAttr fattr;
  if (env.itab == nullptr || !resp.has_attr() || !resp.has_child() ||
      GetAttrFromMsg(resp.attr(), &fattr) != 0) {
    return nullptr;
  }
  const FidMsg& f = file != nullptr ? resp.child() : *dirFid;
  fattr.fid = f;
  return env.itab->CreateOrUpdate(&f, &fattr, nullptr, true, false, true);
}

// A read without an inode: the file named by its directory's fid and its
// name (or by its own fid). Its chunk size is not known here, so the range is
// one request at the file offset, which the server answers from the file's
// bytes wherever they lie; the reply's attributes open the file. A file this
// process writes may hold buffered bytes in the range that the servers do not
// have yet (its handle's writes): its range is read again through the inode,
// which writes them out first.
int ReadByName(const ReadPathEnv& env, uint64_t startOff, uint32_t reqLength,
               uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
               SecondaryFid* sfid, uint64_t* localBytesReadp, const FidMsg* dirFid,
               const char* file, Inode** retInode) {
  *eofp = false;
  *localBytesReadp = 0;
  ReadSpan whole;
  whole.off = startOff;
  whole.len = reqLength;
  VELK_GTRACE(Client, Debug, "ReadRPC by name: startOff %llu, length %llu", startOff,
              static_cast<uint64_t>(reqLength));
  if (iovlen > 0 && BlocksTouched(whole.off, whole.len) > iovlen) return -EINVAL;
  env.classifier->CheckIfNewRpcsEnabled();
  int got = 0;
  bool local = false;
  Inode* in = nullptr;
  {
    SpanRead s(env, nullptr, NameOf(nullptr, std::string()), dirFid, file, startOff, reqLength,
               startOff + reqLength, 0, 0, false);
    s.Init(startOff, whole, iov);
    s.Begin(nullptr);
    const int r = s.Finish(nullptr);
    if (r < 0) return r;
    got = static_cast<int>(s.got());
    local = s.localRead();
    in = InodeOfReply(env, s.resp(), dirFid, file);
  }
  bool eof = false;
  uint64_t againLocal = 0;
  if (in != nullptr && in->WrittenHere()) {
    got = ReadFileRange(env, in, startOff, reqLength, intendReadTillOffset, iovlen, iov, &eof, sfid,
                        &againLocal, nullptr, nullptr, 0, nullptr);
    if (got < 0) {
      env.itab->Release(in);
      return got;
    }
    local = false;
  }
  *localBytesReadp = (local ? static_cast<uint64_t>(got) : 0) + againLocal;
  *eofp = eof || got < static_cast<int>(reqLength);
  if (in != nullptr && retInode != nullptr) {
    *retInode = in;
  } else if (in != nullptr) {
    env.itab->Release(in);
  }
  VELK_GTRACE(Client, Debug, " -- Exit ReadRPC by name, returning %lld bytes",
              static_cast<int64_t>(got));
  return got;
}

}  // namespace

int ReadFileRange(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
                  uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                  SecondaryFid* sfid, uint64_t* localBytesReadp, const FidMsg* dirFid,
                  const char* file, uint64_t dirChunkSize, Inode** retInode) {
  if (inode == nullptr && dirFid != nullptr && reqLength > 0 &&
      reqLength <= static_cast<uint32_t>(INT_MAX)) {
    return ReadByName(env, startOff, reqLength, intendReadTillOffset, iovlen, iov, eofp, sfid,
                      localBytesReadp, dirFid, file, retInode);
  }
  RangeRead r;
  r.Start(env, inode, startOff, reqLength, intendReadTillOffset, iovlen, iov, sfid, dirFid, file,
          dirChunkSize);
  return r.Finish(eofp, localBytesReadp, retInode);
}

ReadPathEnv VelClient::ReadEnv() {
  ReadPathEnv env;
  env.fidmap = &fidmap_;
  env.fids = this;
  env.classifier = &classifier_;
  env.sender = sender_;
  env.itab = caches_ != nullptr ? caches_->Inodes() : &itab_;
  env.writes = writeClient();
  env.addCreds = [this](CredentialsMsg* c) { AddCreds(c, nullptr, nullptr); };
  env.peerLocal = [](RpcBinding* b) { return rpc::IsPeerLocal(b); };
  env.serverSize = [this](Inode* inode, uint64_t* size) {
    const FidMsg fid = inode->primaryFid();
    GetattrRequest req;
    *req.mutable_node() = fid;
    int rc = AddCreds(req.mutable_creds(), nullptr, nullptr);
    if (rc != 0) return rc;
    GetattrResponse resp;
    rc = Rpc(
        fid, false, [] { return FsProc::Getattr; }, req, &resp);
    if (rc != 0) return rc;
    if (!resp.has_attr() || !resp.attr().has_size()) return EIO;
    Inodes()->TakeServerAttrs(fid, resp.attr(), inode);
    *size = resp.attr().size();
    return 0;
  };
  return env;
}

int VelClient::ReadRPC(Inode* inode, uint64_t startOff, uint32_t reqLength,
                       uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                       SecondaryFid* sfid, uint64_t* localBytesReadp, FidMsg* dirFid,
                       const char* file, uint64_t dirChunkSize, Inode** retInode) {
  return ReadFileRange(ReadEnv(), inode, startOff, reqLength, intendReadTillOffset, iovlen, iov,
                       eofp, sfid, localBytesReadp, dirFid, file, dirChunkSize, retInode);
}

}  // namespace velk::fs
