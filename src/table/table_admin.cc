/*
 * Carries out administrative operations on tables and their regions, each as a single remote call.
 * A function copies its arguments into a request message, adds the client's credentials, passes it
 * to Send, traces the outcome and returns 0 or an errno-style code. Send runs the shared call loop
 * on the container of the fid it is given, which is also the fid named in the request. Nothing is
 * kept between calls, so the functions need no particular order. Pointer arguments must be
 * non-null, except the aces of ModifyTableAttr. Results go either into a response message owned by
 * the caller or into an out parameter.
 */
#include "table/table_admin.h"

#include <cerrno>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "common/trace.h"
#include "table/db_rpc.h"

namespace velk::fs {

namespace {

// One request of an operation: the loop on the named fid's container.
template <class Req, class Resp>
int Send(VelClient* clnt, const FidMsg& fid, uint16_t proc, bool isUpdate, const Req& req,
         Resp* resp) {
  // The request is const here, so whatever it must carry, credentials included, has to be in place
  // before Send is called. The lambda captures the resp pointer rather than a copy of the message,
  // so it yields the status held at the moment TableCall invokes it. That lets a server-side
  // status be seen as well as a transport error.
  TableCallMode mode;
  mode.isUpdate = isUpdate;
  return TableCall(clnt, fid, proc, mode, req, resp, [resp] { return resp->status(); });
}

}  // namespace

// The cfname argument decides the name of the new family; a name already inside schFamily is
// overridden in the request, while schFamily itself is only read. The limit on the number of
// families comes back to the caller as EINVAL, other errors unchanged.
int CreateColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname,
                       ColumnFamilyAttr* schFamily) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
                 VELK_FID_ARGS(*tFid));
  ColumnFamilyCreateRequest req;
  *req.mutable_table() = *tFid;
  // The family schema travels twice, once on its own and once inside cfattr. When schFamily has
  // none, the set_name below still creates the submessage, so the request then carries a schema
  // holding just the name.
  if (schFamily->has_schfamily()) *req.mutable_schfamily() = schFamily->schfamily();
  // Must follow the copy above, because assigning a protobuf message replaces all its fields, the
  // name included. With cfname "a" and a schema named "b", setting the name first would send "b".
  req.mutable_schfamily()->set_name(cfname);
  *req.mutable_cfattr() = *schFamily;
  // The copy of schFamily brought its own nested name along, so it is overwritten too; otherwise
  // the two schemas in one request could name different families.
  req.mutable_cfattr()->mutable_schfamily()->set_name(cfname);
  clnt->AddCredentials(req.mutable_creds());
  ColumnFamilyCreateResponse resp;
  int err = Send(clnt, *tFid, ColumnFamilyCreateProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "ColumnFamilyCreate: cfname %s, success",
                   cfname);
  } else if (err == E2BIG) {
    // E2BIG is read as too many column families, so the message gives the limit instead of the
    // error text. The cast makes the argument match %lld, as variadic arguments are not converted
    // to the format's type.
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "ColumnFamilyCreate failed for column family %s, number of column families "
                   "exceeds the maximum supported value (%lld) for fid %llu.%llu.%llu",
                   cfname, static_cast<long long>(kMaxColumnFamilies), VELK_FID_ARGS(*tFid));
    // Changed after the trace. Callers see EINVAL and cannot tell this case from another invalid
    // argument by the code alone; the log line is what separates them.
    err = EINVAL;
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "ColumnFamilyCreate failed for column family %s, error %s(%lld) for fid "
                   "%llu.%llu.%llu",
                   cfname, STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
                 VELK_FID_ARGS(*tFid));
  return err;
}

// Sends the new attributes of the family called cfname. Unlike in CreateColumnFamily, the name
// inside schFamily is not overwritten.
int ModifyColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname,
                       ColumnFamilyAttr* schFamily) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
                 VELK_FID_ARGS(*tFid));
  ColumnFamilyModifyRequest req;
  *req.mutable_table() = *tFid;
  // cfname has a field of its own, so it may differ from the name in the schema: with cfname "a"
  // and a schema named "b", the request holds both. If schFamily has no schema, the getter returns
  // protobuf's default instance and an empty schfamily is sent.
  req.set_cfname(cfname);
  *req.mutable_schfamily() = schFamily->schfamily();
  *req.mutable_cfattr() = *schFamily;
  clnt->AddCredentials(req.mutable_creds());
  ColumnFamilyModifyResponse resp;
  int err = Send(clnt, *tFid, ColumnFamilyModifyProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "ColumnFamilyModify: cfname %s, success",
                   cfname);
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "ColumnFamilyModify failed for column family %s, error %s(%lld) for fid "
                   "%llu.%llu.%llu",
                   cfname, STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
                 VELK_FID_ARGS(*tFid));
  return err;
}

