/*
 * Walks the decoded descriptor of one row and copies each value out of the entry's inline bytes or
 * the family's stream, so a row must be set before GetNext is called and the Spill must outlive
 * the walk.
 */
#include "table/spill/spill_data_iterator.h"

#include <cstdlib>
#include <cstring>

#include "table/iov_handler.h"

namespace velk::fs {

// Format 0 is refused because inline_ is located by the packed layout. Failure leaves a value
// count of 0, so GetNext then ends at once.
bool SpillKeyFamilyDataIterator::SetSpillIdxEntry(Spill* spill, const IdxEntry* entry,
                                                  uint8_t** buf, uint32_t* bufLen) {
  spill_ = spill;
  buf_ = buf;
  bufLen_ = bufLen;
  familyIndex_ = 0;
  desc_.hdr = 0;
  if (!Spill::ParseKeyEntry(static_cast<int>(spill->GetFmtVersion()), entry->data, &desc_,
                            nullptr) ||
      spill->GetFmtVersion() == 0) {
    desc_.hdr = 0;
    return false;
  }
  inline_ = entry->data.data() + desc_.PackedSize();
  return true;
}

// Also returns false for a value that reaches outside its source and for a failed allocation. data
// points into *buf, which the next call may overwrite or free.
bool SpillKeyFamilyDataIterator::GetNext(uint32_t* id, StringRef* data) {
  while (familyIndex_ < desc_.nFam()) {
    const SpillKeyEntryDesc::FamilyValue& fv = desc_.values[familyIndex_++];
    uint32_t len = fv.length;
    const char* src = nullptr;
    FamilyWriter* fw = nullptr;
    if (fv.inlined()) {
      // Summed in 64 bits: offset 0xfffffff0 plus length 0x20 would wrap to 0x10 in 32.
      if (static_cast<uint64_t>(fv.offset) + len > desc_.inlineBufLen()) return false;
      src = inline_ + fv.offset;
    } else {
      fw = spill_->FindFamilyWriter(fv.id());
      if (fw == nullptr || static_cast<uint64_t>(fv.offset) + len > fw->fiov.CurrentOffset()) {
        return false;
      }
    }
    if (*buf_ == nullptr || *bufLen_ < len) {
      free(*buf_);
      uint64_t cap = 2 * static_cast<uint64_t>(len > 0 ? len : 1);
      if (cap > UINT32_MAX) cap = UINT32_MAX;
      *buf_ = static_cast<uint8_t*>(malloc(cap));
      *bufLen_ = *buf_ == nullptr ? 0 : static_cast<uint32_t>(cap);
      if (*buf_ == nullptr) return false;
    }
    if (src != nullptr) {
      memcpy(*buf_, src, len);
    } else {
      IOVHandler h;
      h.Init(fw->fiov.vecs(), fw->fiov.NVecsUsed(), static_cast<int>(fw->fiov.CurrentOffset()));
      h.CopyOut(*buf_, static_cast<int>(len), static_cast<int>(fv.offset));
    }
    *id = static_cast<uint32_t>(fv.id());
    *data = StringRef(reinterpret_cast<const char*>(*buf_), len);
    return true;
  }
  return false;
}

}  // namespace velk::fs
