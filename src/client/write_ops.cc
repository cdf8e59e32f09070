// VelClient's write path (see vel_client.h): the write RPC that the write
// buffers send through, and the buffered writes that feed them.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/identity.h"
#include "client/page_pool.h"
#include "client/shmem.h"
#include "client/vel_client.h"
#include "common/block_checksum.h"
#include "common/compressor.h"
#include "common/trace.h"
#include "security/security.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientWriteOps;
// Must not exceed VelClntWriteBuffer::kClusterSize: AddClusterToBuffer refuses a longer cluster,
// and any vector longer than one 8 KiB block, with -EINVAL.
constexpr uint64_t kCluster = 65536;
constexpr uint64_t kBlk = 8192;
// Octal 06000: set-user-id (04000) and set-group-id (02000).
constexpr int32_t kSetIdBits = 0xc00;
constexpr int kErrBlockChecksum = 52;  // the server found a block checksum wrong

// The caller's vectors read as one stream.
struct IovCursor {
  const iovec* iov;
  int n;
  int i = 0;
  size_t off = 0;
  // Also steps over zero-length vectors. Leaves i == n at the end of the stream, so a caller must
  // test i or know beforehand that enough bytes remain.
  void SkipEmpty() {
    while (i < n && off >= iov[i].iov_len) {
      i++;
      off = 0;
    }
  }
};

// Cipher pages of an encrypted write, returned on every way out.
struct CipherPages {
  std::vector<iovec> pages;
  ~CipherPages() {
    if (!pages.empty()) FreeRegIov(pages.data(), static_cast<int>(pages.size()));
  }
};
}  // namespace

// ---- the write buffers' face of the client ----

int VelClient::WriteFace::DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allPagesFromShm,
                                     int niov, iovec* iov) {
  return v_->DoWriteRPC(inode, wreq, allPagesFromShm, niov, iov);
}
int VelClient::WriteFace::AddCredentials(CredentialsMsg* creds) {
  return v_->AddCreds(creds, nullptr, nullptr);
}
void VelClient::WriteFace::AllocRegIov(iovec* iov, int numIov) {
  // The qualified name reaches the namespace function; unqualified, the call would find this
  // member again and recurse.
  velk::fs::AllocRegIov(iov, numIov);
}
void VelClient::WriteFace::FreeRegIov(iovec* iov, int numIov) { velk::fs::FreeRegIov(iov, numIov); }
Fidmap* VelClient::WriteFace::ChunkFidMap() { return &v_->fidmap_; }
FidmapSource* VelClient::WriteFace::ChunkFidSource() { return v_; }
bool VelClient::WriteFace::UseMCProc() { return v_->classifier_.useMCProc(); }
// When false, AddCluster asks for a send as soon as the last cluster of a piece is packed, instead
// of waiting for more than 64 KiB of wire data.
bool VelClient::WriteFace::AggregateWrites() {
  return aggregateWrites.load(std::memory_order_relaxed);
}

namespace {
// The sending thread's own user from before a switch to a writer's identity.
thread_local std::unique_ptr<CurrentUserInfo> tSavedWriterUser;
}  // namespace

// Switch and restore must run on the same thread, in pairs and not nested: the saved user sits in
// one thread-local slot, which a second switch would overwrite. False tells FlushWriteBuffer to
// skip the restore.
bool VelClient::WriteFace::SwitchThreadUser(const CredentialsMsg& creds) {
  if (!ImpersonationEnabled()) return false;
  // Saved before the set below replaces the thread's identity.
  tSavedWriterUser = SaveThreadLocalUserInfo(creds.uid());
  std::vector<uint32_t> gids(creds.gids().begin(), creds.gids().end());
  SetThreadLocalUserInfo(creds.uid(), gids.data(), static_cast<int>(gids.size()));
  return true;
}
void VelClient::WriteFace::RestoreThreadUser() {
  RestoreThreadLocalUserInfo(std::move(tSavedWriterUser));
}

