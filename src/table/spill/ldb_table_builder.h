// LDBTableBuilder: cuts a spill's rows (keys strictly ascending) into data
// blocks of about blockSize bytes (at least 10 entries each) and builds the
// index block, one entry per data block: a separator key and the block's
// 8-byte handle. Finish once; then the index block and the data blocks (with
// an 8-byte empty block at their end) are the two writers' buffers.
#ifndef VELK_TABLE_SPILL_LDB_TABLE_BUILDER_H_
#define VELK_TABLE_SPILL_LDB_TABLE_BUILDER_H_

#include <cstdint>
#include <string>

#include "common/string_ref.h"
#include "table/fixed_iov_writer.h"
#include "table/spill/block_handle.h"
#include "table/spill/ldb_block_builder.h"

namespace velk::fs {

class LDBTableBuilder {
 public:
  static constexpr int kMinBlockKeyEntries = 10;
  static constexpr size_t kBufferSize = 8192;

  explicit LDBTableBuilder(uint32_t blockSize);
  ~LDBTableBuilder();
  LDBTableBuilder(const LDBTableBuilder&) = delete;
  LDBTableBuilder& operator=(const LDBTableBuilder&) = delete;

  void Add(const StringRef& key, const StringRef& value);
  // The total key index length (index block plus data blocks).
  uint32_t Finish();
  uint64_t NumEntries() const { return numEntries_; }
  FixedIOVWriter* idxFiov() { return &idxFiov_; }
  FixedIOVWriter* dataFiov() { return &dataFiov_; }
  uint32_t GetLDBIndexLength() const { return static_cast<uint32_t>(idxFiov_.CurrentOffset()); }
  bool finished() const { return finished_; }

 private:
  void MoveToNextBlock();

  uint64_t numEntries_ = 0;
  uint32_t blockSize_;
  std::string lastKey_;
  BlockHandle pendingHandle_;
  FixedIOVWriter idxFiov_;
  FixedIOVWriter dataFiov_;
  LDBBlockBuilder dataBlock_;
  LDBBlockBuilder idxBlock_;
  bool pending_index_entry = false;
  bool finished_ = false;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_LDB_TABLE_BUILDER_H_
