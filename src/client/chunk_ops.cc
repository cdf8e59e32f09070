// VelClient's chunk fid operations and file layout (see vel_client.h): the two
// fills of the chunk fid map, where an offset lives, container sizes and
// access advice.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/common_records.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientChunkOps;

}  // namespace

// Sizes the run of bytes from start that lies in one fid, so a caller walks a range by adding the
// result to start. With chunkSize 262144, start 300000 and end 600000, the offset is 37856 and the
// result 224288, which ends exactly at 524288, the next chunk. end must not be below start, as the
// subtraction is unsigned.
uint64_t FileLayoutPiece(uint64_t chunkSize, uint64_t start, uint64_t end, uint64_t* offInFid) {
  uint64_t rest = end - start;
  if (chunkSize == 0) {
    *offInFid = start;
    return rest;
  }
  if (start < Fidmap::kPrimarySize) {
    *offInFid = start;
    // The piece stops where the primary fid's share ends. The bytes after it keep their offset
    // within the chunk: with a chunk size of 262144, file offset 65536 is also offset 65536 in its
    // fid, not 0.
    return std::min(rest, Fidmap::kPrimarySize - start);
  }
  uint64_t off = start % chunkSize;
  *offInFid = off;
  return std::min(rest, chunkSize - off);
}

// For callers that have no use for the end-of-file flag, which is dropped here.
int VelClient::FetchFidsForChunks(Inode* inode, uint64_t chunkIndex, int nChunks, FidMsg* fids,
                                  uint32_t* bitmap) {
  bool mayReachEnd = true;
  return FetchFidsToEnd(inode, chunkIndex, nChunks, fids, bitmap, &mayReachEnd);
}

// mayReachEnd stays true unless the reply carries an eof field, so after a failed call the caller
// must still assume that the file may end in this range. Bits are only added to bitmap, so the
// caller clears it first.
int VelClient::FetchFidsToEnd(Inode* inode, uint64_t chunkIndex, int nChunks, FidMsg* fids,
                              uint32_t* bitmap, bool* mayReachEnd) {
  *mayReachEnd = true;
  const FidMsg& pfid = inode->primaryFid();
  // The upper bound is the width of bitmap: chunk i is marked with 1u << i, and i may be at most
  // 31.
  if (nChunks <= 0 || nChunks > 32) return EINVAL;
  GetFidMapRequest req;
  *req.mutable_primaryfid() = pfid;
  req.set_chunkindex(chunkIndex);
  req.set_nchunks(static_cast<uint32_t>(nChunks));
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  GetFidMapResponse resp;
  int rc = Rpc(
      pfid, false, [] { return FsProc::GetFidMap; }, req, &resp);
  std::string name = inode->Name();
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu",
                name.c_str(), STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(pfid));
    return rc;
  }
  if (resp.has_eof()) {
    VELK_GTRACE(Client, Debug, "GetFidMap: File %s, eof: %lld", name.c_str(),
                static_cast<int64_t>(resp.eof()));
    *mayReachEnd = resp.eof();
  }
  VELK_GTRACE(Client, Debug, "GetFidMap: File %s, numfids %lld", name.c_str(),
              static_cast<int64_t>(resp.fid_size()));
  // A reply is bounded by the request: fids beyond what was asked are dropped.
  int n = std::min(resp.fid_size(), nChunks);
  // Bit i stands for chunk chunkIndex + i and is set whatever the fid holds. If 8 chunks were
  // asked for and 3 fids came back, bits 0 to 2 are set and fids[3] onward stay untouched.
  for (int i = 0; i < n; i++) {
    fids[i].Clear();
    fids[i] = resp.fid(i);
    *bitmap |= 1u << i;
    VELK_GTRACE(Client, Debug, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld",
                static_cast<int64_t>(i), VELK_FID_ARGS(fids[i]),
                static_cast<int64_t>(chunkIndex + static_cast<uint64_t>(i)));
  }
  // The status is returned after the copy, so fids and bits may have been stored even when the
  // result is not 0.
  return resp.status();
}

// Asks for storage for one chunk. newFid is written only on success, so a caller's old value
// survives an error.
int VelClient::AllocateFid(Inode* inode, uint64_t chunkIndex, FidMsg* newFid) {
  const FidMsg& pfid = inode->primaryFid();
  std::string name = inode->Name();
  VELK_GTRACE(Client, Debug, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu",
              name.c_str(), VELK_FID_ARGS(pfid), chunkIndex);
  AllocateFidRequest req;
  *req.mutable_primaryfid() = pfid;
  req.set_chunkindex(chunkIndex);
  req.set_checkpermsforowner(true);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  AllocateFidResponse resp;
  int rc = Rpc(
      pfid, true, [] { return FsProc::AllocateFid; }, req, &resp);
  if (rc == 0 && (!resp.has_fid() || resp.fid().cid() == 0 || SameFid(resp.fid(), pfid))) {
    // A chunk without storage is no place for data, and the primary fid holds
    // the file's first 64 KiB: refuse it rather than write to a stale, empty
    // or the primary fid.
    rc = EIO;
  }
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
                name.c_str(), STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(pfid));
    return rc;
  }
  VELK_GTRACE(Client, Debug, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", name.c_str(),
              VELK_FID_ARGS(resp.fid()));
  *newFid = resp.fid();
  // Servers that came with the new fid go into the container cache now. The result is ignored,
  // since the allocation stands even if they cannot be added.
  if (resp.has_cinfo()) cidCache_.AddContainerInfo(newFid->cid(), resp.cinfo(), false, nullptr);
  return 0;
}

