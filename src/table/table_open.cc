/*
 * Resolves a path to a table's inode with its schema loaded, and sends the requests that make new
 * tables. Opening loops over path lookup and attribute fetch until both agree, checks that the
 * object is a table, enters it in the client's inode table and loads the column families through
 * UpdateSchema. A plain creation is one request; a pre-split one is a chain in which each step
 * needs a result of the step before: the new fid, then the cid of the previous tablet, then the
 * link into the directory. Requests are routed by the parent directory's fid, and the output fid
 * is written only once the last step has succeeded.
 */
#include "table/table_open.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/trace.h"
#include "table/db_rpc.h"
#include "table/table_state.h"

namespace velk::fs {

namespace {

// Limit in bytes on the part of the path that OpenTable stores as the inode's name; a longer path
// is cut, not refused.
constexpr size_t kMaxInodeName = 254;
constexpr uint16_t kFileServerProgram = 28;

const char* TypeName(int t) {
  switch (t) {
    case 1:
      return "regular file";
    case 2:
      return "directory";
    case 3:
      return "symbolic link";
    case 4:
      return "volume link";
    case 5:
      return "kvstore file";
    default:
      return "unknown";
  }
}

// Credentials (and the owner in sattr) of user; a named user the process
// cannot act as fails the creation before anything is sent.
int CreatorCreds(VelClient* clnt, const char* user, CredentialsMsg* creds, SetattrMsg* sattr) {
  // AddCreds may report failure with a negative value. Positive errors pass through unchanged and
  // negative ones become EINVAL, so a caller can tell this failure from a negative result of the
  // call loop.
  const int rc = clnt->AddCreds(creds, user, sattr);
  if (rc == 0) return 0;
  return rc > 0 ? rc : EINVAL;
}

// Byte-wise order, a prefix before the longer key.
bool Greater(const StringRef& a, const StringRef& b) {
  // Only the common length is compared first, and memcmp is skipped when that is 0 because an
  // empty key may have a null data pointer. For "abc" against "ab" the two common bytes are equal,
  // so the sizes 3 and 2 decide and the result is true; two equal keys give false.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c > 0;
  return a.size() > b.size();
}

template <class Req, class Resp>
int SendDb(VelClient* clnt, const FidMsg& fid, uint16_t proc, const Req& req, Resp* resp) {
  // The lambda hands the call loop the status inside the reply, so a request that was delivered
  // but refused by the server also comes back as an error. The default mode sends it to the table
  // server.
  return TableCall(clnt, fid, proc, TableCallMode(), req, resp, [resp] { return resp->status(); });
}

}  // namespace

Inode* OpenTable(VelClient* clnt, const char* file, std::string* trailpath, int* ret) {
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug, "-- Enter OpenTable -- path %s", file);
  // A null hook means that there is no flusher to start. This runs before the lookup, so the
  // flusher is started even when the open fails later.
  if (void* (*routine)(void*) = GetTablePutHooks().periodicFlusher) {
    clnt->StartPeriodicFlusher(routine);
  }
  // Limits the stale-path retry to one. Without it, a path that keeps resolving to a vanished
  // object would loop forever.
  bool removedStaleEntry = false;
  VelClntFileAttr fattr;
  FidMsg tableFid;
  for (;;) {
    // Both outputs are cleared on each pass, so that nothing from a stale first lookup is taken
    // for the answer of the second.
    fattr = VelClntFileAttr();
    tableFid.Clear();
    int rc = clnt->LookupFid(file, nullptr, trailpath, &tableFid, true, nullptr, &fattr, nullptr);
    if (rc != 0) {
      // This result is traced at debug level rather than as an error: the path leads out of this
      // cluster, and the caller gets the unresolved rest in trailpath to go on with.
      if (rc == kErrCrossCluster) {
        VELK_GTRACE_AT(
            FileId::TableOpen, Client, Debug,
            "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu", file,
            STRERROR(rc), static_cast<long long>(rc), VELK_FID_ARGS(tableFid));
      } else {
        VELK_GTRACE_AT(
            FileId::TableOpen, Client, Err,
            "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu", file,
            STRERROR(rc), static_cast<long long>(rc), VELK_FID_ARGS(tableFid));
      }
      *ret = rc;
      return nullptr;
    }
    // A nonzero valid means that the lookup already brought the attributes, which saves the
    // GetAttr request.
    if (fattr.valid != 0) break;
    rc = clnt->GetAttr(tableFid, &fattr, nullptr);
    if (rc == 0) break;
    // The lookup may have answered from the path cache with the fid of an object deleted since.
    // Dropping the cached path makes the next pass resolve it afresh; a second ENOENT or ESTALE is
    // returned to the caller.
    if ((rc == ENOENT || rc == ESTALE) && !removedStaleEntry) {
      clnt->DeletePathFromCache(file);
      removedStaleEntry = true;
      continue;
    }
    VELK_GTRACE_AT(
        FileId::TableOpen, Client, Err,
        "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid %llu.%llu.%llu", file,
        STRERROR(rc), static_cast<long long>(rc), VELK_FID_ARGS(tableFid));
    *ret = rc;
    return nullptr;
  }
  // Both type and subtype have to match, since a kvstore file can be something other than a table.
  // In that case the trace below says "kvstore file", because TypeName looks at the type alone.
  if (fattr.fileType != FTKvstore || fattr.filesubType != FSTKvTable) {
    *ret = EINVAL;
    VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                   "OpenTable failed for file %s, attempt to open a %s for fid %llu.%llu.%llu",
                   file, TypeName(fattr.fileType), VELK_FID_ARGS(tableFid));
    return nullptr;
  }
  fattr.volAttr.reset();
  fattr.fid = tableFid;
  fattr.name.assign(file, std::min(std::strlen(file), kMaxInodeName));
  // This gives the reference that the caller will own. It has to come before the schema load,
  // because the schema cache lives in state attached to the inode.
  Inode* inode = clnt->itab().CreateOrUpdate(&tableFid, &fattr, nullptr, true, false, false);
  int err = UpdateSchema(inode, clnt);
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                   "Failed to retrieve columnfamily information for table name=%s,            "
                   "fid = %llu.%llu.%llu, error = %lld",
                   file, VELK_FID_ARGS(tableFid), static_cast<long long>(err));
    // Gives back the reference taken above, so a null result leaves the caller nothing to close.
    clnt->Close(inode);
    inode = nullptr;
  }
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug, "-- Exit OpenTable -- %s, allocated inode %p",
                 file, static_cast<void*>(inode));
  *ret = err;
  return inode;
}

