// The C API's open files: opening for reading, creating or opening for
// writing, closing, reading, writing and flushing, the position and the
// handle's read statistics.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "client/read_path.h"
#include "client/vel_client.h"
#include "hdfs/hdfs_io.h"
#include "hdfs/hdfs_ops.h"

namespace velk::fs::hdfs {

namespace {
constexpr uint16_t kFile = FileId::HdfsFiles;

InodePlus* NewInodePlus(VelClient* client, Inode* inode) {
  auto* ip = new (std::nothrow) InodePlus;
  if (ip == nullptr) {
    client->Close(inode);
    return nullptr;
  }
  ip->client = client;
  ip->inode = inode;
  return ip;
}

// Opens the existing file op->path for reading or writing.
InodePlus* OpenExisting(PathOp* op, bool read, int* perr) {
  for (;;) {
    std::string trail;
    int err = 0;
    Inode* inode = op->client->Open(op->path.c_str(), &err, true, &trail,
                                    read ? READ_ACCESS_CHECK : WRITE_ACCESS_CHECK);
    if (err < 0) err = -err;
    if (inode == nullptr && err != 0 && op->OtherCluster(&err, trail)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Debug, "-- Exit libhdfs Open -- %s, inode %p, err %lld",
                op->path.c_str(), static_cast<void*>(inode), static_cast<int64_t>(err));
    if (inode == nullptr) {
      *perr = err != 0 ? err : EIO;
      return nullptr;
    }
    *perr = 0;
    InodePlus* ip = NewInodePlus(op->client, inode);
    if (ip == nullptr) {
      *perr = ENOMEM;
    } else if (read) {
      ip->path = op->path;
    }
    return ip;
  }
}

// Creates the regular file op->path and its missing parents. *perr: 0, 17
// (the name exists; with `overwrite` an existing regular file is truncated and
// opened), or the error.
InodePlus* CreateFile(PathOp* op, int32_t mask, int32_t mode, bool overwrite, int16_t replication,
                      uint64_t blockSize, int* perr, uint64_t* nameSize) {
  VelClntFileAttr attr;
  attr.mask = mask;
  attr.mode = mode;
  attr.replication = replication;
  attr.chunkSize = blockSize;
  attr.keytype = 0;
  InodePlus* result = nullptr;
  for (;;) {
    const std::string& name = op->path;
    size_t slash = name.rfind('/');
    std::string parent = slash == 0 || slash == std::string::npos ? "/" : name.substr(0, slash);
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    VELK_GTRACE(LibHdfsApiSupport, Debug, "parent = %s, end = %s", parent.c_str(), file.c_str());
    FidMsg parentFid;
    std::string trail;
    int err = op->client->TraverseAndCreateDirs(parent.c_str(), nullptr, &trail, mask, mode,
                                                &parentFid, true, blockSize, true, nullptr);
    if (err < 0) err = -err;
    if (err != 0) {
      if (op->OtherCluster(&err, trail)) continue;
      if (op->StaleEntry(err, parent, false)) continue;
      VELK_GTRACE(LibHdfsApiSupport, Err, "Create failed for file %s, parent mkdir error: %s(%lld)",
                  name.c_str(), strerror(err), static_cast<int64_t>(err));
      *perr = err;
      break;
    }
    int rc = 0;
    VelClntFileAttr resp;
    Inode* inode =
        op->client->Create(parentFid, file.c_str(), attr, name.c_str(), &rc, &resp, nameSize);
    if (rc < 0) rc = -rc;
    if (rc == 0 && inode != nullptr) {
      VELK_GTRACE(LibHdfsApiSupport, Debug, "<VelkClient::create %s, inode %p", name.c_str(),
                  static_cast<void*>(inode));
      *perr = 0;
      result = NewInodePlus(op->client, inode);
      if (result == nullptr) *perr = ENOMEM;
      break;
    }
    if (rc == EEXIST && inode != nullptr) {
      if (overwrite && resp.fileType == FTRegular) {
        VelClntFileAttr trunc;
        trunc.mask = BitMask::TruncateBit;
        int terr = op->client->SetAttr(inode->primaryFid(), trunc);
        if (terr < 0) terr = -terr;
        if (terr != 0) {
          // Writing over the old content from 0 would leave its tail behind.
          VELK_GTRACE(LibHdfsApiSupport, Err, "Create failed for file %s, truncate error: %s(%lld)",
                      name.c_str(), strerror(terr), static_cast<int64_t>(terr));
          op->client->Close(inode);
          *perr = terr;
          break;
        }
        *perr = EEXIST;
        result = NewInodePlus(op->client, inode);
        if (result == nullptr) *perr = ENOMEM;
        break;
      }
      VELK_GTRACE(LibHdfsApiSupport, Debug, "Create failed for file %s, it already exists %s",
                  name.c_str(), resp.fileType == FTDirectory ? "as a directory" : "");
      op->client->Close(inode);
      *perr = EEXIST;
      break;
    }
    if (inode != nullptr) op->client->Close(inode);
    if (op->StaleEntry(rc, parent)) continue;
    VELK_GTRACE(LibHdfsApiSupport, Err, "Create failed for file %s, error: %s(%lld)", name.c_str(),
                strerror(rc), static_cast<int64_t>(rc));
    *perr = rc != 0 ? rc : EIO;
    break;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug, " -- Exit libhdfs Create -- %s", op->path.c_str());
  return result;
}

}  // namespace

InodePlus* FileOf(hdfsFile file) {
  if (file == nullptr || file->file == nullptr) return BadArg("Invalid file object", nullptr);
  return static_cast<InodePlus*>(file->file);
}

// What hdfsAvailable reports (below).
uint64_t AvailableSize(InodePlus* ip);

}  // namespace velk::fs::hdfs

