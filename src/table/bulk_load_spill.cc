// BulkLoadSpill: the rows of one tablet or partition, their spill file, and
// the tablet checks that import replies call for.
#include <sys/uio.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "client/backoff.h"
#include "common/trace.h"
#include "table/bulk_loader.h"
#include "table/spill/spill_data_iterator.h"

namespace velk::fs {

namespace {

// Meant as a temporary inside one trace call: buf lasts until the end of the full expression, so
// its address must not be kept. The fixed array bounds how much of a key is shown.
struct Printable {
  explicit Printable(const StringRef& k) {
    DumpPrintableString(k.empty() ? nullptr : k.data(), k.size(), buf, sizeof buf);
  }
  char buf[64];
};

// Taken from the steady clock, so only differences between two calls mean anything; a change of
// the wall clock does not disturb them.
uint64_t NowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr uint64_t kLogicalBlock = 8192;

}  // namespace

// Each family starts with an inverted range, minimum at INT64_MAX and maximum at INT64_MIN, so the
// first real range replaces both ends. A family that receives no data keeps the inverted range.
void SpillFamilyRanges::Init(const std::vector<int>& familyIds) {
  b_.infos.clear();
  for (int id : familyIds) {
    FamilyInfoBuilder::Info i;
    i.familyId = id;
    i.timeRange.mints_ = INT64_MAX;
    i.timeRange.maxts_ = INT64_MIN;
    b_.infos.push_back(i);
  }
  hint_ = 0;
}

// The search starts just after the last hit, so rows that list their families in schema order
// match at the first probe. hint_ may equal the number of entries: with 3 families and hint_ 3,
// the modulo brings it back to 0. An empty list skips the loop, and with it the modulo by zero.
FamilyInfoBuilder::Info* SpillFamilyRanges::Find(int familyId) {
  const size_t n = b_.infos.size();
  for (size_t k = 0; k < n; k++) {
    size_t i = (hint_ + k) % n;
    if (b_.infos[i].familyId == familyId) {
      hint_ = i + 1;
      return &b_.infos[i];
    }
  }
  return nullptr;
}

// Returns false, changing nothing, for a family that Init was not given. Merging a still inverted
// range is harmless, since neither comparison holds for it.
bool SpillFamilyRanges::Widen(int familyId, const DBTimeRange& r) {
  FamilyInfoBuilder::Info* i = Find(familyId);
  if (i == nullptr) return false;
  if (r.mints_ < i->timeRange.mints_) i->timeRange.mints_ = r.mints_;
  if (r.maxts_ > i->timeRange.maxts_) i->timeRange.maxts_ = r.maxts_;
  return true;
}

// Families that exist only in the other set are skipped, not added.
void SpillFamilyRanges::WidenAll(const SpillFamilyRanges& other) {
  for (const auto& o : other.b_.infos) Widen(o.familyId, o.timeRange);
}

BulkLoadSpill::BulkLoadSpill(BulkLoader* loader, TabletEntry* tabletEntry, const StringRef& iblKey)
    : bulkLoader_(loader) {
  const std::vector<int>& ids = loader->schemaFamilyIds();
  spill_ = new Spill(ids.data(), static_cast<int>(ids.size()), this, true);
  tabletFid_ = tabletEntry->fid();
  // An incremental load stops at the end of the partition that holds iblKey, a full load at the
  // end of the tablet.
  StringRef maxKey =
      loader->isIncrBulkLoad() ? tabletEntry->getPartnMax(iblKey) : tabletEntry->endKey();
  // Kept as an owned string, because a StringRef only points at bytes held elsewhere, such as in
  // the tablet entry.
  maxAllowedKey_ = maxKey.ToString();
  VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Debug,
                 "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
                 Printable(maxKey).buf, Printable(iblKey).buf, VELK_FID_ARGS(tabletFid_));
  ranges_.Init(ids);
}

BulkLoadSpill::~BulkLoadSpill() { ReleaseMem(); }

bool BulkLoadSpill::IsIncrBLSpill() const { return bulkLoader_->isIncrBulkLoad(); }

// The result points at the member schemaFamily_, so the next successful lookup overwrites it. Copy
// what is needed before asking for another family.
const SchemaFamily* BulkLoadSpill::FindFamily(int id) const {
  if (bulkLoader_->table()->FindFamily(id, &schemaFamily_)) return &schemaFamily_;
  VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                 "GetSchemaFamily failed to get entry for table %s, error %lld for familyid "
                 "%lld fid %llu.%llu.%llu",
                 bulkLoader_->table()->name(), 2LL, static_cast<long long>(id),
                 VELK_FID_ARGS(bulkLoader_->table()->fid()));
  return nullptr;
}

