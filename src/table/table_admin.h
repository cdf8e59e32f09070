// Administration of an existing table or one of its tablets through the table
// server (program 35): column families (create, modify, delete, list), table
// attributes (change, read), schema refresh of a tablet, and split, pack,
// merge and statistics of a tablet. Each is one request through the table
// call loop (db_rpc.h) to the servers of the container of the fid it names,
// with the calling thread's credentials, as an update (to the master) except
// GetTableAttr, which any server of the table's container may answer.
//
// Results: 0, or the loop's result (a transport error, a reply status, the
// retry code the tries ran out with, or kNoServer (-2)), with these
// exceptions: CreateColumnFamily turns 7 (the table has its 64 families) into
// EINVAL; SplitTableRegion gives 0 for a tablet too small to split when asked
// to ignore that; PackTableRegion refuses a type that is no compaction type
// with EINVAL before any request. Reply messages passed in are meaningful only
// after success. Any thread; no lock of their own.
#ifndef VELK_TABLE_TABLE_ADMIN_H_
#define VELK_TABLE_TABLE_ADMIN_H_

#include <cstdint>

#include "proto/dbserver.pb.h"

namespace velk::fs {

class VelClient;

constexpr int kMaxColumnFamilies = 64;

int CreateColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname,
                       ColumnFamilyAttr* schFamily);
int ModifyColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname,
                       ColumnFamilyAttr* schFamily);
int DeleteColumnFamily(VelClient* clnt, const FidMsg* tFid, const char* cfname);
// On success cfAttrList always lists the families: a reply that fills only
// sfList gets one entry per family appended, in order.
int ListColumnFamily(VelClient* clnt, const FidMsg* tFid, bool wantAces,
                     ColumnFamilyScanResponse* scanResp);
// Sends aces only when one of its lists has entries; *vnp the new version.
int ModifyTableAttr(VelClient* clnt, const FidMsg* tFid, TableAttr* attr, TableAces* aces,
                    uint64_t* vnp);
int GetTableAttr(VelClient* clnt, const FidMsg* tFid, GetTableSchemaResponse* schemaResp);
int SchemaRefresh(VelClient* clnt, const FidMsg* tablet, uint64_t vn);
int SplitTableRegion(VelClient* clnt, const FidMsg* tFid, bool ignoreRegionTooSmallError);
int PackTableRegion(VelClient* clnt, const FidMsg* tFid, int comtype);
int MergeTableRegion(VelClient* clnt, const FidMsg* tFid);
int TabletStat(VelClient* clnt, const FidMsg* tFid, TabletStatResponse* statResp);

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLE_ADMIN_H_
