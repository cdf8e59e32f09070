/*
 * Lays out one spill as a sequence of regions and builds the map entry that describes it. Init
 * builds the bloom filter and key index, picks the offsets, and either appends to the old spill
 * file or asks for a new one, whose fid the caller must pass to UpdateSpillFid before the first
 * region. GetNextWriteRegion then steps through the family streams, header, key index, map entry
 * and bloom filter. A last step without bytes adds usage and bloom to the in-memory map entry.
 */
#include "table/spill/spill_writer.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "common/trace.h"
#include "table/coding.h"

namespace velk::fs {

// Starts at the hint and wraps, so lookups in the order of infos hit at once; a miss returns null
// and keeps the hint.
const FamilyInfoBuilder::Info* FamilyInfoBuilder::Find(int familyId, size_t* hint) const {
  size_t n = infos.size();
  for (size_t k = 0; k < n; k++) {
    size_t i = (*hint + k) % n;
    if (infos[i].familyId == familyId) {
      *hint = i + 1;
      return &infos[i];
    }
  }
  return nullptr;
}

// The third word holds the low 8 bits of spillIndex and 16 bits of smeSize: index 3 and size 200
// give 3 + 200 * 256 = 51203. An index of 257 is stored as 1.
void SpillHeader::Encode(char out[kSpillHeaderSize]) const {
  EncodeFixed32(out, magic);
  EncodeFixed32(out + 4, keyIndexLength);
  EncodeFixed32(out + 8, (spillIndex & 0xff) | ((smeSize & 0xffff) << 8));
}

SpillWriter::~SpillWriter() = default;

// A sorted bucket scales the filter's length with the number of keys, between a lower and an upper
// bound. Other spills use a fixed length and spread its bits over the keys, so 8 keys get
// kSpillBloomMaxBytes bits each; below 2 keys the division is skipped, which also covers 0.
void SpillWriter::BloomSizing(uint64_t nKeys, bool isSortedBucket, uint32_t* bitsPerKey,
                              uint32_t* len) {
  if (isSortedBucket) {
    *bitsPerKey = kSortedBucketBloomBitsPerKey;
    uint64_t n = nKeys * kSortedBucketBloomBitsPerKey / 8;
    if (n < kSpillBloomMaxBytes) n = kSpillBloomMaxBytes;
    if (n > kSortedBucketBloomMaxBytes) n = kSortedBucketBloomMaxBytes;
    *len = static_cast<uint32_t>(n);
  } else {
    *len = kSpillBloomMaxBytes;
    uint64_t bits = 8 * static_cast<uint64_t>(kSpillBloomMaxBytes);
    *bitsPerKey = static_cast<uint32_t>(nKeys < 2 ? bits : bits / nKeys);
  }
}

const char* SpillWriter::GetState() const {
  switch (state_) {
    case StateUpdateSpillFid:
      return "StateUpdateSpillFid";
    case StateGetFamily:
      return "StateGetFamily";
    case StateGetSpillHeader:
      return "StateGetSpillHeader";
    case StateGetKeyIndex:
      return "StateGetKeyIndex";
    case StateGetSpillMapEntry:
      return "StateGetSpillMapEntry";
    case StateCreateBloomFilterInSortedBucket:
      return "StateCreateBloomFilterInSortedBucket";
    case StateUpdateSpillMapEntry:
      return "StateUpdateSpillMapEntry";
    default:
      return "Invalid";
  }
}

// The index is built here rather than when it is written, because its size decides the offsets and
// whether the spill fits into the old file. The pointers to the spill, segFid and
// familyInfoBuilder are kept and must stay valid until the last region.
void SpillWriter::Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
                       const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
                       const FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
                       bool shouldLocalizeSpillMapEntry, bool isSortedBucket,
                       bool* createNewSpill) {
  if (segFid != nullptr) {
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "Init writing the spill for segfid %u.%u.%u, spillId %u", segFid->cid(),
                   segFid->cinum(), segFid->uniq(), spillId);
  }
  spill_ = spill;
  segFid_ = segFid;
  spillId_ = spillId;
  familyInfoBuilder_ = familyInfoBuilder;
  familyInfoHint_ = 0;
  state_ = nextState_ = StateUpdateSpillFid;
  spillUsage_ = DBSpaceUsage();
  addSpillHeader_ = addSpillHeader;
  canSplitSpillMapEntry_ = canSplitSpillMapEntry;
  shouldLocalizeSpillMapEntry_ = shouldLocalizeSpillMapEntry;
  isSortedBucket_ = isSortedBucket;
  spillEntryExtnValid_ = false;
  spillMapUsageUpdated_ = false;
  ldbWriterInitDone_ = false;
  ldbWriteDone_ = false;
  familyIdx_ = 0;
  spillEntry_ = std::make_unique<SpillMapEntry>();
  spillEntryExtn_ = std::make_unique<SpillMapEntry>();
  spillHdr_ = SpillHeader();
  smeSize_ = 0;

  BloomSizing(spill->NumKeys(), isSortedBucket, &bloomBitsPerKey_, &bloomLen_);
  bloomBuf_.assign(bloomLen_, 0);
  bloom_.Init(bloomBuf_.data(), bloomLen_, bloomBitsPerKey_);

  ldbTable_ = std::make_unique<LDBTableBuilder>(kSpillDataBlockSize);
  for (const IdxEntry* e = spill->GetFirstEntry(); e != nullptr; e = e->next) {
    bloom_.AddKey(e->key);
    ldbTable_->Add(e->key, e->data);
  }
  keyIndexSize_ = ldbTable_->Finish();

  keyIndexSizeWithHeader_ = keyIndexSize_;
  // The map entry's real size is known only after the families are laid out, so the largest
  // allowed size is set aside.
  if (addSpillHeader) keyIndexSizeWithHeader_ += kSpillHeaderSize + kSpillMapEntryMaxBytes;
  if (isSortedBucket) keyIndexSizeWithHeader_ += bloomLen_;
  spillHdrSize_ = addSpillHeader ? kSpillHeaderSize : 0;

  // Indexes go below kSpillFileReservedSizeForIndex and family data above it, so appending needs
  // room in both parts, besides a cid shared with the segment and a spillId other than 1.
  bool append = oldSpillFid != nullptr && spillId != 1 && segFid != nullptr &&
                segFid->cid() == oldSpillFid->cid() &&
                RoundUp(oldCFEnd, kSpillClusterSize) + spill->CFSize() <= kSpillFileMaxSize &&
                RoundUp(oldKeyIdxEnd, kSpillDataBlockSize) + keyIndexSizeWithHeader_ <=
                    kSpillFileReservedSizeForIndex;
  if (append) {
    *createNewSpill = false;
    // keyIndexOffset_ is where the index itself starts; the header fills the kSpillHeaderSize
    // bytes before it.
    keyIndexOffset_ =
        spillHdrSize_ + static_cast<uint32_t>(RoundUp(oldKeyIdxEnd, kSpillDataBlockSize));
    cfOffset_ =
        oldCFEnd == 0 ? kSpillFileReservedSizeForIndex : RoundUp(oldCFEnd, kSpillClusterSize);
    cfStart_ = cfOffset_;
    UpdateSpillFid(oldSpillFid);
  } else {
    *createNewSpill = true;
    keyIndexOffset_ = spillHdrSize_;
    cfOffset_ = keyIndexSizeWithHeader_ < kSpillFileReservedSizeForIndex
                    ? kSpillFileReservedSizeForIndex
                    : RoundUp(keyIndexSizeWithHeader_, kSpillClusterSize);
    cfStart_ = cfOffset_;
  }
}

