// The C API's block locations and the size of a name's container.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "hdfs/hdfs_ops.h"

namespace velk::fs::hdfs {
namespace {
constexpr uint16_t kFile = FileId::HdfsBlocks;
constexpr uint64_t kPrimaryRegion = 65536;

// Clearing the vector after the frees makes a second call on it harmless.
void FreeNames(std::vector<char*>* names) {
  for (char* n : *names) free(n);
  names->clear();
}

// A NULL-ended array of the names; the names move into it (or are copied
// when `copy`). Null when memory runs out (the names stay the caller's).
char** HostList(std::vector<char*>* names, bool copy) {
  // The extra slot stays zero from calloc and is the NULL that ends the list.
  auto** list = static_cast<char**>(calloc(names->size() + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < names->size(); i++) {
    if (!copy) {
      list[i] = (*names)[i];
      continue;
    }
    list[i] = strdup((*names)[i]);
    if (list[i] == nullptr) {
      // Only the slots before i hold copies, so the undo stops there.
      for (size_t j = 0; j < i; j++) free(list[j]);
      free(list);
      return nullptr;
    }
  }
  // The strings now belong to the list; emptying the vector keeps the caller's later FreeNames
  // from freeing them again.
  if (!copy) names->clear();
  return list;
}

// errno for a failed fid-map lookup: its error, EIO when no server was known.
int FidMapErrno(int rc) {
  // -1 is tested first because negating it would give 1, which is EPERM. Other codes lose their
  // sign: -5 and 5 both become 5.
  if (rc == -1 || rc == kNoServer) return EIO;
  return rc < 0 ? -rc : rc;
}

// The hosts of each chunk of [start, start + len) of the file op->path. The
// open ends on every way out.
char*** GetBlockInfo(PathOp* op, uint64_t start, uint64_t len, bool usePrimaryFid) {
  VELK_GTRACE(LibHdfsApiSupport, Debug,
              "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld",
              op->path.c_str(), start, static_cast<int64_t>(len),
              static_cast<int64_t>(usePrimaryFid));
  Inode* inode = nullptr;
  for (;;) {
    std::string trail;
    int err = 0;
    inode = op->client->Open(op->path.c_str(), &err, false, &trail, NO_ACCESS_CHECK);
    if (err < 0) err = -err;
    if (inode != nullptr) break;
    // When OtherCluster accepts the trail, the open is tried again through op->client, with a
    // fresh trail and error.
    if (op->OtherCluster(&err, trail)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "getBlockInfo failed, Could not open file %s",
                op->path.c_str());
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  // Taken after the loop, so the client that closes the inode is the one that opened it.
  VelClient* client = op->client;
  std::vector<char*> primary;
  char*** result = nullptr;
  size_t filled = 0;
  // The result; a failure's errno is set last, after the clean-up.
  auto finish = [&](char*** r, int err = 0) {
    if (r == nullptr && result != nullptr) {
      result[filled] = nullptr;
      hdfsFreeHosts(result);
    }
    FreeNames(&primary);
    client->Close(inode);
    if (err != 0) errno = err;
    return r;
  };

  VelClntFileAttr attr = inode->Attrs();
  uint64_t chunkSize = attr.chunkSize;
  if (chunkSize <= kPrimaryRegion) usePrimaryFid = true;
  // Something other than a regular file keeps these values: one chunk and size 0, which makes the
  // loop below take the whole range as a single part.
  uint64_t numChunks = 1;
  uint64_t fileSize = 0;
  if (attr.fileType == FTRegular) {
    fileSize = attr.fileSize;
    // No byte of the file is in the range: an empty file, or a start past its end.
    if (fileSize == 0 || fileSize < start) return finish(nullptr, EINVAL);
    numChunks = inode->NumChunks(start, len, usePrimaryFid);
  }
  std::vector<uint16_t> ports;
  FidMsg fid;
  // Offset 0 gives the primary fid's hosts. They are kept for the whole walk, since any chunk may
  // need them.
  if (int rc = client->GetFidMap(inode, 0, &primary, &ports, nullptr, nullptr, &fid); rc != 0) {
    VELK_GTRACE(LibHdfsApiSupport, Err,
                "getBlockInfo failed for file %s, could not get primary's fidmap",
                attr.name.c_str());
    return finish(nullptr, FidMapErrno(rc));
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu",
              op->path.c_str(), numChunks, fileSize);
  result = static_cast<char***>(calloc(numChunks + 1, sizeof(char**)));
  if (result == nullptr) {
    VELK_GTRACE(LibHdfsApiSupport, Err,
                "getBlockInfo failed for file %s, could not allocate result array",
                op->path.c_str());
    return finish(nullptr, ENOMEM);
  }
  uint64_t offset = start;
  uint64_t remaining = len;
  for (uint64_t i = 0; i < numChunks; i++) {
    uint64_t part = 0;
    uint64_t reqOff = offset;
    // Chooses how far this entry reaches. Take 256 MiB chunks and a range of 300000000 bytes from
    // 0 in a larger file. Without usePrimaryFid the first part is 268435456 bytes, looked up at
    // 65536 so that the query falls beyond the primary region, and the second is the remaining
    // 31564544. With it, the first part is 65536 bytes and the next runs 268369920 bytes to the
    // chunk's end. Testing chunkSize for 0 first also keeps the modulo from dividing by zero.
    if (chunkSize == 0 || fileSize <= kPrimaryRegion) {
      part = remaining;
    } else if (offset >= kPrimaryRegion) {
      part = chunkSize - (offset % chunkSize);
    } else if (usePrimaryFid) {
      part = kPrimaryRegion - offset;
    } else {
      part = chunkSize - (offset % chunkSize);
      reqOff = kPrimaryRegion;
    }
    // Both counters are unsigned, so without this cap the subtraction below would wrap on the last
    // chunk.
    if (part > remaining) part = remaining;
    VELK_GTRACE(LibHdfsApiSupport, Debug,
                "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu", op->path.c_str(),
                static_cast<int64_t>(i), offset, reqOff);
    std::vector<char*> hosts;
    ports.clear();
    FidMsg cfid;
    if (int rc = client->GetFidMap(inode, reqOff, &hosts, &ports, nullptr, nullptr, &cfid);
        rc != 0) {
      VELK_GTRACE(LibHdfsApiSupport, Err, "getBlockInfo failed for file %s, could not get fidmap",
                  op->path.c_str());
      FreeNames(&hosts);
      return finish(nullptr, FidMapErrno(rc));
    }
    char** list = nullptr;
    if (!hosts.empty() && cfid.cid() != 0) {
      list = HostList(&hosts, false);
    } else {
      // A chunk without storage yet: the primary fid's hosts stand in.
      VELK_GTRACE(
          LibHdfsApiSupport, Debug,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
          op->path.c_str(), static_cast<int64_t>(i), offset);
      // Copied, not moved: later chunks may need the same names, and finish frees the originals.
      list = HostList(&primary, true);
    }
    // After a move this vector is already empty; otherwise it still holds names that must be
    // freed, also when HostList ran out of memory.
    FreeNames(&hosts);
    if (list == nullptr) return finish(nullptr, ENOMEM);
    // Counted only once the list exists, so `filled` is exactly what finish has to release.
    result[filled++] = list;
    remaining -= part;
    offset += part;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug,
              "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld",
              op->path.c_str(), start, static_cast<int64_t>(len),
              static_cast<int64_t>(usePrimaryFid));
  return finish(result);
}

// Works in two steps, path to fid and then fid to size. A change of cluster or a stale entry
// restarts from the lookup, so the size is always asked for with a newly found fid. A failure is
// only traced and yields 0, which the caller cannot tell from a real size of 0.
uint64_t GetNameContainerSize(PathOp* op) {
  VELK_GTRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs getNameContainerSize -- File %s",
              op->path.c_str());
  uint64_t size = 0;
  for (;;) {
    FidMsg fid;
    std::string trail;
    int err = op->client->LookupFid(op->path.c_str(), nullptr, &trail, &fid, false, nullptr,
                                    nullptr, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->OtherCluster(&err, trail)) continue;
      VELK_GTRACE(
          LibHdfsApiSupport, Debug,
          "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)",
          op->path.c_str(), strerror(err), static_cast<int64_t>(err));
      break;
    }
    err = op->client->GetNameContainerSize(fid, &size);
    if (err < 0) err = -err;
    if (err == 0) break;
    // Drops anything the failed call may have stored, so that giving up returns 0.
    size = 0;
    if (op->StaleEntry(err, op->path)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "getNameContainerSize failed for file %s, error %s(%lld)",
                op->path.c_str(), strerror(err), static_cast<int64_t>(err));
    break;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug,
              " -- Exit libhdfs getNameContainerSize -- File %s, result %lld", op->path.c_str(),
              static_cast<int64_t>(size));
  return size;
}

}  // namespace
}  // namespace velk::fs::hdfs

