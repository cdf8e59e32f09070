// A bulk load's table over the file client: the shared half, then the two
// sources of tablets and schema.
#include "table/bulk_load_table.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client/vel_client.h"
#include "common/trace.h"
#include "table/spill_write_window.h"
#include "table/table_state.h"

namespace velk::fs {

namespace {

constexpr uint16_t kGetTableSchemaProc = 22;
constexpr uint16_t kColumnFamilyScanProc = 33;

// Taking the mutex in the constructor and releasing it in the destructor means an early return
// also unlocks. Copying is deleted because a copy would unlock the same mutex a second time.
class Locker {
 public:
  explicit Locker(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locker() { pthread_mutex_unlock(m_); }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

// The name is cut to 63 bytes, so a 70-byte name loses its last 7 and a shorter one is kept whole.
FileClientBulkLoadTable::FileClientBulkLoadTable(VelClient* clnt, const FidMsg& table,
                                                 const std::string& name)
    : clnt_(clnt), table_(table), name_(name.substr(0, 63)), lookup_(clnt, table) {}

ClientBulkLoadTable::ClientBulkLoadTable(VelClient* clnt, const FidMsg& table,
                                         const std::string& name)
    : FileClientBulkLoadTable(clnt, table, name) {
  // The cache is built on this mutex's address, so the mutex has to be initialised first.
  pthread_mutex_init(&lock_, nullptr);
  cache_ = std::make_unique<TabletCache>(&lock_, name_.c_str());
}

ClientBulkLoadTable::~ClientBulkLoadTable() {
  // Members are destroyed after this body has run. Without the reset the cache would still be
  // alive when the lock it was given is destroyed.
  cache_.reset();
  pthread_mutex_destroy(&lock_);
}

int FileClientBulkLoadTable::GetTableAttr(TableAttr* attr) {
  GetTableSchemaRequest req;
  GetTableSchemaResponse resp;
  *req.mutable_table() = table_;
  clnt_->AddCredentials(req.mutable_creds());
  req.set_wantcfs(false);
  req.set_wantattr(true);
  req.set_wantaces(true);
  TableCallMode mode;
  mode.isUpdate = false;
  int err = TableCall(clnt_, table_, kGetTableSchemaProc, mode, req, &resp,
                      [&] { return resp.status(); });
  // *attr is written on success only, so a caller's value survives a failed call.
  if (err != 0) return err;
  *attr = resp.attr();
  return 0;
}

void FileClientBulkLoadTable::AddCredentials(CredentialsMsg* creds) {
  clnt_->AddCredentials(creds);
}

int FileClientBulkLoadTable::CreateSpillFile(uint32_t cid, bool sortedBucket,
                                             const CredentialsMsg& creds, FidMsg* out) {
  return clnt_->CreateDanglingWithTimeout(
      cid, &table_, FTRegular, sortedBucket ? FSTRegSortedBucket : FSTRegSpill, &creds, out);
}

// Runs a family scan and replaces families_ with its result, which FindFamily then reads. The
// outputs and families_ stay untouched when the call fails.
int ClientBulkLoadTable::GetSchema(std::vector<int>* familyIds, uint64_t* version) {
  ColumnFamilyScanRequest req;
  ColumnFamilyScanResponse resp;
  *req.mutable_table() = table_;
  clnt_->AddCredentials(req.mutable_creds());
  req.set_wantaces(false);
  TableCallMode mode;
  mode.isUpdate = false;
  int err = TableCall(clnt_, table_, kColumnFamilyScanProc, mode, req, &resp,
                      [&] { return resp.status(); });
  if (err != 0) return err;
  std::map<int, SchemaFamily> fams;
  // The map both sorts and removes duplicates: a reply with ids 7, 3, 7 gives 3, 7, and the later
  // entry for 7 wins.
  for (const SchemaFamily& f : resp.sflist()) fams[static_cast<int>(f.id())] = f;
  familyIds->clear();
  for (const auto& [id, f] : fams) familyIds->push_back(id);
  *version = resp.version();
  // The lock is taken after the remote call, so lookups in the tablet cache, which shares it, are
  // not held up by the network.
  Locker l(&lock_);
  families_ = std::move(fams);
  return 0;
}

// Searches what the last successful GetSchema stored; before that the map is empty and the answer
// is false. The family is copied under the lock because a later GetSchema replaces the whole map.
bool ClientBulkLoadTable::FindFamily(int id, SchemaFamily* out) {
  Locker l(&lock_);
  auto it = families_.find(id);
  if (it == families_.end()) return false;
  *out = it->second;
  return true;
}

int ClientBulkLoadTable::GetTabletEntry(const StringRef& key, bool withPartitions,
                                        TabletEntry* out) {
  return cache_->GetTabletEntry(&lookup_, key, out, withPartitions);
}

void ClientBulkLoadTable::InvalidateTabletEntry(const TabletEntry& copy) {
  cache_->InvalidateTabletEntry(&copy);
}

namespace {

// A spill file through the file client's buffered writes; closing it writes
// what is buffered and waits.
//
// One region may be the whole spill: regions are handed over in pieces, and
// the writes keep the window of SpillWriteWindow.
class ClientSpillFile final : public SpillFile {
 public:
  ClientSpillFile(VelClient* clnt, Inode* inode) : clnt_(clnt), inode_(inode) {}
  ~ClientSpillFile() override {
    // Covers a file dropped without Close. A destructor cannot report an error, so callers that
    // care about the result must call Close themselves.
    if (inode_ != nullptr) (void)clnt_->Close(inode_);
  }
  ClientSpillFile(const ClientSpillFile&) = delete;
  ClientSpillFile& operator=(const ClientSpillFile&) = delete;

  // Cuts the region into pieces of at most kPieceBytes, each with its own vector list pointing
  // into the caller's buffers. If pieces were 4 bytes, vectors of 5 and 3 bytes with r.len 6 would
  // give a piece of 4, then one of 1 + 1. On an error, earlier pieces have already been handed
  // over.
  int Write(const SpillWriteRegion& r) override {
    if (inode_ == nullptr) return EBADF;
    uint32_t iovIdx = 0;
    size_t iovOff = 0;  // bytes of r.iovs[iovIdx] already handed over
    uint64_t off = r.offset;
    uint32_t left = r.len;
    while (left > 0) {
      const uint32_t want = left < kPieceBytes ? left : kPieceBytes;
      piece_.clear();
      uint32_t got = 0;
      while (got < want && iovIdx < r.numIov) {
        const iovec& v = r.iovs[iovIdx];
        // Takes the smaller of what this vector still holds and what the piece still lacks, so a
        // vector may be spread over several pieces.
        const size_t n = std::min(v.iov_len - iovOff, static_cast<size_t>(want - got));
        if (n > 0) piece_.push_back(iovec{static_cast<char*>(v.iov_base) + iovOff, n});
        got += static_cast<uint32_t>(n);
        iovOff += n;
        // An empty vector also lands here, since 0 == 0, and is stepped over without adding an
        // entry; otherwise the loop would stand still on it.
        if (iovOff == v.iov_len) {
          iovIdx++;
          iovOff = 0;
        }
      }
      if (got != want) return EINVAL;  // the vectors hold less than r.len
      int rc = clnt_->WriteBuffered(inode_, off, static_cast<int>(want),
                                    static_cast<int>(piece_.size()), piece_.data(), true,
                                    r.canCompress, r.compressorType, r.markCompressFailed);
      // The client reports errors as negative numbers, while this interface returns them positive.
      if (rc < 0) return -rc;
      if (rc != static_cast<int>(want)) return EIO;
      off += want;
      left -= want;
      // off has already moved on, so the piece just written is [off - want, off).
      if (int err = KeepWindow(off - want, off); err != 0) return err;
    }
    return 0;
  }
  int Flush() override {
    if (inode_ == nullptr) return EBADF;
    int rc = clnt_->FlushBuffersNoWait(inode_);
    return rc < 0 ? -rc : rc;
  }
  int Close() override {
    if (inode_ == nullptr) return 0;
    Inode* i = inode_;
    // Cleared before the close, so a second Close returns 0 and the destructor does not close the
    // inode again, even when this close fails.
    inode_ = nullptr;
    int rc = clnt_->Close(i);
    return rc < 0 ? -rc : rc;
  }

 private:
  static constexpr uint32_t kPieceBytes = SpillWriteWindow::kPieceBytes;

  // After a write of [start, end): waits as the window asks.
  int KeepWindow(uint64_t start, uint64_t end) {
    uint64_t waitTo = 0;
    if (!window_.AfterWrite(start, end, &waitTo)) return 0;
    // Waiting up to waitTo here bounds the buffered data while a large region is still being
    // written.
    const int rc = inode_->FlushBuffers(clnt_->writeClient(), waitTo, true);
    return rc < 0 ? -rc : rc;
  }

  VelClient* clnt_;
  Inode* inode_;
  std::vector<iovec> piece_;
  SpillWriteWindow window_;
};

}  // namespace

int FileClientBulkLoadTable::OpenSpillFile(const FidMsg& fid, std::unique_ptr<SpillFile>* out) {
  int ret = 0;
  // A new file of chunk size 0: all of it lies in its primary fid.
  Inode* inode = clnt_->OpenFidWithParams(fid, nullptr, 0, 0, 0, &ret);
  // No server known for the container (a negative result) reads as EIO.
  if (inode == nullptr) return ret > 0 ? ret : EIO;
  *out = std::make_unique<ClientSpillFile>(clnt_, inode);
  return 0;
}

int FileClientBulkLoadTable::ImportSegments(const FidMsg& tablet, ImportSegmentRequest* req,
                                            ImportSegmentResponse* resp) {
  return SendSegmentImportRequest(clnt_, tablet, req, resp);
}

int FileClientBulkLoadTable::ImportBucket(const FidMsg& tablet, ImportBucketRequest* req,
                                          ImportBucketResponse* resp) {
  return SendBucketImportRequest(clnt_, tablet, req, resp);
}

InodeBulkLoadTable::InodeBulkLoadTable(VelClient* clnt, Inode* table)
    : FileClientBulkLoadTable(clnt, table->primaryFid(), table->Name()),
      inode_(table),
      state_(TableStateOf(table)) {}

// Uses the schema already cached on the inode and calls the server only when none is loaded, so
// the version returned is that of the cached schema.
int InodeBulkLoadTable::GetSchema(std::vector<int>* familyIds, uint64_t* version) {
  SchemaCache& schema = state_->schema();
  if (!schema.schemaLoaded()) {
    const int err = UpdateSchema(inode_, clnt_);
    if (err != 0) return err;
  }
  std::vector<uint32_t> ids;
  schema.GetSchemaFamilyIds(&ids);
  // The ids are sorted here to keep the interface's ascending order, whatever order the cache
  // lists them in.
  std::sort(ids.begin(), ids.end());
  familyIds->assign(ids.begin(), ids.end());
  *version = schema.schemaVersion();
  return 0;
}

bool InodeBulkLoadTable::FindFamily(int id, SchemaFamily* out) {
  // The schema cache answers 0 for found, which becomes true here.
  return state_->schema().GetSchemaFamily(static_cast<uint32_t>(id), out) == 0;
}

int InodeBulkLoadTable::GetTabletEntry(const StringRef& key, bool withPartitions,
                                       TabletEntry* out) {
  return state_->tablets().GetTabletEntry(&lookup_, key, out, withPartitions);
}

void InodeBulkLoadTable::InvalidateTabletEntry(const TabletEntry& copy) {
  state_->tablets().InvalidateTabletEntry(&copy);
}

}  // namespace velk::fs
