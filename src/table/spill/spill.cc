/*
 * Collects rows into a linked list of index entries and, on the reader side, decodes those entries
 * and tests map entries against a read. A row passes through StartRow, AddData and FinishRow,
 * which share one current node, one descriptor and two 160-byte buffers whose lengths StartRow
 * resets. Value bytes go to the family's stream or into the row's own entry, and for small values
 * the choice is settled only in FinishRow. The static functions and FillSpillMapEntry use none of
 * that state.
 */
#include "table/spill/spill.h"

#include <cassert>
#include <cstring>
#include <new>

#include "common/trace.h"
#include "table/coding.h"

namespace velk::fs {

Spill::Spill(const int* familyIds, int nFamilies, const TableSchemaBase* schema,
             bool spillV2FormatEnabled)
    : arena_(ArenaDbg::TagSpill),
      families_(new FamilyWriter[nFamilies > 0 ? nFamilies : 1]),
      nFamilies_(nFamilies),
      schema_(schema),
      inMemMask_(static_cast<size_t>(nFamilies > 0 ? nFamilies : 0), false),
      fmtVersion_(spillV2FormatEnabled ? kSpillKeyEntryFmtVersion : 0) {
  assert(nFamilies >= 0 && nFamilies <= kSpillMaxFamilies);
  for (int i = 0; i < nFamilies; i++) {
    families_[i].id = familyIds[i];
    families_[i].fiov.Init(kSpillStreamBufSize);
    // A null schema, or a family the schema does not list, counts as not in-memory, so its values
    // follow the 32-byte rule.
    const SchemaFamily* sf = schema != nullptr ? schema->FindFamily(familyIds[i]) : nullptr;
    inMemMask_[static_cast<size_t>(i)] = sf != nullptr && sf->has_inmemory() && sf->inmemory();
  }
  curEntryData_ = new (arena_.AllocateAligned(sizeof(SpillKeyEntryDesc))) SpillKeyEntryDesc();
}

Spill::~Spill() {
  for (int i = 0; i < nFamilies_; i++) families_[i].fiov.ReleaseMem();
}

int Spill::FamilyIndex(int familyId) const {
  for (int i = 0; i < nFamilies_; i++) {
    if (families_[i].id == familyId) return i;
  }
  return -1;
}

FamilyWriter* Spill::FindFamilyWriter(int familyId) {
  int i = FamilyIndex(familyId);
  return i < 0 ? nullptr : &families_[i];
}

// Takes the node left over when the previous row had no values, or a fresh one from the arena.
// Clearing hdr sets both the value count and the inline length to 0, so old descriptor slots need
// no wiping.
void Spill::StartRow(const StringRef& key) {
  if (curEntry_ == nullptr) {
    curEntry_ = reinterpret_cast<IdxEntry*>(arena_.AllocateAligned(sizeof(IdxEntry)));
  }
  curEntry_->next = nullptr;
  curEntry_->data = StringRef();
  curEntry_->key.CopyMem(key, &arena_);
  curEntryData_->hdr = 0;
  inlineBufferLen_ = 0;
  autoInlineBufferLen_ = 0;
}

// Appends to the family's stream. The offset must be read before CopyIn, since it is where the
// value begins.
void Spill::WriteData(FamilyWriter* fw, SpillKeyEntryDesc::FamilyValue* fv, const char* data,
                      uint32_t len) {
  fv->idInlined &= 0x7fffffff;
  fv->offset = static_cast<uint32_t>(fw->fiov.CurrentOffset());
  fv->length = len;
  fw->fiov.CopyIn(data, len);
}

// The caller must have checked that len bytes still fit in the 160-byte buffer. The offset counts
// from the start of the row's inline bytes, not of the key entry.
void Spill::WriteDataInline(SpillKeyEntryDesc::FamilyValue* fv, const char* data, uint32_t len) {
  memcpy(inlineBuffer_ + inlineBufferLen_, data, len);
  fv->idInlined |= 0x80000000u;
  fv->offset = inlineBufferLen_;
  inlineBufferLen_ += len;
}

// An empty value succeeds without being recorded, so a row of empty values is dropped by
// FinishRow. In-memory families claim inline room at once, while small values of other families
// are only parked, because an in-memory value added later may need the room. Each family holds one
// parked offset, so a row may bring a family at most once.
bool Spill::AddData(int familyId, const StringRef& value) {
  if (value.empty()) return true;
  int fi = FamilyIndex(familyId);
  uint32_t n = curEntryData_->nFam();
  if (fi < 0 || n >= static_cast<uint32_t>(kSpillMaxRowValues) || value.size() > UINT32_MAX) {
    return false;
  }
  uint32_t len = static_cast<uint32_t>(value.size());
  FamilyWriter* fw = &families_[fi];
  totCFSize_ += len;
  SpillKeyEntryDesc::FamilyValue* fv = &curEntryData_->values[n];
  fv->idInlined = static_cast<uint32_t>(familyId) & 0x7fffffff;
  fv->offset = 0;
  fv->length = len;
  curEntryData_->set_nFam(n + 1);
  // Counts inlined bytes too, which lets the spill writer tell a family with no values from one
  // whose stream is empty because all its values were inlined.
  fw->sz += len;
  if (inMemMask_[static_cast<size_t>(fi)]) {
    if (inlineBufferLen_ + len <= kSpillMaxTotalInlineSz) {
      WriteDataInline(fv, value.data(), len);
    } else {
      WriteData(fw, fv, value.data(), len);
    }
  } else if (len <= kSpillMaxAutoInlineSz &&
             autoInlineBufferLen_ + inlineBufferLen_ + len <= kSpillMaxTotalInlineSz) {
    fw->autoInlineOff = static_cast<int>(autoInlineBufferLen_);
    memcpy(autoInlineBuffer_ + autoInlineBufferLen_, value.data(), len);
    autoInlineBufferLen_ += len;
  } else {
    WriteData(fw, fv, value.data(), len);
  }
  return true;
}

// Settles the parked values in family order, encodes the key entry into the arena and links the
// node into the list. Key count and key size grow only here, so a row without values leaves no
// trace in them.
void Spill::FinishRow(const RowMeta* meta) {
  uint32_t n = curEntryData_->nFam();
  if (n == 0) return;  // the node and its arena key copy are reused by the next row
  totKeySize_ += curEntry_->key.size();
  for (int i = 0; i < nFamilies_; i++) {
    FamilyWriter* fw = &families_[i];
    if (fw->autoInlineOff < 0) continue;
    for (uint32_t j = 0; j < n; j++) {
      SpillKeyEntryDesc::FamilyValue* fv = &curEntryData_->values[j];
      if (fv->id() != fw->id) continue;
      const char* parked = autoInlineBuffer_ + fw->autoInlineOff;
      // In-memory values may have taken room since this one was parked. With four parked values of
      // 32 bytes and then 100 in-memory bytes, the first parked value fits (132) and the other
      // three go to their streams (164 is over 160).
      if (inlineBufferLen_ + fv->length > kSpillMaxTotalInlineSz) {
        WriteData(fw, fv, parked, fv->length);
      } else {
        WriteDataInline(fv, parked, fv->length);
      }
      break;
    }
    fw->autoInlineOff = -1;
  }
  curEntryData_->set_inlineBufLen(inlineBufferLen_);
  if (fmtVersion_ > 0) {
    // Two values and 10 inline bytes give 4 + 24 + 10 = 38 bytes, with a header of 2 + 10 * 1024 =
    // 10242.
    size_t packed = curEntryData_->PackedSize();
    size_t total = packed + inlineBufferLen_;
    char* p = arena_.Allocate(total);
    EncodeFixed32(p, curEntryData_->hdr);
    for (uint32_t j = 0; j < n; j++) {
      const SpillKeyEntryDesc::FamilyValue& fv = curEntryData_->values[j];
      EncodeFixed32(p + 4 + 12 * j, fv.idInlined);
      EncodeFixed32(p + 8 + 12 * j, fv.offset);
      EncodeFixed32(p + 12 + 12 * j, fv.length);
    }
    if (inlineBufferLen_ > 0) memcpy(p + packed, inlineBuffer_, inlineBufferLen_);
    curEntry_->data = StringRef(p, total);
  } else {
    v0EntryData_.Clear();
    for (uint32_t j = 0; j < n; j++) {
      const SpillKeyEntryDesc::FamilyValue& fv = curEntryData_->values[j];
      SpillKeyEntry_FamilyValue* v = v0EntryData_.add_values();
      v->set_id(fv.id());
      v->set_offset(fv.offset);
      v->set_length(fv.length);
      v->set_inlined(fv.inlined());
    }
    if (inlineBufferLen_ > 0) v0EntryData_.set_inlinevalue(inlineBuffer_, inlineBufferLen_);
    // ByteSizeLong must come first, as the serialize call relies on the sizes it caches.
    size_t sz = v0EntryData_.ByteSizeLong();
    char* p = arena_.Allocate(sz > 0 ? sz : 1);
    v0EntryData_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p));
    curEntry_->data = StringRef(p, sz);
  }
  curEntry_->next = nullptr;
  if (lastEntry_ == nullptr) {
    firstEntry_ = curEntry_;
  } else {
    lastEntry_->next = curEntry_;
  }
  lastEntry_ = curEntry_;
  curEntry_ = nullptr;
  nKeys_++;
  if (meta != nullptr && meta->hasDeletes_) nKeysWithDelete_++;
}

