// LDBBlockBuilder: one prefix-compressed block of the key index, written
// straight into a FixedIOVWriter: entries {varint shared, varint non_shared,
// varint value length, key suffix, value}, a restart point every 5 entries,
// then the fixed32 restart offsets and their fixed32 count. No compression
// byte, no checksum. Reused block after block on the same writer.
#ifndef VELK_TABLE_SPILL_LDB_BLOCK_BUILDER_H_
#define VELK_TABLE_SPILL_LDB_BLOCK_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ref.h"
#include "table/fixed_iov_writer.h"
#include "table/spill/block_handle.h"

namespace velk::fs {

class LDBBlockBuilder {
 public:
  static constexpr int kRestartInterval = 5;
  static constexpr int kLowRestarts = 16;

  void InitBlockBuilder(FixedIOVWriter* fiov);
  // Keys strictly ascending within a block.
  void Add(const StringRef& key, const StringRef& value);
  // Writes the restart array and count; the handle (may be null) gets the
  // block's offset in the writer and its size.
  void Finish(BlockHandle* handle);
  size_t CurrentSizeEstimate() const {
    return (fiov_->CurrentOffset() - curStartOff_) + 4 * static_cast<size_t>(nRestarts_) + 4;
  }
  bool IsEmpty() const { return numEntries_ == 0; }
  int numEntries() const { return numEntries_; }

 private:
  void AddRestart(uint32_t off);
  uint32_t* Restarts() { return sbrkRestarts_ ? sbrkRestarts_.get() : restarts_; }

  int counter_ = 0;
  int numEntries_ = 0;
  bool finished_ = false;
  std::string last_key_;
  uint32_t restarts_[kLowRestarts] = {};
  std::unique_ptr<uint32_t[]> sbrkRestarts_;
  int nRestarts_ = 0;
  int restartMult_ = 1;
  FixedIOVWriter* fiov_ = nullptr;
  size_t curStartOff_ = 0;
  int block_restart_interval_ = kRestartInterval;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_LDB_BLOCK_BUILDER_H_
