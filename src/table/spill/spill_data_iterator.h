// SpillKeyFamilyDataIterator: the values of one row of a Spill (format 2 key
// entries), family by family in entry order, copied into a caller's buffer
// that it grows as needed (malloc'd; the caller frees it).
#ifndef VELK_TABLE_SPILL_SPILL_DATA_ITERATOR_H_
#define VELK_TABLE_SPILL_SPILL_DATA_ITERATOR_H_

#include <cstdint>

#include "common/string_ref.h"
#include "table/spill/spill.h"

namespace velk::fs {

class SpillKeyFamilyDataIterator {
 public:
  // False when the row's key entry cannot be read.
  bool SetSpillIdxEntry(Spill* spill, const IdxEntry* entry, uint8_t** buf, uint32_t* bufLen);
  // The next value's family id and bytes (in *buf); false after the last.
  bool GetNext(uint32_t* id, StringRef* data);

 private:
  Spill* spill_ = nullptr;
  SpillKeyEntryDesc desc_;
  const char* inline_ = nullptr;
  uint32_t familyIndex_ = 0;
  uint8_t** buf_ = nullptr;
  uint32_t* bufLen_ = nullptr;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_SPILL_DATA_ITERATOR_H_
