/*
 * Converts file attributes between the server's protobuf messages and the client's
 * VelClntFileAttr, and judges access from the mode, owner and group held there. VelClient::GetAttr
 * runs a reply through GetAttrFromMsg, while VelClient::SetAttr builds its request with
 * FillSetattrFromMask before the RPC. The two directions choose fields differently: incoming ones
 * by their presence in the message, outgoing ones by the bits of fattr.mask. CheckUserAccess sends
 * nothing and works on attributes already filled in.
 */
#include "client/attributes.h"

#include <algorithm>
#include <cerrno>

#include "client/identity.h"
#include "common/trace.h"

namespace velk::fs {
namespace {
constexpr uint16_t kFile = FileId::ClientAttributes;
}

// Merges into fattr: a field the message lacks keeps its earlier value, so the caller must pass an
// initialised struct.
int GetAttrFromMsg(const AttrMsg& attr, VelClntFileAttr* fattr) {
  // Tested before the first copy, so a refused message leaves fattr untouched.
  if (!AttrAccepted(attr)) {
    VELK_GTRACE(Client, Err, "Attributes with chunk size %llu refused", attr.chunksize());
    return EIO;
  }
  if (attr.has_type()) fattr->fileType = attr.type();
  if (attr.has_subtype()) fattr->filesubType = attr.subtype();
  if (attr.has_parent()) fattr->parentFid = attr.parent();
  if (attr.has_mode()) {
    fattr->mode = static_cast<int32_t>(attr.mode() & kModeBits);
    VELK_GTRACE(Client, Debug, "mode = %llu", static_cast<uint64_t>(attr.mode()));
  }
  if (attr.has_uid()) {
    fattr->uid = static_cast<int32_t>(attr.uid());
    VELK_GTRACE(Client, Debug, "uid = %llu", static_cast<uint64_t>(attr.uid()));
  }
  if (attr.has_gid()) {
    fattr->gid = static_cast<int32_t>(attr.gid());
    VELK_GTRACE(Client, Debug, "gid = %llu", static_cast<uint64_t>(attr.gid()));
  }
  if (attr.has_size()) {
    fattr->fileSize = attr.size();
    VELK_GTRACE(Client, Debug, "fileSize = %llu", attr.size());
  }
  if (attr.has_keytype()) fattr->keytype = attr.keytype();
  if (attr.has_cancompress()) fattr->canCompress = attr.cancompress();
  if (attr.has_compressortype())
    fattr->compressorType = static_cast<uint8_t>(attr.compressortype());
  if (attr.has_wiresecurityenabled()) fattr->wireSecurityEnabled = attr.wiresecurityenabled();
  if (attr.has_chunksize()) {
    fattr->chunkSize = attr.chunksize();
    VELK_GTRACE(Client, Debug, "chunkSize = %llu", attr.chunksize());
  }
  if (attr.has_numreplicas()) {
    fattr->replication = attr.numreplicas();
    VELK_GTRACE(Client, Debug, "replication = %lld", static_cast<int64_t>(attr.numreplicas()));
  }
  if (attr.has_nblocks()) {
    fattr->nblocks = attr.nblocks();
    VELK_GTRACE(Client, Debug, "nblocks = %llu", attr.nblocks());
  }
  if (attr.has_mtime()) {
    fattr->mtime = FileTimeToMs(attr.mtime());
    VELK_GTRACE(Client, Debug, "mtime from server = %llu %llu",
                static_cast<uint64_t>(attr.mtime().sec()),
                static_cast<uint64_t>(attr.mtime().husec()));
    VELK_GTRACE(Client, Debug, "mtime in millisec =  %llu", fattr->mtime);
  }
  if (attr.has_atime()) {
    fattr->atime = FileTimeToMs(attr.atime());
    VELK_GTRACE(Client, Debug, "atime from server = %llu %llu",
                static_cast<uint64_t>(attr.atime().sec()),
                static_cast<uint64_t>(attr.atime().husec()));
    VELK_GTRACE(Client, Debug, "atime in millisec =  %llu", fattr->atime);
  }
  // Set even when the message carried none of the fields above.
  fattr->valid = 1;
  return 0;
}

// A value in fattr whose bit is clear is not sent; a mask of 0 adds nothing to s.
void FillSetattrFromMask(const VelClntFileAttr& fattr, SetattrMsg* s) {
  int32_t m = fattr.mask;
  if (m & ModeBit) s->set_mode(static_cast<uint32_t>(fattr.mode) & kModeBits);
  if (m & UserBit) s->set_uid(static_cast<uint32_t>(fattr.uid));
  if (m & GroupBit) s->set_gid(static_cast<uint32_t>(fattr.gid));
  if (m & MtimeBit) MsToFileTime(fattr.mtime, s->mutable_mtime());
  if (m & AtimeBit) MsToFileTime(fattr.atime, s->mutable_atime());
  // These two bits carry no time from fattr; the flag alone is the request.
  if (m & ServerMtimeBit) s->set_setservermtime(true);
  if (m & ServerCtimeBit) s->set_setserverctime(true);
  if (m & WireSecureBit) s->set_wiresecurityenabled(fattr.wireSecurityEnabled);
  if (m & CompressBit) s->set_cancompress(fattr.canCompress);
  if (m & ChunkSizeBit) s->set_chunksize(fattr.chunkSize);
  if (m & CompressorTypeBit) s->set_compressortype(fattr.compressorType);
  // The size sent is 0 whatever fattr.fileSize holds, so this bit can only empty a file, not
  // shorten it to a length.
  if (m & TruncateBit) s->set_size64(0);
}

// Returns nonzero when access is granted and 0 when not. The result is the raw bit (4, 2 or 1), so
// compare it with 0, not with 1.
int CheckUserAccess(const VelClntFileAttr& fattr, AccessCheckType type) {
  if (type == NO_ACCESS_CHECK) return 1;
  uint32_t uid;
  const std::vector<uint32_t>* groups;
  auto id = CurrentIdentity();  // keeps the snapshot alive while its groups are read
  const CurrentUserInfo* tu = ThreadLocalUser();
  // A user set on the thread takes precedence over the snapshot. groups points into the chosen
  // record without a copy.
  if (tu != nullptr) {
    uid = tu->userID;
    groups = &tu->groupIDList;
  } else {
    uid = id->uid;
    groups = &id->gids;
  }
  unsigned perms = static_cast<unsigned>(fattr.mode) & 07777;
  unsigned bits;
  // The first matching class decides alone. With mode 0640 the owner gets 6, a group member 4 and
  // others 0; a group member asking to write gets 4 & 2 = 0.
  if (uid == static_cast<uint32_t>(fattr.uid)) {
    bits = (perms >> 6) & 7;
  } else if (std::find(groups->begin(), groups->end(), static_cast<uint32_t>(fattr.gid)) !=
             groups->end()) {
    bits = (perms >> 3) & 7;
  } else {
    bits = perms & 7;
  }
  switch (type) {
    case READ_ACCESS_CHECK:
      return static_cast<int>(bits & 4);
    case WRITE_ACCESS_CHECK:
      return static_cast<int>(bits & 2);
    // Types other than read and write test the execute bit.
    default:
      return static_cast<int>(bits & 1);
  }
}

}  // namespace velk::fs
