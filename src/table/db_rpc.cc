/*
 * Sends table requests through one retry loop and takes in the data their replies carry. Each
 * round picks a server, sends, and lets the classifier judge the transport error and the status
 * together, until success or the try limit. For gets and scans a setup callback sums the lengths
 * the reply's rows announce, compares them with the real data length, and points the engine either
 * at memory for the caller or at a drain. An argument record on the calling function's stack
 * brings that verdict back, and decryption follows only after the loop has succeeded.
 */
#include "table/db_rpc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "common/errors.h"
#include "common/trace.h"
#include "security/security.h"
#include "table/tablet_lookup_reply.h"

namespace velk::fs {

namespace {

// Data a reply may announce beyond what its rows imply and still be read (and
// dropped) rather than cut off.
constexpr uint64_t kMaxDrain = 64ULL << 20;

// An envelope is 32 bytes longer than its plain data, so 100 plain bytes arrive as 132. Without
// data there is no envelope, hence 0 stays 0.
uint64_t EncryptedSize(uint64_t plain) { return plain == 0 ? 0 : plain + 32; }

// Gives the engine a buffer that swallows the data of a reply whose length is
// not the one its rows imply; the call then fails.
void Drain(std::string* drain, int dataLen, iovec* slot, int* niov, iovec** iov) {
  // The upper bound keeps a reply from making the client allocate whatever length it announces;
  // beyond 64 MiB the engine gets no buffer at all.
  if (dataLen <= 0 || static_cast<uint64_t>(dataLen) > kMaxDrain) {
    *niov = 0;
    *iov = nullptr;
    return;
  }
  // String and slot belong to the caller's argument record, because the engine fills them after
  // this function has returned.
  drain->assign(static_cast<size_t>(dataLen), '\0');
  slot->iov_base = drain->data();
  slot->iov_len = drain->size();
  *niov = 1;
  *iov = slot;
}

// Opens the envelope in [in, in + inLen) into out (outLen bytes); false unless
// exactly outLen plain bytes came out.
bool Open(const Key& key, char* in, size_t inLen, char* out, size_t outLen) {
  iovec i{in, inLen};
  iovec o{out, outLen};
  int got = 0;
  const int err = Security::Decrypt(&key, &i, 1, &o, 1, &got);
  // The length is compared as well as the error: a shorter result would leave the tail of out
  // unwritten while the caller counts on outLen bytes.
  if (err != 0 || got < 0 || static_cast<size_t>(got) != outLen) {
    VELK_GTRACE_AT(FileId::TableDbRpc, Client, Err,
                   "Decryption failed with error %lld; iovec length %lld, expected %lld, "
                   "returned length %d",
                   static_cast<long long>(err), static_cast<long long>(inLen),
                   static_cast<long long>(outLen), got);
    return false;
  }
  return true;
}

// The loop of TableCall; beforeTry (when set) runs before each request leaves,
// so that what a refused or lost reply left behind is gone before the next one.
int CallLoop(VelClient* clnt, const FidMsg& target, uint16_t proc, TableCallMode mode,
             const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
             const std::function<int()>& status, const rpc::CallArgs& args,
             const std::function<void()>& beforeTry) {
  ReplyClassifier& cls = clnt->classifier();
  CidCache& cids = clnt->cidCache();
  const uint32_t cid = target.cid();
  bool isUpdate = mode.isUpdate;
  int numTries = 0;
  for (;;) {
    int serverIdx = 0;
    // The binding is asked for anew in each round, so a retry can go to another server than the
    // one that just failed.
    RpcBinding* b = cls.routes()->GetBinding(cid, isUpdate, &serverIdx);
    if (b == nullptr) {
      // isUpdate is never set back to true, so this branch is taken at most once per call; a
      // second lookup without a server ends in kNoServer.
      if (mode.snapFallback && isUpdate && cids.IsSnapOrMirror(cid)) {
        isUpdate = false;  // any replica, without counting a try
        continue;
      }
      VELK_GTRACE_AT(FileId::TableDbRpc, Client, Err,
                     "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu",
                     static_cast<long long>(mode.program), static_cast<long long>(proc),
                     static_cast<unsigned long long>(cid),
                     static_cast<unsigned long long>(target.cid()),
                     static_cast<unsigned long long>(target.cinum()),
                     static_cast<unsigned long long>(target.uniq()));
      return kNoServer;
    }
    if (beforeTry) beforeTry();
    const int err = clnt->sender()->Send(b, mode.program, proc, req, resp, args);
    // A status no error takes (INT_MIN) is EIO before anything compares it.
    const int st = err == 0 ? ServerStatus(status()) : 0;
    // Returned before the classifier sees it, so no try is counted and the caller gets the bare
    // status.
    if (err == 0 && mode.staleRangeAtOnce && (st == ESTALE || st == ERANGE)) return st;
    // After a failure on a snapshot or mirror the remaining rounds ask for any replica. The
    // classifier already gets the changed flag for this failure.
    if (isUpdate && (err != 0 || st != 0) && cids.IsSnapOrMirror(cid)) isUpdate = false;
    const int rc =
        cls.HandleRpcReply(err, st, mode.program, proc, b, serverIdx, target, isUpdate, &numTries);
    if (rc == 0) return 0;
    // numTries changes only inside the classifier, so failures it does not count keep the loop
    // going.
    if (numTries >= cls.TryLimit()) return rc;
  }
}

}  // namespace

int TableCall(VelClient* clnt, const FidMsg& target, uint16_t proc, TableCallMode mode,
              const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
              const std::function<int()>& status, const rpc::CallArgs& args) {
  return CallLoop(clnt, target, proc, mode, req, resp, status, args, nullptr);
}

int LookupPartitionRPC(VelClient* clnt, TabletEntry* te) {
  GetPartitionSplitsRequest req;
  GetPartitionSplitsResponse resp;
  *req.mutable_tablet() = te->fid();
  clnt->AddCredentials(req.mutable_creds());
  TableCallMode mode;  // the master, falling back to a replica on a mirror
  int err = TableCall(clnt, te->fid(), 107, mode, req, &resp, [&] { return resp.status(); });
  if (err != 0) return err;
  FillPartitionsFromReply(resp, te);
  return 0;
}

int LookupTabletRPC(VelClient* clnt, const FidMsg& table, const StringRef& key, TabletEntry* te,
                    bool isIncrBL) {
  TabletLookupRequest req;
  TabletLookupResponse resp;
  *req.mutable_table() = table;
  req.set_key(key.data(), key.size());
  clnt->AddCredentials(req.mutable_creds());
  TableCallMode mode;
  // Any replica may answer from the first round. With isUpdate false the loop's fall-back branch
  // cannot be entered, so snapFallback has no effect either.
  mode.isUpdate = false;
  mode.snapFallback = false;
  int err = TableCall(clnt, table, 21, mode, req, &resp, [&] { return resp.status(); });
  if (err == 0) err = FillTabletFromLookupReply(resp, te);
  // Has to follow the fill above, since the partition request is addressed to te's fid.
  if (err == 0 && isIncrBL) err = LookupPartitionRPC(clnt, te);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableDbRpc, Client, Err,
                   "LookupTabletRPC failed for table fid %llu.%llu.%llu, error = %lld",
                   static_cast<unsigned long long>(table.cid()),
                   static_cast<unsigned long long>(table.cinum()),
                   static_cast<unsigned long long>(table.uniq()), static_cast<long long>(err));
  }
  return err;
}

