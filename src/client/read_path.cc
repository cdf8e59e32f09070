#include "client/read_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "client/attributes.h"
#include "client/backoff.h"
#include "client/client_init.h"
#include "client/page_pool.h"
#include "client/read_reply.h"
#include "client/shmem.h"
#include "client/vel_client.h"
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
constexpr uint64_t kMaxSpanBytes = 1u << 20;

// The descriptors of one span: small spans live on the stack.
class SpanIovs {
 public:
  explicit SpanIovs(int n) {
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
  iovec* pages_;
  iovec* cipher_;
};

// The pages of one span, all from the shared-memory pool or all from the heap.
class SpanPages {
 public:
  SpanPages(iovec* v, int n) : v_(v), n_(n) {}
  ~SpanPages() { Free(); }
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
  iovec* v_;
  int n_;
  bool shm_ = false;
  bool held_ = false;
};

const char* NameOf(const Inode* inode, const std::string& name) {
  return inode != nullptr ? name.c_str() : "(no-inode)";
}

}  // namespace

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

int ReadFileRange(const ReadPathEnv& env, Inode* inode, uint64_t startOff, uint32_t reqLength,
                  uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                  SecondaryFid* sfid, uint64_t* localBytesReadp, const FidMsg* dirFid,
                  const char* file, uint64_t dirChunkSize, Inode** retInode) {
  *eofp = false;
  *localBytesReadp = 0;
  const std::string name = inode != nullptr ? inode->Name() : std::string();
  const char* fname = NameOf(inode, name);
  VELK_GTRACE(Client, Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu",
              startOff, static_cast<uint64_t>(reqLength), intendReadTillOffset);
  VELK_GTRACE(Client, Debug, " -- Enter ReadRPC -- %s", fname);
  if (reqLength > static_cast<uint32_t>(INT_MAX)) return -EINVAL;
  if (inode == nullptr && dirFid == nullptr) return -EINVAL;
  ReplyClassifier* cls = env.classifier;
  cls->CheckIfNewRpcsEnabled();

  if (inode != nullptr && env.writes != nullptr && reqLength > 0) {
    inode->FlushBuffersForRead(env.writes, startOff, startOff + reqLength);
  }
  const uint64_t chunkSize = inode != nullptr ? inode->ChunkSize() : dirChunkSize;
  uint64_t end = startOff + reqLength;
  if (inode != nullptr) {
    const uint64_t size = inode->FileSize();
    if (end > size) {
      if (startOff >= size) {
        VELK_GTRACE(Client, Debug,
                    "ReadRPC: Attempting to read past end of file for file %s, EOF is at "
                    "offset %lld, request starts at offset %lld",
                    fname, static_cast<int64_t>(size), static_cast<int64_t>(startOff));
      }
      end = size;
    }
  }

  ReadFileRequest req;
  ReadFileResponse resp;
  int64_t bytesRecd = 0;
  bool eof = false;
  int iovStart = 0;
  uint64_t cur = startOff;
  uint64_t remaining = reqLength;
  while (cur < end) {
    const ReadSpan span = NextReadSpan(cur, remaining, chunkSize);
    const uint64_t off = span.off;
    const uint32_t lenToRead = span.len;
    const int numIov = BlocksTouched(off, lenToRead);
    const int numCiov = numIov + 1;
    if (iovlen > 0 && iovStart + numIov > iovlen) {
      VELK_GTRACE(Client, Err, "Read: the buffers for file %s (%lld) do not cover %lld blocks",
                  fname, static_cast<int64_t>(iovlen), static_cast<int64_t>(iovStart + numIov));
      return -EINVAL;
    }
    iovec* spanIov = iov + iovStart;
    SpanIovs descs(numCiov);
    SpanPages pages(descs.pages(), numCiov);
    bool clearedFidMap = false;
    FidMsg fid;

    for (;;) {  // stale-fid restart point
      req.Clear();
      if (inode != nullptr) {
        VELK_GTRACE(Client, Debug, "ReadRPC: %s >GetFidForOffset off: %lld", fname,
                    static_cast<int64_t>(cur));
        int e = env.fidmap->GetFidForOffset(env.fids, inode, cur, false, req.mutable_fid(),
                                            clearedFidMap ? nullptr : sfid);
        if (e != 0) {
          const int ae = e < 0 ? -e : e;
          VELK_GTRACE(Client, Err,
                      "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, "
                      "error %lld",
                      fname, VELK_FID_ARGS(inode->primaryFid()), static_cast<int64_t>(off),
                      static_cast<int64_t>(lenToRead), static_cast<int64_t>(e));
          return -ae;
        }
        fid = req.fid();
      } else {
        req.set_needrespattrs(true);
        if (file != nullptr) {
          *req.mutable_dirfid() = *dirFid;
          req.set_filepath(file);
        } else {
          *req.mutable_fid() = *dirFid;
        }
        fid = *dirFid;
      }

      if (inode != nullptr && fid.cid() == 0) {
        // A chunk without storage: zeros, up to the cached end of the file.
        uint64_t fill = end - cur < lenToRead ? end - cur : lenToRead;
        const uint64_t filled = fill;
        for (int k = 0; k < numIov && fill > 0; k++) {
          const uint64_t n = spanIov[k].iov_len < fill ? spanIov[k].iov_len : fill;
          std::memset(spanIov[k].iov_base, 0, n);
          fill -= n;
        }
        bytesRecd += static_cast<int64_t>(filled);
        if (filled < lenToRead) eof = true;
        break;
      }

      VELK_GTRACE(Client, Debug,
                  "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld",
                  fname, static_cast<int64_t>(cur), static_cast<int64_t>(lenToRead),
                  VELK_FID_ARGS(fid), static_cast<int64_t>(off), static_cast<int64_t>(lenToRead));
      pages.Take();
      req.set_offset(off);
      req.set_count(lenToRead);
      req.set_clientid(ReadaheadClientId);
      if (env.addCreds) env.addCreds(req.mutable_creds());

      SetupReadIovArg arg;
      arg.readReq = &req;
      arg.readResp = &resp;
      arg.numIov = numIov;
      arg.numCiov = numCiov;
      arg.iov = spanIov;
      arg.cIov = descs.pages();
      arg.cipherIov = descs.cipher();
      arg.boff = static_cast<uint32_t>(off & (kBlk - 1));

      int numRetriesOnCrcError = 0;
      bool restartStale = false;
      bool localRead = false;
      for (;;) {  // checksum-retry restart point
        int numTries = 0;
        int err = 0;
        int refusedProc = -1;
        bool decryptFailed = false;
        for (;;) {
          int serverId = 0;
          RpcBinding* b = cls->routes()->GetBinding(fid.cid(), false, &serverId);
          if (b == nullptr) {
            VELK_GTRACE(Client, Err,
                        "Read failed for file %s, no server found for cid %llu fid "
                        "%llu.%llu.%llu",
                        fname, static_cast<uint64_t>(fid.cid()), VELK_FID_ARGS(fid));
            return -1;
          }
          req.clear_shmsegid();
          req.clear_shmindex();
          req.clear_maxcompressortype();
          uint16_t proc = FsProc::FileRead;
          if (cls->useMCProc()) {
            proc = FsProc::FileReadMC;
            req.set_maxcompressortype(CompressionType::ZLIB);
          }
          if (proc == refusedProc) return -ENOSYS;
          ResetReadIovArg(&arg);
          resp.Clear();
          decryptFailed = false;
          rpc::CallArgs args;
          int rc;
          if (pages.shm() && configuredLocalIO.load(std::memory_order_relaxed) && env.peerLocal &&
              env.peerLocal(b)) {
            req.set_isremote(false);
            req.set_shmsegid(shmem.shmid());
            for (int k = 0; k < numIov; k++) {
              arg.cIov[k].iov_len = spanIov[k].iov_len;
              req.add_shmindex(shmem.PageIndex(arg.cIov[k].iov_base));
            }
            VELK_GTRACE(Client, Debug,
                        ">ReadRPC: %s %lld len: %lld, local read req for fid: "
                        "%llu.%llu.%llu off %lld len %lld",
                        fname, static_cast<int64_t>(cur), static_cast<int64_t>(lenToRead),
                        VELK_FID_ARGS(fid), static_cast<int64_t>(off),
                        static_cast<int64_t>(lenToRead));
            args.replyData = arg.cIov;
            args.replyDataLen = numIov;
            rc = env.sender->Send(b, kFsProgram, static_cast<uint16_t>(proc | rpc::kNoTimeout), req,
                                  &resp, args);
            localRead = true;
          } else {
            req.set_isremote(true);
            VELK_GTRACE(Client, Debug,
                        ">ReadRPC: %s %lld len: %lld, remote read req for fid: "
                        "%llu.%llu.%llu off %lld len %lld",
                        fname, static_cast<int64_t>(cur), static_cast<int64_t>(lenToRead),
                        VELK_FID_ARGS(fid), static_cast<int64_t>(off),
                        static_cast<int64_t>(lenToRead));
            args.setup = SetupReadIovCB;
            args.setupArg = &arg;
            rc = env.sender->Send(b, kFsProgram, proc, req, &resp, args);
            if (rc == 0 && resp.status() == 0 && resp.has_datakey() && !arg.refused) {
              decryptFailed = DecryptReadReply(&arg) != 0;
            }
            localRead = false;
          }
          if (arg.refused) return -EIO;
          const int triesBefore = numTries;
          err = cls->HandleRpcReply(rc, rc != 0 ? 0 : resp.status(), kFsProgram, proc, b, serverId,
                                    fid, false, &numTries);
          VELK_GTRACE(Client, Debug,
                      "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld "
                      "len %lld, err: %lld",
                      fname, static_cast<int64_t>(cur), static_cast<int64_t>(lenToRead),
                      VELK_FID_ARGS(fid), static_cast<int64_t>(off),
                      static_cast<int64_t>(lenToRead), static_cast<int64_t>(err));
          if (rc == ENOSYS && numTries == triesBefore) refusedProc = proc;
          if (err == ESTALE && inode != nullptr) {
            VELK_GTRACE(Client, Debug,
                        "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, "
                        "for off %lld",
                        fname, VELK_FID_ARGS(fid), static_cast<int64_t>(cur));
            env.fidmap->ClearEntryForOffset(inode, cur);
            if (!clearedFidMap) {
              pages.Free();
              clearedFidMap = true;
              VELK_GTRACE(Client, Debug,
                          "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld", fname,
                          static_cast<int64_t>(cur), static_cast<int64_t>(lenToRead));
              restartStale = true;
              break;
            }
          }
          if (err == 0 || numTries >= cls->TryLimit()) break;
        }
        if (restartStale) break;
        if (err != 0) {
          VELK_GTRACE(Client, Err,
                      "Read failed for file %s, error %s(%lld), off %lld len %lld for fid "
                      "%llu.%llu.%llu",
                      fname, STRERROR(err), static_cast<int64_t>(err), static_cast<int64_t>(off),
                      static_cast<int64_t>(lenToRead), VELK_FID_ARGS(fid));
          return err < 0 ? err : -err;
        }
        VELK_GTRACE(Client, Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", fname,
                    static_cast<int64_t>(resp.count()), static_cast<int64_t>(resp.eof()),
                    static_cast<int64_t>(resp.blockinfo_size()));
        if (!CheckReadReplySizes(&arg, lenToRead, localRead, -1)) return -EIO;
        uint32_t badCrc = 0;
        const int bad = decryptFailed ? 0 : FirstBadBlock(arg, localRead, &badCrc);
        if (decryptFailed || bad >= 0) {
          if (!decryptFailed) {
            const ReadResponseBlockInfo& bi = resp.blockinfo(bad);
            VELK_GTRACE(Client, Err,
                        "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x "
                        "eof(%lld) len(%lld) isRemote(%lld)",
                        bi.iscompressed() ? " Compressed" : "", static_cast<int64_t>(bad), badCrc,
                        bi.crc(), static_cast<int64_t>(resp.eof()),
                        static_cast<int64_t>(bi.length()), static_cast<int64_t>(resp.isremote()));
          }
          if (inode != nullptr) {
            VELK_GTRACE(Client, Err,
                        "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, "
                        "len %lld, %llu.%llu.%llu off %lld len %lld",
                        fname, VELK_FID_ARGS(inode->primaryFid()), static_cast<int64_t>(startOff),
                        static_cast<int64_t>(reqLength), VELK_FID_ARGS(fid),
                        static_cast<int64_t>(off), static_cast<int64_t>(lenToRead));
          } else {
            VELK_GTRACE(Client, Err,
                        "***Read: CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
                        "off %lld len %lld",
                        VELK_FID_ARGS(fid), static_cast<int64_t>(startOff),
                        static_cast<int64_t>(reqLength), static_cast<int64_t>(off),
                        static_cast<int64_t>(lenToRead));
          }
          if (numRetriesOnCrcError == 0) {
            req.set_retryingoncrcfailure(true);
            numRetriesOnCrcError = 1;
            continue;
          }
          return -EIO;
        }
        if (MoveOutReadData(arg, localRead) != 0) return -EIO;
        break;
      }
      if (restartStale) continue;
      pages.Free();
      const uint32_t got = resp.count();
      bytesRecd += got;
      if (localRead) *localBytesReadp += got;
      // End of file: this span came back short.
      if (got < lenToRead) eof = true;
      break;
    }
    if (eof) break;
    cur += lenToRead;
    remaining -= lenToRead;
    iovStart += numIov;
  }

  if (inode == nullptr && resp.has_attr() && resp.has_child() && env.itab != nullptr) {
    VelClntFileAttr fattr;
    GetAttrFromMsg(resp.attr(), &fattr);
    const FidMsg& f = file != nullptr ? resp.child() : *dirFid;
    fattr.fid = f;
    Inode* in = env.itab->CreateOrUpdate(&f, &fattr, nullptr, true, false, true);
    if (retInode != nullptr) {
      *retInode = in;
    } else {
      env.itab->Release(in);
    }
  }
  *eofp = eof || bytesRecd < static_cast<int64_t>(reqLength);
  VELK_GTRACE(Client, Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", fname,
              static_cast<int64_t>(bytesRecd));
  return static_cast<int>(bytesRecd);
}

int VelClient::ReadRPC(Inode* inode, uint64_t startOff, uint32_t reqLength,
                       uint64_t intendReadTillOffset, int iovlen, iovec* iov, bool* eofp,
                       SecondaryFid* sfid, uint64_t* localBytesReadp, FidMsg* dirFid,
                       const char* file, uint64_t dirChunkSize, Inode** retInode) {
  ReadPathEnv env;
  env.fidmap = &fidmap_;
  env.fids = this;
  env.classifier = &classifier_;
  env.sender = sender_;
  env.itab = caches_ != nullptr ? caches_->Inodes() : &itab_;
  env.writes = writeClient();
  env.addCreds = [this](CredentialsMsg* c) { AddCreds(c, nullptr, nullptr); };
  env.peerLocal = [](RpcBinding* b) { return rpc::IsPeerLocal(b); };
  return ReadFileRange(env, inode, startOff, reqLength, intendReadTillOffset, iovlen, iov, eofp,
                       sfid, localBytesReadp, dirFid, file, dirChunkSize, retInode);
}

}  // namespace velk::fs