InodeTab* VelClient::Inodes() { return caches_ != nullptr ? caches_->Inodes() : &itab_; }

// ---- the write RPC ----

int VelClient::DoWriteRPC(Inode* inode, WriteFileRequest* wreq, bool allpagesFromShm, int niov,
                          iovec* iov) {
  std::string name = inode->Name();
  VELK_GTRACE(Client, Debug, " -- Enter DoWriteRPC -- %s", name.c_str());
  wreq->set_needrespattrs(true);
  wreq->set_checkpermsforowner(true);
  classifier_.CheckIfNewRpcsEnabled();
  // A copy, so that all tries route by the same cid. A fid refetched after ESTALE arrives through
  // a new call from FlushWriteBuffer.
  const FidMsg fid = wreq->fid();
  const bool wireSecure = dataSecurityOn_ && inode->Attrs().wireSecurityEnabled;
  CipherPages cipher;
  bool encrypted = false;
  int numTries = 0;
  int refusedProc = -1;  // a procedure the server answered ENOSYS to
  int err = 0;
  WriteFileResponse resp;
  for (;;) {
    int serverId = 0;
    // Looked up again on each try, so that a retry follows a changed route.
    RpcBinding* b = routes_->GetBinding(fid.cid(), true, &serverId);
    if (b == nullptr) {
      VELK_GTRACE(Client, Err, "write failed for file %s, no server found for cid %llu",
                  name.c_str(), static_cast<uint64_t>(fid.cid()));
      // FlushWriteBuffer takes the absolute value of this and keeps it in the inode as -1.
      err = -1;
      break;
    }
    // Chosen anew on each try: if useMCProc() turns false in between, the request moves to
    // FileWrite, provided its compression type allows that. With another type it stays on
    // FileWriteMC.
    uint16_t proc = FsProc::FileWriteMC;
    if (!classifier_.useMCProc() &&
        CompressionType::Equal(static_cast<uint8_t>(wreq->compressortype()), 1)) {
      proc = FsProc::FileWrite;
    }
    // Refused, and no older procedure carries this request: final.
    if (proc == refusedProc) {
      err = ENOSYS;
      break;
    }
    rpc::CallArgs args;
    uint16_t sendProc = proc;
    // A local write attaches no data to the call: the segment id here and the shmiov offsets that
    // PackCluster stored in each block say where the bytes lie. One heap page in the buffer would
    // rule this out.
    if (allpagesFromShm && rpc::IsPeerLocal(b) &&
        configuredLocalIO.load(std::memory_order_relaxed)) {
      wreq->set_isremote(false);
      wreq->set_shmsegid(shmem.shmid());
      VELK_GTRACE(Client, Debug, ">DoWriteRPC: local write for File %s", name.c_str());
      // The flag goes into sendProc alone; proc stays plain for the classifier and for the
      // comparison with refusedProc.
      sendProc = proc | rpc::kNoTimeout;
    } else {
      wreq->set_isremote(true);
      // An earlier try may have gone the local way and left its segment id in the request.
      wreq->clear_shmsegid();
      VELK_GTRACE(Client, Debug, ">DoWriteRPC: remote write for File %s", name.c_str());
      if (wireSecure && !encrypted) {
        // Encrypted once; a retry sends the same cipher text with its key.
        int rc = EncryptWrite(wreq, niov, iov, &cipher.pages);
        if (rc != 0) {
          VELK_GTRACE(Client, Err, "write failed for file %s, encryption error %s(%lld)",
                      name.c_str(), STRERROR(rc), static_cast<int64_t>(rc));
          err = rc;
          break;
        }
        encrypted = true;
      }
      if (encrypted) {
        args.reqData = cipher.pages.data();
        args.reqDataLen = static_cast<int>(cipher.pages.size());
      } else {
        args.reqData = iov;
        args.reqDataLen = niov;
      }
    }
    // Attributes from a failed try must not be taken for those of the last one.
    resp.Clear();
    int rerr = sender_->Send(b, kFsProgram, sendProc, *wreq, &resp, args);
    int triesBefore = numTries;
    // The reply's status counts only if the call itself went through. The classifier merges both
    // errors into one and moves numTries, which is what bounds this loop.
    err = classifier_.HandleRpcReply(rerr, rerr != 0 ? 0 : resp.status(), kFsProgram, proc, b,
                                     serverId, fid, true, &numTries);
    VELK_GTRACE(Client, Debug, "<DoWriteRPC: write resp for File %s, ret: %lld", name.c_str(),
                static_cast<int64_t>(err));
    if (err == 0 || err == EACCES) break;
    // An ENOSYS that did not count as a try would let the loop run forever on the same procedure.
    // Remembering it ends the next round if that round picks the same one.
    if (rerr == ENOSYS && numTries == triesBefore) refusedProc = proc;
    if (numTries >= classifier_.TryLimit()) break;
  }
  if (err == kErrBlockChecksum) {
    VELK_GTRACE(Client, Err,
                "write failed for file %s, because the crc is invalid on the data pages",
                name.c_str());
  }
  if (err == 0 && resp.has_postopattr() && !AttrAccepted(resp.postopattr())) {
    // Not the file's attributes: nothing of the reply is believed.
    VELK_GTRACE(Client, Err, "write for file %s answered with attributes of chunk size %llu",
                name.c_str(), static_cast<uint64_t>(resp.postopattr().chunksize()));
    // The server reported success, yet the caller gets an error: FlushWriteBuffer keeps it in the
    // inode, and later writes of the file fail with it.
    err = EIO;
  }
  if (err == 0 && resp.has_postopattr()) Inodes()->TakeWriteReplyAttrs(inode, resp.postopattr());
  VELK_GTRACE(Client, Debug, " -- Exit DoWriteRPC -- %s", name.c_str());
  return err;
}

