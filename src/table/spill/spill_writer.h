// SpillWriter: lays one Spill out as a spill file and hands the file out as a
// sequence of write regions, one per GetNextWriteRegion call, until a region
// marked writeDone: the family data first (then a flush mark), the 12-byte
// header, the key index (index block, data blocks), the serialized spill map
// entry, the bloom filter of a sorted bucket (then a flush mark), and a last
// step that completes the entry with usage and bloom.
//
// File layout of a new file (little-endian, H = 12 with a header, else 0):
//   0                   header {magic "SPIL", keyIndexLength, spillIndex:8 |
//                       smeSize:16 << 8}
//   H                   key index (ldbIdxLength bytes of index block, then the
//                       data blocks ending with an 8-byte empty block)
//   H + keyIdxLength    the serialized SpillMapEntry (smeSize <= 2016 bytes)
//   then                the bloom bits (sorted bucket only, at bloomOffset)
//   cfOffset            family data: 512 KiB when the index part fits below it,
//                       else the index part rounded up to 64 KiB; a compressed
//                       family starts and ends on 64 KiB boundaries.
// Regions point into the spill's streams and the writer's own buffers: the
// spill and the writer must outlive the writing. One thread at a time.
#ifndef VELK_TABLE_SPILL_SPILL_WRITER_H_
#define VELK_TABLE_SPILL_SPILL_WRITER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/spill/block_handle.h"
#include "table/spill/bloom_filter.h"
#include "table/spill/ldb_table_builder.h"
#include "table/spill/ldb_table_writer.h"
#include "table/spill/spill.h"
#include "table/spill/spill_write_region.h"

namespace velk::fs {

constexpr uint32_t kSpillFileReservedSizeForIndex = 524288;
constexpr uint32_t kSpillFileMaxSize = 4194304;
constexpr uint32_t kSpillMapEntryMaxBytes = 2016;
constexpr uint32_t kSpillBloomMaxBytes = 1000;
constexpr uint32_t kSpillDataBlockSize = 8192;
constexpr uint32_t kSortedBucketBloomBitsPerKey = 7;
constexpr uint32_t kSortedBucketBloomMaxBytes = 524288;
constexpr uint32_t SpillHeaderMagic = 0x4c495053;
constexpr uint32_t kSpillHeaderSize = 12;
constexpr uint32_t kSpillClusterSize = 65536;

// The time range of each family's cells, filled by the bulk loader.
struct FamilyInfoBuilder {
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
  };
  std::vector<Info> infos;
  // The Info of a family, searched from *hint round the list; null when absent.
  const Info* Find(int familyId, size_t* hint) const;
};

struct DBSpaceUsage {
  uint64_t numLogicalBlocks_ = 0;
  uint64_t numPhysicalBlocks_ = 0;
  uint64_t numRows_ = 0;
  uint64_t numRowsWithDelete_ = 0;
  bool hasValidRowsWithDelete_ = true;
};

struct SpillHeader {
  uint32_t magic = SpillHeaderMagic;
  uint32_t keyIndexLength = 0;
  uint32_t spillIndex = 0;  // low 8 bits are written
  uint32_t smeSize = 0;     // 16 bits are written
  // The 12 bytes as they go to the file.
  void Encode(char out[kSpillHeaderSize]) const;
};

class SpillWriter {
 public:
  enum SpillWriterState {
    StateUpdateSpillFid = 0,
    StateGetFamily = 1,
    StateGetSpillHeader = 2,
    StateGetKeyIndex = 3,
    StateGetSpillMapEntry = 4,
    StateCreateBloomFilterInSortedBucket = 5,
    StateUpdateSpillMapEntry = 6,
  };

  // The bloom filter of a spill of nKeys keys: bits per key and length in bytes.
  static void BloomSizing(uint64_t nKeys, bool isSortedBucket, uint32_t* bitsPerKey, uint32_t* len);

  SpillWriter() = default;
  ~SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  void Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
            const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
            const FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
            bool shouldLocalizeSpillMapEntry, bool isSortedBucket, bool* createNewSpill);
  void UpdateSpillFid(const FidMsg* spillFid);
  // 0 with *r the next region; 7 (E2BIG) when the spill map entry would not fit
  // its 2016 reserved bytes (the spill cannot be written as it is).
  int GetNextWriteRegion(SpillWriteRegion* r);
  void AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks);

  const SpillMapEntry* GetSpillMapEntry() const { return spillEntry_.get(); }
  const SpillMapEntry* GetSpillMapEntryExtn() const {
    return spillEntryExtnValid_ ? spillEntryExtn_.get() : nullptr;
  }
  const DBSpaceUsage& GetSpillUsage() const { return spillUsage_; }
  bool GetAddSpillHeader() const { return addSpillHeader_; }
  uint32_t GetSpillHeaderSmeSize() const { return spillHdr_.smeSize; }
  const char* GetState() const;
  void FreeMem();

  // Layout facts, for the consumer and tests.
  uint32_t keyIndexOffset() const { return keyIndexOffset_; }
  uint32_t keyIndexSize() const { return keyIndexSize_; }
  uint64_t cfStart() const { return cfStart_; }
  const BloomFilter& bloom() const { return bloom_; }

 private:
  void GetFamilyRegion(SpillWriteRegion* r);
  int GetSpillHeaderRegion(SpillWriteRegion* r);
  void GetKeyIndexRegion(SpillWriteRegion* r);
  void UpdateSpillMapEntry(SpillWriteRegion* r);
  static uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

  const FidMsg* segFid_ = nullptr;
  uint32_t spillId_ = 0;
  const FamilyInfoBuilder* familyInfoBuilder_ = nullptr;
  Spill* spill_ = nullptr;
  SpillWriterState state_ = StateUpdateSpillFid;
  SpillWriterState nextState_ = StateUpdateSpillFid;
  FidMsg spillFid_;
  DBSpaceUsage spillUsage_;
  int familyIdx_ = 0;
  size_t familyInfoHint_ = 0;
  SpillHeader spillHdr_;
  char spillHdrBytes_[kSpillHeaderSize] = {};
  uint32_t spillHdrSize_ = 0;
  bool addSpillHeader_ = false;
  bool spillEntryExtnValid_ = false;
  bool canSplitSpillMapEntry_ = false;
  bool spillMapUsageUpdated_ = false;
  bool ldbWriterInitDone_ = false;
  bool shouldLocalizeSpillMapEntry_ = false;
  bool isSortedBucket_ = false;
  std::unique_ptr<SpillMapEntry> spillEntry_;
  std::unique_ptr<SpillMapEntry> spillEntryExtn_;
  // The bloom bits, sized for this spill (at most 524288 bytes).
  std::vector<char> bloomBuf_;
  uint32_t bloomBitsPerKey_ = 0;
  BloomFilter bloom_;
  uint32_t bloomOffset_ = 0;
  uint32_t bloomLen_ = 0;
  uint32_t keyIndexOffset_ = 0;
  uint32_t keyIndexSize_ = 0;
  uint32_t keyIndexSizeWithHeader_ = 0;
  uint64_t cfOffset_ = 0;
  uint64_t cfStart_ = 0;
  std::unique_ptr<LDBTableBuilder> ldbTable_;
  LDBTableWriter ldbTableWriter_;
  BlockHandle idxHandle_;
  bool ldbWriteDone_ = false;
  char smeBuf_[kSpillMapEntryMaxBytes] = {};
  uint32_t smeSize_ = 0;
  iovec oneIov_ = {};
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_SPILL_WRITER_H_
