/*
 * Writes a block's offset and then its size as two fixed32 values and reads them back in that
 * order, leaving the handle unchanged on short input.
 */
#include "table/spill/block_handle.h"

#include <cassert>

#include "table/coding.h"

namespace velk::fs {

void BlockHandle::EncodeTo(std::string* dst) const {
  assert(size_ != 0);
  PutFixed32(dst, offset_);
  PutFixed32(dst, size_);
}

bool BlockHandle::DecodeFrom(const StringRef& in) {
  if (in.size() < kEncodedLength) return false;
  offset_ = DecodeFixed32(in.data());
  size_ = DecodeFixed32(in.data() + 4);
  return true;
}

}  // namespace velk::fs
