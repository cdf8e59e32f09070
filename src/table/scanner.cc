/*
 * Runs a range scan over a table's tablets and hands the rows out in batches. Init builds the
 * request and fetches the first batch; Next copies row descriptors out and calls FetchData when
 * the batch runs short or is used up. FetchData finds the tablet for the request's start key,
 * sends the scan, retries where the tablet map was out of date, and lets BuildBatch index the
 * reply. Rows point into buffer_ and scratchMem_, not into copies, so the previous pair is kept as
 * oldbuffer_ and oldscratchMem_ while rows just handed out still need it.
 */
#include "table/scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/common_records.h"
#include "common/trace.h"
#include "table/db_rpc.h"
#include "table/table_state.h"

namespace velk::fs {

// Shared by the scanners of the process, hence atomic.
std::atomic<unsigned int> Scanner::globSeqNumber_{0};

namespace {

// The delay before asking again a tablet that answered "outside the tablet"
// while the cache still names it: 100 ms, growing by 100 ms up to 1 s.
constexpr int64_t kRangeBackoffStepMs = 100;
constexpr int64_t kRangeBackoffMaxMs = 1000;

}  // namespace

// Combines the upper 48 bits of ScanaheadClientId with a 16-bit sequence number. A counter of
// 0x12345 contributes 0x2345, so the low part repeats after 65536 calls.
uint64_t Scanner::NextClientId() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A private generator, so that the host's rand() sequence is left alone.
    std::mt19937 rng(static_cast<uint32_t>(ScanaheadClientId & 0xffffffffu));
    globSeqNumber_.fetch_add(static_cast<unsigned int>(rng()), std::memory_order_relaxed);
  });
  // Relaxed order is enough: callers need distinct counter values, and no other data is published
  // through the counter.
  const unsigned int seq = globSeqNumber_.fetch_add(1, std::memory_order_relaxed);
  return (ScanaheadClientId & ~uint64_t{0xffff}) | (seq & 0xffffu);
}

Scanner::~Scanner() {
  // Close frees the buffers; a scanner dropped without it still must not leak.
  Close();
}

int Scanner::Init(VelClient* clnt, Inode* inode, const char* startKey, int startKeySize,
                  const char* stopKey, int stopKeySize, const RowConstraint& constraint,
                  bool shouldFlush) {
  client_ = clnt;
  inode_ = inode;
  name_ = inode->Name();
  const char* name = name_.c_str();
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug, " -- Enter Scanner Init -- table %s", name);
  clientId_ = NextClientId();
  // Must come before the new allocation: it frees what an earlier Init left and resets the row
  // counters and the pending error.
  Close();
  numScans_ = 0;
  scannerPrefetchBytes_ = static_cast<int>(kFirstBufSize);
  bufferSize_ = kFirstBufSize;
  buffer_ = static_cast<char*>(std::malloc(bufferSize_));
  scratchMem_ = std::make_unique<Arena>();
  if (buffer_ == nullptr) return -ENOMEM;

  scanReq_.Clear();
  // A negative size counts as an empty key.
  const size_t startLen = startKeySize > 0 ? static_cast<size_t>(startKeySize) : 0;
  const size_t stopLen = stopKeySize > 0 ? static_cast<size_t>(stopKeySize) : 0;
  scanReq_.set_startkey(startKey != nullptr ? startKey : "", startLen);
  scanReq_.set_endkey(stopKey != nullptr ? stopKey : "", stopLen);
  // Equal keys "abc" and "abc" become "abc" and "abc\0", the next key in byte order. Two empty
  // keys are left alone.
  if (stopLen > 0 && startLen == stopLen && std::memcmp(startKey, stopKey, stopLen) == 0) {
    scanReq_.mutable_endkey()->push_back('\0');  // the range of that one key
  }
  *scanReq_.mutable_constraint() = constraint;
  scanReq_.set_bufsz(static_cast<uint32_t>(kFirstBufSize));
  client_->AddCredentials(scanReq_.mutable_creds());
  scanFinished_ = false;
  rowIterator_ = totalRows_ = 0;
  shouldFlush_ = shouldFlush;
  rows_.clear();
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug, " -- Exit Scanner Init -- table %s", name);
  return FetchData(false);
}