// Init calls this itself when it appends; for a new file the caller must do so before the first
// GetNextWriteRegion. It clears the map entry, so it has to come before families are added.
void SpillWriter::UpdateSpillFid(const FidMsg* spillFid) {
  assert(state_ == StateUpdateSpillFid);
  spillFid_ = *spillFid;
  spillEntry_->Clear();
  *spillEntry_->mutable_fid() = *spillFid;
  spillEntry_->set_bloombitsperkey(bloomBitsPerKey_);
  spillEntry_->set_keyidxoffset(keyIndexOffset_);
  spillEntry_->set_keyidxlength(keyIndexSize_);
  spillEntry_->set_ldbidxlength(ldbTable_->GetLDBIndexLength());
  spillEntry_->set_keyidxfmtversion(spill_->GetFmtVersion());
  if (isSortedBucket_) {
    spillEntry_->set_bloomlength(bloomLen_);
    // Provisional: the map entry goes between the index and the filter, and its size is not known
    // yet.
    spillEntry_->set_bloomoffset(static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_));
  }
  familyIdx_ = 0;
  nextState_ = StateGetFamily;
  if (segFid_ != nullptr) {
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "Updating the spillfid %u.%u.%u for segfid %u.%u.%u", spillFid->cid(),
                   spillFid->cinum(), spillFid->uniq(), segFid_->cid(), segFid_->cinum(),
                   segFid_->uniq());
  }
}