// All checks come before the first write to kd, so a rejected entry leaves kd and inlineBuf
// untouched. The values' offsets and lengths are not checked here; whoever fetches the bytes must
// test them, as SpillKeyFamilyDataIterator does.
bool Spill::ParseKeyEntry(int fmtVersion, const StringRef& value, SpillKeyEntryDesc* kd,
                          char* inlineBuf) {
  if (fmtVersion == 0) {
    SpillKeyEntry e;
    if (!e.ParseFromArray(value.data(), static_cast<int>(value.size())) ||
        e.values_size() > kSpillMaxRowValues || e.inlinevalue().size() > kSpillMaxTotalInlineSz) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid key entry");
      return false;
    }
    kd->hdr = 0;
    kd->set_nFam(static_cast<uint32_t>(e.values_size()));
    kd->set_inlineBufLen(static_cast<uint32_t>(e.inlinevalue().size()));
    for (int i = 0; i < e.values_size(); i++) {
      const SpillKeyEntry_FamilyValue& v = e.values(i);
      kd->values[i].idInlined =
          (static_cast<uint32_t>(v.id()) & 0x7fffffff) | (v.inlined() ? 0x80000000u : 0);
      kd->values[i].offset = v.offset();
      kd->values[i].length = v.length();
    }
    if (inlineBuf != nullptr && !e.inlinevalue().empty()) {
      memcpy(inlineBuf, e.inlinevalue().data(), e.inlinevalue().size());
    }
    return true;
  }
  if (fmtVersion != 1 && fmtVersion != 2) {
    VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid fmtversion %d", fmtVersion);
    return false;
  }
  if (value.size() < 16) {
    VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid Key entry of sz %d",
                   static_cast<int>(value.size()));
    return false;
  }
  uint32_t hdr = DecodeFixed32(value.data());
  uint32_t nFam = hdr & 0x3ff;
  uint32_t inl = (hdr >> 10) & 0x3ff;
  size_t expected = 4 + 12 * static_cast<size_t>(nFam) + inl;
  if (value.size() != expected) {
    VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid Key entry sz %d found, expectedSz %d",
                   static_cast<int>(value.size()), static_cast<int>(expected));
    return false;
  }
  // The ten-bit header fields can say up to 1023, so a matching size is not enough: values has 64
  // slots and a caller's inline buffer 160 bytes.
  if (nFam > static_cast<uint32_t>(kSpillMaxRowValues) || inl > kSpillMaxTotalInlineSz) {
    VELK_GTRACE_AT(FileId::TableSpill, DB, Err,
                   "Invalid Key entry with %d values and %d inline bytes", static_cast<int>(nFam),
                   static_cast<int>(inl));
    return false;
  }
  kd->hdr = hdr;
  for (uint32_t i = 0; i < nFam; i++) {
    kd->values[i].idInlined = DecodeFixed32(value.data() + 4 + 12 * i);
    kd->values[i].offset = DecodeFixed32(value.data() + 8 + 12 * i);
    kd->values[i].length = DecodeFixed32(value.data() + 12 + 12 * i);
  }
  if (inlineBuf != nullptr && inl > 0) memcpy(inlineBuf, value.data() + 4 + 12 * nFam, inl);
  return true;
}