// Lays descriptors over the reply, where each row is its key followed by its family values, with
// no gaps. A 3-byte key with values of 5 and 7 bytes gives a rowLength of 12, and the next row
// starts 15 bytes further on.
void Scanner::BuildBatch() {
  size_t off = 0;
  for (const ScanRow& r : scanResp_.rows()) {
    ScannedRow row;
    row.families = r.values_size();
    if (row.families > 0) {
      const size_t n = static_cast<size_t>(row.families) * sizeof(int);
      row.fIds = reinterpret_cast<int*>(scratchMem_->AllocateAligned(n));
      row.fLengths = reinterpret_cast<int*>(scratchMem_->AllocateAligned(n));
    }
    size_t rowLength = 0;
    for (int j = 0; j < row.families; j++) {
      const FamilyValueIndex& v = r.values(j);
      if (row.fIds != nullptr) row.fIds[j] = v.id();
      if (row.fLengths != nullptr) row.fLengths[j] = static_cast<int>(v.length());
      // Summed even if the arrays could not be allocated, since the offsets of later rows depend
      // on it.
      rowLength += v.length();
    }
    row.rowLength = rowLength;
    row.keyLength = r.keylength();
    row.data = buffer_ + off;
    off += row.keyLength + row.rowLength;
    rows_.push_back(row);
  }
  // The scan call checked that the rows fill the reply's data exactly.
}

