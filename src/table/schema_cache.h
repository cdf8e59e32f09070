// SchemaCache: the column-family schema of one open table as the table server
// last described it: the families by name and by id, the schema version, and
// the server's whole answer serialised. A refresh installs an answer only when
// it is newer than the cached one, so the version never goes down; a failed
// refresh leaves the cache as it was.
//
// Every member is guarded by the table lock given at construction (shared with
// the table's tablet cache). The fetch runs without it; the version is tested
// again under it before the answer is installed, so concurrent refreshes
// install the newest answer once. Lookups hand out copies, never pointers into
// the cache. Thread-safe.
#ifndef VELK_TABLE_SCHEMA_CACHE_H_
#define VELK_TABLE_SCHEMA_CACHE_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/hash_table.h"
#include "proto/dbserver.pb.h"

namespace velk::fs {

// Where a refresh gets the table's families: a column-family scan without
// access-control entries. 0 with resp filled, or the call's error.
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual int ListColumnFamily(ColumnFamilyScanResponse* resp) = 0;
};

// Makes the host's string of a family name (a Java host: a new jstring); the
// schema cache hands names through it and never touches the host itself.
class HostStringMaker {
 public:
  virtual ~HostStringMaker() = default;
  virtual void* NewString(const char* utf8) = 0;
};

uint64_t IntHash(int v);
bool eqint(int a, int b);

class SchemaCache {
 public:
  // tableLock outlives the cache; tableName is kept for traces.
  SchemaCache(pthread_mutex_t* tableLock, std::string tableName, const FidMsg& tableFid);
  ~SchemaCache();
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // Fetches the families and installs them when newer; 0, or the fetch's error
  // (or the reply's status) with the cache unchanged.
  int UpdateSchema(SchemaSource* src);
  // Installs an answer under the version rule (what UpdateSchema does after a
  // successful fetch).
  void Install(const ColumnFamilyScanResponse& resp);

  // 0 with a copy of the cached family of id, or ENOENT (no fetch).
  uint32_t GetSchemaFamily(uint32_t id, SchemaFamily* family) const;
  // The ids of the cached families in cache order (no fetch).
  void GetSchemaFamilyIds(std::vector<uint32_t>* ids) const;
  // 0 with *id the family's id; ENOENT (and *id 0) when fname is null or
  // unknown even after one refresh.
  int GetFamilyId(SchemaSource* src, const char* fname, int* id);
  // The family's name, refreshing once on a miss; false when still unknown.
  bool GetFamilyName(SchemaSource* src, int id, std::string* name);
  // The same through the host: a new host string, or null.
  void* GetFamilyName(HostStringMaker* host, SchemaSource* src, int id);

  // When loaded and newer than version: *len the serialised size and *out a
  // new malloc'd copy (none for size 0); else *len 0 and *out untouched.
  void GetSerializedSchemaBytes(uint64_t version, size_t* len, char** out);
  // UpdateSchema first (its result ignored), then the bytes as above against
  // version 0 (length 0 and no copy when nothing is cached).
  void GetSerializedSchemaBytes(SchemaSource* src, size_t* len, char** out);

  // Empties the cache (not loaded, version 0), under the table lock.
  void Reset();

  uint64_t schemaVersion() const;
  bool schemaLoaded() const;
  const std::string& tableName() const { return name_; }
  const FidMsg& tableFid() const { return fid_; }

 private:
  // Called with the table lock held.
  void FreeLocked();
  bool FindIdLocked(const char* fname, int* id) const;
  bool FindNameLocked(int id, std::string* name) const;

  pthread_mutex_t* tableLock_;
  const std::string name_;
  const FidMsg fid_;
  std::string serializedSchema_;
  uint64_t schemaVersion_ = 0;
  bool schemaLoaded_ = false;
  std::unique_ptr<HashTable<const char*, const SchemaFamily*>> cfNameToSchema_;
  std::unique_ptr<HashTable<int, const SchemaFamily*>> cfIdToSchema_;
  std::unique_ptr<SchemaFamily[]> schemaFamily_;
  size_t schemaFamilySize_ = 0;
};

// A new malloc'd text describing a failed table operation (the caller frees
// it): with an access response "Permission denied(13), action=A, user=U,
// family=F:Q" (the family named from schema when cached; schema may be null),
// else "<error text>(<err>)" with err's sign kept.
char* ErrorString(const SchemaCache* schema, const char* user, int err,
                  const AccessResponse* access);

}  // namespace velk::fs

#endif  // VELK_TABLE_SCHEMA_CACHE_H_
