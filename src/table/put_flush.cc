/*
 * Encodes the rows of one put buffer into a single request, sends it, and keeps sending whatever
 * the servers did not store until each row is stored or an error ends the flush. FlushPut drives
 * this: it sorts the rows, waits for older buffers, has PreparePutRequest fill the pages, then
 * works through a list of BatchedPutOps, each sent by DBPutRPC. A split op copies row headers and
 * maps the same pages again, so nothing is encoded twice. Success and failure share one tail,
 * which must release the buffer, run callbacks, restore the thread's identity and mark the buffer
 * clean, in that order.
 */
#include "table/put_flush.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/page_pool.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/common_records.h"
#include "common/errors.h"
#include "common/trace.h"
#include "security/security.h"
#include "table/db_rpc.h"
#include "table/iov_handler.h"
#include "table/put_buffer.h"
#include "table/put_path.h"

namespace velk::fs {

namespace {

// Both the first wait and the step added after each further one.
constexpr int64_t kFirstDelayUs = 100000;
constexpr int64_t kMaxDelayUs = 1000000;

// The first block of the flushes' message arenas of one thread, kept from one
// flush to the next and grown to what the last one used (up to
// kMaxArenaBlock); a flush that starts while the thread's block is in use
// takes its arena from the heap.
struct ArenaBlock {
  // Null with size 0 until a flush on this thread has finished and sized it.
  std::unique_ptr<char[]> mem;
  size_t size = 0;
  // Set while an arena is built on mem. A done() callback can start another flush on the same
  // thread, and two arenas must not share the block.
  bool inUse = false;
};
// Compared with what a flush used, before the spare quarter is added to the block.
constexpr uint64_t kMaxArenaBlock = uint64_t{4} << 20;
thread_local ArenaBlock tlsArenaBlock;

// Returns the sealing pages to the pool when the call is over.
struct SealedPages {
  std::vector<iovec> pages;
  ~SealedPages() {
    // The destructor covers the early EIO return as well as the normal one. An unsealed payload
    // leaves the vector empty and gives nothing back.
    if (!pages.empty()) FreeRegIov(pages.data(), static_cast<int>(pages.size()));
  }
};

}  // namespace

int DBPutRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, PutRequest* req,
             PutResponse* resp, int niov, const iovec* iov) {
  *req->mutable_tablet() = tablet;
  // Used for traces only; a null table gives an empty name and also rules out sealing below.
  const std::string tname = table != nullptr ? table->Name().substr(0, 63) : std::string();
  VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                 "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld", tname.c_str(),
                 VELK_FID_ARGS(tablet), static_cast<long long>(req->compressedrows_size()));
  // Declared at function scope because data may point into these pages until TableCall has
  // returned.
  SealedPages sealed;
  const iovec* data = iov;
  int ndata = niov;
  if (clnt->dataSecurityOn() && table != nullptr && table->Attrs().wireSecurityEnabled) {
    size_t plain = 0;
    for (int i = 0; i < niov; i++) plain += iov[i].iov_len;
    // A payload of no bytes goes out unsealed, without a key or an encrypted length.
    if (plain > 0) {
      const int enc = Security::GetEncryptedSize(static_cast<int>(plain));
      // Rounds up, so a sealed length one byte past a full page takes another page.
      const int npages = (enc + kPageSize - 1) / kPageSize;
      sealed.pages.assign(static_cast<size_t>(npages), iovec{nullptr, 0});
      AllocRegIov(sealed.pages.data(), npages);
      Key key;
      int encLen = 0;
      int err = Security::GenerateRandomKey(&key);
      // A key generated without an error but with no bytes is turned into a failure here, before
      // Encrypt could use it.
      if (err == 0 && key.key().empty()) {
        VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err, "Key size of 0 is not valid");
        err = EIO;
      }
      if (err == 0) {
        err = Security::Encrypt(&key, iov, niov, sealed.pages.data(), npages, &encLen);
        if (err != 0) {
          VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                         "Encryption failed with return code %d", err);
        }
      }
      // The pages were sized for exactly enc bytes, so any other sealed length counts as a failure
      // too. Whichever step failed, the caller sees EIO and nothing has been sent.
      if (err != 0 || encLen != enc) return EIO;
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                     "DBPutRPC: Sending encrypted data of length %lld in %lld iovecs, with "
                     "encrypted length %lld, using %lld iovecs, using a key of length %lld",
                     static_cast<long long>(plain), static_cast<long long>(niov),
                     static_cast<long long>(encLen), static_cast<long long>(npages),
                     static_cast<long long>(key.key().size()));
      // Set only on the sealed path. FlushPut clears this field and the key before each try, so a
      // message used again never carries the values of an earlier sealing.
      req->set_encryptedlength(static_cast<uint32_t>(encLen));
      *req->mutable_putkey() = key;
      int left = encLen;
      for (auto& p : sealed.pages) {
        // Trims the lengths to the sealed bytes: each page is full except possibly the last, which
        // gets the remainder. Without this, bytes past the sealed data would go out with it.
        p.iov_len = static_cast<size_t>(std::min(left, kPageSize));
        left -= static_cast<int>(p.iov_len);
      }
      data = sealed.pages.data();
      ndata = npages;
    }
  }
  rpc::CallArgs args;
  args.reqData = data;
  args.reqDataLen = ndata;
  TableCallMode mode;
  mode.isUpdate = true;
  mode.snapFallback = false;
  // The lambda hands TableCall the status held in the reply, so the result covers both transport
  // errors and the server's own answer for the whole request. Row statuses stay in resp for
  // FlushPut to read.
  const int err = TableCall(
      clnt, tablet, 1, mode, *req, resp, [resp] { return resp->status(); }, args);
  if (err == kNoServer) {
    VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                   "DBPutRPC failed on table %s, no server found for cid %llu", tname.c_str(),
                   static_cast<unsigned long long>(tablet.cid()));
  }
  VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                 "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld", tname.c_str(),
                 STRERROR(err), static_cast<long long>(err),
                 static_cast<long long>(req->compressedrows_size()));
  return err;
}