int GetTabletsRPC(VelClient* clnt, const FidMsg& table, const StringRef& startKey, int numFids,
                  TabletLookupResponse* resp) {
  TabletLookupRequest req;
  *req.mutable_table() = table;
  req.set_key(startKey.data(), startKey.size());
  // A negative count is sent as 0 instead of wrapping to a huge unsigned number.
  req.set_numfids(static_cast<uint32_t>(numFids < 0 ? 0 : numFids));
  clnt->AddCredentials(req.mutable_creds());
  TableCallMode mode;
  mode.isUpdate = false;
  mode.snapFallback = false;
  return TableCall(clnt, table, 21, mode, req, resp, [resp] { return resp->status(); });
}

namespace {
// The plain bytes of data a reply's rows announce (found rows only for a get).
uint64_t AnnouncedBytes(const GetResponse& r) {
  uint64_t plain = 0;
  for (const auto& row : r.rows()) {
    // A row with a nonzero status adds nothing, even if it lists values. Found rows with values of
    // 10 and 20 bytes and of 5 bytes give 35.
    if (row.row_status() != 0) continue;
    for (const auto& v : row.values()) plain += v.length();
  }
  return plain;
}
uint64_t AnnouncedBytes(const ScanResponse& r) {
  uint64_t plain = 0;
  for (const auto& row : r.rows()) {
    // Scan data include the row keys: a 4-byte key with values of 10 and 6 bytes counts as 20.
    plain += row.keylength();
    for (const auto& v : row.values()) plain += v.length();
  }
  return plain;
}
}  // namespace