void SpillWriter::AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks) {
  spillUsage_.numPhysicalBlocks_ += numPhysicalBlocks;
  spillUsage_.numLogicalBlocks_ += numLogicalBlocks;
}

// Hands out one family stream per call, in the spill's family order, and adds that family to the
// map entry. Once no family is left it returns an empty region that carries the flush mark.
void SpillWriter::GetFamilyRegion(SpillWriteRegion* r) {
  int n = spill_->GetNumFamilies();
  for (; familyIdx_ < n; familyIdx_++) {
    FamilyWriter* fw = spill_->GetFamilyWriter(familyIdx_);
    if (fw->sz == 0) continue;
    SpillMapEntry_FamilyEntry* fe = spillEntry_->add_families();
    fe->set_id(fw->id);
    if (spill_->GetFmtVersion() > 0 && familyInfoBuilder_ != nullptr) {
      const FamilyInfoBuilder::Info* info = familyInfoBuilder_->Find(fw->id, &familyInfoHint_);
      // A family without a range (all its cells at the default version) has
      // no time range: readers take a missing range as "may overlap".
      if (info != nullptr && info->timeRange.mints_ <= info->timeRange.maxts_) {
        fe->mutable_timerange()->set_mints(info->timeRange.mints_);
        fe->mutable_timerange()->set_maxts(info->timeRange.maxts_);
        VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                       "Set time range %lld %lld for famId %d %u.%u.%u",
                       static_cast<long long>(info->timeRange.mints_),
                       static_cast<long long>(info->timeRange.maxts_), fw->id, spillFid_.cid(),
                       spillFid_.cinum(), spillFid_.uniq());
      }
    }
    // A fully inlined family keeps its map entry, without offset or length, so a lookup by family
    // id still finds it.
    uint64_t len = fw->fiov.CurrentOffset();
    if (len == 0) continue;  // every value of the family was inlined
    bool compress = false;
    uint8_t ctype = 0;
    const SchemaFamily* sf =
        spill_->GetSchema() != nullptr ? spill_->GetSchema()->FindFamily(fw->id) : nullptr;
    if (sf != nullptr && sf->has_compression() && sf->compression() != FCT_OFF) {
      compress = true;
      ctype = static_cast<uint8_t>(sf->compression());
    }
    uint32_t padLen = 0;
    // A compressed stream starts on a cluster boundary and is padded to the next, so no other
    // stream shares its clusters; one cluster plus 1 byte of data gets a cluster less 1 byte of
    // padding. Other streams start directly at cfOffset_.
    if (compress) {
      cfOffset_ = RoundUp(cfOffset_, kSpillClusterSize);
      padLen =
          static_cast<uint32_t>(RoundUp(cfOffset_ + len, kSpillClusterSize) - (cfOffset_ + len));
    }
    fe->set_offset(static_cast<uint32_t>(cfOffset_));
    fe->set_length(static_cast<uint32_t>(len));
    r->offset = cfOffset_;
    r->len = static_cast<uint32_t>(len);
    r->padLen = padLen;
    r->iovs = fw->fiov.vecs();
    r->numIov = static_cast<uint32_t>(fw->fiov.NVecsUsed());
    r->canCompress = compress ? 1 : 0;
    r->compressorType = ctype;
    r->markCompressFailed = compress ? 0 : 1;
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u", spillFid_.cid(),
                   spillFid_.cinum(), spillFid_.uniq(), static_cast<unsigned long long>(cfOffset_),
                   r->len, padLen);
    cfOffset_ += len + padLen;
    // The return skips the loop's own increment; without this the next call would hand out the
    // same family again.
    familyIdx_++;
    nextState_ = StateGetFamily;
    return;
  }
  VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug, "SpillWrite: fid %u.%u.%u family write done",
                 spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq());
  r->needFlush = 1;
  nextState_ = StateGetSpillHeader;
}

