// SpillWriteRegion: one piece of a spill file to write, as the spill writers
// hand them out: where it goes, its bytes as a scatter list, the padding that
// follows it up to the next aligned offset, and how the consumer treats it.
#ifndef VELK_TABLE_SPILL_SPILL_WRITE_REGION_H_
#define VELK_TABLE_SPILL_SPILL_WRITE_REGION_H_

#include <sys/uio.h>

#include <cstdint>

namespace velk::fs {

struct SpillWriteRegion {
  uint64_t offset = 0;
  uint32_t len = 0;     // 0: nothing to write in this step
  uint32_t padLen = 0;  // bytes up to the next aligned offset, never written
  iovec* iovs = nullptr;
  uint32_t numIov = 0;
  unsigned canCompress : 1 = 0;
  unsigned markCompressFailed : 1 = 0;
  unsigned needFlush : 1 = 0;  // flush what was written before going on
  unsigned writeDone : 1 = 0;  // the writer's last step
  uint8_t compressorType = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_SPILL_WRITE_REGION_H_