// The request holds just the table and the family name. No error is turned into success here, so a
// caller that wants to tolerate a particular failure has to test the returned code itself.
int DeleteColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname,
                 VELK_FID_ARGS(*tFid));
  ColumnFamilyDeleteRequest req;
  *req.mutable_table() = *tFid;
  req.set_cfname(cfname);
  clnt->AddCredentials(req.mutable_creds());
  ColumnFamilyDeleteResponse resp;
  int err = Send(clnt, *tFid, ColumnFamilyDeleteProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "ColumnFamilyDelete: Column %s, success",
                   cfname);
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu",
                   cfname, STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  return err;
}

// Fills the caller's scanResp directly. On success the families can be read from cfattrlist
// whichever of the two lists the server filled.
int ListColumnFamily(VelClient* clnt, const FidMsg* tFid, bool wantAces,
                     ColumnFamilyScanResponse* scanResp) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter ListColumnFamily -- table %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  ColumnFamilyScanRequest req;
  *req.mutable_table() = *tFid;
  clnt->AddCredentials(req.mutable_creds());
  req.set_wantaces(wantAces);
  int err = Send(clnt, *tFid, ColumnFamilyScanProc, true, req, scanResp);
  if (err == 0) {
    // A reply with bare schemas only is converted: three entries in sflist and none in cfattrlist
    // give three cfattrlist entries in the same order, each with just its schfamily set. A
    // cfattrlist that already has entries is left alone, so nothing is listed twice. Appending is
    // fine during the loop because it walks the other list.
    if (scanResp->sflist_size() > 0 && scanResp->cfattrlist_size() == 0) {
      for (const auto& f : scanResp->sflist()) *scanResp->add_cfattrlist()->mutable_schfamily() = f;
    }
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "ColumnFamilyScan: success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err, "ColumnFamilyScan failed, error %s(%lld)",
                   STRERROR(err), static_cast<long long>(err));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit ListColumnFamily -- table %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  return err;
}

// Sends attr, and aces if there are any, and on success stores the vn of the reply in *vnp. On
// failure *vnp keeps its earlier value, so check the result before using it.
int ModifyTableAttr(VelClient* clnt, const FidMsg* tFid, TableAttr* attr, TableAces* aces,
                    uint64_t* vnp) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  AttrModifyRequest req;
  *req.mutable_table() = *tFid;
  *req.mutable_attr() = *attr;
  // A null aces and one with both lists empty are treated alike: the tableaces field stays unset.
  // An empty TableAces therefore cannot be used to send an explicitly empty list.
  if (aces != nullptr && (aces->aces_size() > 0 || aces->defaultcolumnfamilyaces_size() > 0)) {
    *req.mutable_tableaces() = *aces;
  }
  clnt->AddCredentials(req.mutable_creds());
  AttrModifyResponse resp;
  int err = Send(clnt, *tFid, AttrModifyProc, true, req, &resp);
  if (err == 0) {
    *vnp = resp.vn();
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "ModifyTableAttr success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "ModifyTableAttr failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
                   static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  return err;
}

// Asks for the attributes and ACEs but not the column families, which ListColumnFamily fetches.
// This is the one request here sent with isUpdate false.
int GetTableAttr(VelClient* clnt, const FidMsg* tFid, GetTableSchemaResponse* schemaResp) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "-- Enter GetTableAttr -- table %llu.%llu.%llu",
                 VELK_FID_ARGS(*tFid));
  GetTableSchemaRequest req;
  *req.mutable_table() = *tFid;
  clnt->AddCredentials(req.mutable_creds());
  req.set_wantcfs(false);
  req.set_wantattr(true);
  req.set_wantaces(true);
  int err = Send(clnt, *tFid, GetTableSchemaProc, false, req, schemaResp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "GetTableAttr: success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "-- Exit GetTableAttr -- table %llu.%llu.%llu",
                 VELK_FID_ARGS(*tFid));
  return err;
}

