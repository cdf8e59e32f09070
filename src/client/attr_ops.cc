// VelClient's attribute operations (see vel_client.h).
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientAttributes;
}
namespace {}

int VelClient::GetAttr(const FidMsg& fid, VelClntFileAttr* fattr, const char* username) {
  GetattrRequest req;
  *req.mutable_node() = fid;
  int rc = AddCreds(req.mutable_creds(), username, nullptr);
  if (rc != 0) return rc;
  VELK_GTRACE(Client, Debug, ">Getattr: fid %llu.%llu.%llu", static_cast<uint64_t>(fid.cid()),
              static_cast<uint64_t>(fid.cinum()), static_cast<uint64_t>(fid.uniq()));
  if (caches_ != nullptr && caches_->FillFattrFromInodeCache(fid, fattr)) return 0;
  GetattrResponse resp;
  rc = Rpc(
      fid, false, [] { return FsProc::Getattr; }, req, &resp);
  if (rc != 0) return rc;
  VELK_GTRACE(Client, Debug, "mtime = %llu", static_cast<uint64_t>(resp.attr().mtime().sec()));
  // Attributes with a chunk size no caller could set, or another than that of
  // the chunks this process wrote, are refused whole.
  if (caches_ != nullptr && caches_->Inodes() != nullptr &&
      caches_->Inodes()->RefusesChunkSize(fid, resp.attr())) {
    VELK_GTRACE(Client, Err,
                "Getattr: fid %llu.%llu.%llu answered with chunk size %llu, not that of its chunks",
                static_cast<uint64_t>(fid.cid()), static_cast<uint64_t>(fid.cinum()),
                static_cast<uint64_t>(fid.uniq()), resp.attr().chunksize());
    return EIO;
  }
  if (int e = GetAttrFromMsg(resp.attr(), fattr); e != 0) return e;
  if (caches_ != nullptr) {
    // Merged into what the inode holds (an open file keeps its name); a change
    // drops what was read ahead of the file.
    InodeTab* inodes = caches_->Inodes();
    if (inodes == nullptr || !inodes->TakeServerAttrs(fid, resp.attr())) {
      caches_->UpdateInodeFromAttr(fid, resp.attr());
    }
  }
  return 0;
}

int VelClient::SetAttr(const FidMsg& fid, const VelClntFileAttr& fattr) {
  SetattrRequest req;
  *req.mutable_node() = fid;
  req.set_needrespattrs(true);
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  FillSetattrFromMask(fattr, req.mutable_sattr());
  // A read-ahead of the file started before the change is not served after it.
  InodeTab* inodes = caches_ != nullptr ? caches_->Inodes() : &itab_;
  // A truncation counts as a change of the file for the whole time it is in
  // flight: the servers may cut the file at any moment until it is answered.
  // The inode's record is never freed before the table, so the truncation
  // ends on the record it began on.
  Inode* truncated = nullptr;
  if (fattr.mask & BitMask::TruncateBit) {
    truncated = inodes->MarkTruncationBegun(fid);
  } else {
    inodes->MarkDataChanged(fid);
  }
  struct EndTrunc {
    Inode* in;
    ~EndTrunc() {
      if (in != nullptr) in->EndTruncation();
    }
  } endTrunc{truncated};
  SetattrResponse resp;
  int rc = Rpc(
      fid, true, [this] { return classifier_.useSUProc() ? FsProc::SetattrSU : FsProc::Setattr; },
      req, &resp);
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(rc),
                static_cast<int64_t>(rc), static_cast<uint64_t>(fid.cid()),
                static_cast<uint64_t>(fid.cinum()), static_cast<uint64_t>(fid.uniq()));
    return rc;
  }
  if (caches_ != nullptr) {
    // A reply without the attributes it was asked for leaves nothing to keep.
    if (resp.has_attr()) {
      caches_->UpdateInodeFromAttr(fid, resp.attr());
    } else {
      caches_->InvalidateInode(fid);
    }
    if (fattr.mask & BitMask::TruncateBit) caches_->ClearChunkFids(fid);
  }
  inodes->MarkDataChanged(fid);
  VELK_GTRACE(Client, Debug, "Setattr: exit %lld", static_cast<int64_t>(0));
  return 0;
}

}  // namespace velk::fs
