// The file client's record of a file's attributes (VelClntFileAttr), the bits
// that select attributes to change (BitMask), the record of a volume link met
// at an entry (VelClntVolAttr), and the conversions between the record and the
// wire forms. Times in the record are milliseconds since the epoch; on the
// wire they are seconds and hundreds of microseconds.
//
// Also the permission test that the open path applies (CheckUserAccess): the
// caller's identity is the thread's own user when it has one, else the
// process identity; only the first matching class (owner, group, other)
// counts, and user 0 has no special rights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/common.pb.h"

namespace velk::fs {

enum BitMask : int32_t {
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

struct VelClntVolAttr {
  std::optional<std::string> volName;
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
  uint64_t mtime = 0;  // ms
  uint64_t atime = 0;  // ms
  uint64_t fileSize = 0;
  std::string name;  // the entry's full name, as listed
  std::optional<VelClntVolAttr> volAttr;
  FileType fileType = static_cast<FileType>(0);
  FileSubType filesubType = static_cast<FileSubType>(0);
  FidMsg fid;
  FidMsg parentFid;
  bool canCompress = true;
  uint8_t compressorType = 0;
  uint8_t valid = 0;
  uint64_t nblocks = 0;
  bool wireSecurityEnabled = false;
};

// The chunk sizes a file may have, as callers may ask for them: 0 (the whole
// file in its primary fid) or a positive multiple of 65536 below 2^63.
constexpr uint64_t kChunkSizeUnit = 65536;
constexpr bool ChunkSizeAccepted(uint64_t chunkSize) {
  return chunkSize % kChunkSizeUnit == 0 && chunkSize <= static_cast<uint64_t>(INT64_MAX);
}
// True when attr carries no chunk size or one of those.
inline bool AttrChunkSizeAccepted(const AttrMsg& attr) {
  return !attr.has_chunksize() || ChunkSizeAccepted(attr.chunksize());
}
// The bits of a mode that are an object's permission, set-id and sticky bits:
// all that is kept of a mode the servers give, and all that is sent.
constexpr uint32_t kModeBits = 07777;
// True when attr could be an object's attributes: its chunk size, if any, is
// one callers may set.
inline bool AttrAccepted(const AttrMsg& attr) { return AttrChunkSizeAccepted(attr); }

// Copies the fields present in attr into fattr (of the mode its bits in
// kModeBits) and sets valid; 0. A message with a chunk size no file may have
// is not an object's attributes: fattr is left as it was and the result is EIO.
int GetAttrFromMsg(const AttrMsg& attr, VelClntFileAttr* fattr);

// Milliseconds <-> the wire's seconds and hundreds of microseconds.
inline uint64_t FileTimeToMs(const FileTimeMsg& t) {
  return static_cast<uint64_t>(t.sec()) * 1000 + t.husec() / 10;
}
inline void MsToFileTime(uint64_t ms, FileTimeMsg* t) {
  t->set_sec(static_cast<uint32_t>(ms / 1000));
  t->set_husec(static_cast<uint32_t>((ms % 1000) * 10));
}

// The SetattrMsg of a set-attributes request from the record's mask (of the
// mode its bits in kModeBits).
void FillSetattrFromMask(const VelClntFileAttr& fattr, SetattrMsg* sattr);

enum AccessCheckType {
  NO_ACCESS_CHECK = 0,
  EXECUTE_ACCESS_CHECK = 1,
  WRITE_ACCESS_CHECK = 2,
  READ_ACCESS_CHECK = 4,
};

// Not 0 when the calling thread's identity has the access.
int CheckUserAccess(const VelClntFileAttr& fattr, AccessCheckType type);

}  // namespace velk::fs
