// The in-memory model of one test file server: the containers it holds and
// their inodes. Not thread-safe: FsService guards it with one mutex.
//
// A fid {cid, cinum, uniq} names inode `cinum` of container `cid`; a fid whose
// uniq differs from the inode's, or whose inode is gone, is stale. Every
// object except the volume roots (inode 16, uniq 2) and dangling files has one
// name in one directory, recorded in the inode (parent and name).
//
// Files: the primary inode holds the file's attributes, its data (by 8 KiB
// block of file offsets; missing blocks are holes) and its chunk fids. File
// offsets below 65536 (or all, with chunk size 0) are offsets of the primary
// fid; beyond, offset o lies in chunk o / chunkSize at o % chunkSize. A chunk
// inode (type FTRegular, isChunk) lives in a data container of the volume and
// names its primary fid and chunk index.
#ifndef VELK_TESTING_CLUSTER_FS_MODEL_H_
#define VELK_TESTING_CLUSTER_FS_MODEL_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "fs_blocks.h"
#include "proto/common.pb.h"

namespace velk::testcluster {

struct Fid {
  uint32_t cid = 0, cinum = 0, uniq = 0;
  bool operator<(const Fid& o) const {
    return std::tie(cid, cinum, uniq) < std::tie(o.cid, o.cinum, o.uniq);
  }
  bool operator==(const Fid& o) const { return cid == o.cid && cinum == o.cinum && uniq == o.uniq; }
  static Fid From(const velk::fs::FidMsg& m) { return {m.cid(), m.cinum(), m.uniq()}; }
  void To(velk::fs::FidMsg* m) const {
    m->set_cid(cid);
    m->set_cinum(cinum);
    m->set_uniq(uniq);
  }
};

struct Time {
  uint32_t sec = 0, husec = 0;
  static Time Now();
  static Time From(const velk::fs::FileTimeMsg& m) { return {m.sec(), m.husec()}; }
  void To(velk::fs::FileTimeMsg* m) const {
    m->set_sec(sec);
    m->set_husec(husec);
  }
};

struct Entry {
  Fid fid;
  uint64_t cookie = 0;
};

struct Inode {
  velk::fs::FileType type = velk::fs::FTRegular;
  Fid fid;
  uint32_t mode = 0644, uid = 0, gid = 0;
  Time atime, mtime, ctime;
  Fid parent;
  std::string name;
  // Regular files.
  uint64_t size = 0;
  uint64_t chunkSize = 0;
  bool canCompress = true;
  uint32_t compressorType = 2;
  bool wireSecure = false;
  std::map<uint64_t, BlockRef> blocks;
  std::map<uint64_t, Fid> chunks;
  bool isChunk = false;
  Fid primary;
  uint64_t chunkIndex = 0;
  velk::fs::FileSubType subtype = velk::fs::FSTInval;
  bool dangling = false;
  uint32_t deleteAfterSecs = 0;
  // Directories: name -> entry, with the next cookie to give out.
  std::map<std::string, Entry> entries;
  uint64_t nextCookie = 3;
  // Symbolic links.
  std::string target;
  // Volume links.
  std::string volname;
  velk::fs::VolLinkAttributeType linkType = velk::fs::VolLinkAttrTypeDefault;
  bool hidden = false;
  // Key-value stores: keys encoded so that byte order is key order.
  velk::fs::FSKeyType keyType = velk::fs::VarKey;
  std::map<std::string, std::string> kv;
};

struct Container {
  uint32_t cid = 0;
  bool readOnly = false;  // a snapshot container
  uint32_t nextCinum = 1024;
  uint32_t nextUniq = 3;
  std::map<uint32_t, Inode> inodes;
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_FS_MODEL_H_