// Writes the rows into the buffer's pages in rowInfoVec_ order and adds one CompressedRow per row
// at the same position. FlushPut must have gathered the rows and set nsiov_ first. A failure at
// any row gives back all pages and returns the error, so no partly encoded buffer is sent.
int DbClntPutBuffer::PreparePutRequest(PutRequest* putReq, JNIEnv* env) {
  AllocIovs();
  // A null first page is taken as a failed allocation. With nsiov_ of 0 there is no page to look
  // at.
  if (nsiov_ > 0 && sendIov_[0].iov_base == nullptr) {
    FreeIovs(0);
    return ENOMEM;
  }
  rowEncoder_.Init(CopyFinalBytes, this);
  for (RowInfo* row : rowInfoVec_) {
    CompressedRow* cr = putReq->add_compressedrows();
    // The position is noted before the key is copied, so that the length and the checksum cover
    // the key as well as the cell streams.
    const int startIov = currentIov_;
    const size_t startOff = currentOffset_;
    const size_t startBytes = bytesCopied_;
    AddBytes(row->key.data(), row->key.size());
    cr->set_compressedkeylength(static_cast<uint32_t>(row->key.size()));
    // overflow_ means the bytes did not fit in the pages. It is tested after the key, and again
    // after ParseRow, since the encoder writes through CopyFinalBytes and ParseRow may return 0
    // although that copy overflowed.
    int rc = overflow_ ? EIO : source_->ParseRow(env, row, cr, &rowEncoder_, &bytesCopied_);
    if (rc == 0 && overflow_) rc = EIO;
    if (rc != 0) {
      FreeIovs(0);
      return rc;
    }
    const size_t len = bytesCopied_ - startBytes;
    cr->set_payloadlength(static_cast<uint32_t>(len));
    // The checksum runs from the noted start to the current position, across page boundaries if
    // the row crosses them. A row without bytes gets 0.
    cr->set_crc(len == 0 ? 0
                         : ComputeCRC(startIov, startOff, currentIov_, currentOffset_,
                                      sendIov_.data(), nsiov_));
  }
  if (nsiov_ > 0) {
    // The last page is cut to the bytes written, and the pages after it go back. If four pages
    // were planned but the rows ended 500 bytes into the third, currentIov_ is 2, its length
    // becomes 500 and freeing starts at index 3.
    sendIov_[static_cast<size_t>(currentIov_)].iov_len = currentOffset_;
    FreeIovs(currentIov_ + 1);
  }
  return 0;
}