using velk::fs::hdfs::BadArg;
using velk::fs::hdfs::PathOp;

extern "C" {

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  if (fs == nullptr) return BadArg("NULL fs", static_cast<char***>(nullptr));
  if (path == nullptr || *path == '\0') {
    return BadArg("NULL or Invalid path", static_cast<char***>(nullptr));
  }
  // Negative values must be stopped here: the casts below would turn -1 into a huge unsigned
  // offset or length.
  if (start < 0) return BadArg("start offset cannot be negative", static_cast<char***>(nullptr));
  if (length < 0) return BadArg("length cannot be negative", static_cast<char***>(nullptr));
  std::string abs;
  if (!velk::fs::hdfs::CheckPath(fs, path, &abs)) return nullptr;
  PathOp op(fs, abs);
  // Passing false folds the first 64 KiB into the first chunk's entry, unless the chunk size is 64
  // KiB or less, where GetBlockInfo switches to the primary fid itself.
  return velk::fs::hdfs::GetBlockInfo(&op, static_cast<uint64_t>(start),
                                      static_cast<uint64_t>(length), false);
}

tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  constexpr uint16_t kFile = velk::fs::FileId::HdfsBlocks;
  std::string abs;
  if (!velk::fs::hdfs::CheckPath(fs, path, &abs)) return 0;
  VELK_GTRACE(LibHdfsApi, Debug, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s",
              abs.c_str());
  PathOp op(fs, abs);
  // The size is a 64-bit count while tSize is narrower, hence SaturateSize instead of a plain
  // cast.
  tSize size = velk::fs::hdfs::SaturateSize(velk::fs::hdfs::GetNameContainerSize(&op));
  VELK_GTRACE(LibHdfsApi, Debug,
              " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d",
              abs.c_str(), size);
  return size;
}

}  // extern "C"
