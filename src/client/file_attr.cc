/*
 * Copies the client's attribute record and fills it from an attribute message. GetAttrFromMsg
 * overwrites just the fields the message carries, so a partial reply can be laid over a record
 * that already holds values.
 */
#include "client/file_attr.h"

namespace velk::fs {

// Copies field by field because volAttr is owned through a unique_ptr. A field added to the record
// must be added here too, or assignment silently leaves the old value.
VelClntFileAttr& VelClntFileAttr::operator=(const VelClntFileAttr& o) {
  if (this == &o) return *this;
  mask = o.mask;
  replication = o.replication;
  chunkSize = o.chunkSize;
  mode = o.mode;
  keytype = o.keytype;
  uid = o.uid;
  gid = o.gid;
  mtime = o.mtime;
  atime = o.atime;
  fileSize = o.fileSize;
  name = o.name;
  // A copy of its own, so the two records share no volAttr; null stays null.
  volAttr = o.volAttr ? std::make_unique<VelClntVolAttr>(*o.volAttr) : nullptr;
  fileType = o.fileType;
  filesubType = o.filesubType;
  fid = o.fid;
  parentFid = o.parentFid;
  canCompress = o.canCompress;
  compressorType = o.compressorType;
  valid = o.valid;
  nblocks = o.nblocks;
  wireSecurityEnabled = o.wireSecurityEnabled;
  return *this;
}

namespace {
uint64_t TimeMs(const FileTimeMsg& t) {
  // husec counts tenths of a millisecond: sec 5 and husec 2507 give 5000 + 250 = 5250, the
  // remainder being dropped.
  return static_cast<uint64_t>(t.sec()) * 1000 + static_cast<uint64_t>(t.husec()) / 10;
}
}  // namespace

void GetAttrFromMsg(const AttrMsg& attr, VelClntFileAttr* fattr) {
  if (attr.has_type()) fattr->fileType = attr.type();
  if (attr.has_subtype()) fattr->filesubType = attr.subtype();
  if (attr.has_parent()) fattr->parentFid = attr.parent();
  if (attr.has_mode()) fattr->mode = static_cast<int32_t>(attr.mode());
  if (attr.has_uid()) fattr->uid = static_cast<int32_t>(attr.uid());
  if (attr.has_gid()) fattr->gid = static_cast<int32_t>(attr.gid());
  if (attr.has_size()) fattr->fileSize = attr.size();
  if (attr.has_keytype()) fattr->keytype = attr.keytype();
  if (attr.has_cancompress()) fattr->canCompress = attr.cancompress();
  if (attr.has_compressortype()) {
    fattr->compressorType = static_cast<uint8_t>(attr.compressortype() & 0xff);
  }
  if (attr.has_wiresecurityenabled()) fattr->wireSecurityEnabled = attr.wiresecurityenabled();
  if (attr.has_chunksize()) fattr->chunkSize = attr.chunksize();
  if (attr.has_numreplicas()) fattr->replication = attr.numreplicas();
  if (attr.has_nblocks()) fattr->nblocks = attr.nblocks();
  if (attr.has_mtime()) fattr->mtime = TimeMs(attr.mtime());
  if (attr.has_atime()) fattr->atime = TimeMs(attr.atime());
  // Set even when the message carried no field at all.
  fattr->valid = 1;
}

}  // namespace velk::fs
