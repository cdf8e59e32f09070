// What the file operations of VelClient need of the client's metadata caches
// (path-to-fid cache, inode table, chunk fid map) and of the volume lookups of
// the container location cache. VelClient reaches its embedded caches through
// this face; tests give a client an in-memory stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "client/attributes.h"
#include "client/inode.h"
#include "proto/common.pb.h"

namespace velk::fs {

class ClientCaches {
 public:
  virtual ~ClientCaches() = default;
  // Path-to-fid cache (walks from the cluster root, keyed by path text).
  virtual bool GetFidFromCache(const std::string& path, FidMsg* fid) = 0;
  virtual void CreateFidCacheEntry(const std::string& path, const FidMsg& fid) = 0;
  virtual bool DeleteFidCacheEntry(const std::string& path, FidMsg* fid) = 0;
  // Inode table.
  virtual bool FillFattrFromInodeCache(const FidMsg& fid, VelClntFileAttr* fattr) = 0;
  virtual void UpdateInodeFromAttr(const FidMsg& fid, const AttrMsg& attr) = 0;
  virtual void UpdateInodeFromFattr(const FidMsg& fid, const VelClntFileAttr& fattr) = 0;
  virtual void InvalidateInode(const FidMsg& fid) = 0;
  // The inode table itself (opens take references on its inodes).
  virtual InodeTab* Inodes() = 0;
  // Chunk fid map.
  virtual void ClearChunkFids(const FidMsg& fid) = 0;
  // Volume lookups: the root container of a named volume.
  virtual int GetCidForVolume(const std::string& volName, int vtype, uint32_t* cid,
                              const FidMsg* pfid) = 0;
  // Container-cache expiry in seconds (0: never).
  virtual int64_t ExpireCidCacheInSecs() = 0;
};

}  // namespace velk::fs
