// Scanner: the rows of one table from a start key up to a stop key, batch by
// batch and tablet after tablet. Each batch is one scan request to the tablet
// that holds the current start key (from the table's tablet cache); the rows'
// bytes land in the scanner's receive buffer and are handed out as ScannedRow
// views into it, never copied. The buffer is 64 KiB for the first three
// fetches and 128 KiB from the fourth (larger when a reply needs it).
//
// Row lifetime: rows returned by one Next stay valid until the second
// following fetch that keeps the buffer (Next keeps it when it has already
// handed out rows of the call), until ClearOldBuffer, or until Close. A fetch
// that does not keep the buffer reuses it in place.
//
// Errors are negative: -EINVAL (an invalid request, a failed tablet lookup or
// an unexpected error; ends the scan), -EOPNOTSUPP (the table is in bulk-load
// mode; ends the scan), -EFBIG (the scan may be resumed by calling Next again).
// One thread at a time; no lock of its own.
#ifndef VELK_TABLE_SCANNER_H_
#define VELK_TABLE_SCANNER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/arena.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class VelClient;
class Inode;

struct ScannedRow {
  size_t keyLength = 0;
  size_t rowLength = 0;  // bytes of all the row's family values
  char* data = nullptr;  // the key, then the values of each family in order
  int* fIds = nullptr;
  int* fLengths = nullptr;
  int families = 0;
};

class Scanner {
 public:
  static constexpr size_t kFirstBufSize = 65536;
  static constexpr size_t kLaterBufSize = 131072;
  static constexpr int kFetchesAtFirstSize = 3;

  Scanner() = default;
  // Close must have run.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The row filter sent with every fetch (before Init).
  void set_filter(const FilterMsg& f) { filter_ = f; }
  // Equal non-empty start and stop keys scan that one key; an empty stop key
  // scans to the end of the table. Fetches the first batch; its result.
  int Init(VelClient* clnt, Inode* inode, const char* startKey, int startKeySize,
           const char* stopKey, int stopKeySize, const RowConstraint& constraint, bool shouldFlush);
  // Up to numRows rows into rows, fetching at most one further batch;
  // *retRows rows copied. 0 rows and 0 once finished: the end of the range.
  // An error never comes with rows: when the fetch after rows were copied
  // fails, those rows are returned with 0 and the error with the next call.
  int Next(int numRows, ScannedRow* rows, int* retRows);
  int FetchData(bool saveBuffer);
  void ClearOldBuffer();
  int Close();

  bool finished() const { return scanFinished_; }
  uint64_t clientId() const { return clientId_; }
  int numScans() const { return numScans_; }
  const ScanRequest& request() const { return scanReq_; }

 private:
  void BuildBatch();

  VelClient* client_ = nullptr;
  Inode* inode_ = nullptr;
  char* buffer_ = nullptr;
  size_t bufferSize_ = 0;
  char* oldbuffer_ = nullptr;
  std::unique_ptr<Arena> scratchMem_;
  std::unique_ptr<Arena> oldscratchMem_;
  std::vector<ScannedRow> rows_;
  ScanRequest scanReq_;
  ScanResponse scanResp_;
  bool scanFinished_ = false;
  int numScans_ = 0;
  int scannerPrefetchBytes_ = 0;
  uint64_t clientId_ = 0;
  uint32_t totalRows_ = 0;
  uint32_t rowIterator_ = 0;
  TabletEntry tablet_;
  FilterMsg filter_;
  bool shouldFlush_ = false;
  int pendingErr_ = 0;  // a fetch's error held back for the next Next
  std::string name_;    // the table's path, for traces

  static std::atomic<unsigned int> globSeqNumber_;

 public:
  // The client id of the next scanner: the process's scan-ahead client id
  // with a process-wide sequence number (started at a random value of a
  // private generator) in its low 16 bits.
  static uint64_t NextClientId();
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SCANNER_H_
