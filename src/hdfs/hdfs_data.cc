// The C API's reads and writes of open files, and their flush.
#include <cerrno>
#include <cstring>

#include "client/vel_client.h"
#include "hdfs/hdfs_io.h"
#include "hdfs/hdfs_ops.h"

namespace velk::fs::hdfs {
namespace {
// Serves the C calls that read, write and flush an already open file. An exported call has its
// arguments checked and the handle turned into an InodePlus, then passes an explicit offset to
// ReadAt or WriteAt. Those hand a lambda to ReadLoop or WriteLoop, which moves one piece through
// the client, and IoReturn turns the result into the C return value. The plain calls start at
// curPos and advance it, while the positional ones leave it alone. Writes go through the client's
// buffers, which a later read of the file or hdfsFlush sends on.
constexpr uint16_t kFile = FileId::HdfsFiles;

// Reads at `position` (the handle's position is the caller's business). Each
// piece first sends the file's own buffered writes below its end, so a
// handle reads what another handle of this process wrote.
IoResult ReadAt(InodePlus* ip, void* buffer, uint64_t position, uint64_t length,
                SecondaryFid* sfid) {
  // Offset of the final byte of the whole request, not of one piece: position 100 with length 50
  // gives 149, and every piece passes that same value to ReadRPC.
  uint64_t last = position + length - 1;
  uint64_t local = 0;
  IoResult r = ReadLoop(
      buffer, position, length,
      [&](uint64_t off, uint64_t len, int niov, iovec* iov, bool* eof) -> int64_t {
        ip->inode->FlushBuffers(ip->client->writeClient(), off + len, true);
        // Counted per piece and added to the total only once the piece has succeeded, so a failed
        // piece adds no local bytes.
        uint64_t pieceLocal = 0;
        int got = ip->client->ReadRPC(ip->inode, off, static_cast<uint32_t>(len), last, niov, iov,
                                      eof, sfid, &pieceLocal, nullptr, nullptr, 0, nullptr);
        // Must come before the error branch, which takes -got as an errno: a bare -1 would be
        // logged and returned as errno 1, EPERM.
        if (got == -1) got = -EIO;  // no server known
        if (got < 0) {
          VELK_CLIENT_TRACE(LibHdfsApiSupport, Err,
                            "Read failed for file %s, error: %s(%lld), startOff: "
                            "%llu, length: %lld",
                            ip->inode->Name().c_str(), strerror(-got), static_cast<int64_t>(-got),
                            off, static_cast<int64_t>(len));
          return got;
        }
        local += pieceLocal;
        return got;
      });
  // Bytes that arrived before a later piece failed still count. The adds are atomic because
  // positional reads may run on one handle at once; relaxed order is enough for plain totals.
  if (r.done > 0) {
    ip->totalBytesRead.fetch_add(static_cast<uint64_t>(r.done), std::memory_order_relaxed);
    ip->localBytesRead.fetch_add(local, std::memory_order_relaxed);
  }
  return r;
}

// Leaves curPos to the caller, so hdfsWrite and hdfsPwrite can share it. A good result means the
// client took the bytes into its buffered write path; an error in sending them can still surface
// at a flush or close.
IoResult WriteAt(InodePlus* ip, const void* buffer, uint64_t position, uint64_t length) {
  return WriteLoop(
      buffer, position, length, [&](uint64_t off, uint64_t len, int niov, iovec* iov) -> int64_t {
        int put = ip->client->WriteBuffered(ip->inode, off, static_cast<int>(len), niov, iov, false,
                                            false, 0, false);
        if (put == -1) put = -EIO;  // no server known
        if (put < 0) {
          VELK_CLIENT_TRACE(LibHdfsApiSupport, Err, "write failed, file %s, error: %s(%lld)",
                            ip->inode->Name().c_str(), strerror(-put), static_cast<int64_t>(-put));
        } else if (static_cast<uint64_t>(put) != len) {
          // A short write is logged as a failure, yet the positive count is what goes back to
          // WriteLoop: with len 65536 and put 4096, the lambda returns 4096.
          VELK_CLIENT_TRACE(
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
  // FileOf has already rejected a null handle, so reading file->type must stay after that call.
  if (file->type != type) {
    return BadArg(type == INPUT_STREAM
                      ? "For a read operation, file->type should be INPUT_STREAM"
                      : "For a write operation, file->type should be OUTPUT_STREAM",
                  static_cast<InodePlus*>(nullptr));
  }
  if (buffer == nullptr) return BadArg("NULL buffer", static_cast<InodePlus*>(nullptr));
  // Callers cast the length to uint64_t, where -1 would become 18446744073709551615, so the sign
  // has to be tested while the value is still signed.
  if (length < 0) return BadArg("length cannot be negative", static_cast<InodePlus*>(nullptr));
  return ip;
}

}  // namespace
}  // namespace velk::fs::hdfs

using velk::fs::hdfs::BadArg;
using velk::fs::hdfs::CheckIo;
using velk::fs::hdfs::InodePlus;
using velk::fs::hdfs::IoResult;
using velk::fs::hdfs::IoReturn;

extern "C" {

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, INPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  // Passing the handle's own sfid carries the chunk-fid hint from one sequential read to the next.
  IoResult r =
      velk::fs::hdfs::ReadAt(ip, buffer, ip->curPos, static_cast<uint64_t>(length), &ip->sfid);
  // Advances by the bytes delivered, not the bytes asked for: from 100, a read of 50 that yields
  // 30 leaves the position at 130, even if an error ended it.
  ip->curPos += static_cast<uint64_t>(r.done);
  return IoReturn(r);
}

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  InodePlus* ip = CheckIo(fs, file, INPUT_STREAM, buffer, length);
  if (ip == nullptr) return -1;
  // CheckIo never sees the position, so its sign is tested here, before the cast to unsigned.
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
  IoResult r = velk::fs::hdfs::WriteAt(ip, buffer, ip->curPos, static_cast<uint64_t>(length));
  // After a partial write the next hdfsWrite continues right behind the bytes that were accepted.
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

// Does its own checks instead of using CheckIo, which would demand a buffer and a length.
int hdfsFlush(hdfsFS fs, hdfsFile file) {
  if (fs == nullptr) return BadArg("NULL fs", -1);
  InodePlus* ip = velk::fs::hdfs::FileOf(file);
  if (ip == nullptr) return -1;
  if (file->type != OUTPUT_STREAM) {
    return BadArg("For a flush operation, file->type should be OUTPUT_STREAM", -1);
  }
  int rc = ip->inode->FlushBuffers(ip->client->writeClient(), 0, true);
  // A nonzero flush result goes through FailWrite, whose value becomes the return value.
  return rc == 0 ? 0 : velk::fs::hdfs::FailWrite(rc);
}

}  // extern "C"