// Works in two steps: the fid map turns the offset into a fid, then the container cache turns that
// fid's cid into hosts and ports. For a hole the result is 0 and the host, port and master outputs
// stay as the caller set them.
int VelClient::GetFidMap(Inode* inode, uint64_t start, std::vector<char*>* hostnames,
                         std::vector<uint16_t>* ports, const char** master, uint16_t* master_port,
                         FidMsg* p) {
  std::string name = inode->Name();
  const FidMsg& pfid = inode->primaryFid();
  VELK_GTRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu",
              name.c_str(), VELK_FID_ARGS(pfid), start);
  int err = fidmap_.GetFidForOffset(this, inode, start, false, p, nullptr);
  VELK_GTRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", name.c_str(),
              VELK_FID_ARGS(pfid), start);
  if (err != 0) {
    VELK_GTRACE(Client, Err,
                "GetFidMap failed for file %s, Could not get fid for offset %llu, err "
                "%lldfor fid %llu.%llu.%llu",
                name.c_str(), start, static_cast<int64_t>(err), VELK_FID_ARGS(pfid));
    return err;
  }
  if (p->cid() == 0) return 0;  // a hole: no servers
  return cidCache_.GetHostsPortsForCid(p->cid(), hostnames, ports, master, master_port);
}

int VelClient::GetNameContainerSize(const FidMsg& f, uint64_t* size) {
  VELK_GTRACE(Client, Debug, ">GetNameContainerSize: fid %llu.%llu.%llu", VELK_FID_ARGS(f));
  *size = 0;
  ContainerStatRequest req;
  req.set_cid(f.cid());
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  ContainerStatResponse resp;
  int rc = Rpc(
      f, false, [] { return FsProc::ContainerStat; }, req, &resp);
  // Blocks are counted as 8192 bytes, so 10 blocks give 81920. The size stays 0 unless both the
  // call and the status in its reply succeed.
  if (rc == 0 && resp.status() == 0) *size = resp.nblocks() * 8192;
  return rc;
}

// Advice is best effort: every path returns 0, and failures are only traced. The range is cut into
// pieces that each lie in one fid, and a piece with storage gets its own request.
int VelClient::AdviseFile(Inode* inode, AdviseFileType type, uint64_t startOff, uint64_t length) {
  std::string name = inode->Name();
  if (type != ADVISE_FILE_WILLNEED && type != ADVISE_FILE_DONTNEED) {
    VELK_GTRACE(Client, Debug, "AdviseFile: file %s, unknown advice %lld", name.c_str(),
                static_cast<int64_t>(type));
    return 0;
  }
  // One request serves the whole walk; its fid, offset and count are overwritten for each piece
  // that is sent.
  AdviseFileRequest req;
  req.set_type(type);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  VelClntFileAttr a = inode->Attrs();
  // A length of 0 means up to the end of the file.
  uint64_t end = length != 0 ? startOff + length : a.fileSize;
  if (end < startOff) end = a.fileSize;  // an overflowing range runs to the end
  end = std::min(end, a.fileSize);
  // Keeps start at or below end, so a range that begins past the file's end is empty and the loop
  // does not run.
  uint64_t start = std::min(startOff, end);
  // For a file of 300000 bytes with chunk size 262144, advice on the whole file takes three
  // passes: 65536 bytes in the primary fid, 196608 bytes from offset 65536 of the first chunk, and
  // 37856 bytes from offset 0 of the second.
  while (start < end) {
    uint64_t offInFid = 0;
    uint64_t len = FileLayoutPiece(a.chunkSize, start, end, &offInFid);
    int err = fidmap_.GetFidForOffset(this, inode, start, false, req.mutable_fid(), nullptr);
    if (err != 0) {
      VELK_GTRACE(Client, Debug,
                  "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
                  name.c_str(), static_cast<int64_t>(start), static_cast<int64_t>(len),
                  static_cast<int64_t>(err));
      // The first offset that cannot be mapped ends the walk; advice already sent for earlier
      // pieces stands.
      return 0;
    }
    const FidMsg& fid = req.fid();
    // A hole has no server to advise, but start still moves past it below.
    if (fid.cid() != 0) {
      VELK_GTRACE(Client, Debug,
                  "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off "
                  "%lld len %lld",
                  name.c_str(), static_cast<int64_t>(startOff), static_cast<int64_t>(length),
                  VELK_FID_ARGS(fid), static_cast<int64_t>(offInFid), static_cast<int64_t>(len));
      req.set_offset(offInFid);
      req.set_count(len);
      AdviseFileResponse resp;
      int serverId = 0;
      // Each piece is sent once, straight to the server chosen for its container. A failure does
      // not stop the walk, so later pieces still get their advice.
      RpcBinding* b = routes_->GetBinding(fid.cid(), false, &serverId);
      if (b == nullptr) {
        VELK_GTRACE(Client, Debug, "AdviseFile: Failed for file %s, no server found for cid %llu",
                    name.c_str(), static_cast<uint64_t>(fid.cid()));
      } else {
        int rc = sender_->Send(b, kFsProgram, FsProc::AdviseFile, req, &resp, rpc::CallArgs());
        if (rc == 0) rc = resp.status();
        if (rc != 0) {
          VELK_GTRACE(Client, Debug,
                      "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off "
                      "%lld len %lld",
                      name.c_str(), STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(fid),
                      static_cast<int64_t>(offInFid), static_cast<int64_t>(len));
        }
      }
    }
    // len is above 0 whenever start is below end, so each pass makes progress.
    start += len;
  }
  return 0;
}

}  // namespace velk::fs
