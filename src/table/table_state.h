// The table client's state of one open table, kept in the table's Inode: its
// tablet cache and its schema cache, both guarded by the table lock, one of 7
// process-wide mutexes chosen by the table's primary fid. The inode table
// resets the state (under its own mutex: lock order inode table, then table
// lock, then the process-wide tablet mutex) when the inode leaves it.
//
// Also here: the put path's entry points that opening and scanning call (the
// periodic put-buffer flusher and the flush of a table's put buffers), given by
// the put path through SetTablePutHooks; none set means nothing to start or
// flush.
#ifndef VELK_TABLE_TABLE_STATE_H_
#define VELK_TABLE_TABLE_STATE_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/inode.h"
#include "table/schema_cache.h"
#include "table/tablet_cache.h"

namespace velk::fs {

class VelClient;

constexpr uint32_t kNumTableLocks = 7;

// The table lock of a table: ((cid << 4) + uniq + cinum) mod 7 of its fid,
// in unsigned 32-bit arithmetic.
pthread_mutex_t* GetTBLock(const Inode* inode);
uint32_t TableLockIndex(const FidMsg& fid);

class TableState final : public InodeTableState {
 public:
  TableState(pthread_mutex_t* lock, const std::string& name, const FidMsg& fid);
  // Drops the tablet cache and the schema cache.
  void Reset() override;

  pthread_mutex_t* lock() const { return lock_; }
  TabletCache& tablets() { return tablets_; }
  SchemaCache& schema() { return schema_; }

 private:
  pthread_mutex_t* lock_;
  TabletCache tablets_;
  SchemaCache schema_;
};

// The state of a table inode, made on first use. The caller holds a reference
// to the inode.
TableState* TableStateOf(Inode* inode);

// The schema source of a table through its client (a column-family scan).
class ClientSchemaSource final : public SchemaSource {
 public:
  ClientSchemaSource(VelClient* clnt, const FidMsg& table) : clnt_(clnt), table_(table) {}
  int ListColumnFamily(ColumnFamilyScanResponse* resp) override;

 private:
  VelClient* clnt_;
  FidMsg table_;
};

// The schema operations of an open table.
int UpdateSchema(Inode* table, VelClient* clnt);
int GetFamilyId(Inode* table, VelClient* clnt, const char* fname, int* id);
void* GetFamilyName(Inode* table, HostStringMaker* host, VelClient* clnt, int id);
uint64_t SchemaVersion(Inode* table);
// A refresh, then a malloc'd copy of the schema as the server last sent it
// (*len 0 and no copy when none is cached).
void GetSerializedSchemaBytes(Inode* table, VelClient* clnt, size_t* len, char** out);
char* ErrorString(Inode* table, const char* user, int err, const AccessResponse* access);

struct TablePutHooks {
  // The periodic put-buffer flusher's thread routine (argument: the client).
  void* (*periodicFlusher)(void*) = nullptr;
  // Sends a table's buffered puts and waits for them; 0 or an error.
  int (*flushPutBuffers)(VelClient* clnt, Inode* table) = nullptr;
};
void SetTablePutHooks(const TablePutHooks& hooks);
TablePutHooks GetTablePutHooks();

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLE_STATE_H_
