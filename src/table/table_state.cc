/*
 * Attaches a tablet cache, a schema cache and, on demand, a put path to a table's inode, and
 * routes the table operations to them. TableStateOf creates the state under the table lock; the
 * schema functions then pair its cache with a short-lived source that asks the server. TablePutsOf
 * builds the put path once and publishes it through an atomic pointer that later calls read
 * without the lock. Two replaceable hooks hold the flusher routine and the flush function.
 */
#include "table/table_state.h"

#include <atomic>

#include "client/vel_client.h"
#include "client/write_queue.h"
#include "table/table_admin.h"

namespace velk::fs {

namespace {

// Atomic because SetTablePutHooks may replace them while other threads read them. They start with
// the same values that DefaultTablePutHooks returns.
std::atomic<void* (*)(void*)> gPeriodicFlusher{&TablePuts::PeriodicFlusher};
std::atomic<int (*)(VelClient*, Inode*)> gFlushPutBuffers{&FlushTablePutBuffers};

// Closing an inode sends its table's buffered puts (set once this file is
// part of the program).
[[maybe_unused]] const bool gCloseFlushSet = [] {
  // The function is registered directly and not through the hook, so SetTablePutHooks does not
  // change what closing an inode runs.
  SetTableCloseFlush(&FlushTablePutBuffers);
  return true;
}();

// The put path of an inode's state, or null (under the table lock).
TablePuts* PutsOfLocked(Inode* inode) {
  // The cast holds because TableStateOf stores a TableState here.
  auto* st = static_cast<TableState*>(inode->tableState_.get());
  return st != nullptr ? st->puts() : nullptr;
}

}  // namespace

uint32_t TableLockIndex(const FidMsg& fid) {
  // For the fid 2049.16.131 (cid, cinum, uniq) the sum is 32784 + 131 + 16 = 32931, which gives
  // lock 3. Different tables can share a lock, so code holding one must not take another table's.
  const uint32_t sum = (fid.cid() << 4) + fid.uniq() + fid.cinum();
  return sum % kNumTableLocks;
}

// The index is reduced by one constant while the lock array is sized by the other; if they
// differed, an index could run past the array.
static_assert(kNumTableLocks == kTableLocksSize);

pthread_mutex_t* GetTBLock(const Inode* inode) {
  return &tableLocks[TableLockIndex(inode->primaryFid())];
}

TableState::TableState(pthread_mutex_t* lock, const std::string& name, const FidMsg& fid)
    : lock_(lock), tablets_(lock, name.c_str()), schema_(lock, name, fid) {}

// The acquire pairs with the release store in TablePutsOf: whoever sees the pointer also sees the
// finished object behind it.
TablePuts* TableState::puts() const { return putsPtr_.load(std::memory_order_acquire); }

void TableState::Reset() {
  tablets_.ClearTabletCache();
  schema_.Reset();
}

TableState* TableStateOf(Inode* inode) {
  // The name first: the inode table's mutex comes before the table lock.
  const std::string name = inode->Name();
  pthread_mutex_t* lock = GetTBLock(inode);
  pthread_mutex_lock(lock);
  // Tested under the lock, so two threads that open the same table at once share one state.
  if (!inode->tableState_) {
    inode->tableState_ = std::make_unique<TableState>(lock, name, inode->primaryFid());
  }
  auto* st = static_cast<TableState*>(inode->tableState_.get());
  pthread_mutex_unlock(lock);
  return st;
}

TablePuts* TablePutsOf(VelClient* clnt, Inode* inode, PutRowSource* source) {
  TableState* st = TableStateOf(inode);
  TablePuts* puts = st->puts();
  if (source == nullptr) return puts;  // no rows to put: only an existing put path
  if (puts == nullptr) {
    pthread_mutex_lock(st->lock());
    // Tested again under the lock, since another thread may have made the put path after the first
    // look.
    if (st->puts_ == nullptr) {
      const FidMsg& fid = inode->primaryFid();
      // The lookup comes first because the put path keeps a plain pointer to it.
      st->lookup_ = std::make_unique<ClientTabletLookup>(clnt, fid);
      st->puts_ = std::make_unique<TablePuts>(inode, &st->tablets_, st->lookup_.get(), source,
                                              st->schema_.tableName().c_str());
      st->puts_->set_schemaCache(&st->schema_);
      // The captured inode pointer takes no reference: the put path belongs to the inode's own
      // state, and a reference would keep both alive forever.
      st->puts_->SetSchemaRefresh([clnt, inode] { (void)UpdateSchema(inode, clnt); });
      // Stored last, after the schema cache and the refresh function are set, because readers
      // without the lock may use the put path from this moment.
      st->putsPtr_.store(st->puts_.get(), std::memory_order_release);
    }
    puts = st->puts_.get();
    pthread_mutex_unlock(st->lock());
  }
  // The flush-wait lock is taken without the table lock held.
  if (puts->source() != source && !puts->ReplaceSource(source)) return nullptr;
  return puts;
}

int FlushTablePutBuffers(VelClient* clnt, Inode* table) {
  pthread_mutex_t* lock = GetTBLock(table);
  // The lock covers just the reading of the pointer. The flush blocks until the sends are done,
  // and holding the lock would stall all tables that share it.
  pthread_mutex_lock(lock);
  TablePuts* puts = PutsOfLocked(table);
  pthread_mutex_unlock(lock);
  return puts != nullptr ? puts->FlushPutBuffers(clnt) : 0;
}

int ClientSchemaSource::ListColumnFamily(ColumnFamilyScanResponse* resp) {
  return velk::fs::ListColumnFamily(clnt_, &table_, false, resp);
}

int UpdateSchema(Inode* table, VelClient* clnt) {
  // The source lives on the stack and serves this one call; it holds its own copy of the fid.
  ClientSchemaSource src(clnt, table->primaryFid());
  return TableStateOf(table)->schema().UpdateSchema(&src);
}

int GetFamilyId(Inode* table, VelClient* clnt, const char* fname, int* id) {
  ClientSchemaSource src(clnt, table->primaryFid());
  return TableStateOf(table)->schema().GetFamilyId(&src, fname, id);
}

void* GetFamilyName(Inode* table, HostStringMaker* host, VelClient* clnt, int id) {
  ClientSchemaSource src(clnt, table->primaryFid());
  return TableStateOf(table)->schema().GetFamilyName(host, &src, id);
}

// No source is passed, so this reports the version already cached and sends nothing to the server.
uint64_t SchemaVersion(Inode* table) { return TableStateOf(table)->schema().schemaVersion(); }

void GetSerializedSchemaBytes(Inode* table, VelClient* clnt, size_t* len, char** out) {
  ClientSchemaSource src(clnt, table->primaryFid());
  TableStateOf(table)->schema().GetSerializedSchemaBytes(&src, len, out);
}

char* ErrorString(Inode* table, const char* user, int err, const AccessResponse* access) {
  // Without a table the message is built with no schema.
  const SchemaCache* schema = table != nullptr ? &TableStateOf(table)->schema() : nullptr;
  return ErrorString(schema, user, err, access);
}

void SetTablePutHooks(const TablePutHooks& hooks) {
  gPeriodicFlusher.store(hooks.periodicFlusher, std::memory_order_release);
  gFlushPutBuffers.store(hooks.flushPutBuffers, std::memory_order_release);
}

TablePutHooks DefaultTablePutHooks() {
  TablePutHooks h;
  h.periodicFlusher = &TablePuts::PeriodicFlusher;
  h.flushPutBuffers = &FlushTablePutBuffers;
  return h;
}

TablePutHooks GetTablePutHooks() {
  TablePutHooks h;
  h.periodicFlusher = gPeriodicFlusher.load(std::memory_order_acquire);
  h.flushPutBuffers = gFlushPutBuffers.load(std::memory_order_acquire);
  return h;
}

}  // namespace velk::fs
