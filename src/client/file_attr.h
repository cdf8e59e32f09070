// The file client's own record of a file's attributes (VelClntFileAttr), the
// bits that select attributes to change (BitMask), the volume-link record met at
// a directory (VelClntVolAttr), and GetAttrFromMsg, which fills the record from
// the wire form AttrMsg. The inode table keeps one record per cached file.
//
// A record has no lock; whoever holds it guards it (the inode table guards the
// copies it keeps). Copying a record copies its volume link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/common.pb.h"

namespace velk::fs {

namespace BitMask {
enum : int32_t {
  UserBit = 1,
  GroupBit = 2,
  MtimeBit = 4,
  AtimeBit = 8,
  ModeBit = 16,
  ReplBit = 32,
  CompressBit = 64,
  ChunkSizeBit = 128,
  TruncateBit = 256,
  CompressorTypeBit = 512,
  ServerMtimeBit = 1024,
  ServerCtimeBit = 2048,
  WireSecureBit = 4096,
};
}  // namespace BitMask

struct VelClntVolAttr {
  std::string volName;
  VolLinkAttributeType volLinkAttrType = VolLinkAttrTypeDefault;
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

struct VelClntFileAttr {
  int32_t mask = 0;
  int32_t replication = 0;
  uint64_t chunkSize = 0;
  int32_t mode = 0;
  int32_t keytype = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  uint64_t mtime = 0;  // milliseconds since the epoch
  uint64_t atime = 0;
  uint64_t fileSize = 0;
  std::string name;  // entry name (at most 255 characters), from directory listings
  std::unique_ptr<VelClntVolAttr> volAttr;
  FileType fileType = static_cast<FileType>(0);
  FileSubType filesubType = FSTInval;
  FidMsg fid;
  FidMsg parentFid;
  bool canCompress = true;
  uint8_t compressorType = 0;
  uint8_t valid = 0;
  uint64_t nblocks = 0;
  bool wireSecurityEnabled = false;

  VelClntFileAttr() = default;
  VelClntFileAttr(const VelClntFileAttr& o) { *this = o; }
  VelClntFileAttr& operator=(const VelClntFileAttr& o);
  VelClntFileAttr(VelClntFileAttr&&) = default;
  VelClntFileAttr& operator=(VelClntFileAttr&&) = default;
};

// Copies the fields present in `attr` into `fattr` (absent ones leave their
// members as they were) and sets `valid` to 1. Times become milliseconds:
// sec * 1000 + husec / 10.
void GetAttrFromMsg(const AttrMsg& attr, VelClntFileAttr* fattr);

}  // namespace velk::fs
