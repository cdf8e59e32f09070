/*
 * Pulls regions from a SpillWriter one at a time and puts each one's bytes at its offset, counting
 * blocks between flush marks.
 */
#include "table/spill/spill_file_sink.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace velk::fs {

int LocalSpillFileSink::Write(const SpillWriteRegion& region) {
  uint64_t off = region.offset;
  uint32_t left = region.len;
  uint32_t i = 0;
  // Whole entries in batches of IOV_MAX; the region's entries hold exactly len bytes.
  while (left > 0 && i < region.numIov) {
    int n = static_cast<int>(region.numIov - i < IOV_MAX ? region.numIov - i : IOV_MAX);
    ssize_t w = pwritev(fd_, region.iovs + i, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Step over what was written; a short write resumes inside an entry.
    size_t done = static_cast<size_t>(w);
    off += done;
    left -= static_cast<uint32_t>(done);
    // With entries of 100 and 50 bytes and 120 written, the first is stepped over and pwrite sends
    // the last 30 bytes of the second, so the outer loop resumes on an entry boundary.
    while (done > 0 && i < region.numIov) {
      if (done >= region.iovs[i].iov_len) {
        done -= region.iovs[i].iov_len;
        i++;
      } else {
        const char* base = static_cast<const char*>(region.iovs[i].iov_base) + done;
        size_t rest = region.iovs[i].iov_len - done;
        ssize_t w2 = pwrite(fd_, base, rest, static_cast<off_t>(off));
        if (w2 < 0 && errno != EINTR) return errno;
        if (w2 > 0) {
          off += static_cast<size_t>(w2);
          left -= static_cast<uint32_t>(w2);
          done += static_cast<size_t>(w2);
        }
      }
    }
  }
  // Bytes still left mean the entries held fewer than len.
  return left == 0 ? 0 : EIO;
}

int WriteSpillFile(SpillWriter* writer, SpillFileSink* sink) {
  uint64_t blocks = 0;
  for (;;) {
    SpillWriteRegion r;
    int err = writer->GetNextWriteRegion(&r);
    if (err != 0) return err;
    if (r.len > 0) {
      err = sink->Write(r);
      if (err != 0) return err;
      // Offset 8000 with 400 bytes touches blocks 0 and 1 and counts 2.
      uint64_t first = r.offset / 8192;
      uint64_t end = (r.offset + r.len + 8191) / 8192;
      blocks += end - first;
    }
    if (r.needFlush) {
      err = sink->Flush();
      if (err != 0) return err;
      // The writer copies these totals into the map entry in its last step, so they must be
      // credited before it.
      writer->AddSpillUsageNumBlocks(0, blocks);
      blocks = 0;
    }
    if (r.writeDone) return 0;
  }
}

}  // namespace velk::fs