// Runs once all families are in the map entry, so the size measured here is the one used in the
// file. Without a spill header it writes nothing but still measures the entry and sets up the
// index writer.
int SpillWriter::GetSpillHeaderRegion(SpillWriteRegion* r) {
  FidMsg* fid = spillEntry_->mutable_fid();
  if (shouldLocalizeSpillMapEntry_ && segFid_ != nullptr && fid->cid() == segFid_->cid()) {
    fid->set_cid(0xffffffff);
  }
  if (isSortedBucket_) fid->set_cid(0xffffffff);
  // bloomOffset is a fixed-width field already present, so setting it after
  // the size is known keeps the size.
  size_t sz = spillEntry_->ByteSizeLong();
  if (sz > kSpillMapEntryMaxBytes) {
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Err,
                   "SpillWrite: spill map entry of %u bytes for fid %u.%u.%u exceeds %u",
                   static_cast<unsigned>(sz), spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                   kSpillMapEntryMaxBytes);
    return E2BIG;
  }
  smeSize_ = static_cast<uint32_t>(sz);
  if (isSortedBucket_) {
    // With the index at 1000, 500 bytes long, and an entry of 80 bytes, the filter goes to 1580.
    bloomOffset_ = keyIndexOffset_ + keyIndexSize_ + smeSize_;
    spillEntry_->set_bloomoffset(static_cast<int32_t>(bloomOffset_));
    assert(spillEntry_->ByteSizeLong() == sz);
  }
  spillHdr_.smeSize = smeSize_;
  if (addSpillHeader_) {
    spillHdr_.spillIndex = spillId_;
    spillHdr_.keyIndexLength = keyIndexSize_;
    spillHdr_.Encode(spillHdrBytes_);
    // These bytes are fixed here, before UpdateSpillMapEntry adds usage and bloom, so the copy in
    // the file has neither.
    spillEntry_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(smeBuf_));
    // A member, as the region still points to it after the return. The map entry and bloom steps
    // reuse it, so each region must be consumed before the next call.
    oneIov_ = {spillHdrBytes_, kSpillHeaderSize};
    r->offset = keyIndexOffset_ - kSpillHeaderSize;
    r->len = kSpillHeaderSize;
    r->iovs = &oneIov_;
    r->numIov = 1;
    r->markCompressFailed = 1;
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u", spillFid_.cid(),
                   spillFid_.cinum(), spillFid_.uniq(), static_cast<unsigned>(r->offset), r->len);
  }
  ldbTableWriter_.Init(ldbTable_.get(), &spillFid_, keyIndexOffset_, &idxHandle_);
  ldbWriterInitDone_ = true;
  nextState_ = StateGetKeyIndex;
  return 0;
}

// Passes on the index writer's regions until it reports its last, then spends one more call on an
// empty region to move to the map entry.
void SpillWriter::GetKeyIndexRegion(SpillWriteRegion* r) {
  if (ldbWriteDone_) {
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "SpillWrite done writing keyindex fid %u.%u.%u", spillFid_.cid(),
                   spillFid_.cinum(), spillFid_.uniq());
    nextState_ = StateGetSpillMapEntry;
    return;
  }
  ldbTableWriter_.GetNextWriteRegion(r);
  // writeDone here ends only the index; left set, it would make WriteSpillFile stop before the map
  // entry and bloom filter.
  if (r->writeDone) ldbWriteDone_ = true;
  r->needFlush = 0;
  r->writeDone = 0;
  VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                 "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u", spillFid_.cid(),
                 spillFid_.cinum(), spillFid_.uniq(), static_cast<unsigned>(r->offset), r->len,
                 r->padLen);
  nextState_ = StateGetKeyIndex;
}