int GetParentFid(VelClient* clnt, const char* path, FidMsg* pfid, VelClntFileAttr* fattr) {
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug, "-- GetParentFid  %s", path);
  // The last slash is passed as the end of the part to resolve: for "/a/b/t" the lookup covers
  // "/a/b". For "/t" that part is empty.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return EINVAL;
  bool removedStaleEntry = false;
  for (;;) {
    *fattr = VelClntFileAttr();
    int rc = clnt->LookupFid(path, slash, nullptr, pfid, true, nullptr, fattr, nullptr);
    if (rc != 0) {
      VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                     "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid "
                     "%llu.%llu.%llu",
                     path, STRERROR(rc), static_cast<long long>(rc), VELK_FID_ARGS(*pfid));
      return rc;
    }
    if (fattr->valid != 0) return 0;
    rc = clnt->GetAttr(*pfid, fattr, nullptr);
    if (rc == 0) return 0;
    // Same single retry as in OpenTable: a vanished directory may come from a stale cached path.
    if ((rc == ENOENT || rc == ESTALE) && !removedStaleEntry) {
      clnt->DeletePathFromCache(path);
      removedStaleEntry = true;
      continue;
    }
    VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                   "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid "
                   "%llu.%llu.%llu",
                   path, STRERROR(rc), static_cast<long long>(rc), VELK_FID_ARGS(*pfid));
    return rc;
  }
}

int CreateTableRPC(VelClient* clnt, const char* name, const FidMsg* pfid, const char* user,
                   int mode, const TableAttr* attr, const TableAces* aces, FidMsg* fid) {
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug,
                 "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", name,
                 VELK_FID_ARGS(*pfid));
  TableCreateRequest req;
  *req.mutable_parent() = *pfid;
  req.set_name(name);
  if (attr != nullptr) *req.mutable_tattr() = *attr;
  if (aces != nullptr) *req.mutable_tableaces() = *aces;
  req.mutable_sattr()->set_mode(static_cast<uint32_t>(mode));
  // Has to follow the copying of the other fields but precede the send: it fills in the
  // credentials and adds the owner to the same sattr that already holds the mode.
  int err = CreatorCreds(clnt, user, req.mutable_creds(), req.mutable_sattr());
  if (err == 0) {
    TableCreateResponse resp;
    // The table has no fid yet, so the request is routed by the directory's.
    err = SendDb(clnt, *pfid, TableCreateProc, req, &resp);
    if (err == 0) *fid = resp.has_child() ? resp.child() : FidMsg();
  }
  if (err != 0) {
    VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                   "CreateTable failed for table %s, error %s(%lld) for fid %llu.%llu.%llu", name,
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*pfid));
  }
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug,
                 "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name,
                 VELK_FID_ARGS(*pfid), static_cast<long long>(err));
  return err;
}