// The three spill calls must come in this order for each row: start, data of each family, finish.
// The time ranges are widened alongside, as WriteToFile hands them to the writer.
int BulkLoadSpill::AppendRow(const BulkLoadRow* brow) {
  spill_->StartRow(brow->key);
  for (int i = 0; i < brow->nFam; i++) {
    const BulkLoadRow::FamilyInfo& f = brow->famInfos[i];
    spill_->AddData(f.id, StringRef(f.data.data(), static_cast<size_t>(f.len)));
    ranges_.Widen(f.id, f.timeRange);
  }
  RowMeta meta;
  spill_->FinishRow(&meta);
  return 0;
}

// The iterator yields family ids and bytes but no time ranges, so ranges_ is not widened here.
// Whoever copies rows from another spill has to merge its ranges as well, which WidenAll does.
void BulkLoadSpill::CopyRow(const StringRef& key, SpillKeyFamilyDataIterator* iter) {
  spill_->StartRow(key);
  uint32_t id = 0;
  StringRef data;
  while (iter->GetNext(&id, &data)) spill_->AddData(static_cast<int>(id), data);
  RowMeta meta;
  spill_->FinishRow(&meta);
}

// Creates, opens and fills the spill file. On success the file stays open, and WaitForWrites or
// FlushFile must follow to close it and learn the final result. The writer's memory is freed on
// every path.
int BulkLoadSpill::WriteToFile() {
  BulkLoadTable* table = bulkLoader_->table();
  const bool incr = IsIncrBLSpill();
  bool createNew = false;
  // Clears the result of an earlier file, which WaitForWrites would otherwise report for this one.
  closeErr_ = 0;
  spillWriter_.Init(spill_, true, nullptr, 0, nullptr, 0, 0, &ranges_.builder(), false, false, incr,
                    &createNew);
  uint64_t t0 = NowMillis();
  int err = table->CreateSpillFile(tabletFid_.cid(), incr, bulkLoader_->creds(), &spillFid_);
  // The elapsed time is counted for failed creations too.
  bulkLoader_->AddCreate(NowMillis() - t0);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                   "Failed to create dangling spill with error %s(%lld) for tablet fid "
                   "%llu.%llu.%llu, incr=%lld",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(tabletFid_),
                   static_cast<long long>(incr));
    spillWriter_.FreeMem();
    return err;
  }
  // The writer was initialised before the file existed, so it learns the fid here, ahead of the
  // first region it produces.
  spillWriter_.UpdateSpillFid(&spillFid_);
  err = table->OpenSpillFile(spillFid_, &spillFile_);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                   "Failed to open dangling spill with error %s(%lld) for spillfid "
                   "%llu.%llu.%llu tabletfid %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(spillFid_),
                   VELK_FID_ARGS(tabletFid_));
    // With no file object left, WaitForWrites and ReleaseMem have nothing to close.
    spillFile_.reset();
    spillWriter_.FreeMem();
    return err;
  }
  err = WriteRegions();
  spillWriter_.FreeMem();
  return err;
}

