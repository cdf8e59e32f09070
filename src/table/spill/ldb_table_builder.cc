/*
 * Passes rows to the current data block and, once that block is full, cuts it and starts another
 * on the same writer. The index entry of a cut block waits until the next key arrives, or until
 * Finish, because its separator depends on both neighbours.
 */
#include "table/spill/ldb_table_builder.h"

#include <cassert>

#include "table/spill/ldb_comparator.h"

namespace velk::fs {

LDBTableBuilder::LDBTableBuilder(uint32_t blockSize) : blockSize_(blockSize) {
  idxFiov_.Init(kBufferSize);
  dataFiov_.Init(kBufferSize);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  idxBlock_.InitBlockBuilder(&idxFiov_);
}

LDBTableBuilder::~LDBTableBuilder() {
  idxFiov_.ReleaseMem();
  dataFiov_.ReleaseMem();
}

void LDBTableBuilder::Add(const StringRef& key, const StringRef& value) {
  assert(!finished_);
  if (pending_index_entry) {
    // lastKey_ still holds the last key of the cut block, so this must happen before it is
    // overwritten below.
    FindShortestSeparator(&lastKey_, key);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    idxBlock_.Add(StringRef(lastKey_), StringRef(handle));
    pending_index_entry = false;
  }
  lastKey_.assign(key.data() == nullptr ? "" : key.data(), key.size());
  numEntries_++;
  dataBlock_.Add(key, value);
  // Both conditions must hold, so large rows can push a block well past blockSize_ before its
  // tenth entry.
  if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
      dataBlock_.numEntries() >= kMinBlockKeyEntries) {
    MoveToNextBlock();
  }
}

void LDBTableBuilder::MoveToNextBlock() {
  if (dataBlock_.IsEmpty()) return;
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  pending_index_entry = true;
}

uint32_t LDBTableBuilder::Finish() {
  assert(!finished_);
  MoveToNextBlock();
  finished_ = true;
  if (pending_index_entry) {
    // No key follows the last block, so a short successor of its last key takes the separator's
    // place.
    FindShortSuccessor(&lastKey_);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    idxBlock_.Add(StringRef(lastKey_), StringRef(handle));
    pending_index_entry = false;
  }
  dataBlock_.Finish(nullptr);  // the empty block that closes the data blocks
  idxBlock_.Finish(nullptr);
  // Without rows the result is 16: an empty index block and the closing data block, 8 bytes each.
  return static_cast<uint32_t>(idxFiov_.CurrentOffset() + dataFiov_.CurrentOffset());
}

}  // namespace velk::fs
