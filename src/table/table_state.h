// The table client's state of one open table, kept in the table's Inode: its
// tablet cache and its schema cache, both guarded by the table lock, one of 7
// process-wide mutexes chosen by the table's primary fid. The inode table
// resets the state (under its own mutex: lock order inode table, then table
// lock, then the process-wide tablet mutex) when the inode leaves it.
//
// The state also owns the table's put path (TablePuts), made on the first
// TablePutsOf over the state's tablet cache and schema cache; the put path is
// destroyed with the state (when the inode is freed), after its buffers were
// sent. Closing the inode sends and waits for its buffered puts.
//
// Also here: the put path's entry points that opening and scanning call (the
// periodic put-buffer flusher and the flush of a table's put buffers). They
// are the put path's own (DefaultTablePutHooks) unless SetTablePutHooks
// replaced them; null entries mean nothing to start or flush.
#ifndef VELK_TABLE_TABLE_STATE_H_
#define VELK_TABLE_TABLE_STATE_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/inode.h"
#include "table/db_rpc.h"
#include "table/put_path.h"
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
  // The put path when one was made (no lock: it never changes once set, and
  // readers saw it set under the table lock or made it themselves).
  TablePuts* puts() const;

 private:
  friend TablePuts* TablePutsOf(VelClient* clnt, Inode* inode, PutRowSource* source);

  pthread_mutex_t* lock_;
  TabletCache tablets_;
  SchemaCache schema_;
  // Made with the put path; the put path goes first when the state is
  // destroyed (it sends what is still open through them).
  std::unique_ptr<ClientTabletLookup> lookup_;
  std::atomic<TablePuts*> putsPtr_{nullptr};
  std::unique_ptr<TablePuts> puts_;
};

// The put path of a table inode (made on first use, with source as its row
// source and clnt for tablet lookups and schema refreshes). A later call with
// another source hands it the new one while nothing of the table is open or
// in flight; null when the put path is busy with another source. A null
// source gives the put path made before, or null. The caller holds a
// reference to the inode and keeps source alive until the inode is closed.
TablePuts* TablePutsOf(VelClient* clnt, Inode* inode, PutRowSource* source);

// Sends every buffered put of a table inode and waits; 0 or the first error of
// its background flushes (0 when the table never had a put path).
int FlushTablePutBuffers(VelClient* clnt, Inode* table);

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
// The put path's periodic flusher and FlushTablePutBuffers.
TablePutHooks DefaultTablePutHooks();

}  // namespace velk::fs

#endif  // VELK_TABLE_TABLE_STATE_H_
