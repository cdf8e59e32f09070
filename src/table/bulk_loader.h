// The bulk loader: loads one ascending stream of rows into one table without
// the put path. Rows gather in memory into spills (BulkLoadSpill), one per
// tablet in a full load (the table's bulk-load attribute set) and one per
// partition of a tablet in an incremental load. A spill that is full, or that
// the next row no longer fits, goes to the loader's worker threads, which
// write it as a spill file into the tablet's container (a spill or a sorted
// bucket) and ask the table server to import batches of written spills,
// retrying, refreshing, rewriting and splitting spills as the replies ask.
// FinishBulkLoad hands over the last spill, joins the workers and returns the
// first error of the load.
//
// Calling order: construct, Init once, AppendRow from one thread, then
// FinishBulkLoad once, ReleaseMem, destroy.
//
// Process-wide settings (SetBulkLoadSettings, before loaders start): the
// queue size in bytes (default 128 MiB) and the flags (bit 0: statistics).
// The mode's sizes follow from them (BulkLoadSizesFor):
//   full load         2 MiB spills, 16 spills a pass, a list of 64,
//                     1 worker (8 when the queue size is 0)
//   incremental load  32 MiB spills, 1 spill a pass, q >> 26 workers and
//                     list length (1 when that is 0), at most 32 workers
#ifndef VELK_TABLE_BULK_LOADER_H_
#define VELK_TABLE_BULK_LOADER_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/bulk_load_table.h"
#include "table/spill/spill.h"
#include "table/spill/spill_writer.h"
#include "table/table_schema_base.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class BulkLoader;
class SpillKeyFamilyDataIterator;

constexpr uint32_t kBulkLoadDefaultQueueSize = 134217728;
constexpr uint32_t BLflagsPerfStatsEnabled = 1;
constexpr uint32_t NumWorkerThreadsForFullBulkLoad = 8;
constexpr uint32_t NumWorkerThreadsForIncrementalBulkLoad = 1;
constexpr uint32_t MaxNumWorkerThreads = 32;
constexpr uint32_t MaxSpillSize = 2097152;
constexpr uint32_t MaxSortedBucketSize = 33554432;
constexpr uint32_t FullBulkLoadSpillsPerRPC = 16;
constexpr uint32_t IncrBulkLoadSpillsPerRPC = 1;
constexpr uint32_t FullBulkLoadListSize = 64;
constexpr uint32_t IncrBulkLoadListSize = 1;
constexpr uint32_t BulkLoadQueSendDivision = 2;

// Sets the queue size from the host's value in MiB and the flags; a value of
// 0 or less keeps the current one. 22 (the setting kept, traced) for a queue
// size that does not fit 32 bits in bytes (4096 MiB or more).
int SetBulkLoadSettings(int64_t blQueueSizeMB, int64_t blFlags);
uint32_t BulkLoadQueueSize();
uint32_t BulkLoadFlags();

struct BulkLoadSizes {
  uint32_t flushSize = 0;
  uint32_t numSpillsToLoad = 0;
  uint32_t maxFlushPendingListSize = 0;
  uint32_t numWorkerThreads = 0;
};
// The sizes of a load for queue size q (bytes).
BulkLoadSizes BulkLoadSizesFor(bool incremental, uint32_t q);

// The family time ranges of one spill, per schema family.
class SpillFamilyRanges {
 public:
  void Init(const std::vector<int>& familyIds);
  // Widens the family's range; false for a family outside the schema.
  bool Widen(int familyId, const DBTimeRange& r);
  void WidenAll(const SpillFamilyRanges& other);
  const FamilyInfoBuilder& builder() const { return b_; }

 private:
  FamilyInfoBuilder::Info* Find(int familyId);
  FamilyInfoBuilder b_;
  size_t hint_ = 0;
};

// The rows of one tablet or partition on their way to an import.
class BulkLoadSpill final : public TableSchemaBase {
 public:
  BulkLoadSpill(BulkLoader* loader, TabletEntry* tabletEntry, const StringRef& iblKey);
  ~BulkLoadSpill() override;
  BulkLoadSpill(const BulkLoadSpill&) = delete;
  BulkLoadSpill& operator=(const BulkLoadSpill&) = delete;

  const SchemaFamily* FindFamily(int id) const override;

