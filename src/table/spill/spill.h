// Spill: the in-memory form of one spill, a run of rows of one tablet or
// partition in strictly ascending key order, as the bulk loader collects it and
// the spill file writer lays it out. Each row is a key with at most one value
// per column family (the row's cell stream of that family). Keys and their key
// entries live in an arena; values go to one data stream per family, except
// small ones, which are kept inside the key entry (inlined): values of
// in-memory families whenever they fit, others of up to 32 bytes, at most 160
// inline bytes a row.
//
// Key entry format 2 (little-endian): a uint32 header {nFam bits 0-9,
// inlineBufLen bits 10-19, the rest 0}; nFam times {uint32 id | inlined << 31,
// uint32 offset, uint32 length}; the inline bytes. Format 0 is the serialized
// SpillKeyEntry message. A reader learns the format from the spill map entry.
//
// Building: StartRow, AddData per family value, FinishRow; one thread at a time.
// The static functions are the reader side: they check everything they read.
#ifndef VELK_TABLE_SPILL_SPILL_H_
#define VELK_TABLE_SPILL_SPILL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/arena.h"
#include "common/string_ref.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "table/fixed_iov_writer.h"
#include "table/table_schema_base.h"

namespace velk::fs {

constexpr uint32_t kSpillMaxAutoInlineSz = 32;
constexpr uint32_t kSpillMaxTotalInlineSz = 160;
constexpr uint32_t kSpillKeyEntryFmtVersion = 2;
constexpr int kSpillMaxFamilies = 256;
constexpr int kSpillMaxRowValues = 64;
constexpr size_t kSpillStreamBufSize = 8192;

// The descriptor of a key entry: the packed form of format 2, with room for
// the 64 values a row may have.
struct SpillKeyEntryDesc {
  struct FamilyValue {
    uint32_t idInlined;  // bits 0-30 id, bit 31 inlined
    uint32_t offset;
    uint32_t length;
    int id() const { return static_cast<int>(idInlined & 0x7fffffff); }
    bool inlined() const { return (idInlined >> 31) != 0; }
  };
  uint32_t hdr = 0;
  FamilyValue values[kSpillMaxRowValues];

  uint32_t nFam() const { return hdr & 0x3ff; }
  uint32_t inlineBufLen() const { return (hdr >> 10) & 0x3ff; }
  void set_nFam(uint32_t n) { hdr = (hdr & ~0x3ffu) | (n & 0x3ff); }
  void set_inlineBufLen(uint32_t n) { hdr = (hdr & ~(0x3ffu << 10)) | ((n & 0x3ff) << 10); }
  size_t PackedSize() const { return 4 + 12 * static_cast<size_t>(nFam()); }
};
static_assert(sizeof(SpillKeyEntryDesc) == 4 + 12 * kSpillMaxRowValues);

struct RowMeta {
  bool hasDeletes_ = false;
};

struct IdxEntry {
  StringRef key;
  StringRef data;  // the key entry
  IdxEntry* next;
};

struct FamilyWriter {
  int id = 0;
  int autoInlineOff = -1;
  uint64_t sz = 0;
  FixedIOVWriter fiov;
};

// Reader-side structures: the families and times a read wants, and per family
// the time range it keeps and whether a spill may hold cells for it.
struct DBTimeRange {
  int64_t mints_ = 0;
  int64_t maxts_ = 0;
};
struct FamilyConstraint {
  int familyId = 0;
  int64_t minTimestamp = 0;
  int64_t maxTimestamp = INT64_MAX;
};
struct ReadConstraint {
  std::vector<FamilyConstraint> families;
};
struct TimeConstraint {
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
    bool overlaps = false;
  };
  std::vector<Info> infos;
};

class Spill {
 public:
  Spill(const int* familyIds, int nFamilies, const TableSchemaBase* schema,
        bool spillV2FormatEnabled);
  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  void StartRow(const StringRef& key);
  // False (nothing recorded) for a family outside the spill or a 65th value.
  bool AddData(int familyId, const StringRef& value);
  void FinishRow(const RowMeta* meta);

  uint64_t NumKeys() const { return nKeys_; }
  uint64_t NumKeysWithDelete() const { return nKeysWithDelete_; }
  uint64_t CFSize() const { return totCFSize_; }
  uint64_t Size() const { return totKeySize_ + totCFSize_; }
  StringRef FirstKey() const { return firstEntry_ ? firstEntry_->key : StringRef(); }
  StringRef LastKey() const { return lastEntry_ ? lastEntry_->key : StringRef(); }
  uint32_t GetFmtVersion() const { return fmtVersion_; }
  int GetNumFamilies() const { return nFamilies_; }
  FamilyWriter* GetFamilyWriter(int index) { return &families_[index]; }
  const FamilyWriter* GetFamilyWriter(int index) const { return &families_[index]; }
  FamilyWriter* FindFamilyWriter(int familyId);
  const TableSchemaBase* GetSchema() const { return schema_; }
  const IdxEntry* GetFirstEntry() const { return firstEntry_; }
  const IdxEntry* GetLastEntry() const { return lastEntry_; }

  // Reader side. ParseKeyEntry fills kd and, when inlineBuf is given (room for
  // kSpillMaxTotalInlineSz bytes), copies the inline bytes; false for an entry
  // that is malformed or exceeds 64 values or 160 inline bytes.
  static bool ParseKeyEntry(int fmtVersion, const StringRef& value, SpillKeyEntryDesc* kd,
                            char* inlineBuf);
  static const SpillMapEntry_FamilyEntry* FindFamilyEntry(const SpillMapEntry* sme, int familyId,
                                                          int* lastUsedIndex);
  static bool CheckOverlapAndUpdateTimeConstraint(const ReadConstraint* constraint,
                                                  const SpillMapEntry* sme, TimeConstraint* tc);

 private:
  int FamilyIndex(int familyId) const;
  void WriteData(FamilyWriter* fw, SpillKeyEntryDesc::FamilyValue* fv, const char* data,
                 uint32_t len);
  void WriteDataInline(SpillKeyEntryDesc::FamilyValue* fv, const char* data, uint32_t len);

  Arena arena_;
  IdxEntry* firstEntry_ = nullptr;
  IdxEntry* lastEntry_ = nullptr;
  uint64_t nKeys_ = 0;
  uint64_t nKeysWithDelete_ = 0;
  uint64_t totCFSize_ = 0;
  uint64_t totKeySize_ = 0;
  std::unique_ptr<FamilyWriter[]> families_;
  int nFamilies_ = 0;
  IdxEntry* curEntry_ = nullptr;
  SpillKeyEntryDesc* curEntryData_ = nullptr;
  SpillKeyEntry v0EntryData_;
  char inlineBuffer_[kSpillMaxTotalInlineSz];
  uint32_t inlineBufferLen_ = 0;
  char autoInlineBuffer_[kSpillMaxTotalInlineSz];
  uint32_t autoInlineBufferLen_ = 0;
  const TableSchemaBase* schema_;
  std::vector<bool> inMemMask_;
  uint32_t fmtVersion_;
};

// Reads one record of a table's spill map into e: the main record of spill
// `index` (intKey == index) or its extension (intKey == index | 0x80000000),
// which adds the bloom filter. 1 on success, 0 on failure or for a record of
// another spill.
int FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* e);

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_SPILL_H_