// Searches in a circle from the hint, so ids asked for in entry order are found at the first
// probe. The hint becomes i + 1 and may equal n; with 3 families a hint of 3 wraps to 0. A miss
// leaves it unchanged.
const SpillMapEntry_FamilyEntry* Spill::FindFamilyEntry(const SpillMapEntry* sme, int familyId,
                                                        int* lastUsedIndex) {
  int n = sme->families_size();
  if (n == 0) return nullptr;
  int start = *lastUsedIndex;
  if (start < 0) start = 0;
  start %= n;
  for (int k = 0; k < n; k++) {
    int i = (start + k) % n;
    if (sme->families(i).id() == familyId) {
      *lastUsedIndex = i + 1;
      return &sme->families(i);
    }
  }
  return nullptr;
}

// Marks each info whose family is both in the spill and named by the constraint and whose time
// range may meet the spill's. Marks set by earlier calls are not cleared.
bool Spill::CheckOverlapAndUpdateTimeConstraint(const ReadConstraint* constraint,
                                                const SpillMapEntry* sme, TimeConstraint* tc) {
  bool result = false;
  int smeHint = 0;
  size_t rcHint = 0;
  size_t nrc = constraint->families.size();
  for (TimeConstraint::Info& info : tc->infos) {
    const SpillMapEntry_FamilyEntry* fe = FindFamilyEntry(sme, info.familyId, &smeHint);
    if (fe == nullptr) continue;
    bool named = false;
    for (size_t k = 0; k < nrc; k++) {
      size_t i = (rcHint + k) % nrc;
      if (constraint->families[i].familyId == info.familyId) {
        named = true;
        rcHint = i + 1;
        break;
      }
    }
    if (!named) continue;
    // Both ranges include their ends: a kept range of 10 to 20 skips a spill of 21 to 30 but
    // overlaps one of 20 to 30. An entry without a range overlaps.
    if (fe->has_timerange()) {
      const TimeRange& tr = fe->timerange();
      if (info.timeRange.maxts_ < tr.mints() || tr.maxts() < info.timeRange.mints_) continue;
    }
    // With the upper bound opened, later calls on the same tc test this family only against
    // mints_.
    info.timeRange.maxts_ = INT64_MAX;
    info.overlaps = true;
    result = true;
  }
  return result;
}