// Contiguous regions with the same compression settings are gathered and
// written as one buffered write; every write starts on a 64 KiB boundary.
// Gathering collects the regions' vectors, not their bytes: the writer's
// memory stays in place until FreeMem, after the last write.
int BulkLoadSpill::WriteRegions() {
  totalNumLogicalBlocks_ = 0;
  std::vector<iovec> gathered;
  size_t gatheredLen = 0;
  SpillWriteRegion saved;
  bool savedValid = false;
  uint64_t blocks = 0;
  // Writes the gathered run, if there is one, and empties it whether or not the write succeeds.
  // atFlush changes only the trace text.
  auto writeGathered = [&](bool atFlush) -> int {
    const size_t len = gatheredLen;
    if (len == 0) return 0;
    if (saved.offset % kSpillClusterSize != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                     "Spill write at offset %llu is not cluster aligned, spillfid %llu.%llu.%llu",
                     static_cast<unsigned long long>(saved.offset), VELK_FID_ARGS(spillFid_));
      return EINVAL;
    }
    SpillWriteRegion r;
    r.offset = saved.offset;
    r.len = static_cast<uint32_t>(len);
    r.iovs = gathered.data();
    r.numIov = static_cast<uint32_t>(gathered.size());
    r.canCompress = saved.canCompress;
    r.compressorType = saved.compressorType;
    r.markCompressFailed = saved.markCompressFailed;
    // Counts the logical blocks the write touches: its end rounded up minus its start rounded
    // down. At offset 65536 with 10000 bytes, the end is 75536, which rounds up to block 10; the
    // start is block 8, so n is 2.
    const uint64_t n =
        ((r.offset + len + kLogicalBlock - 1) / kLogicalBlock) - r.offset / kLogicalBlock;
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Debug,
                   "%s to FID %llu.%llu.%llu offset %llu, len %llu, numiov %llu, numLogicalBlocks "
                   "%llu",
                   atFlush ? "Flushing" : "Writing", VELK_FID_ARGS(spillFid_),
                   static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(len),
                   static_cast<unsigned long long>(r.numIov), static_cast<unsigned long long>(n));
    int err = spillFile_->Write(r);
    gathered.clear();
    gatheredLen = 0;
    savedValid = false;
    if (err != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                     "Failed to write to spillfile with error %s(%lld) for spillfid "
                     "%llu.%llu.%llu tabletfid %llu.%llu.%llu",
                     STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(spillFid_),
                     VELK_FID_ARGS(tabletFid_));
      return err;
    }
    blocks += n;
    return 0;
  };
  for (;;) {
    SpillWriteRegion r;
    int err = spillWriter_.GetNextWriteRegion(&r);
    if (err != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                     "Spill writer failed with error %s(%lld) for spillfid %llu.%llu.%llu",
                     STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(spillFid_));
      return err;
    }
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Debug,
                   "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
                   spillWriter_.GetState(), static_cast<long long>(r.len),
                   static_cast<long long>(r.offset), static_cast<long long>(r.needFlush),
                   static_cast<long long>(gatheredLen),
                   static_cast<long long>(savedValid ? saved.offset : 0));
    if (r.len > 0) {
      // A region joins only if it begins exactly where the run ends. With a run at offset 0
      // holding 65536 bytes, a region at 65536 with equal compression settings joins, while one at
      // 131072 starts a new run.
      const bool joins = savedValid && r.offset == saved.offset + gatheredLen &&
                         r.canCompress == saved.canCompress &&
                         r.compressorType == saved.compressorType;
      if (!joins) {
        if ((err = writeGathered(false)) != 0) return err;
        // Only the offset and settings of this copy are used later; the vectors are collected in
        // gathered, and the run length in gatheredLen.
        saved = r;
        savedValid = true;
      }
      uint32_t left = r.len;
      for (uint32_t i = 0; i < r.numIov && left > 0; i++) {
        // The vectors may cover more than r.len, so the last one is cut: for a length of 100 and
        // two vectors of 60, the pieces are 60 and 40.
        size_t n = r.iovs[i].iov_len < left ? r.iovs[i].iov_len : left;
        if (n > 0) gathered.push_back(iovec{r.iovs[i].iov_base, n});
        gatheredLen += n;
        left -= static_cast<uint32_t>(n);
      }
    }
    // Tested apart from the length, since a region may carry no data and only a mark. The blocks
    // since the previous flush are reported once, then the counter restarts while the total keeps
    // growing.
    if (r.needFlush) {
      if ((err = writeGathered(true)) != 0) return err;
      spillWriter_.AddSpillUsageNumBlocks(0, blocks);
      totalNumLogicalBlocks_ += static_cast<uint32_t>(blocks);
      blocks = 0;
    }
    // Tested last, so that data and a flush mark arriving with the final region are still handled.
    if (r.writeDone) break;
  }
  // The writer ends on a flush mark; anything still gathered is written too.
  if (int err = writeGathered(true); err != 0) return err;
  totalNumLogicalBlocks_ += static_cast<uint32_t>(blocks);
  int err = spillFile_->Flush();
  if (err != 0) return err;
  VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Debug,
                 "Successfully completed write to spillfile with spillfid %llu.%llu.%llu "
                 "tabletfid %llu.%llu.%llu numLogicalBlocks %lu",
                 VELK_FID_ARGS(spillFid_), VELK_FID_ARGS(tabletFid_),
                 static_cast<unsigned long>(totalNumLogicalBlocks_));
  return 0;
}

// Closes the file once and remembers the outcome: later calls find no file and return the same
// closeErr_ until WriteToFile resets it.
int BulkLoadSpill::WaitForWrites() {
  if (spillFile_ != nullptr) {
    closeErr_ = spillFile_->Close();
    spillFile_.reset();
  }
  return closeErr_;
}

int BulkLoadSpill::FlushFile() {
  int err = WaitForWrites();
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                   "Failed to flush/close spillfile with error %s(%lld) for spillfid "
                   "%llu.%llu.%llu tabletfid %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(spillFid_),
                   VELK_FID_ARGS(tabletFid_));
  }
  return err;
}

