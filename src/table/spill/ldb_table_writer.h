// LDBTableWriter: hands a finished key index to the spill file writer as two
// write regions, the index block at the given offset and the data blocks right
// after it, and records the index block's position.
#ifndef VELK_TABLE_SPILL_LDB_TABLE_WRITER_H_
#define VELK_TABLE_SPILL_LDB_TABLE_WRITER_H_

#include <cstdint>

#include "proto/common.pb.h"
#include "table/spill/block_handle.h"
#include "table/spill/ldb_table_builder.h"
#include "table/spill/spill_write_region.h"

namespace velk::fs {

class LDBTableWriter {
 public:
  enum State { StateGetIndexBlock = 0, StateGetDataBlock = 1 };

  void Init(LDBTableBuilder* builder, const FidMsg* fid, uint64_t offset, BlockHandle* idxHandle);
  void GetNextWriteRegion(SpillWriteRegion* r);
  const char* GetState() const;
  void FreeMem() {}

 private:
  LDBTableBuilder* tableBuilder_ = nullptr;
  int state_ = StateGetIndexBlock;
  int nextState_ = StateGetIndexBlock;
  uint64_t offset_ = 0;
  const FidMsg* fid_ = nullptr;
  BlockHandle* idxHandle_ = nullptr;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_LDB_TABLE_WRITER_H_