// Encrypts the vectors as one stream into new pages. These belong to the caller's vector from the
// moment they are allocated, so the error returns below need not free them.
int VelClient::EncryptWrite(WriteFileRequest* wreq, int niov, const iovec* iov,
                            std::vector<iovec>* pages) {
  size_t plain = 0;
  for (int i = 0; i < niov; i++) plain += iov[i].iov_len;
  // Keeps the casts to int in range, with room for the cipher text to be longer than the plain
  // text.
  if (plain > static_cast<size_t>(INT32_MAX / 2)) return EINVAL;
  int cipherLen = Security::GetEncryptedSize(static_cast<int>(plain));
  // Rounded up: a cipher length of kPageSize + 1 takes two pages, which the loop below trims to
  // kPageSize and 1 byte.
  int npages = (cipherLen + kPageSize - 1) / kPageSize;
  // A fresh key of our own for every write: the request carries it inside
  // the connection's own protection.
  Key key;
  int rc = Security::GenerateRandomKey(&key);
  if (rc != 0) return rc;
  if (key.key().empty()) return EINVAL;
  pages->assign(static_cast<size_t>(npages), iovec{nullptr, 0});
  if (npages > 0) AllocRegIov(pages->data(), npages);
  int encLen = 0;
  rc = Security::Encrypt(&key, iov, niov, pages->data(), npages, &encLen);
  if (rc != 0 || encLen != cipherLen) return rc != 0 ? rc : EIO;
  for (int i = 0; i < npages; i++) {
    (*pages)[static_cast<size_t>(i)].iov_len =
        static_cast<size_t>(std::min(kPageSize, encLen - i * kPageSize));
  }
  // Length and key are set after the last possible failure, so a failed encryption leaves the
  // request as it was.
  wreq->set_encryptedlength(static_cast<uint32_t>(encLen));
  *wreq->mutable_datakey() = key;
  return 0;
}

