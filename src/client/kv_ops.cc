// VelClient's key-value store operations and dangling files (see
// vel_client.h).
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/vel_client.h"
#include "common/trace.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientKvOps;

constexpr int kStatusFull = 28;  // a scan reply that is full: a successful batch
constexpr uint32_t kDanglingDeleteAfterSecs = 7200;
constexpr uint32_t kDanglingMode = 0666;

// Narrows a procedure number to the 16 bits in which the calls below pass it.
uint16_t P(FSProg p) { return static_cast<uint16_t>(p); }

// Does the next batch start after the one just asked for? A scan that starts
// at the store's start (no start key) advances with any cookie.
bool CookieAdvances(const KvStoreKey* start, const KvStoreKey& cookie) {
  // There is no earlier position to compare with, so the first batch cannot be a repeat.
  if (start == nullptr) return true;
  // Keys of one type have an order, so the cookie must lie strictly beyond the start: after intkey
  // 10, a cookie of 11 advances, while 10 or 9 does not.
  if (start->type() == cookie.type()) {
    switch (cookie.type()) {
      case UintKey:
        return cookie.intkey() > start->intkey();
      case LongKey:
        return cookie.longkey() > start->longkey();
      case VarKey:
        return cookie.varkey() > start->varkey();  // byte order, as memcmp
      default:
        break;
    }
  }
  // Keys of different types, or of a type not handled above, have no order here. Only an exact
  // repeat of the start key counts as standing still.
  return cookie.SerializeAsString() != start->SerializeAsString();
}
}  // namespace

int VelClient::CreateKvStore(FidMsg* parent, const char* file, const VelClntFileAttr* fattr) {
  if (parent == nullptr || file == nullptr || fattr == nullptr) return EINVAL;
  // Checked before the cast to FSKeyType further down. InvalidKey passes on purpose: it leaves the
  // key type out of the request.
  if (fattr->keytype < InvalidKey || fattr->keytype > VarKey) return EINVAL;
  CreateKvstoreRequest req;
  *req.mutable_parent() = *parent;
  req.set_name(file);
  SetattrMsg* s = req.mutable_sattr();
  s->set_mode(static_cast<uint32_t>(fattr->mode));
  // The new store is owned by the identity the call runs under, not by anything in fattr, from
  // which only the mode and key type are taken.
  auto id = CurrentIdentity();
  s->set_uid(id->uid);
  s->set_gid(id->gid);
  if (fattr->keytype != InvalidKey) s->set_keytype(static_cast<FSKeyType>(fattr->keytype));
  uint32_t sec = 0, husec = 0;
  GetTime(&sec, &husec);
  s->mutable_mtime()->set_sec(sec);
  s->mutable_mtime()->set_husec(husec);
  VELK_GTRACE(Client, Debug, "sec = %llu husec = %llu", static_cast<uint64_t>(sec),
              static_cast<uint64_t>(husec));
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  CreateKvstoreResponse resp;
  int rc = Rpc(
      *parent, true, [] { return P(CreateKvstoreProc); }, req, &resp);
  VELK_GTRACE(Client, Debug, "CreateKvstore: File %s, resp status %lld", file,
              static_cast<int64_t>(rc));
  // The child's fid is only traced; the caller learns the outcome from rc alone.
  if (resp.has_child()) {
    VELK_GTRACE(Client, Debug, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", file,
                VELK_FID_ARGS(resp.child()));
  }
  return rc;
}

// Looks up one key by a single request; the reply, with whatever the server found, is left in
// lookupResp for the caller to read when 0 is returned.
int VelClient::LookupKV(const FidMsg* fid, KvStoreKey* key, KvstoreLookupResponse* lookupResp) {
  if (fid == nullptr || key == nullptr || lookupResp == nullptr) return EINVAL;
  VELK_GTRACE(Client, Debug, "-- Enter LookupKV for fid %llu.%llu.%llu", VELK_FID_ARGS(*fid));
  KvstoreLookupRequest req;
  *req.mutable_fid() = *fid;
  *req.mutable_key() = *key;
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  int rc = Rpc(
      *fid, false, [] { return P(KvstoreLookupProc); }, req, lookupResp);
  if (rc == 0) {
    VELK_GTRACE(Client, Debug, "LookupKV: success");
  } else {
    VELK_GTRACE(Client, Err, "LookupKV failed with error %s(%lld) for fid %llu.%llu.%llu",
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(*fid));
  }
  return rc;
}