// Needs getResp to be decoded already, as the expected length comes from its rows. It returns no
// error; a refusal is recorded in bad, which DBGetRPC reads after the loop.
void SetupGetIovCB(void* arg, int dataLen, int* niov, iovec** iov) {
  auto* a = static_cast<SetupGetIovArg*>(arg);
  const uint64_t plain = AnnouncedBytes(*a->getResp);
  a->unencryptedLen = plain;
  a->totalBytes = a->getResp->has_getkey() ? EncryptedSize(plain) : plain;
  a->called = true;
  a->bad = false;
  // The sign is tested before the cast, which would turn a negative length into a huge one. A get
  // that announces nothing is refused here even when dataLen is 0 too.
  if (dataLen < 0 || static_cast<uint64_t>(dataLen) != a->totalBytes || plain == 0) {
    a->bad = true;
    Drain(&a->drain, dataLen, &a->drainIov, niov, iov);
    return;
  }
  char* p = a->allocator->Allocate(static_cast<size_t>(a->totalBytes));
  if (p == nullptr) {
    a->bad = true;
    Drain(&a->drain, dataLen, &a->drainIov, niov, iov);
    return;
  }
  a->iov->iov_base = p;
  a->iov->iov_len = static_cast<size_t>(a->totalBytes);
  *niov = 1;
  *iov = a->iov;
}

void SetupScanIovCB(void* arg, int dataLen, int* niov, iovec** iov) {
  auto* a = static_cast<SetupScanIovArg*>(arg);
  a->called = true;
  a->bad = false;
  const uint64_t plain = AnnouncedBytes(*a->scanResp);
  a->unencryptedLen = plain;
  a->totalBytes = a->scanResp->has_scankey() ? EncryptedSize(plain) : plain;
  // Unlike the get, a length of 0 that matches the rows is accepted here.
  if (dataLen < 0 || static_cast<uint64_t>(dataLen) != a->totalBytes) {
    a->bad = true;
    Drain(&a->drain, dataLen, &a->iov, niov, iov);
    return;
  }
  if (*a->scanBufferSize < a->totalBytes) {
    VELK_GTRACE_AT(FileId::TableDbRpc, Client, Debug,
                   "SetupScanIovArg: received %lld bytes from server which is more than %lld "
                   "bytes previously allocated; freeing buffer at (%p)",
                   static_cast<long long>(a->totalBytes),
                   static_cast<long long>(*a->scanBufferSize), *a->scanBuffer);
    // The new block is obtained before the old one is freed, so on failure the caller still holds
    // a valid buffer with its true size. Nothing is copied over, because the incoming data replace
    // the old contents.
    char* n = static_cast<char*>(std::malloc(static_cast<size_t>(a->totalBytes)));
    if (n == nullptr) {
      VELK_GTRACE_AT(FileId::TableDbRpc, Client, Err,
                     "SetupScanIovArg: failed to allocate memory to allocate %lld bytes",
                     static_cast<long long>(a->totalBytes));
      a->bad = true;
      Drain(&a->drain, dataLen, &a->iov, niov, iov);
      return;
    }
    std::free(*a->scanBuffer);
    *a->scanBuffer = n;
    *a->scanBufferSize = static_cast<size_t>(a->totalBytes);
  }
  a->iov.iov_base = *a->scanBuffer;
  a->iov.iov_len = static_cast<size_t>(a->totalBytes);
  *niov = 1;
  *iov = &a->iov;
}

int DBGetRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, GetRequest* req,
             GetResponse* resp, iovec* iov, Arena* arena) {
  (void)table;
  *req->mutable_tablet() = tablet;
  // Cleared first so that a request object used again carries only this call's credentials.
  req->clear_creds();
  clnt->AddCredentials(req->mutable_creds());
  SetupGetIovArg arg;
  arg.getResp = resp;
  arg.allocator = arena;
  arg.iov = iov;
  rpc::CallArgs args;
  args.setup = SetupGetIovCB;
  args.setupArg = &arg;
  // Every try starts without data: what an earlier reply left (its data, or
  // the drain of a refused one) is never handed out for a later one.
  auto beforeTry = [&] {
    *iov = {nullptr, 0};
    arg.called = false;
    arg.bad = false;
    arg.totalBytes = 0;
    arg.unencryptedLen = 0;
  };
  int err = CallLoop(
      clnt, tablet, 3, TableCallMode(), *req, resp,
      [&] {
        // A reply without data whose rows announce some is refused too.
        if (!arg.called) arg.bad = AnnouncedBytes(*resp) != 0;
        return resp->status();
      },
      args, beforeTry);
  if (err != 0) return err;
  // A refused length does not by itself cause another try: the loop ended on status 0, and only
  // here does the call become EIO.
  if (arg.bad) return EIO;
  if (resp->has_getkey()) {
    if (arg.totalBytes == 0) return 0;  // nothing was sent to decrypt
    // The plain data get their own arena block, and *iov moves to it only after decryption
    // succeeds, for example from 132 bytes to 100. On ENOMEM or EIO *iov still describes the
    // encrypted bytes, so it may be used only after a result of 0.
    char* plain = arena->Allocate(static_cast<size_t>(arg.unencryptedLen));
    if (plain == nullptr) return ENOMEM;
    Key key;
    key.set_key(resp->getkey().key());
    if (!Open(key, static_cast<char*>(iov->iov_base), iov->iov_len, plain,
              static_cast<size_t>(arg.unencryptedLen))) {
      return EIO;
    }
    iov->iov_base = plain;
    iov->iov_len = static_cast<size_t>(arg.unencryptedLen);
  }
  return 0;
}

