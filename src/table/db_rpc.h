// Requests to the table servers (program 35): the call loop every table
// request follows (binding of the target container, send, classification by
// the client's reply classifier, 3 tries on a soft mount, no limit for
// retryable errors on a hard mount, and the snapshot/mirror fall-back to a
// replica), the tablet and partition lookups, tablet listing, and the get and
// scan requests whose reply data land in the caller's memory and are
// decrypted here.
//
// Results: 0, a positive errno value or a table-server status, or kNoServer
// (-2) when no server is known for the container.
#ifndef VELK_TABLE_DB_RPC_H_
#define VELK_TABLE_DB_RPC_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/arena.h"
#include "common/string_ref.h"
#include "proto/dbserver.pb.h"
#include "rpc/client.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class VelClient;
class Inode;

constexpr uint16_t kDbProgram = 35;

// How one operation runs the loop.
struct TableCallMode {
  bool isUpdate = true;           // start at the container's master
  bool snapFallback = true;       // no master on a snapshot or mirror: any replica
  bool staleRangeAtOnce = false;  // statuses 116 and 34 end the loop unclassified
  uint16_t program = kDbProgram;  // the file server's (28) for a table's directory entry
};

// The loop for one request to the server of target's container. status reads
// the reply's status after a call that arrived. The request leaves through the
// client's sender (rpc::Call unless a test or fuzz target attached its own).
int TableCall(VelClient* clnt, const FidMsg& target, uint16_t proc, TableCallMode mode,
              const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
              const std::function<int()>& status, const rpc::CallArgs& args = rpc::CallArgs());

// Fills the fresh entry te with the tablet of table that holds key (and its
// partition keys when isIncrBL).
int LookupTabletRPC(VelClient* clnt, const FidMsg& table, const StringRef& key, TabletEntry* te,
                    bool isIncrBL);
// Appends the partition split keys of te's tablet (asked of its master).
int LookupPartitionRPC(VelClient* clnt, TabletEntry* te);
// Up to numFids tablets of table from startKey, the reply as the server sent it.
int GetTabletsRPC(VelClient* clnt, const FidMsg& table, const StringRef& startKey, int numFids,
                  TabletLookupResponse* resp);

// The tablet cache's lookup through the client for one table.
class ClientTabletLookup : public TabletLookup {
 public:
  ClientTabletLookup(VelClient* clnt, const FidMsg& table) : clnt_(clnt), table_(table) {}
  int LookupTablet(const StringRef& key, TabletEntry* te, bool isIncrBL) override {
    return LookupTabletRPC(clnt_, table_, key, te, isIncrBL);
  }

 private:
  VelClient* clnt_;
  FidMsg table_;
};

// Get: on success *iov holds the plain data of the found rows (row after row,
// each row's values in the order of its values), allocated from arena; after a
// reply without data *iov is {nullptr, 0}. Replies whose data length is
// not what their rows announce, and data that cannot be decrypted, fail the
// call with EIO.
int DBGetRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, GetRequest* req,
             GetResponse* resp, iovec* iov, Arena* arena);
// Scan: the rows' data (each its key, then its values) in *buffer (malloc'd,
// replaced by a larger or a decrypted one when needed, *bufferSize updated);
// *bytesCopied their length. Errors as for DBGetRPC.
int DBScanRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, ScanRequest* req,
              ScanResponse* resp, char** buffer, size_t* bufferSize, size_t* bytesCopied);

// Increment, check-and-put and append of one row, and the two bulk imports:
// statuses 116 and 34 of a reply end the loop at once (the caller refreshes
// the tablet); the row requests carry the calling thread's credentials.
int DBIncrementRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, IncrementRequest* req,
                   IncrementResponse* resp);
int DBCheckAndPutRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, CheckAndPutRequest* req,
                     CheckAndPutResponse* resp);
int DBAppendRPC(VelClient* clnt, Inode* table, const FidMsg& tablet, AppendRequest* req,
                AppendResponse* resp);
int SendSegmentImportRequest(VelClient* clnt, const FidMsg& tablet, ImportSegmentRequest* req,
                             ImportSegmentResponse* resp);
int SendBucketImportRequest(VelClient* clnt, const FidMsg& tablet, ImportBucketRequest* req,
                            ImportBucketResponse* resp);

// The reply-data functions (run on the RPC thread) and their records.
struct SetupGetIovArg {
  GetResponse* getResp = nullptr;
  Arena* allocator = nullptr;
  iovec* iov = nullptr;  // the caller's: set only to data of a sound reply
  uint64_t unencryptedLen = 0;
  uint64_t totalBytes = 0;
  bool called = false;
  bool bad = false;   // the announced length or the allocation failed
  std::string drain;  // holds data of a bad reply until they are read
  iovec drainIov{nullptr, 0};
};
struct SetupScanIovArg {
  ScanResponse* scanResp = nullptr;
  char** scanBuffer = nullptr;
  size_t* scanBufferSize = nullptr;
  iovec iov{nullptr, 0};
  uint64_t unencryptedLen = 0;
  uint64_t totalBytes = 0;
  bool called = false;
  bool bad = false;
  std::string drain;
};
void SetupGetIovCB(void* arg, int dataLen, int* niov, iovec** iov);
void SetupScanIovCB(void* arg, int dataLen, int* niov, iovec** iov);

}  // namespace velk::fs

#endif  // VELK_TABLE_DB_RPC_H_