// Replaces the current batch with the next one that has rows, or with an empty one at the end of
// the scan. Returns 0 or a negative errno value. With saveBuffer the current buffer and arena
// outlive the call; without it their rows become invalid.
int Scanner::FetchData(bool saveBuffer) {
  const char* name = name_.c_str();
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug, " -- Enter Scanner FetchData -- table %s",
                 name);
  const int64_t startMs = slowOpsTraceThreshold > 0 ? NowMs() : 0;
  rowIterator_ = totalRows_ = 0;
  rows_.clear();

  if (saveBuffer) {
    // Only one older batch is kept, so the rows in the one before it die here.
    ClearOldBuffer();
    oldbuffer_ = buffer_;
    oldscratchMem_ = std::move(scratchMem_);
    bufferSize_ = static_cast<size_t>(scannerPrefetchBytes_);
    buffer_ = static_cast<char*>(std::malloc(bufferSize_));
    scratchMem_ = std::make_unique<Arena>();
  }
  numScans_++;
  // A scan that lasts beyond the first few fetches moves to the larger buffer. This follows the
  // save above, so the buffer freed here is never the one holding saved rows. The request's size
  // has to change along with the allocation.
  if (numScans_ > kFetchesAtFirstSize && scannerPrefetchBytes_ == static_cast<int>(kFirstBufSize)) {
    VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                   "Increase bufferSize in FetchData -- table %s scanner = %lld", name,
                   static_cast<long long>(reinterpret_cast<intptr_t>(this)));
    scannerPrefetchBytes_ = static_cast<int>(kLaterBufSize);
    std::free(buffer_);
    bufferSize_ = kLaterBufSize;
    buffer_ = static_cast<char*>(std::malloc(bufferSize_));
    scratchMem_ = std::make_unique<Arena>();
    scanReq_.set_bufsz(static_cast<uint32_t>(kLaterBufSize));
  }
  if (buffer_ == nullptr) {
    bufferSize_ = 0;
    // Stops Next from fetching again without a buffer.
    scanFinished_ = true;
    return -ENOMEM;
  }
  scanReq_.set_clientid(clientId_);
  *scanReq_.mutable_filter() = filter_;

  TableState* st = TableStateOf(inode_);
  ClientTabletLookup lookup(client_, inode_->primaryFid());
  // Remembered across retries, but acted on only after a successful reply.
  bool refreshSchema = false;
  TabletEntry outOfRange;  // the tablet that last answered "outside the tablet"
  bool haveOutOfRange = false;
  int64_t backoffMs = 0;
  int err = 0;
  for (;;) {
    if (shouldFlush_) {
      VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                     "Scanner FetchData: Flush before fetch for table %s", name);
      if (auto flush = GetTablePutHooks().flushPutBuffers) (void)flush(client_, inode_);
    }
    err = st->tablets().GetTabletEntry(&lookup, StringRef(scanReq_.startkey()), &tablet_, false);
    if (err == 0) {
      if (haveOutOfRange && tablet_.SameTablet(outOfRange)) {
        // The cache found the tablet that refused the key once more: give the
        // servers time to settle instead of asking again at once.
        backoffMs = std::min(backoffMs + kRangeBackoffStepMs, kRangeBackoffMaxMs);
        // Repeated answers from the same tablet wait 100 ms, then 200 ms, reaching 1000 ms at the
        // tenth; a different tablet is asked at once.
        SleepMs(backoffMs);
      }
      scanReq_.set_schemaversion(st->schema().schemaVersion());
      size_t bytes = 0;
      err = DBScanRPC(client_, inode_, tablet_.fid(), &scanReq_, &scanResp_, &buffer_, &bufferSize_,
                      &bytes);
      if (scanResp_.schemaversionold()) refreshSchema = true;
      if (err == 0) {
        // The merged filter goes out with the next fetch, carrying what this reply returned into
        // it.
        if (scanResp_.has_filter()) filter_.MergeFrom(scanResp_.filter());
        VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                       "Scanner FetchData: Scan of table %s received %lld rows", name,
                       static_cast<long long>(scanResp_.rows_size()));
        if (scanResp_.has_nextkey()) {
          // Moving the start key is what advances the scan: the next pass or fetch looks up its
          // tablet from here.
          scanReq_.set_startkey(scanResp_.nextkey());
        } else {
          VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                         "Scanner FetchData: Finished scanning for table %s", name);
          scanFinished_ = true;
        }
        // An empty reply with a next key is not the end. Going round again means that a successful
        // fetch without rows tells Next the scan is over.
        if (scanResp_.rows_size() == 0 && !scanFinished_) {
          VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                         "Scanner FetchData: No data returned from current tablet during scan for "
                         "table %s, moving to next one.",
                         name);
          continue;
        }
        BuildBatch();
        totalRows_ += static_cast<uint32_t>(scanResp_.rows_size());
        // The result is ignored because the rows are already in hand; a failed refresh does not
        // fail the fetch.
        if (refreshSchema) (void)UpdateSchema(inode_, client_);
        break;
      }
      if (err == ERANGE) {
        st->tablets().InvalidateTabletEntry(&tablet_);
        // A copy is needed because the next lookup overwrites tablet_.
        outOfRange.Copy(&tablet_);
        haveOutOfRange = true;
        VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                       "Scanner FetchData: ERANGE during scan for table %s, trying again", name);
        continue;
      }
      if (err == ESTALE) {
        st->tablets().InvalidateTabletEntry(&tablet_);
        const FidMsg sent = scanReq_.tablet();
        int lerr =
            st->tablets().GetTabletEntry(&lookup, StringRef(scanReq_.startkey()), &tablet_, false);
        // Trying again makes sense only if the key now leads to another fid than the one sent.
        // With the same fid, or a failed lookup, control falls through to the general error below.
        if (lerr == 0 && !SameFid(tablet_.fid(), sent)) {
          VELK_GTRACE_AT(
              FileId::TableScanner, Client, Debug,
              "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
              "refreshing tablet-map",
              name);
          continue;
        }
      }
      if (err == EINVAL) {
        VELK_GTRACE_AT(
            FileId::TableScanner, Client, Err,
            "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu", name,
            VELK_FID_ARGS(tablet_.fid()));
        scanFinished_ = true;
        return -EINVAL;
      }
      if (err == EOPNOTSUPP) {
        VELK_GTRACE_AT(
            FileId::TableScanner, Client, Err,
            "Scanner initialization failed since bulkload attribute is set on the table");
        scanFinished_ = true;
        return -EOPNOTSUPP;
      }
      // scanFinished_ stays false here, unlike in the other error returns, so a later Next can
      // repeat the fetch from the same start key.
      if (err == EFBIG) return -EFBIG;
    }
    VELK_GTRACE_AT(FileId::TableScanner, Client, Err,
                   "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
                   "%llu.%llu.%llu",
                   name, STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(tablet_.fid()));
    scanFinished_ = true;
    // Remaining errors, including a failed tablet lookup, reach the caller as -EINVAL; the trace
    // line above keeps the original code.
    return -EINVAL;
  }
  if (slowOpsTraceThreshold > 0) {
    const int64_t took = NowMs() - startMs;
    if (took >= slowOpsTraceThreshold) {
      VELK_GTRACE_AT(FileId::TableScanner, Client, Err,
                     "Scanner FetchData for table %s took %lld ms", name,
                     static_cast<long long>(took));
    }
  }
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                 " -- Exit Scanner FetchData -- table %s, err %lld", name, 0LL);
  return 0;
}