namespace {

// Fills op's iovecs with its byte range of the buffer's pages.
void MapOp(BatchedPutOp* op, iovec* pages, int npages, size_t total) {
  // A range cannot touch more pages than the buffer has, so npages entries are enough; the list is
  // cut to the number filled afterwards. An empty range ends with no iovecs.
  op->iovs.assign(static_cast<size_t>(std::max(npages, 1)), iovec{nullptr, 0});
  int n = 0;
  if (op->endOffset > op->startOffset) {
    IOVHandler h;
    h.Init(pages, npages, static_cast<int>(total));
    h.Map(static_cast<int>(op->startOffset), static_cast<int>(op->endOffset - op->startOffset),
          op->iovs.data(), static_cast<int>(op->iovs.size()), &n);
  }
  op->iovs.resize(static_cast<size_t>(n));
}

}  // namespace

// Runs the whole life of a handed-off buffer, from sorting to being marked clean. GatherRows comes
// before WaitForOlder, which declares this buffer sorted and so lets younger buffers compare keys
// with it. Once the identity has been switched there is no early return: errors are kept in result
// so that the waiters, callbacks and thread state at the end are still served.
int DbClntPutBuffer::FlushPut(VelClient* client, bool periodicFlush, JNIEnv* env) {
  TablePuts* t = table_;
  const char* tname = t->name();
  const int64_t startMs = NowMs();
  std::unique_ptr<CurrentUserInfo> savedUser;
  bool switched = false;
  // The flushing thread need not belong to the user who put the rows, so it takes on the buffer's
  // identity. That lasts until after the callbacks, which therefore run under it too.
  if (ImpersonationEnabled() && !processIdentity_) {
    savedUser = SaveThreadLocalUserInfo(creds_.uid());
    std::vector<uint32_t> gids(creds_.gids().begin(), creds_.gids().end());
    SetThreadLocalUserInfo(creds_.uid(), gids.data(), static_cast<int>(gids.size()));
    switched = true;
  }

  // The rows of every sub-buffer, in key order and, within a key, in the
  // order they were put.
  GatherRows();
  // Rows of keys an older buffer in flight holds go out after it.
  t->WaitForOlder(this);
  const size_t used = bytesUsed();
  // Doubles the page size until the rounded-up page count is within kMaxPages.
  while ((used + static_cast<size_t>(pbufPageSize_) - 1) / static_cast<size_t>(pbufPageSize_) >
         static_cast<size_t>(kMaxPages)) {
    pbufPageSize_ *= 2;
  }
  // Rounds up: 20000 bytes in 8192-byte pages give 28191 / 8192 = 3 pages. No bytes give 0 pages,
  // which PreparePutRequest accepts.
  nsiov_ = static_cast<int>((used + static_cast<size_t>(pbufPageSize_) - 1) /
                            static_cast<size_t>(pbufPageSize_));

  // The requests' many small messages come from one arena for the flush,
  // which starts in the flushing thread's block: once that has grown to what
  // a flush needs, the messages cost the heap nothing (no memory given back
  // to the system after each flush and faulted in again for the next).
  ArenaBlock& block = tlsArenaBlock;
  // False in a flush nested inside a done() callback of this thread; that one must neither use the
  // block nor mark it free at its end.
  const bool ownBlock = !block.inUse;
  google::protobuf::ArenaOptions arenaOpts;
  if (ownBlock) {
    block.inUse = true;
    arenaOpts.initial_block = block.mem.get();
    arenaOpts.initial_block_size = block.size;
  }
  std::optional<google::protobuf::Arena> arenaHolder(std::in_place, arenaOpts);
  google::protobuf::Arena& arena = *arenaHolder;
  std::vector<std::unique_ptr<BatchedPutOp>> ops;  // the list, consumed from `next`
  size_t next = 0;
  bool schemaOld = false;
  int result = 0;
  auto first = std::make_unique<BatchedPutOp>(&arena);
  int rc = PreparePutRequest(first->putReq, env);
  if (rc != 0) {
    VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err, "Failed to prepare put request for table %s",
                   tname);
    // With ops left empty the send loop is skipped, and the error goes straight to the common
    // tail.
    result = rc;
  } else {
    // A pending failure of an earlier background flush is left for the
    // table's next put or flush to report: this buffer is sent as any other.
    first->startRow = 0;
    first->endRow = static_cast<int>(rowInfoVec_.size());
    first->startOffset = 0;
    first->endOffset = bytesCopied_;
    // The op gets its own copy, so a later lookup redirects this request alone. The buffer's
    // tablet_ remains the range that other flushes compare with.
    first->tablet.Copy(&tablet_);
    MapOp(first.get(), sendIov_.data(), nsiov_, bytesCopied_);
    ops.push_back(std::move(first));
  }
  // One delay serves the whole list; it returns to the first value whenever an op is finished or
  // split.
  int64_t delayUs = kFirstDelayUs;
  // The key to look a tablet up by. An op without rows has no key of its own and falls back to the
  // start of its tablet's range.
  auto keyOf = [&](const BatchedPutOp* op, int row) -> StringRef {
    if (row < op->endRow) return StringRef(rowInfoVec_[static_cast<size_t>(row)]->key);
    return op->tablet.startKey();
  };
  // Looks the tablet of key up again into te; 0 or the lookup's error.
  auto relookup = [&](const TabletEntry& stale, const StringRef& key, TabletEntry* te) {
    // The stale entry is dropped first; otherwise the cache could answer with the very entry that
    // just failed. te may be the same object as stale, since it is written only after a successful
    // lookup.
    t->cache()->InvalidateTabletEntry(&stale);
    TabletEntry fresh;
    const int lrc = t->cache()->GetTabletEntry(t->lookup(), key, &fresh, false);
    if (lrc == 0) te->Copy(&fresh);
    return lrc;
  };

  // Each pass sends the op at next. A continue without advancing next sends the same op again,
  // while split-off runs join the end of the list.
  while (result == 0 && next < ops.size()) {
    BatchedPutOp* op = ops[next].get();
    // A copy, because a new lookup overwrites op->tablet while the old id is still needed for
    // comparison and traces.
    const FidMsg sentTo = op->tablet.fid();
    *op->putReq->mutable_creds() = creds_;
    // Read again for each try, so a retry carries the version the table has by then.
    op->putReq->set_schemaversion(t->schemaVersion());
    op->putReq->clear_encryptedlength();
    op->putReq->clear_putkey();
    op->putResp->Clear();
    rc = DBPutRPC(client, t->inode(), sentTo, op->putReq, op->putResp,
                  static_cast<int>(op->iovs.size()), op->iovs.data());
    // Only noted here; the schema is refreshed once, after the loop and the callbacks.
    if (rc == 0 && op->putResp->schemaversionold()) schemaOld = true;
    if (rc == ESTALE) {
      const int lrc = relookup(op->tablet, keyOf(op, op->startRow), &op->tablet);
      if (lrc != 0) {
        result = lrc;
        break;
      }
      // The same tablet after a fresh lookup means that sending again would meet the same answer,
      // so the flush fails instead of looping.
      if (SameFid(op->tablet.fid(), sentTo)) {
        result = ESTALE;
      } else {
        VELK_GTRACE_AT(FileId::TablePutFlush, Client, Info,
                       "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with "
                       "updated tablet%llu.%llu.%llu",
                       tname, VELK_FID_ARGS(sentTo), VELK_FID_ARGS(op->tablet.fid()));
        continue;
      }
    } else if (rc != 0) {
      if (rc == EOPNOTSUPP) {
        VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                       "Cannot perform put operation since the bulkload attribute is set on the "
                       "table");
      }
      result = rc;
    }
    if (result != 0) {
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                     "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, "
                     "periodicFlush = %lld",
                     tname, STRERROR(result), VELK_FID_ARGS(sentTo),
                     static_cast<long long>(periodicFlush));
      break;
    }
    const int nrows = op->endRow - op->startRow;
    // Statuses are matched to rows by position, so a reply with, say, 2 statuses for 3 rows cannot
    // be assigned and ends the flush.
    if (op->putResp->row_status_size() != nrows) {
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                     "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, "
                     "acks = %lld",
                     tname, VELK_FID_ARGS(sentTo), static_cast<long long>(nrows),
                     static_cast<long long>(op->putResp->row_status_size()));
      result = -EINVAL;
      break;
    }
    int ok = 0, again = 0, range = 0;
    // Counts the outcomes and stops at the first fatal status. No row is sent again before the
    // whole reply is known to hold none.
    for (int i = 0; i < nrows && result == 0; i++) {
      const int s = ServerStatus(op->putResp->row_status(i));
      if (s == 0) {
        ok++;
      } else if (s == EAGAIN) {
        again++;
      } else if (s == ERANGE) {
        range++;
      } else {
        if (s == EACCES) {
          VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                         "Put Request failed for table %s, error = %s, tablet %llu.%llu.%llu, "
                         "Row # %lld",
                         tname, "Permission denied", VELK_FID_ARGS(sentTo),
                         static_cast<long long>(op->startRow + i));
          result = EACCES;
        } else if (s == EINVAL) {
          VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                         "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld.",
                         tname, VELK_FID_ARGS(sentTo), static_cast<long long>(op->startRow + i));
          result = EINVAL;
        } else {
          VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                         "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row "
                         "#%lld",
                         tname, VELK_FID_ARGS(sentTo), static_cast<long long>(s),
                         static_cast<long long>(op->startRow + i));
          result = EINVAL;
        }
        VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err,
                       "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
                       tname, VELK_FID_ARGS(sentTo), static_cast<long long>(result));
      }
    }
    if (result != 0) break;
    // This test must come first. For an op without rows all three counts equal nrows at 0, and
    // only this branch moves on; either of the others would send it again forever.
    if (ok == nrows) {
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                     "FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", tname,
                     VELK_FID_ARGS(sentTo), static_cast<long long>(nrows));
      ops[next].reset();
      next++;
      delayUs = kFirstDelayUs;
      continue;
    }
    if (again == nrows) {
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                     "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off "
                     "%lld",
                     tname, VELK_FID_ARGS(sentTo), static_cast<long long>(delayUs));
      // Waits 100 ms, then 200 ms, up to 1000 ms, where it stays. Only a request whose rows were
      // all told to retry waits like this.
      SleepMs(delayUs / 1000);
      delayUs = std::min(delayUs + kFirstDelayUs, kMaxDelayUs);
      continue;
    }
    if (range == nrows) {
      // The first row's key decides the tablet for the whole op. If the old range was divided,
      // rows beyond the new tablet can be refused again and are then split off below.
      const int lrc = relookup(op->tablet, keyOf(op, op->startRow), &op->tablet);
      if (lrc != 0) {
        result = lrc;
        break;
      }
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                     "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated "
                     "tablet",
                     tname, VELK_FID_ARGS(op->tablet.fid()));
      continue;
    }
    // A mix: each run of rows to send again becomes a request of its own.
    std::unique_ptr<BatchedPutOp> run;
    // Payload bytes of the op's rows before row i, so op->startOffset + off is where row i begins
    // in the pages.
    size_t off = 0;
    // Closes the run before row endRow, while off still leaves that row out.
    auto endRun = [&](int endRow) {
      run->endRow = endRow;
      run->endOffset = op->startOffset + off;
      MapOp(run.get(), sendIov_.data(), nsiov_, bytesCopied_);
      VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                     "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = "
                     "%lld, endoff = %lld",
                     tname, VELK_FID_ARGS(run->tablet.fid()), static_cast<void*>(run.get()),
                     static_cast<long long>(run->endRow), static_cast<long long>(run->endOffset));
      // op stays valid if the vector grows, because the list holds pointers. The move leaves run
      // null, which lets the next unstored row open a new run.
      ops.push_back(std::move(run));
    };
    // For payloads of 100, 50, 70 and 30 bytes with statuses 0, EAGAIN, ERANGE, 0 and startOffset
    // 0, the run opens at row 1 with offset 100 and closes at row 3 with offset 220. It holds rows
    // [1, 3) and bytes [100, 220).
    for (int i = 0; i < nrows && result == 0; i++) {
      const int s = ServerStatus(op->putResp->row_status(i));
      const CompressedRow& cr = op->putReq->compressedrows(i);
      if (s == 0) {
        if (run) endRun(op->startRow + i);
      } else {
        if (!run) {
          run = std::make_unique<BatchedPutOp>(&arena);
          run->startRow = op->startRow + i;
          run->startOffset = op->startOffset + off;
          // The status of the run's first row picks the tablet for all of it. A later ERANGE row
          // in a run opened by EAGAIN goes to the old tablet once more and is sorted out by that
          // reply.
          if (s == ERANGE) {
            const int lrc = relookup(op->tablet, keyOf(op, run->startRow), &run->tablet);
            if (lrc != 0) {
              result = lrc;
              break;
            }
          } else {
            run->tablet.Copy(&op->tablet);
          }
          VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                         "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = "
                         "%lld, startoff = %lld, rstatus = %lld",
                         tname, VELK_FID_ARGS(run->tablet.fid()), static_cast<void*>(run.get()),
                         static_cast<long long>(run->startRow),
                         static_cast<long long>(run->startOffset), static_cast<long long>(s));
        }
        *run->putReq->add_compressedrows() = cr;
      }
      // Added for stored rows as well, since their bytes stay in the pages between the runs.
      off += cr.payloadlength();
    }
    if (result != 0) break;
    // Closes a run that reaches the op's last row, which no stored row has ended.
    if (run) endRun(op->endRow);
    // Dropped only now, because the loop above copied the row headers out of its request.
    ops[next].reset();
    next++;
    delayUs = kFirstDelayUs;
  }

  // Recorded before the buffer is released, so a thread woken by the end of this flush finds the
  // failure when it checks.
  if (result != 0 && periodicFlush) {
    VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err, "Marking Flush-failed for table %s", tname);
    t->cache()->set_periodic_flush_failed(result);
  }
  // What done() may wait for (room for a new buffer, younger buffers of its
  // keys) no longer waits for this buffer.
  t->ReleaseForDone(this);
  if (hasAsyncRequest_) {
    // Counts this thread as inside done() until the end of the block. Flushes called from the
    // callbacks then skip buffers already released, this one included, instead of waiting for
    // themselves.
    TablePuts::RunningDone running;
    std::vector<RowInfo*> async;
    for (RowInfo* r : rowInfoVec_) {
      if (r->type == kAsyncPutType) async.push_back(r);
    }
    VELK_GTRACE_AT(FileId::TablePutFlush, Client, Debug,
                   "FlushPut: Table %s, Found %lld async rows issuing callbacks", tname,
                   static_cast<long long>(async.size()));
    source_->Complete(env, async, result);
  }
  if (schemaOld) t->RefreshSchema();
  ops.clear();
  // A flush that went past the thread's block grows it for the next one.
  const uint64_t arenaUsed = arena.SpaceAllocated();
  arenaHolder.reset();
  if (ownBlock) {
    block.inUse = false;
    if (arenaUsed > block.size && arenaUsed <= kMaxArenaBlock) {
      // Leaves a quarter to spare: 1000000 bytes used give a block of 1250000. A flush that used
      // more than kMaxArenaBlock leaves the block as it was.
      block.size = static_cast<size_t>(arenaUsed + arenaUsed / 4);
      block.mem.reset(new char[block.size]);  // no zero fill: the arena writes before it reads
    }
  }
  if (switched) RestoreThreadLocalUserInfo(std::move(savedUser));
  // Must be stored before MarkPutBufferClean, which wakes the threads that read it in
  // FlushSpecificPutBuffers.
  flushError_ = static_cast<uint32_t>(result);
  const int64_t took = NowMs() - startMs;
  if (slowOpsTraceThreshold > 0 && result == 0 && took >= slowOpsTraceThreshold) {
    VELK_GTRACE_AT(FileId::TablePutFlush, Client, Err, "FlushPut for table %s took %lld ms", tname,
                   static_cast<long long>(took));
  }
  // Last use of the buffer and its table: after this the buffer may be reused and a waiting table
  // destructor may go on. The return value therefore comes from the local result, and the trace
  // using tname stands above.
  t->MarkPutBufferClean(this, env);
  return result;
}

}  // namespace velk::fs