// Fetches one batch and leaves going on to the caller, who finds the reply's cookie and hasmore in
// scanResp. ScanKV is the variant that follows the cookies itself.
int VelClient::ScanKVBatch(const FidMsg* fid, const KvStoreKey* stKey, const KvStoreKey* enKey,
                           KvstoreScanResponse* scanResp) {
  if (fid == nullptr || scanResp == nullptr) return EINVAL;
  VELK_GTRACE(Client, Debug, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", VELK_FID_ARGS(*fid));
  KvstoreScanRequest req;
  *req.mutable_fid() = *fid;
  // A null key leaves its bound out of the request, so that side of the range stays open.
  if (stKey != nullptr) *req.mutable_startkey() = *stKey;
  if (enKey != nullptr) *req.mutable_endkey() = *enKey;
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  // A full reply is a successful batch; its status stays 28 for the caller.
  int rc = FsRetryLoop(
      &classifier_, sender_, *fid, false, [] { return P(KvstoreScanProc); }, req, scanResp,
      [scanResp] {
        // Only the value handed to the retry loop is mapped: status 28 counts as 0 there, so a
        // full batch is neither retried nor reported as an error.
        int s = scanResp->status();
        return s == kStatusFull ? 0 : s;
      });
  if (rc == 0) {
    VELK_GTRACE(Client, Debug, "ScanKVBatch: success");
  } else {
    VELK_GTRACE(Client, Err, "ScanKVBatch failed with error %s(%lld) for fid %llu.%llu.%llu",
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(*fid));
  }
  return rc;
}

// Collects a range over as many batches as it takes. Each successful reply is appended to kvlist
// and its cookie becomes the next start key, until the server has no more, maxKeys is reached or
// an error ends the scan. A maxKeys of 0 means no limit.
int VelClient::ScanKV(const FidMsg* kvfid, const char* name, const KvStoreKey* startKey,
                      const KvStoreKey* endKey, int maxKeys, KvList* kvlist) {
  if (kvfid == nullptr || kvlist == nullptr) return EINVAL;
  // The name serves only the trace messages; the store is addressed by kvfid.
  if (name == nullptr) name = "";
  // Entries of an earlier scan are dropped. When a later batch fails, the list keeps what the
  // batches before it brought, so it must be judged together with the return value.
  kvlist->Clear();
  KvstoreScanRequest req;
  *req.mutable_fid() = *kvfid;
  req.set_keysonly(false);
  if (startKey != nullptr) *req.mutable_startkey() = *startKey;
  if (endKey != nullptr) *req.mutable_endkey() = *endKey;
  AddCreds(req.mutable_creds(), nullptr, nullptr);
  // One try count for the whole scan: every batch draws on it.
  int numTries = 0;
  int serverId = 0;
  for (;;) {
    // Asked for again on each pass, for a retry as well as for the next batch, so the scan is not
    // tied to the server it began with.
    RpcBinding* b = classifier_.routes()->GetBinding(kvfid->cid(), true, &serverId);
    if (b == nullptr) {
      VELK_GTRACE(Client, Err, "Scan failed on kvstore %s, no server found for cid %llu", name,
                  static_cast<uint64_t>(kvfid->cid()));
      // This is -1 and not an errno value, so a caller must not pass it to code that expects one.
      return -1;
    }
    // A fresh reply for each pass, so nothing from a failed try can end up in kvlist.
    KvstoreScanResponse resp;
    int err = sender_->Send(b, kFsProgram, P(KvstoreScanProc), req, &resp, rpc::CallArgs());
    // Stays 0 when the send itself fails, since there is no reply to take a status from; err then
    // carries the failure.
    int status = 0;
    if (err != 0) {
      VELK_GTRACE(Client, Err, "KvstoreScan RPC failed with an error %lld",
                  static_cast<int64_t>(err));
    } else {
      status = resp.status();
      if (status == kStatusFull) {
        // A full batch must look like a success before HandleRpcReply sees it, or its entries
        // would not be taken over.
        resp.set_status(0);
        status = 0;
      } else if (status != 0) {
        VELK_GTRACE(Client, Err, "Kvstore rpc status is non zero %lld",
                    static_cast<int64_t>(status));
      }
    }
    int rc = classifier_.HandleRpcReply(err, status, kFsProgram, P(KvstoreScanProc), b, serverId,
                                        *kvfid, false, &numTries);
    if (rc != 0) {
      // The request is unchanged, as its start key moves only after a successful batch. A retry
      // therefore asks for the same batch again, with no entry skipped or added twice.
      if (numTries < classifier_.TryLimit()) continue;
      return rc;
    }
    for (const KvMsg& m : resp.kvmsg()) {
      // The limit may fall inside a batch: with maxKeys 5 and batches of 3, the first gives 3
      // entries and the second 2, and its last one is dropped.
      if (maxKeys != 0 && kvlist->entries_size() >= maxKeys) break;
      *kvlist->add_entries() = m;
    }
    const bool finished = maxKeys != 0 && kvlist->entries_size() >= maxKeys;
    // Reaching the limit returns 0 even if the server has more, and the cookie is not checked then
    // because no further batch is needed.
    if (!resp.hasmore() || finished) return 0;
    // A server that says "more" must say where: without a cookie that moves
    // on, the scan would ask for the same batch for ever.
    if (!resp.has_cookie() ||
        !CookieAdvances(req.has_startkey() ? &req.startkey() : nullptr, resp.cookie())) {
      VELK_GTRACE(Client, Err,
                  "Scan failed on kvstore %s, reply with more entries but no cookie beyond "
                  "the batch's start, fid %llu.%llu.%llu",
                  name, VELK_FID_ARGS(*kvfid));
      // Entries gathered so far, this batch included, stay in kvlist.
      return EIO;
    }
    *req.mutable_startkey() = resp.cookie();
  }
}

// Creates a regular file in container cid that the server is asked to delete after
// kDanglingDeleteAfterSecs, 7200 seconds or two hours. The parent is optional and is only passed
// along when given.
int VelClient::CreateDanglingWithTimeout(uint32_t cid, const FidMsg* parent, FileType ft,
                                         FileSubType fst, const CredentialsMsg* creds,
                                         FidMsg* retfid) {
  // Caller errors: only regular files, and an owner group must be known.
  if (ft != FTRegular || creds == nullptr || creds->gids_size() == 0 || retfid == nullptr) {
    return EINVAL;
  }
  CreateDanglingWithTimeoutRequest req;
  req.set_cid(cid);
  req.set_ftype(FTRegular);
  req.set_fsubtype(fst);
  SetattrMsg* s = req.mutable_sattr();
  s->set_mode(kDanglingMode);
  s->set_uid(creds->uid());
  // The first group of the credentials becomes the file's group, which is why an empty group list
  // was refused above.
  s->set_gid(creds->gids(0));
  s->set_chunksize(0);
  s->set_cancompress(true);
  s->set_compressortype(FCT_LZ4);
  req.set_deleteaftersecs(kDanglingDeleteAfterSecs);
  req.set_needrespattrs(false);
  req.set_deleteflags(DeleteTypeMe);
  *req.mutable_creds() = *creds;
  if (parent != nullptr) {
    *req.mutable_parent() = *parent;
    VELK_GTRACE(Client, Debug, "CreateDanglingwith parent tableFid %u.%u.%u\n", parent->cid(),
                parent->cinum(), parent->uniq());
  }
  // There is no file yet to address, so the call is given a fid that names just the container,
  // with the other two parts 0. The same fid appears in the error trace.
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(0);
  fid.set_uniq(0);
  CreateDanglingWithTimeoutResponse resp;
  int rc = Rpc(
      fid, true, [] { return P(CreateDanglingWithTimeoutProc); }, req, &resp);
  // A success without the new file's fid is no answer.
  if (rc == 0 && !resp.has_child()) rc = EIO;
  // A missing child, turned into EIO just above, is traced and returned like any other failure.
  // retfid is not written on this path.
  if (rc != 0) {
    VELK_GTRACE(Client, Err,
                "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid "
                "%llu.%llu.%llu",
                STRERROR(rc), static_cast<int64_t>(rc), VELK_FID_ARGS(fid));
    return rc;
  }
  *retfid = resp.child();
  return 0;
}

}  // namespace velk::fs
