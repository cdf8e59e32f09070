/*
 * Hands a finished table builder's output to the caller as two write regions, first the index
 * block and then all data blocks, laid end to end from the offset given to Init. The regions refer
 * to the builder's buffers, so the builder must outlive their writing.
 */
#include "table/spill/ldb_table_writer.h"

#include <cassert>

namespace velk::fs {

void LDBTableWriter::Init(LDBTableBuilder* builder, const FidMsg* fid, uint64_t offset,
                          BlockHandle* idxHandle) {
  tableBuilder_ = builder;
  fid_ = fid;
  offset_ = offset;
  idxHandle_ = idxHandle;
  state_ = nextState_ = StateGetIndexBlock;
}

const char* LDBTableWriter::GetState() const {
  switch (state_) {
    case StateGetIndexBlock:
      return "StateGetIndexBlock";
    case StateGetDataBlock:
      return "StateGetDataBlock";
    default:
      return "Invalid";
  }
}

void LDBTableWriter::GetNextWriteRegion(SpillWriteRegion* r) {
  assert(tableBuilder_ != nullptr && tableBuilder_->finished());
  // state_ names the region being handed out and nextState_ the one after it, so GetState
  // describes the latest call.
  state_ = nextState_;
  *r = SpillWriteRegion();
  r->markCompressFailed = 1;
  if (state_ == StateGetIndexBlock) {
    FixedIOVWriter* w = tableBuilder_->idxFiov();
    uint32_t len = static_cast<uint32_t>(w->CurrentOffset());
    if (idxHandle_ != nullptr) {
      idxHandle_->set_offset(static_cast<uint32_t>(offset_));
      idxHandle_->set_size(len);
    }
    r->offset = offset_;
    r->len = len;
    r->iovs = w->vecs();
    r->numIov = static_cast<uint32_t>(w->NVecsUsed());
    // Data follows the index directly: with offset 1000 and an index of 200 bytes, the data region
    // starts at 1200.
    offset_ += len;
    nextState_ = StateGetDataBlock;
  } else {
    assert(state_ == StateGetDataBlock);
    FixedIOVWriter* w = tableBuilder_->dataFiov();
    r->offset = offset_;
    r->len = static_cast<uint32_t>(w->CurrentOffset());
    r->iovs = w->vecs();
    r->numIov = static_cast<uint32_t>(w->NVecsUsed());
    // Marks the last region; the caller stops here, since the state no longer advances.
    r->writeDone = 1;
  }
}

}  // namespace velk::fs