int CreatePreSplitTableRPC(VelClient* clnt, const char* name, const FidMsg* pfid, const char* user,
                           int mode, const TableAttr* attr, const TableAces* aces,
                           const StringRef* splitKeys, int nsplits, FidMsg* fid) {
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug,
                 "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", name,
                 VELK_FID_ARGS(*pfid));
  // Comparing neighbours is enough to prove the whole list ascending, and equal keys fail too, as
  // they would give an empty tablet. With 0 or 1 keys the loop does not run.
  for (int i = 1; i < nsplits; i++) {
    if (!Greater(splitKeys[i], splitKeys[i - 1])) {
      VELK_GTRACE_AT(
          FileId::TableOpen, Client, Err,
          "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at "
          "idx %lld <= key at idx %lld",
          name, VELK_FID_ARGS(*pfid), static_cast<long long>(i), static_cast<long long>(i - 1));
      return EINVAL;
    }
  }
  int err = 0;
  FidMsg tableFid;
  // The loop body runs once; it exists so that a break from any step reaches the common exit trace
  // with err set.
  do {
    TableCreateRequest req;
    *req.mutable_parent() = *pfid;
    // The table stays without a name until all its tablets exist, so no one can open it by path
    // half built.
    req.set_skipdirconnect(true);
    if (attr != nullptr) *req.mutable_tattr() = *attr;
    if (aces != nullptr) *req.mutable_tableaces() = *aces;
    // The initial tablet ends where the first crafted one starts. Without split keys no end key is
    // set, and that tablet covers the whole table.
    if (nsplits > 0) req.set_endkeyforinitialtablet(splitKeys[0].data(), splitKeys[0].size());
    req.mutable_sattr()->set_mode(static_cast<uint32_t>(mode));
    if ((err = CreatorCreds(clnt, user, req.mutable_creds(), req.mutable_sattr())) != 0) break;
    TableCreateResponse resp;
    if ((err = SendDb(clnt, *pfid, TableCreateProc, req, &resp)) != 0) {
      VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                     "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
                     VELK_FID_ARGS(*pfid), static_cast<long long>(err));
      break;
    }
    tableFid = resp.child();
    // Each craft request names the container of the tablet just before it in key order; the chain
    // starts with the initial tablet.
    uint32_t prevCid = resp.tablet().cid();

    // One request is reused for all the tablets; table and credentials stay the same, while the
    // keys and prevcid are set anew on each turn.
    TabletCraftRequest craft;
    *craft.mutable_table() = tableFid;
    if ((err = CreatorCreds(clnt, user, craft.mutable_creds(), nullptr)) != 0) break;
    for (int i = 0; i < nsplits; i++) {
      VELK_GTRACE_AT(FileId::TableOpen, Client, Debug, "Creating tablet for split %lld",
                     static_cast<long long>(i));
      craft.set_startkey(splitKeys[i].data(), splitKeys[i].size());
      // Each tablet runs up to the next split key. For keys "g" and "p", turn 0 makes [g, p) and
      // turn 1 makes [p, end). The last turn has to clear the end key, or it would still carry "p"
      // from the turn before.
      if (i + 1 < nsplits) {
        craft.set_endkey(splitKeys[i + 1].data(), splitKeys[i + 1].size());
      } else {
        craft.clear_endkey();
      }
      craft.set_prevcid(prevCid);
      TabletCraftResponse cresp;
      if ((err = SendDb(clnt, *pfid, TabletCraftProc, craft, &cresp)) != 0) {
        VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                       "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", name,
                       VELK_FID_ARGS(*pfid), static_cast<long long>(err));
        break;
      }
      prevCid = cresp.tablet().cid();
    }
    // The break in the tablet loop leaves just that loop, so the error is tested again here before
    // the table may be linked.
    if (err != 0) break;

    DirConnectRequest conn;
    *conn.mutable_parent() = *pfid;
    *conn.mutable_child() = tableFid;
    conn.set_name(name);
    if ((err = CreatorCreds(clnt, user, conn.mutable_creds(), nullptr)) != 0) break;
    DirConnectResponse cresp;
    // Linking a name into a directory is the file server's work, so this call overrides the
    // program that the other requests use by default.
    TableCallMode toFileServer;
    toFileServer.program = kFileServerProgram;
    err = TableCall(clnt, *pfid, DirConnectProc, toFileServer, conn, &cresp,
                    [&cresp] { return cresp.status(); });
    if (err != 0) {
      VELK_GTRACE_AT(FileId::TableOpen, Client, Err,
                     "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", name,
                     VELK_FID_ARGS(*pfid), static_cast<long long>(err));
      break;
    }
    *fid = tableFid;
  } while (false);
  VELK_GTRACE_AT(FileId::TableOpen, Client, Debug,
                 "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld", name,
                 VELK_FID_ARGS(*pfid), static_cast<long long>(err));
  return err;
}

}  // namespace velk::fs
