// BlockHandle: the position of a block of a spill's key index, {offset, size},
// encoded as two fixed32 values (8 bytes).
#ifndef VELK_TABLE_SPILL_BLOCK_HANDLE_H_
#define VELK_TABLE_SPILL_BLOCK_HANDLE_H_

#include <cstdint>
#include <string>

#include "common/string_ref.h"

namespace velk::fs {

class BlockHandle {
 public:
  static constexpr size_t kEncodedLength = 8;

  uint32_t offset() const { return offset_; }
  uint32_t size() const { return size_; }
  void set_offset(uint32_t v) { offset_ = v; }
  void set_size(uint32_t v) { size_ = v; }

  // Appends the 8 bytes; the handle must not be empty.
  void EncodeTo(std::string* dst) const;
  // Reads the first 8 bytes; false when fewer are given.
  bool DecodeFrom(const StringRef& in);

 private:
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_BLOCK_HANDLE_H_