// Completes the in-memory map entry and writes no bytes. nextState_ stays put, so a repeated call
// lands here again, and spillMapUsageUpdated_ keeps the rows from being added twice.
void SpillWriter::UpdateSpillMapEntry(SpillWriteRegion* r) {
  if (!spillMapUsageUpdated_) {
    spillUsage_.numRows_ += spill_->NumKeys();
    spillUsage_.numRowsWithDelete_ += spill_->NumKeysWithDelete();
    spillMapUsageUpdated_ = true;
  }
  SpaceUsage* u = spillEntry_->mutable_usage();
  u->set_numlogicalblocks(static_cast<int64_t>(spillUsage_.numLogicalBlocks_));
  u->set_numphysicalblocks(static_cast<int64_t>(spillUsage_.numPhysicalBlocks_));
  u->set_numrows(static_cast<int64_t>(spillUsage_.numRows_));
  if (spillUsage_.hasValidRowsWithDelete_) {
    u->set_numrowswithdelete(static_cast<int64_t>(spillUsage_.numRowsWithDelete_));
  }
  size_t bloomBytes = bloomLen_ < kSpillBloomMaxBytes ? bloomLen_ : kSpillBloomMaxBytes;
  // If entry and filter together would be too large, the filter moves to an extension record. That
  // record repeats the fid because FillSpillMapEntry compares the two before merging.
  if (spill_->GetFmtVersion() > 0 && canSplitSpillMapEntry_ &&
      spillEntry_->ByteSizeLong() + kSpillBloomMaxBytes > kSpillMapEntryMaxBytes - 1) {
    spillEntryExtn_->Clear();
    *spillEntryExtn_->mutable_fid() = spillEntry_->fid();
    spillEntryExtn_->set_bloom(bloomBuf_.data(), bloomBytes);
    spillEntryExtnValid_ = true;
    VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                   "splitting spillMapEntry %d spillFid %u.%u.%u size %d",
                   static_cast<int>(spillId_), spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                   static_cast<int>(spillEntry_->ByteSizeLong()));
  } else {
    spillEntry_->set_bloom(bloomBuf_.data(), bloomBytes);
  }
  r->writeDone = 1;
}

// Carries out the step chosen by the previous call and lets it choose the next. A region of length
// 0 is normal: the step had nothing to write, which does not mean the writer is done.
int SpillWriter::GetNextWriteRegion(SpillWriteRegion* r) {
  *r = SpillWriteRegion();
  state_ = nextState_;
  switch (state_) {
    case StateUpdateSpillFid:
    case StateGetFamily:
      GetFamilyRegion(r);
      return 0;
    case StateGetSpillHeader:
      return GetSpillHeaderRegion(r);
    case StateGetKeyIndex:
      GetKeyIndexRegion(r);
      return 0;
    case StateGetSpillMapEntry:
      if (addSpillHeader_) {
        oneIov_ = {smeBuf_, smeSize_};
        r->offset = keyIndexOffset_ + keyIndexSize_;
        r->len = smeSize_;
        r->iovs = &oneIov_;
        r->numIov = 1;
        r->markCompressFailed = 1;
        VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug,
                       "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u",
                       spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
                       static_cast<unsigned>(r->offset), r->len, r->padLen);
      }
      nextState_ = StateCreateBloomFilterInSortedBucket;
      return 0;
    case StateCreateBloomFilterInSortedBucket:
      if (isSortedBucket_) {
        oneIov_ = {bloomBuf_.data(), bloomLen_};
        r->offset = bloomOffset_;
        r->len = bloomLen_;
        r->iovs = &oneIov_;
        r->numIov = 1;
        r->markCompressFailed = 1;
        VELK_GTRACE_AT(FileId::TableSpillWriter, DB, Debug, "BloomWrite: %u.%u.%u off 0x%x len %lu",
                       spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(), bloomOffset_,
                       static_cast<unsigned long>(bloomLen_));
      }
      // Set with or without a filter, since the header, index and map entry also wait for it and
      // their blocks must be credited before usage is copied.
      r->needFlush = 1;
      nextState_ = StateUpdateSpillMapEntry;
      return 0;
    case StateUpdateSpillMapEntry:
      UpdateSpillMapEntry(r);
      return 0;
  }
  assert(false && "spill writer in an invalid state");
  return EINVAL;
}

// ldbTableWriter_ was given a plain pointer to this table, so no index region may be requested
// after this.
void SpillWriter::FreeMem() {
  if (ldbTable_ != nullptr) assert(ldbTable_->finished());
  ldbTable_.reset();
  ldbTableWriter_.FreeMem();
}

}  // namespace velk::fs