// Recomputes each block's checksum over the bytes as they are sent, compressed or not. A mismatch
// is traced and the check goes on, so one pass reports all bad blocks; running out of data ends it
// at once.
bool VelClient::VerifyCRCWriteReq(WriteFileRequest* wreq, int niov, iovec* iov) {
  bool matched = true;
  uint64_t runOff = wreq->offset();
  IovCursor cur{iov, niov};
  std::string block;
  for (int bi = 0; bi < wreq->blockinfo_size(); bi++) {
    const WriteRequestBlockInfo& info = wreq->blockinfo(bi);
    block.clear();
    while (block.size() < info.length()) {
      cur.SkipEmpty();
      if (cur.i >= cur.n) return false;  // fewer data than the blocks name
      size_t take =
          std::min<size_t>(cur.iov[cur.i].iov_len - cur.off, info.length() - block.size());
      block.append(static_cast<const char*>(cur.iov[cur.i].iov_base) + cur.off, take);
      cur.off += take;
    }
    // The same alignment argument that PackCluster used: a block at offset 4097 is summed with 1.
    uint32_t crc = BlockChecksum(block.data(), block.size(), static_cast<unsigned>(runOff % 4));
    if (crc != info.crc()) {
      matched = false;
      const FidMsg& f = wreq->fid();
      VELK_GTRACE(Client, Err,
                  "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu "
                  "for block %llu, expected %llu computed %llu",
                  VELK_FID_ARGS(f), static_cast<uint64_t>(wreq->offset()),
                  static_cast<uint64_t>(wreq->count()), static_cast<uint64_t>(bi),
                  static_cast<uint64_t>(info.crc()), static_cast<uint64_t>(crc));
    }
    // Only full aligned blocks are compressed, so a compressed one covers 8192 file bytes whatever
    // its length: after one of 3000 bytes at offset 65536 the next starts at 73728.
    runOff += info.iscompressed() ? kBlk : info.length();
  }
  return matched;
}

// ---- buffered writes ----

