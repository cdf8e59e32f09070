// Open files of the C API: the state behind an hdfsFile, and the loops that
// cut a read or write into pieces of at most 128 KiB, each described by
// vectors over the caller's buffer cut at 8 KiB file-offset boundaries (the
// data are never copied here).
#ifndef VELK_HDFS_HDFS_IO_H_
#define VELK_HDFS_HDFS_IO_H_

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "client/fid_map.h"
#include "client/read_ahead.h"
#include "hdfs/hdfs_internal.h"
#include "runtime/mutex.h"
#include "velk/hdfs.h"

namespace velk::fs {
class Inode;
class VelClient;
}  // namespace velk::fs

namespace velk::fs::hdfs {

constexpr uint64_t kPieceLen = 131072;
constexpr uint64_t kIovBlock = 8192;
// Entries a piece needs at most: one per 8 KiB block it touches.
constexpr int kMaxPieceIov = static_cast<int>(kPieceLen / kIovBlock) + 1;

// The state of one open, owned by its handle. `client` is the client the
// file was opened on (another cluster's when a link led there).
struct InodePlus {
  VelClient* client = nullptr;
  Inode* inode = nullptr;
  // A read handle: the path it was opened by (in the cluster of `client`).
  std::string path;

  // Which file the handle reads. A read that meets the opened file gone
  // (ESTALE) before the handle has given any of its bytes moves the handle,
  // once, to the file another process has put at `path` since (`reopened`,
  // closed with the handle). Once a read has given bytes of the file
  // (`gave`), the handle stays with it: a read of it that meets ESTALE fails.
  // Both are written under fileMu, never changed back, and read without it.
  Mutex fileMu;
  std::atomic<Inode*> reopened{nullptr};
  std::atomic<bool> gave{false};
  // The file the handle reads now.
  Inode* current() const {
    Inode* r = reopened.load(std::memory_order_acquire);
    return r != nullptr ? r : inode;
  }

  // The stream: hdfsRead, hdfsWrite, hdfsSeek and hdfsTell of the handle take
  // it in turn, so each read or write goes on where the one before ended.
  // hdfsPread and hdfsPwrite touch none of it.
  Mutex streamMu;
  uint64_t curPos GUARDED_BY(streamMu) = 0;
  SecondaryFid sfid GUARDED_BY(streamMu);  // the last chunk fid of the stream's reads
  // The read-ahead of hdfsRead; dropped by a seek away and at close.
  ReadAhead readAhead GUARDED_BY(streamMu);

  // Counters of successful reads; positional reads may run on several threads.
  std::atomic<uint64_t> totalBytesRead{0};
  std::atomic<uint64_t> localBytesRead{0};
};

// The open of a handle; null with EINVAL ("Invalid file object") when
// `file` or its state is null.
InodePlus* FileOf(hdfsFile file);

// Fills at most numIov entries over buf for `length` bytes of the file from
// startOff: the first ends at the first 8 KiB boundary after startOff, the
// middle ones are 8192 bytes, the last takes the rest. Returns the count.
inline int FillIov(iovec* iov, int numIov, char* buf, uint64_t startOff, uint64_t length) {
  int n = 0;
  while (length > 0 && n < numIov) {
    uint64_t len = kIovBlock - (startOff % kIovBlock);
    if (len > length) len = length;
    iov[n].iov_base = buf;
    iov[n].iov_len = len;
    n++;
    buf += len;
    startOff += len;
    length -= len;
  }
  return n;
}

// What a loop did: the bytes done, and the error (positive) that stopped it.
struct IoResult {
  int64_t done = 0;
  int err = 0;
};

// Reads `length` bytes at `position` piece by piece:
//   piece(offset, len, niov, iov, &eof) -> bytes read, or a negative error.
// Stops at the end of the file, at a piece that gave 0 bytes, or at an error.
template <class Piece>
IoResult ReadLoop(void* buffer, uint64_t position, uint64_t length, Piece&& piece) {
  IoResult r;
  char* buf = static_cast<char*>(buffer);
  while (length > 0) {
    uint64_t len = length < kPieceLen ? length : kPieceLen;
    iovec iov[kMaxPieceIov];
    int niov = FillIov(iov, kMaxPieceIov, buf, position, len);
    bool eof = false;
    int64_t got = piece(position, len, niov, iov, &eof);
    if (got < 0) {
      r.err = static_cast<int>(-got);
      break;
    }
    if (static_cast<uint64_t>(got) > len) got = static_cast<int64_t>(len);
    r.done += got;
    position += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
    buf += got;
    if (eof || got == 0) break;
  }
  return r;
}

// Writes `length` bytes at `position` piece by piece:
//   piece(offset, len, niov, iov) -> bytes accepted (all of len), or a
// negative error. A piece accepted only in part ends the loop with EIO.
template <class Piece>
IoResult WriteLoop(const void* buffer, uint64_t position, uint64_t length, Piece&& piece) {
  IoResult r;
  char* buf = static_cast<char*>(const_cast<void*>(buffer));
  while (length > 0) {
    uint64_t len = length < kPieceLen ? length : kPieceLen;
    iovec iov[kMaxPieceIov];
    int niov = FillIov(iov, kMaxPieceIov, buf, position, len);
    int64_t put = piece(position, len, niov, iov);
    if (put < 0) {
      r.err = static_cast<int>(-put);
      break;
    }
    if (static_cast<uint64_t>(put) > len) put = static_cast<int64_t>(len);
    r.done += put;
    position += static_cast<uint64_t>(put);
    length -= static_cast<uint64_t>(put);
    buf += put;
    if (static_cast<uint64_t>(put) != len) {
      r.err = EIO;
      break;
    }
  }
  return r;
}

// The C API's result of a loop: the bytes done when any were (a short count;
// a persisting error shows on the next call), else -1 with errno, else 0.
inline tSize IoReturn(const IoResult& r) {
  if (r.done > 0) return static_cast<tSize>(r.done);
  if (r.err != 0) {
    errno = r.err;
    return -1;
  }
  return 0;
}

}  // namespace velk::fs::hdfs

#endif  // VELK_HDFS_HDFS_IO_H_
