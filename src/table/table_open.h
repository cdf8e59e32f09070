// Opening a table by path, and creating one: plain (one request to the table
// server beside the parent directory's file server, which makes the table and
// its one tablet and links it) or pre-split at given keys (the table made
// unlinked, then one tablet crafted per split key, then the table linked into
// its directory by the file server).
//
// Results: 0 or a positive errno value, a server's status, or kNoServer (-2).
// A creation for a named user that the user database does not know fails with
// EINVAL before any request (EACCES when the process may not act for that
// user). Calls block in the RPCs and back-offs; no lock of their own. Any
// thread.
#ifndef VELK_TABLE_TABLE_OPEN_H_
#define VELK_TABLE_TABLE_OPEN_H_

#include <string>

#include "client/attributes.h"
#include "common/string_ref.h"
#include "proto/dbserver.pb.h"

namespace velk::fs {

class VelClient;
class Inode;

// The inode of the table at `file` with one reference for the caller and its
// column families loaded, or null with *ret the error (22 for an object that
// is not a table; 136 with the unresolved rest in *trailpath). Starts the
// client's periodic put-buffer flusher first (once; never in direct form).
// Give the reference back with VelClient::Close.
Inode* OpenTable(VelClient* clnt, const char* file, std::string* trailpath, int* ret);

// The fid and attributes of the directory that holds path's last component;
// EINVAL for a path without '/'.
int GetParentFid(VelClient* clnt, const char* path, FidMsg* pfid, VelClntFileAttr* fattr);

// A table `name` in directory pfid, owned by user (null: the calling thread's
// identity) with permission bits mode; attr and aces may be null. *fid gets
// the new table's fid on success only.
int CreateTableRPC(VelClient* clnt, const char* name, const FidMsg* pfid, const char* user,
                   int mode, const TableAttr* attr, const TableAces* aces, FidMsg* fid);
// The same cut into tablets at splitKeys, which must be strictly ascending
// (byte-wise; EINVAL before any request otherwise): [empty, k0), [k0, k1), ...,
// [k(n-1), end). A failure after the table was made leaves it unlinked.
int CreatePreSplitTableRPC(VelClient* clnt, const char* name, const FidMsg* pfid, const char* user,
                           int mode, const TableAttr* attr, const TableAces* aces,
                           const StringRef* splitKeys, int nsplits, FidMsg* fid);

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLE_OPEN_H_
