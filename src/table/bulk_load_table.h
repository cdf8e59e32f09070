// What a bulk load needs of its table and of the cluster, as one interface:
// the table's attributes and schema, its tablets (through the table's tablet
// cache), the caller's credentials, spill files (created without a directory
// entry in a tablet's container, then written and closed), and the two import
// requests. FileClientBulkLoadTable implements the file client's half; its
// two kinds differ in where tablets and schema come from: ClientBulkLoadTable
// keeps a tablet cache of its own, InodeBulkLoadTable uses an opened table's
// tablet and schema caches. Tests give their own.
//
// BulkLoadRow is the row a host hands to the loader: a key and up to 64
// family values, each the family's cells in the row and column encoding with
// the time range of those cells. The row and its bytes stay the caller's.
#ifndef VELK_TABLE_BULK_LOAD_TABLE_H_
#define VELK_TABLE_BULK_LOAD_TABLE_H_

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ref.h"
#include "proto/dbserver.pb.h"
#include "table/db_rpc.h"
#include "table/spill/spill.h"
#include "table/spill/spill_file_sink.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"

namespace velk::fs {

class VelClient;

constexpr int kBulkLoadRowMaxFamilies = 64;

struct BulkLoadRow {
  struct FamilyInfo {
    int id = 0;
    int len = 0;
    StringRef data;
    DBTimeRange timeRange{INT64_MAX, INT64_MIN};
  };
  StringRef key;
  int nFam = 0;
  FamilyInfo famInfos[kBulkLoadRowMaxFamilies];
};

// One spill file open for writing. Write (of SpillFileSink) is a buffered
// write of the region's bytes at its offset with the region's compression
// settings; Flush starts the buffered writes without waiting; Close writes
// what is left, waits for every write, and closes the file.
class SpillFile : public SpillFileSink {
 public:
  virtual int Close() = 0;
};

class BulkLoadTable {
 public:
  virtual ~BulkLoadTable() = default;
  virtual const FidMsg& fid() const = 0;
  // For traces.
  virtual const char* name() const = 0;
  // The table's attributes; 0 or an error.
  virtual int GetTableAttr(TableAttr* attr) = 0;
  // The family ids of the table's schema, ascending, and the schema version.
  virtual int GetSchema(std::vector<int>* familyIds, uint64_t* version) = 0;
  // Copies the family of id into *out; false when the schema has none.
  virtual bool FindFamily(int id, SchemaFamily* out) = 0;
  // A copy of the tablet that holds key (with its partition start keys when
  // withPartitions); 0 or the lookup's error.
  virtual int GetTabletEntry(const StringRef& key, bool withPartitions, TabletEntry* out) = 0;
  virtual void InvalidateTabletEntry(const TabletEntry& copy) = 0;
  // The calling thread's credentials.
  virtual void AddCredentials(CredentialsMsg* creds) = 0;
  // A new spill file without a directory entry in container cid, child of
  // the table; a sorted bucket when sortedBucket, else a spill.
  virtual int CreateSpillFile(uint32_t cid, bool sortedBucket, const CredentialsMsg& creds,
                              FidMsg* out) = 0;
  virtual int OpenSpillFile(const FidMsg& fid, std::unique_ptr<SpillFile>* out) = 0;
  // The import calls: the call's result (0, an error or the reply's status).
  virtual int ImportSegments(const FidMsg& tablet, ImportSegmentRequest* req,
                             ImportSegmentResponse* resp) = 0;
  virtual int ImportBucket(const FidMsg& tablet, ImportBucketRequest* req,
                           ImportBucketResponse* resp) = 0;
};

class Inode;
class TableState;

// The half of a bulk load's table that the file client gives whatever holds
// the tablets and the schema: the attributes (a schema call), the caller's
// credentials, spill files through the client's file calls and the import
// requests through the table-server call loop. The client outlives this
// object.
class FileClientBulkLoadTable : public BulkLoadTable {
 public:
  const FidMsg& fid() const final { return table_; }
  const char* name() const final { return name_.c_str(); }
  int GetTableAttr(TableAttr* attr) final;
  void AddCredentials(CredentialsMsg* creds) final;
  int CreateSpillFile(uint32_t cid, bool sortedBucket, const CredentialsMsg& creds,
                      FidMsg* out) final;
  int OpenSpillFile(const FidMsg& fid, std::unique_ptr<SpillFile>* out) final;
  int ImportSegments(const FidMsg& tablet, ImportSegmentRequest* req,
                     ImportSegmentResponse* resp) final;
  int ImportBucket(const FidMsg& tablet, ImportBucketRequest* req,
                   ImportBucketResponse* resp) final;

 protected:
  FileClientBulkLoadTable(VelClient* clnt, const FidMsg& table, const std::string& name);

  VelClient* clnt_;
  FidMsg table_;
  std::string name_;
  ClientTabletLookup lookup_;
};

// A table known by fid: tablets through a tablet cache of its own, the schema
// from a family scan of its own.
class ClientBulkLoadTable final : public FileClientBulkLoadTable {
 public:
  ClientBulkLoadTable(VelClient* clnt, const FidMsg& table, const std::string& name);
  ~ClientBulkLoadTable() override;
  ClientBulkLoadTable(const ClientBulkLoadTable&) = delete;
  ClientBulkLoadTable& operator=(const ClientBulkLoadTable&) = delete;

  int GetSchema(std::vector<int>* familyIds, uint64_t* version) override;
  bool FindFamily(int id, SchemaFamily* out) override;
  int GetTabletEntry(const StringRef& key, bool withPartitions, TabletEntry* out) override;
  void InvalidateTabletEntry(const TabletEntry& copy) override;

 private:
  pthread_mutex_t lock_;  // the tablet cache's table lock; also guards families_
  std::unique_ptr<TabletCache> cache_;
  std::map<int, SchemaFamily> families_;
};

// An opened table (OpenTable): its tablets through the inode's tablet cache,
// its schema from the inode's schema cache (fetched when not loaded). The
// inode (the caller's reference) outlives this object.
class InodeBulkLoadTable final : public FileClientBulkLoadTable {
 public:
  InodeBulkLoadTable(VelClient* clnt, Inode* table);

  int GetSchema(std::vector<int>* familyIds, uint64_t* version) override;
  bool FindFamily(int id, SchemaFamily* out) override;
  int GetTabletEntry(const StringRef& key, bool withPartitions, TabletEntry* out) override;
  void InvalidateTabletEntry(const TabletEntry& copy) override;

 private:
  Inode* inode_;
  TableState* state_;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_BULK_LOAD_TABLE_H_