// Only the tablet is filled in here; whatever credentials req holds go out as the caller set them.
int DBScanRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, ScanRequest* req,
              ScanResponse* resp, char** buffer, size_t* bufferSize, size_t* bytesCopied) {
  (void)table;
  *req->mutable_tablet() = tablet;
  SetupScanIovArg arg;
  arg.scanResp = resp;
  arg.scanBuffer = buffer;
  arg.scanBufferSize = bufferSize;
  rpc::CallArgs args;
  args.setup = SetupScanIovCB;
  args.setupArg = &arg;
  *bytesCopied = 0;
  // Each try starts without data: a reply without data calls no setup.
  auto beforeTry = [&] {
    arg.iov = {nullptr, 0};
    arg.called = false;
    arg.bad = false;
    arg.totalBytes = 0;
    arg.unencryptedLen = 0;
  };
  int err = CallLoop(
      clnt, tablet, 2, TableCallMode(), *req, resp,
      [&] {
        // No setup call means no data came, so the verdict is formed here: rows that announce some
        // make the reply bad.
        if (!arg.called) arg.bad = AnnouncedBytes(*resp) != 0;
        return resp->status();
      },
      args, beforeTry);
  if (err != 0) return err;
  // Must come before *bytesCopied is set, because after a refused reply arg.iov can describe the
  // drain instead of *buffer.
  if (arg.bad) return EIO;
  *bytesCopied = arg.iov.iov_len;
  if (resp->has_scankey() && *bytesCopied > 0) {
    char* plain = static_cast<char*>(
        std::malloc(arg.unencryptedLen == 0 ? 1 : static_cast<size_t>(arg.unencryptedLen)));
    if (plain == nullptr) return ENOMEM;
    Key key;
    key.set_key(resp->scankey().key());
    if (!Open(key, *buffer, *bytesCopied, plain, static_cast<size_t>(arg.unencryptedLen))) {
      std::free(plain);
      *bytesCopied = 0;
      return EIO;
    }
    // The encrypted buffer is given up only now, so a failed decryption leaves the caller's buffer
    // and size as they were. The recorded size shrinks with the swap: a 132-byte buffer becomes
    // one of 100, and another encrypted reply of that length makes the setup callback allocate
    // again.
    std::free(*buffer);
    *buffer = plain;
    *bufferSize = *bytesCopied = static_cast<size_t>(arg.unencryptedLen);
  }
  return 0;
}

namespace {

// Fills in the tablet and credentials only when asked; otherwise the request goes out as the
// caller built it. The tablet also picks the container to call, so it matters even when setTablet
// is false.
template <class Req, class Resp>
int RowCall(VelClient* clnt, const FidMsg& tablet, uint16_t proc, Req* req, Resp* resp,
            bool setTablet, bool setCreds) {
  if (setTablet) *req->mutable_tablet() = tablet;
  if (setCreds) {
    req->clear_creds();
    clnt->AddCredentials(req->mutable_creds());
  }
  TableCallMode mode;
  mode.staleRangeAtOnce = true;
  return TableCall(clnt, tablet, proc, mode, *req, resp, [resp] { return resp->status(); });
}

}  // namespace

int DBIncrementRPC(VelClient* clnt, Inode*, const FidMsg& tablet, IncrementRequest* req,
                   IncrementResponse* resp) {
  return RowCall(clnt, tablet, 4, req, resp, true, true);
}

int DBCheckAndPutRPC(VelClient* clnt, Inode*, const FidMsg& tablet, CheckAndPutRequest* req,
                     CheckAndPutResponse* resp) {
  return RowCall(clnt, tablet, 5, req, resp, true, true);
}

int DBAppendRPC(VelClient* clnt, Inode*, const FidMsg& tablet, AppendRequest* req,
                AppendResponse* resp) {
  return RowCall(clnt, tablet, 6, req, resp, true, true);
}

// Both import calls leave req untouched, so its tablet and credentials must be set beforehand; the
// tablet argument serves only to find the server.
int SendSegmentImportRequest(VelClient* clnt, const FidMsg& tablet, ImportSegmentRequest* req,
                             ImportSegmentResponse* resp) {
  return RowCall(clnt, tablet, 106, req, resp, false, false);
}

int SendBucketImportRequest(VelClient* clnt, const FidMsg& tablet, ImportBucketRequest* req,
                            ImportBucketResponse* resp) {
  return RowCall(clnt, tablet, 108, req, resp, false, false);
}

}  // namespace velk::fs