  // 0; the row's families are the schema's (the loader checked them).
  int AppendRow(const BulkLoadRow* brow);
  // A row copied from another spill (a split): key and values, no time ranges.
  void CopyRow(const StringRef& key, SpillKeyFamilyDataIterator* iter);
  bool IsKeyInSpill(const StringRef& key) const {
    return maxAllowedKey_.empty() || StringRef(maxAllowedKey_).cmp(key) > 0;
  }
  uint64_t Size() const { return spill_ != nullptr ? spill_->Size() : 0; }
  uint64_t NumRows() const { return spill_ != nullptr ? spill_->NumKeys() : 0; }
  StringRef FirstKey() const { return spill_ != nullptr ? spill_->FirstKey() : StringRef(); }
  StringRef LastKey() const { return spill_ != nullptr ? spill_->LastKey() : StringRef(); }

  // Creates a new spill file, writes the spill into it, leaves it open.
  int WriteToFile();
  int ReWriteToFile() { return WriteToFile(); }
  // Closes the spill file (waiting for its writes); 0 when none was open,
  // else the result of that close (made here or by WaitForWrites).
  int FlushFile();
  // Closes the spill file, waiting for its writes, without a trace; the
  // result is kept for FlushFile. A worker calls it once the next spill is
  // written, so that the file client holds the data of two spills at most.
  int WaitForWrites();
  // A fresh tablet for the first key; tabletFid_ takes it.
  int RefreshTablet();
  // 116 when the tablet of the first key still is tabletFid_, else 0 with
  // tabletFid_ the tablet that holds the key now.
  int CheckStale();
  void AddSpillImportInfo(ImportSegment* seg) const;
  void AddBucketImportInfo(ImportBucketRequest* req) const;
  void UpdateTimeRangeInfo(const SpillFamilyRanges& f) { ranges_.WidenAll(f); }
  void ReleaseMem();

  const FidMsg& GetTabletFid() const { return tabletFid_; }
  const FidMsg& GetSpillFid() const { return spillFid_; }
  Spill* GetSpill() { return spill_; }
  const SpillFamilyRanges& GetFamilyRanges() const { return ranges_; }
  bool IsFirstSpill() const { return isFirstSpill_; }
  void SetIsFirstSpill(bool on) { isFirstSpill_ = on; }
  bool IsIncrBLSpill() const;
  uint32_t totalNumLogicalBlocks() const { return totalNumLogicalBlocks_; }
  const SpillWriter& writer() const { return spillWriter_; }

  BulkLoadSpill* next_ = nullptr;

 private:
  int WriteRegions();

  Spill* spill_ = nullptr;
  BulkLoader* bulkLoader_;
  FidMsg tabletFid_;
  FidMsg spillFid_;
  std::unique_ptr<SpillFile> spillFile_;
  int closeErr_ = 0;  // the result of closing the spill file
  bool isFirstSpill_ = false;
  std::string maxAllowedKey_;
  mutable SchemaFamily schemaFamily_;
  SpillWriter spillWriter_;
  uint32_t totalNumLogicalBlocks_ = 0;
  SpillFamilyRanges ranges_;
};

// A counted singly linked list of spills through their next_ links.
class SpillList {
 public:
  void Append(BulkLoadSpill* s);
  void AddToFront(BulkLoadSpill* s);
  BulkLoadSpill* Remove();
  BulkLoadSpill* Peek() const { return head_; }
  uint32_t Count() const { return count_; }
  // Prepends the whole of other and empties it.
  void MoveListToFront(SpillList* other);
  void Reset() {
    head_ = tail_ = nullptr;
    count_ = 0;
  }

 private:
  uint32_t count_ = 0;
  BulkLoadSpill* head_ = nullptr;
  BulkLoadSpill* tail_ = nullptr;
};

// Releases and deletes every spill of the list.
void FreeSpillList(SpillList* list);

class BulkLoader {
 public:
  // How worker threads start (pthread_create's shape); tests replace it.
  using ThreadStarter = int (*)(pthread_t* tid, void* (*fn)(void*), void* arg);

  explicit BulkLoader(ThreadStarter starter = nullptr);
  ~BulkLoader();
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;

  // Starts the load; 0, 22 (second call, or the table's attributes or schema
  // could not be read) or the error of a failed thread start (the workers
  // already started are stopped and joined first).
  int Init(BulkLoadTable* table);
  // The same for a table opened with OpenTable, through its inode's tablet
  // and schema caches; the inode stays open until the loader is destroyed.
  int Init(VelClient* client, Inode* table);
  // 0 or an error; 0 also when an error is saved already (the row is dropped).
  int AppendRow(const BulkLoadRow* brow);
  uint32_t FinishBulkLoad();
  void ReleaseMem();