// Points the spill at the tablet that now covers its first key. If the lookup still gives the
// tablet already in use, that entry is invalidated and looked up again; if it gives another, the
// entry is newer than ours and is taken as it is. On error tabletFid_ keeps its value. Unlike
// CheckStale, it does not tell whether the tablet changed.
int BulkLoadSpill::RefreshTablet() {
  BulkLoadTable* table = bulkLoader_->table();
  const bool incr = IsIncrBLSpill();
  TabletEntry te;
  int err = table->GetTabletEntry(FirstKey(), incr, &te);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                   "Got err %lld for spillfid = %llu.%llu.%llu table %s",
                   static_cast<long long>(err), VELK_FID_ARGS(spillFid_), table->name());
    return err;
  }
  if (te.fid().cid() == tabletFid_.cid() && te.fid().cinum() == tabletFid_.cinum() &&
      te.fid().uniq() == tabletFid_.uniq()) {
    table->InvalidateTabletEntry(te);
    TabletEntry fresh;
    err = table->GetTabletEntry(FirstKey(), incr, &fresh);
    if (err != 0) {
      VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                     "Failed refresh tablet for spillfile with error %s(%lld) for spillfid "
                     "%llu.%llu.%llu",
                     STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(spillFid_));
      return err;
    }
    tabletFid_ = fresh.fid();
  } else {
    tabletFid_ = te.fid();
  }
  VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Debug,
                 "Refreshed the tablet for spillfile for spillfid %llu.%llu.%llu, tabletfid "
                 "%llu.%llu.%llu",
                 VELK_FID_ARGS(spillFid_), VELK_FID_ARGS(tabletFid_));
  return 0;
}

// Returns ESTALE if a renewed lookup still names the same tablet, and 0 once the first key has
// moved. With tabletFid_ 5.6.7, a lookup of 5.6.7 gives ESTALE, while 5.9.1 is stored as the new
// target and gives 0.
int BulkLoadSpill::CheckStale() {
  BulkLoadTable* table = bulkLoader_->table();
  const bool incr = IsIncrBLSpill();
  TabletEntry te;
  int err = table->GetTabletEntry(FirstKey(), incr, &te);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableBulkLoadSpill, BulkLoadClient, Err,
                   "Got err %lld for spillfid = %llu.%llu.%llu %s", static_cast<long long>(err),
                   VELK_FID_ARGS(spillFid_), table->name());
    return err;
  }
  table->InvalidateTabletEntry(te);
  TabletEntry now;
  // If the second lookup fails, the entry from the first one is compared instead, so this failure
  // is not returned as an error of its own.
  if (table->GetTabletEntry(FirstKey(), incr, &now) != 0) now.Copy(&te);
  const FidMsg& f = now.fid();
  if (f.cid() == tabletFid_.cid() && f.cinum() == tabletFid_.cinum() &&
      f.uniq() == tabletFid_.uniq()) {
    return ESTALE;
  }
  // The retry goes to the tablet that now holds the first key: sent to the
  // stale one again it would meet 116 again, for ever.
  tabletFid_ = f;
  return 0;
}

void BulkLoadSpill::AddSpillImportInfo(ImportSegment* seg) const {
  *seg->mutable_smentry() = *spillWriter_.GetSpillMapEntry();
  // Must follow the copy of the whole map entry, which would overwrite the size if it came later.
  seg->mutable_smentry()->set_smesize(spillWriter_.GetSpillHeaderSmeSize());
  StringRef first = FirstKey(), last = LastKey();
  // A key without data is sent as an empty string and not converted through a null pointer.
  seg->set_startkey(first.data() == nullptr ? std::string() : first.ToString());
  seg->set_endkey(last.data() == nullptr ? std::string() : last.ToString());
  seg->set_numlogicalblocks(totalNumLogicalBlocks_);
  if (isFirstSpill_) seg->set_isfirstsegment(true);
}

void BulkLoadSpill::AddBucketImportInfo(ImportBucketRequest* req) const {
  req->set_numlogicalblocks(totalNumLogicalBlocks_);
  req->set_startkey(FirstKey().ToString());
  req->set_endkey(LastKey().ToString());
}

// May be called repeatedly, and the destructor calls it again: each pointer is cleared once
// released. The result of Close is dropped here, so a caller that needs it must call WaitForWrites
// first. Afterwards spill_ is null, and AppendRow and CopyRow, which use it unchecked, must not be
// called.
void BulkLoadSpill::ReleaseMem() {
  if (spillFile_ != nullptr) {
    (void)spillFile_->Close();
    spillFile_.reset();
  }
  delete spill_;
  spill_ = nullptr;
  maxAllowedKey_.clear();
}

}  // namespace velk::fs