// Takes the fid of a tablet, not of its table, and that fid also selects the container on which
// the call loop runs. The reply is used for its status alone.
int SchemaRefresh(VelClient* clnt, const FidMsg* tablet, uint64_t vn) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter SchemaRefresh -- region %llu.%llu.%llu", VELK_FID_ARGS(*tablet));
  SchemaRefreshRequest req;
  *req.mutable_tablet() = *tablet;
  req.set_vn(vn);
  clnt->AddCredentials(req.mutable_creds());
  SchemaRefreshResponse resp;
  int err = Send(clnt, *tablet, SchemaRefreshProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "SchemaRefresh: success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
                   static_cast<long long>(err), VELK_FID_ARGS(*tablet));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter SchemaRefresh -- region %llu.%llu.%llu", VELK_FID_ARGS(*tablet));
  return err;
}

// A return of 0 does not prove that a split took place: with ignoreRegionTooSmallError set, a
// region too small to split also gives 0.
int SplitTableRegion(VelClient* clnt, const FidMsg* tFid, bool ignoreRegionTooSmallError) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter SplitTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  TabletSplitRequest req;
  *req.mutable_tablet() = *tFid;
  clnt->AddCredentials(req.mutable_creds());
  TabletSplitResponse resp;
  int err = Send(clnt, *tFid, TabletSplitProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "SplitTableRegion success");
  } else if (err == EINVAL && ignoreRegionTooSmallError && resp.regiontoosmall()) {
    // EINVAL alone is not enough to get here, since it can have other causes; the reply must also
    // flag the region as too small. Without the caller's flag the same reply is traced as an error
    // and EINVAL is returned.
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                   "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
                   "Ignoring the error as caller passed flag to ignore region too small error.",
                   VELK_FID_ARGS(*tFid));
    err = 0;
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "SplitTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit SplitTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  return err;
}

// comtype is a plain int that must be a declared value of ForcedCompactionType.
int PackTableRegion(VelClient* clnt, const FidMsg* tFid, int comtype) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter PackTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  int err = 0;
  // Checked before the cast below, so an undeclared number never gets into a request. In that case
  // nothing is sent, and the EINVAL set here takes the same failure trace and return as an error
  // from the call.
  if (!ForcedCompactionType_IsValid(comtype)) {
    err = EINVAL;
  } else {
    TabletCompactRequest req;
    *req.mutable_tablet() = *tFid;
    req.set_type(static_cast<ForcedCompactionType>(comtype));
    clnt->AddCredentials(req.mutable_creds());
    TabletCompactResponse resp;
    err = Send(clnt, *tFid, TabletCompactProc, true, req, &resp);
  }
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "PackTableRegion success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "PackTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit PackTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  return err;
}

// The request names a single region and no partner for the merge, so the caller cannot choose one
// through this function.
int MergeTableRegion(VelClient* clnt, const FidMsg* tFid) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Enter MergeTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  TabletMergeRequest req;
  *req.mutable_tablet() = *tFid;
  clnt->AddCredentials(req.mutable_creds());
  TabletMergeResponse resp;
  int err = Send(clnt, *tFid, TabletMergeProc, true, req, &resp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "MergeTableRegion success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "MergeTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
                   STRERROR(err), static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug,
                 "-- Exit MergeTableRegion -- region %llu.%llu.%llu", VELK_FID_ARGS(*tFid));
  return err;
}

// The reply lands in the caller's statResp, which is also where Send reads the status. Its
// contents should be relied on only when 0 is returned.
int TabletStat(VelClient* clnt, const FidMsg* tFid, TabletStatResponse* statResp) {
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "-- Enter TabletStat -- table %llu.%llu.%llu",
                 VELK_FID_ARGS(*tFid));
  TabletStatRequest req;
  *req.mutable_tablet() = *tFid;
  clnt->AddCredentials(req.mutable_creds());
  int err = Send(clnt, *tFid, TabletStatProc, true, req, statResp);
  if (err == 0) {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "TabletStat: success");
  } else {
    VELK_GTRACE_AT(FileId::TableAdmin, Client, Err,
                   "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu", STRERROR(err),
                   static_cast<long long>(err), VELK_FID_ARGS(*tFid));
  }
  VELK_GTRACE_AT(FileId::TableAdmin, Client, Debug, "-- Exit TabletStat -- table %llu.%llu.%llu",
                 VELK_FID_ARGS(*tFid));
  return err;
}

}  // namespace velk::fs