int VelClient::WriteBuffered(Inode* inode, uint64_t startOff, int length, int numIov, iovec* iov,
                             bool useInCompressType, bool canCompress, uint8_t compressorType,
                             bool markCompressFailed) {
  // Read-ahead of the file started before the write or during it is not
  // served after it (the generation moves at both ends).
  struct Changed {
    Inode* in;
    // Runs on each return, the argument errors included.
    ~Changed() { in->DataChanged(); }
  } changed{inode};
  inode->DataChanged();
  std::string name = inode->Name();
  VELK_GTRACE(Client, Debug, " -- Enter WriteBuffered -- %s", name.c_str());
  if (length < 0 || numIov < 0 || (length > 0 && iov == nullptr)) return -EINVAL;
  size_t given = 0;
  // Stops once length is covered, so surplus vectors are allowed. The copying below relies on this
  // check: it reads in.iov[in.i] without comparing in.i to the count.
  for (int i = 0; i < numIov && given < static_cast<size_t>(length); i++) given += iov[i].iov_len;
  if (given < static_cast<size_t>(length)) return -EINVAL;
  if (startOff > UINT64_MAX - static_cast<uint64_t>(length)) return -EFBIG;

  VelClntFileAttr attrs = inode->Attrs();
  if ((attrs.mode & kSetIdBits) != 0) {
    // Writing drops the set-user-id and set-group-id bits.
    VelClntFileAttr s;
    s.mode = attrs.mode & ~kSetIdBits;
    s.mask = BitMask::ModeBit | BitMask::ServerMtimeBit | BitMask::ServerCtimeBit;
    SetAttr(inode->primaryFid(), s);
  }

  IovCursor in{iov, numIov};
  std::unique_ptr<uint8_t[]> scratch;  // a cluster gathered from short vectors
  const uint64_t end = startOff + static_cast<uint64_t>(length);
  uint64_t cur = startOff;
  int totalSent = 0;
  int err = 0;
  while (cur < end && err == 0) {
    uint64_t fidOff = 0;
    // A piece is the part of the write that one fid holds, starting at fidOff in it, so one fid
    // lookup serves all its clusters.
    const uint64_t piece = FileLayoutPiece(inode->ChunkSize(), cur, end, &fidOff);
    FidMsg filelet;
    err = fidmap_.GetFidForOffset(this, inode, cur, true, &filelet, nullptr);
    if (err != 0) break;
    uint64_t pieceLeft = piece;
    while (pieceLeft > 0) {
      // Clusters end on 64 KiB boundaries of the fid, not of the write: at fidOff 70000 the first
      // takes 65536 - 4464 = 61072 bytes and the next starts at 131072. Hence eight vectors are
      // enough for any cluster.
      const uint64_t clusterLen = std::min(kCluster - fidOff % kCluster, pieceLeft);
      // The cluster as vectors cut at every block boundary of the fid, each
      // in one caller vector or gathered into the scratch cluster.
      iovec vec[kCluster / kBlk];
      int nvec = 0;
      for (uint64_t done = 0; done < clusterLen; nvec++) {
        const uint64_t at = fidOff + done;
        // For that cluster the first vector has 8192 - 4464 = 3728 bytes and seven full blocks
        // follow. Full aligned blocks are the ones PackCluster can compress.
        const size_t wlen = static_cast<size_t>(std::min(kBlk - at % kBlk, clusterLen - done));
        in.SkipEmpty();
        // A block that lies whole in one caller vector is passed on without a copy.
        if (in.iov[in.i].iov_len - in.off >= wlen) {
          vec[nvec] = iovec{static_cast<uint8_t*>(in.iov[in.i].iov_base) + in.off, wlen};
          in.off += wlen;
        } else {
          // One scratch cluster serves the whole write: AddClusterToBuffer has compressed or
          // copied the bytes into its own pages by the time it returns.
          if (!scratch) scratch = std::make_unique<uint8_t[]>(kCluster);
          uint8_t* dst = scratch.get() + done;
          for (size_t got = 0; got < wlen;) {
            in.SkipEmpty();
            size_t take = std::min(in.iov[in.i].iov_len - in.off, wlen - got);
            std::memcpy(dst + got, static_cast<const uint8_t*>(in.iov[in.i].iov_base) + in.off,
                        take);
            in.off += take;
            got += take;
          }
          vec[nvec] = iovec{dst, wlen};
        }
        done += wlen;
      }
      // The error may stem from an earlier background write of this file, not from this cluster.
      // Passing zero bytes left marks the piece's last cluster, where AddCluster may ask for a
      // send.
      err = inode->AddClusterToBuffer(&writeFace_, cur, &filelet, nvec, vec, fidOff,
                                      static_cast<int>(clusterLen),
                                      static_cast<int>(pieceLeft - clusterLen), useInCompressType,
                                      canCompress, compressorType, markCompressFailed);
      if (err != 0) break;
      cur += clusterLen;
      fidOff += clusterLen;
      pieceLeft -= clusterLen;
    }
    if (err != 0) break;
    totalSent += static_cast<int>(piece);
    // Raised once the piece is buffered, which can be before it reaches the server.
    Inodes()->RaiseFileSize(inode, cur);
  }
  if (err != 0) {
    VELK_GTRACE(Client, Err, "WriteBuffered failed for file %s at offset %llu, error %lld",
                name.c_str(), cur, static_cast<int64_t>(err));
    // Zero means no upper limit. The flush's own result is dropped in favour of the first error.
    inode->FlushBuffers(&writeFace_, 0, true);
    return -std::abs(err);
  }
  VELK_GTRACE(Client, Debug, " -- Exit WriteBuffered -- %s", name.c_str());
  return totalSent;
}

// Reports no failure: a failed send stays in the inode, where the next write or waiting flush
// finds it. With no flusher running, the open buffer is sent on this thread before the return.
int VelClient::FlushBuffersNoWait(Inode* inode) {
  inode->FlushBuffers(&writeFace_, 0, false);
  return 0;
}

}  // namespace velk::fs