  void UpdateSavedError(uint32_t err);
  uint32_t GetSavedError() const { return svderr_.load(std::memory_order_acquire); }
  bool isIncrBulkLoad() const { return isIncrBulkLoad_; }
  void AppendToFlushPendingList(BulkLoadSpill* s);
  void ResetPerfStats();
  void PrintPerfStats();

  // The import side (run by the workers, and by tests on their own).
  void ImportSpillsFromList(SpillList* spillList);
  uint32_t SplitSpill(const StringRef& splitKey, BulkLoadSpill* srcSpill, BulkLoadSpill** dstSpill1,
                      BulkLoadSpill** dstSpill2);

  // Settings of this load, for tests and traces.
  const BulkLoadSizes& sizes() const { return sizes_; }
  BulkLoadTable* table() const { return table_; }
  const std::vector<int>& schemaFamilyIds() const { return schemaFamilyIds_; }
  const CredentialsMsg& creds() const { return creds_; }
  uint64_t schemaVersion() const { return schemaVersion_; }

  struct PerfStats {
    uint64_t numCreates = 0, numImportRpcs = 0, numImportSpills = 0;
    uint64_t totalCreateTimeMillis = 0, totalImportRpcTimeMillis = 0;
    uint64_t totalImportDataSize = 0, numRetries = 0;
  };
  // Counters since the last reset; also kept in totals never reset.
  PerfStats TotalStats();
  void AddCreate(uint64_t millis);

 private:
  static void* WorkerThread(void* arg);
  void WorkerThread();
  // Stops and joins the first n workers (after a failed start).
  void StopWorkers(uint32_t n);
  void InitImportReq(BulkLoadSpill* s, ImportSegmentRequest* segmentReq,
                     ImportSegmentResponse* segmentResp, ImportBucketRequest* bucketReq,
                     ImportBucketResponse* bucketResp);
  void AddImportInfo(BulkLoadSpill* s, ImportSegmentRequest* segmentReq,
                     ImportBucketRequest* bucketReq);
  int SendImportRequest(const FidMsg& tablet, ImportSegmentRequest* segmentReq,
                        ImportSegmentResponse* segmentResp, ImportBucketRequest* bucketReq,
                        ImportBucketResponse* bucketResp);
  bool RespHasSplitKey(const ImportSegmentResponse& segmentResp,
                       const ImportBucketResponse& bucketResp, int index) const;
  std::string GetRespSplitKey(const ImportSegmentResponse& segmentResp,
                              const ImportBucketResponse& bucketResp, int index) const;
  // One import pass over spills taken from the head of input; 0 or the error
  // that ends the operation. Retried spills go to *retry.
  uint32_t ImportPass(SpillList* input, SpillList* retry);
  uint32_t HandleSpillStatus(BulkLoadSpill* s, int status, const ImportSegmentResponse& segResp,
                             const ImportBucketResponse& bucketResp, int index, SpillList* retry);
  void AddStats(const PerfStats& d);

  ThreadStarter starter_;
  BulkLoadTable* table_ = nullptr;
  // The table of Init(client, inode), destroyed after the workers stopped.
  std::unique_ptr<BulkLoadTable> ownedTable_;
  pthread_mutex_t lock_;
  pthread_cond_t flushPendingListEmptyCV_;
  pthread_cond_t flushPendingListFullCV_;
  bool lockValid_ = true;
  bool isInited_ = false;
  bool gotFirstSpill_ = false;
  bool isEndCalled_ = false;
  bool isIncrBulkLoad_ = false;
  BulkLoadSizes sizes_;
  BulkLoadSpill* currentSpill_ = nullptr;
  SpillList flushPendingList_;
  SpillList loadPendingList_;
  CredentialsMsg creds_;
  uint64_t schemaVersion_ = 0;
  std::string prevRowKey_;
  bool hasPrevRowKey_ = false;
  std::atomic<uint32_t> svderr_{0};
  uint32_t numActiveRpcs_ = 0;
  uint32_t numWorkerThreads_ = 0;
  pthread_t workerTid_[MaxNumWorkerThreads] = {};
  std::vector<int> schemaFamilyIds_;
  bool perfStatsEnabled_ = false;
  // Statistics, guarded by statsMu_ (never held with lock_ taken after it).
  pthread_mutex_t statsMu_;
  PerfStats stats_;
  PerfStats totals_;
  uint64_t lastPrintTimeMillis_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_BULK_LOADER_H_