// The main record must be read into e before its extension, because the extension is checked
// against the fid already in e.
int FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* e) {
  uint32_t key = kv.key().intkey();
  if (key == index) {
    if (!e->ParseFromString(kv.value())) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntry: parse failed");
      return 0;
    }
    if (!e->has_fid()) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntry: no fid");
      return 0;
    }
    for (int i = 0; i < e->families_size(); i++) {
      if (!e->families(i).has_id()) {
        VELK_GTRACE_AT(FileId::TableSpill, DB, Err,
                       "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return 0;
      }
    }
    return 1;
  }
  if (key == (index | 0x80000000u)) {
    if (!e->has_fid()) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntry: no fid");
      return 0;
    }
    SpillMapEntry extn;
    if (!extn.ParseFromString(kv.value())) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err,
                     "Invalid SpillMapEntry: parse failed for extn entry");
      return 0;
    }
    if (!extn.has_fid()) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntry: no fid in extn entry");
      return 0;
    }
    const FidMsg& a = e->fid();
    const FidMsg& b = extn.fid();
    if (a.cid() != b.cid() || a.cinum() != b.cinum() || a.uniq() != b.uniq()) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntries: fids mismatch");
      return 0;
    }
    if (!extn.has_bloom()) {
      VELK_GTRACE_AT(FileId::TableSpill, DB, Err, "Invalid SpillMapEntry: no bloom in extn entry");
      return 0;
    }
    VELK_GTRACE_AT(FileId::TableSpill, DB, Debug, "merging spillMapEntry %d spillFid %u.%u.%u",
                   static_cast<int>(index), a.cid(), a.cinum(), a.uniq());
    // The fids are equal by now, so an extension of just fid and bloom adds only the filter.
    // MergeFrom appends repeated fields rather than replacing them.
    e->MergeFrom(extn);
    return 1;
  }
  return 0;
}

}  // namespace velk::fs