// Hands out up to numRows rows and fetches at most once, so it may return fewer before the scan
// ends. With 10 rows buffered and calls for 4, the third call copies 2, fetches, and copies up to
// 2 more.
int Scanner::Next(int numRows, ScannedRow* rows, int* retRows) {
  const char* name = name_.c_str();
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                 " -- Enter Scanner Next -- table %s, numRows = %lld", name,
                 static_cast<long long>(numRows));
  int copied = 0;
  auto copy = [&] {
    while (copied < numRows && rowIterator_ < totalRows_) rows[copied++] = rows_[rowIterator_++];
  };
  // The error of the fetch that followed the last call's rows.
  int err = std::exchange(pendingErr_, 0);
  if (err == 0) copy();
  // The second condition reads ahead: a call that takes exactly the last buffered row already
  // fetches the next batch.
  if (err == 0 && !scanFinished_ && (copied < numRows || rowIterator_ >= totalRows_)) {
    // Rows copied so far still point into the current buffer, so it must be saved exactly when
    // there are some.
    err = FetchData(copied > 0);
    if (err != 0 && copied > 0) {
      // The rows taken are handed out: a caller drops the rows of a failed
      // call, and the scan goes on after them.
      pendingErr_ = err;
      err = 0;
    }
    copy();
  }
  *retRows = copied;
  VELK_GTRACE_AT(FileId::TableScanner, Client, Debug,
                 " -- Exit Scanner Next -- table %s, Error = %s(%lld), numRows = %lld", name,
                 STRERROR(err), static_cast<long long>(err),
                 static_cast<long long>(numRows - copied));
  return err;
}

// Buffer and arena go together, because a row's data lies in one and its family arrays in the
// other.
void Scanner::ClearOldBuffer() {
  std::free(oldbuffer_);
  oldbuffer_ = nullptr;
  oldscratchMem_.reset();
}

// Invalidates the rows handed out so far. Cleared pointers make a second call harmless, which the
// destructor relies on after an explicit Close.
int Scanner::Close() {
  std::free(buffer_);
  buffer_ = nullptr;
  bufferSize_ = 0;
  ClearOldBuffer();
  scratchMem_.reset();
  rows_.clear();
  rowIterator_ = totalRows_ = 0;
  pendingErr_ = 0;
  return 0;
}

}  // namespace velk::fs
