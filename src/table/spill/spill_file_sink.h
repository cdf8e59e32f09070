// SpillFileSink: where a spill file's regions go. The bulk loader's sink writes
// through the file client; LocalSpillFileSink writes a local file (tests, tools).
// WriteSpillFile drives a SpillWriter to its last region through a sink: each
// region of non-zero length is written at its offset (padding is never
// written), each flush mark flushes the sink and credits the writer with the
// 8 KiB blocks touched since the previous mark.
#ifndef VELK_TABLE_SPILL_SPILL_FILE_SINK_H_
#define VELK_TABLE_SPILL_SPILL_FILE_SINK_H_

#include <sys/uio.h>

#include <cstdint>

#include "table/spill/spill_writer.h"

namespace velk::fs {

class SpillFileSink {
 public:
  virtual ~SpillFileSink() = default;
  // Writes the len bytes of the scatter list at offset; 0 or an errno value.
  virtual int Write(const SpillWriteRegion& region) = 0;
  // Makes what was written so far reach the file; 0 or an errno value.
  virtual int Flush() = 0;
};

// Writes into an open file descriptor (not owned) with pwritev.
class LocalSpillFileSink : public SpillFileSink {
 public:
  explicit LocalSpillFileSink(int fd) : fd_(fd) {}
  int Write(const SpillWriteRegion& region) override;
  int Flush() override { return 0; }

 private:
  int fd_;
};

// 0, or the first error of the writer or the sink.
int WriteSpillFile(SpillWriter* writer, SpillFileSink* sink);

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_SPILL_FILE_SINK_H_