using velk::fs::BitMask;
using velk::fs::hdfs::BadArg;
using velk::fs::hdfs::FileOf;
using velk::fs::hdfs::InodePlus;
using velk::fs::hdfs::PathOp;

extern "C" {

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int /*bufferSize*/,
                       short replication, tSize blocksize, tSize* nameSizeInBytes) {
  constexpr uint16_t kFile = velk::fs::FileId::HdfsFiles;
  if (fs == nullptr) return BadArg("NULL fs", static_cast<hdfsFile>(nullptr));
  if (path == nullptr || *path == '\0') {
    return BadArg("NULL or Invalid path", static_cast<hdfsFile>(nullptr));
  }
  if (blocksize < 0) return BadArg("blocksize cannot be negative", static_cast<hdfsFile>(nullptr));
  if (blocksize % 65536 != 0) {
    return BadArg("blocksize should be either 0 or a multiple of 65536",
                  static_cast<hdfsFile>(nullptr));
  }
  std::string abs;
  if (!velk::fs::hdfs::CheckPath(fs, path, &abs)) return nullptr;
  VELK_GTRACE(LibHdfsApi, Debug, " -- Enter libhdfs OpenFile -- %s, flags %d", abs.c_str(), flags);
  auto* handle = static_cast<hdfsFile>(calloc(1, sizeof(hdfsFile_internal)));
  if (handle == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  PathOp op(fs, abs);
  InodePlus* ip = nullptr;
  int err = 0;
  if (flags & O_WRONLY) {
    handle->type = OUTPUT_STREAM;
    bool append = (flags & O_APPEND) != 0;
    const velk::fs::hdfs::Settings& s = velk::fs::hdfs::settings();
    int32_t mask = 0;
    uint64_t size = 0;
    if (!s.chunkSizePresentInConf) {
      mask = blocksize == 0 ? 0 : BitMask::ChunkSizeBit;
      size = static_cast<uint64_t>(blocksize);
    } else {
      // The configured size is carried in 64 bits, so 2 GiB or more stays as set.
      mask = BitMask::ChunkSizeBit;
      size = blocksize == 0 ? s.chunkSize : static_cast<uint64_t>(blocksize);
    }
    uint64_t nameSize = 0;
    ip = velk::fs::hdfs::CreateFile(&op, mask, 0777 & ~s.globalUmask, !append, replication, size,
                                    &err, nameSizeInBytes != nullptr ? &nameSize : nullptr);
    if (nameSizeInBytes != nullptr) *nameSizeInBytes = velk::fs::hdfs::SaturateSize(nameSize);
    if (ip == nullptr && err == EEXIST) ip = velk::fs::hdfs::OpenExisting(&op, false, &err);
    if (ip != nullptr && append) {
      velk::fs::MutexLock l(ip->streamMu);
      ip->curPos = ip->inode->FileSize();
    }
  } else {
    handle->type = INPUT_STREAM;
    ip = velk::fs::hdfs::OpenExisting(&op, true, &err);
  }
  if (ip == nullptr || (err != 0 && err != EEXIST)) {
    if (ip != nullptr) {
      ip->client->Close(ip->inode);
      delete ip;
    }
    free(handle);
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  handle->file = ip;
  return handle;
}

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  InodePlus* ip = FileOf(file);
  if (ip == nullptr) return -1;
  // Close sends what is still buffered; a write that failed is reported here,
  // and the handle is freed all the same. The read-ahead goes first: its
  // pieces read the inode.
  {
    velk::fs::MutexLock l(ip->streamMu);
    ip->readAhead.Drop();
  }
  int rc = ip->client->Close(ip->inode);
  if (velk::fs::Inode* r = ip->reopened.load(std::memory_order_acquire)) rc = ip->client->Close(r);
  delete ip;
  free(file);
  return rc == 0 ? 0 : velk::fs::hdfs::FailWrite(rc);
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  InodePlus* ip = FileOf(file);
  if (ip == nullptr) return -1;
  if (desiredPos < 0) return BadArg("desiredPos cannot be negative", -1);
  velk::fs::MutexLock l(ip->streamMu);
  if (static_cast<uint64_t>(desiredPos) != ip->curPos) ip->readAhead.Drop();  // a seek away
  ip->curPos = static_cast<uint64_t>(desiredPos);
  return 0;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) return BadArg("NULL fs", tOffset{-1});
  InodePlus* ip = FileOf(file);
  if (ip == nullptr) return -1;
  velk::fs::MutexLock l(ip->streamMu);
  return static_cast<tOffset>(ip->curPos);
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  InodePlus* ip = FileOf(file);
  if (ip == nullptr) return -1;
  return velk::fs::hdfs::SaturateSize(velk::fs::hdfs::AvailableSize(ip));
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats) {
  InodePlus* ip = FileOf(file);
  if (ip == nullptr || stats == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* s = static_cast<hdfsReadStatistics*>(calloc(1, sizeof(hdfsReadStatistics)));
  if (s == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  s->totalBytesRead = ip->totalBytesRead.load(std::memory_order_relaxed);
  s->totalLocalBytesRead = ip->localBytesRead.load(std::memory_order_relaxed);
  *stats = s;
  return 0;
}

}  // extern "C"

// ---- reads, writes and their flush ----

namespace velk::fs::hdfs {
namespace {

// A read of `stale` (the handle's file when the read began) met ESTALE before
// it had any bytes: the file to go on with, or null when the error stands. A
// handle opened by path that has given no bytes of its file moves to the file
// another process has put at the path since: the path's cached fid is dropped
// and the path is walked once (the inode stays valid for the file's other
// handles, which may still read and write it). A handle moves
// once, and never after it gave bytes (its reads would go on in another file).
Inode* ReopenReplaced(InodePlus* ip, Inode* stale) {
  if (ip->path.empty()) return nullptr;
  {
    MutexLock l(ip->fileMu);
    Inode* cur = ip->current();
    if (cur != stale) return cur;  // another read of the handle moved it
    if (ip->gave.load(std::memory_order_relaxed) || stale != ip->inode) return nullptr;
  }
  ip->client->ForgetPathFid(ip->path);
  int err = 0;
  Inode* fresh = ip->client->Open(ip->path.c_str(), &err, true, nullptr, READ_ACCESS_CHECK);
  if (fresh == nullptr) {
    VELK_GTRACE(LibHdfsApiSupport, Debug, "read: File %s is stale, reopen error %s(%lld)",
                ip->path.c_str(), strerror(err < 0 ? -err : err), static_cast<int64_t>(err));
    return nullptr;
  }
  const FidMsg& a = fresh->primaryFid();
  const FidMsg& b = stale->primaryFid();
  if (a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq()) {
    ip->client->Close(fresh);  // the same file: not replaced
    return nullptr;
  }
  Inode* result = fresh;
  {
    MutexLock l(ip->fileMu);
    Inode* cur = ip->current();
    if (cur != stale) {
      result = cur;  // another read of the handle was first
    } else if (ip->gave.load(std::memory_order_relaxed)) {
      result = nullptr;  // a read gave bytes of the old file meanwhile
    } else {
      ip->reopened.store(fresh, std::memory_order_release);
    }
  }
  if (result != fresh) {
    ip->client->Close(fresh);
    return result;
  }
  VELK_GTRACE(LibHdfsApiSupport, Debug,
              "read: File %s was replaced, going on with fid %llu.%llu.%llu", ip->path.c_str(),
              VELK_FID_ARGS(a));
  return fresh;
}

// A read is about to give bytes of `file`: from now on the handle stays with
// it. False when the handle has moved to another file since the read began
// (the bytes are of a file it left).
bool KeepFile(InodePlus* ip, Inode* file) {
  if (ip->gave.load(std::memory_order_acquire)) return ip->current() == file;
  MutexLock l(ip->fileMu);
  if (ip->current() != file) return false;
  ip->gave.store(true, std::memory_order_release);
  return true;
}

// A piece whose read met ESTALE before the read had bytes, once more on the
// file that replaced *in (which *in then names); -ESTALE when none did.
int ReadReplaced(InodePlus* ip, Inode** in, uint64_t off, uint64_t len, uint64_t last, int niov,
                 iovec* iov, bool* eof, SecondaryFid* sfid, uint64_t* pieceLocal) {
  Inode* next = ReopenReplaced(ip, *in);
  if (next == nullptr) return -ESTALE;
  *in = next;
  *sfid = SecondaryFid();  // a chunk fid of the old file
  return ip->client->ReadRPC(next, off, static_cast<uint32_t>(len), last, niov, iov, eof, sfid,
                             pieceLocal, nullptr, nullptr, 0, nullptr);
}

// Reads at `position` (the handle's position is the caller's business). The
// client's read sends the file's own buffered writes in each piece's range
// first, so a handle reads what another handle of this process wrote. With
// `ra` (hdfsRead), pieces the read-ahead holds are served from it, and a read
// that continues the stream keeps the window filled past each piece. All the
// bytes of one read, and of every read of a handle, are of one file.
IoResult ReadAt(InodePlus* ip, void* buffer, uint64_t position, uint64_t length, SecondaryFid* sfid,
                ReadAhead* ra = nullptr) {
  if (length == 0) return IoResult{};
  Inode* fileInode = ip->current();
  if (!fileInode->IsValid()) {
    // Dropped from the inode table (as when another handle of the file found
    // it replaced): a handle that gave nothing yet looks at its path again.
    Inode* next = ReopenReplaced(ip, fileInode);
    if (next != nullptr && next->IsValid()) fileInode = next;
  }
  if (!fileInode->IsValid()) {
    VELK_GTRACE(LibHdfsApiSupport, Err,
                "read failed for file %s, startOff: %llu, length: %lld, error: Invalid inode ",
                fileInode->Name().c_str(), position, static_cast<int64_t>(length));
    return IoResult{0, ESTALE};
  }
  uint64_t last = position + length - 1;
  uint64_t local = 0;
  bool kept = false;  // this read has bytes (of fileInode)
  const bool sequential = ra != nullptr && position == ra->streamPos;
  IoResult r = ReadLoop(
      buffer, position, length,
      [&](uint64_t off, uint64_t len, int niov, iovec* iov, bool* eof) -> int64_t {
        uint64_t pieceLocal = 0;
        int64_t got = ReadAhead::kNotHeld;
        if (ra != nullptr) {
          got = ra->Serve(fileInode, off, len, niov, iov, off == position, eof, &pieceLocal);
        }
        if (got == ReadAhead::kNotHeld) {
          got = ip->client->ReadRPC(fileInode, off, static_cast<uint32_t>(len), last, niov, iov,
                                    eof, sfid, &pieceLocal, nullptr, nullptr, 0, nullptr);
        }
        if (got == -ESTALE && !kept) {
          got = ReadReplaced(ip, &fileInode, off, len, last, niov, iov, eof, sfid, &pieceLocal);
        }
        if (got == -1) got = -EIO;  // no server known
        if (got > 0 && !kept) {
          if (!KeepFile(ip, fileInode)) {
            VELK_GTRACE(LibHdfsApiSupport, Debug,
                        "read: File %s, the handle went on with the file now at %s",
                        fileInode->Name().c_str(), ip->path.c_str());
            got = -ESTALE;
          }
          kept = true;
        }
        if (got < 0) {
          VELK_GTRACE(LibHdfsApiSupport, Err,
                      "Read failed for file %s, error: %s(%lld), startOff: "
                      "%llu, length: %lld",
                      fileInode->Name().c_str(), strerror(static_cast<int>(-got)), -got, off,
                      static_cast<int64_t>(len));
          return got;
        }
        local += pieceLocal;
        if (sequential && !*eof && got > 0) {
          ra->Fill(ip->client, fileInode, off + static_cast<uint64_t>(got), last);
        }
        return got;
      });
  if (ra != nullptr) ra->streamPos = position + static_cast<uint64_t>(r.done);
  if (r.done > 0) {
    ip->totalBytesRead.fetch_add(static_cast<uint64_t>(r.done), std::memory_order_relaxed);
    ip->localBytesRead.fetch_add(local, std::memory_order_relaxed);
  }
  return r;
}

IoResult WriteAt(InodePlus* ip, const void* buffer, uint64_t position, uint64_t length) {
  if (length == 0) return IoResult{};
  if (!ip->inode->IsValid()) {
    VELK_GTRACE(LibHdfsApiSupport, Err,
                "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
                ip->inode->Name().c_str(), position, length);
    return IoResult{0, ESTALE};
  }
  return WriteLoop(
      buffer, position, length, [&](uint64_t off, uint64_t len, int niov, iovec* iov) -> int64_t {
        int put = ip->client->WriteBuffered(ip->inode, off, static_cast<int>(len), niov, iov, false,
                                            false, 0, false);
        if (put == -1) put = -EIO;  // no server known
        if (put < 0) {
          VELK_GTRACE(LibHdfsApiSupport, Err, "write failed, file %s, error: %s(%lld)",
                      ip->inode->Name().c_str(), strerror(-put), static_cast<int64_t>(-put));
        } else if (static_cast<uint64_t>(put) != len) {
          VELK_GTRACE(
              LibHdfsApiSupport, Err, "write failed, file %s, toWrite = %lld, wrote = %lld bytes",
              ip->inode->Name().c_str(), static_cast<int64_t>(len), static_cast<int64_t>(put));
        }
        return put;
      });
}

// The checks of a read or write; the open, or null with errno EINVAL.
InodePlus* CheckIo(hdfsFS fs, hdfsFile file, hdfsStreamType type, const void* buffer,
                   tSize length) {
  if (fs == nullptr) return BadArg("NULL fs", static_cast<InodePlus*>(nullptr));
  InodePlus* ip = FileOf(file);
  if (ip == nullptr) return nullptr;
  if (file->type != type) {
    return BadArg(type == INPUT_STREAM
                      ? "For a read operation, file->type should be INPUT_STREAM"
                      : "For a write operation, file->type should be OUTPUT_STREAM",
                  static_cast<InodePlus*>(nullptr));
  }
  if (buffer == nullptr) return BadArg("NULL buffer", static_cast<InodePlus*>(nullptr));
  if (length < 0) return BadArg("length cannot be negative", static_cast<InodePlus*>(nullptr));
  return ip;
}

}  // namespace

// Another client's change shows within the attributes' freshness. A handle
// whose file is found gone, and that gave no bytes of it, moves to the file
// now at its path, as its next read would.
uint64_t AvailableSize(InodePlus* ip) {
  Inode* in = ip->current();
  int err = 0;
  const uint64_t size = FreshFileSize(ip->client->ReadEnv(), in, &err);
  if (err != ESTALE) return size;
  Inode* next = ReopenReplaced(ip, in);
  return next != nullptr ? FreshFileSize(ip->client->ReadEnv(), next) : size;
}

}  // namespace velk::fs::hdfs

using velk::fs::hdfs::CheckIo;
using velk::fs::hdfs::IoResult;
using velk::fs::hdfs::IoReturn;

extern "C" {

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, INPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  // One read of the handle's stream at a time: each reads the bytes after the
  // last, with the stream's read-ahead and chunk-fid hint.
  velk::fs::MutexLock l(ip->streamMu);
  IoResult r = velk::fs::hdfs::ReadAt(ip, buffer, ip->curPos, static_cast<uint64_t>(length),
                                      &ip->sfid, &ip->readAhead);
  ip->curPos += static_cast<uint64_t>(r.done);
  return IoReturn(r);
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, INPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  if (position < 0) return BadArg("position cannot be negative", -1);
  // The handle's position and chunk-fid hint stay untouched, so positional
  // reads may share a handle across threads.
  velk::fs::SecondaryFid sfid;
  return IoReturn(velk::fs::hdfs::ReadAt(ip, buffer, static_cast<uint64_t>(position),
                                         static_cast<uint64_t>(length), &sfid));
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, OUTPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  velk::fs::MutexLock l(ip->streamMu);
  IoResult r = velk::fs::hdfs::WriteAt(ip, buffer, ip->curPos, static_cast<uint64_t>(length));
  ip->curPos += static_cast<uint64_t>(r.done);
  return IoReturn(r);
}

tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, OUTPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  if (position < 0) return BadArg("position cannot be negative", -1);
  return IoReturn(velk::fs::hdfs::WriteAt(ip, buffer, static_cast<uint64_t>(position),
                                          static_cast<uint64_t>(length)));
}

int hdfsFlush(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  InodePlus* ip = velk::fs::hdfs::FileOf(file);
  if (ip == nullptr) return -1;
  if (file->type != OUTPUT_STREAM) {
    return BadArg("For a flush operation, file->type should be OUTPUT_STREAM", -1);
  }
  int rc = ip->inode->FlushBuffers(ip->client->writeClient(), 0, true);
  return rc == 0 ? 0 : velk::fs::hdfs::FailWrite(rc);
}

}  // extern "C"
