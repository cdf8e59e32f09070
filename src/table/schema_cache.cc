/*
 * Keeps one table's column families in memory and answers lookups from them by name and by id. A
 * refresh asks the source for the families with the lock released, then installs the answer under
 * the lock if it is newer; a family name or id lookup that is given a source refreshes once on a
 * miss and looks again. The family array owns the entries and both hash tables point into it, so
 * the three are built and dropped together. Public methods that touch the cache take the table
 * lock themselves, so callers should not hold it, while the Locked helpers rely on it being held.
 */
#include "table/schema_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/backoff.h"
#include "client/path_cache.h"
#include "common/trace.h"
#include "runtime/mutex.h"

namespace velk::fs {

namespace {

// Copies size() + 1 bytes so that the terminator comes along; null when malloc fails.
char* HeapText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

// The step through uint32_t prevents sign extension: -1 hashes to 4294967295, not to 2^64 - 1.
uint64_t IntHash(int v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); }
bool eqint(int a, int b) { return a == b; }

SchemaCache::SchemaCache(pthread_mutex_t* tableLock, std::string tableName, const FidMsg& tableFid)
    : tableLock_(tableLock), name_(std::move(tableName)), fid_(tableFid) {}

SchemaCache::~SchemaCache() = default;

// The tables go before the array because their values, and the name table's keys, point into it.
// The loaded flag and the version are left alone: Install overwrites them next and Reset clears
// them.
void SchemaCache::FreeLocked() {
  cfNameToSchema_.reset();
  cfIdToSchema_.reset();
  schemaFamily_.reset();
  schemaFamilySize_ = 0;
  serializedSchema_.clear();
  // clear() alone may keep the capacity, so the memory of a large old answer is given back here.
  serializedSchema_.shrink_to_fit();
}

int SchemaCache::UpdateSchema(SchemaSource* src) {
  ColumnFamilyScanResponse resp;
  int err = src->ListColumnFamily(&resp);
  // A call that succeeds can still carry a failure in the reply's status, so both must be 0 before
  // anything is installed.
  if (err == 0) err = resp.status();
  if (err != 0) {
    // The arguments include schemaVersion(), which takes the table lock, so this trace must run
    // with the lock released.
    VELK_GTRACE_AT(FileId::TableSchemaCache, Client, Err,
                   "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, "
                   "schemaVersion = %lld, error = %lld",
                   name_.c_str(), static_cast<unsigned long long>(fid_.cid()),
                   static_cast<unsigned long long>(fid_.cinum()),
                   static_cast<unsigned long long>(fid_.uniq()),
                   static_cast<long long>(schemaVersion()), static_cast<long long>(err));
    return err;
  }
  Install(resp);
  return 0;
}

void SchemaCache::Install(const ColumnFamilyScanResponse& resp) {
  PthreadMutexLock l(tableLock_);
  // Another thread may have installed an answer during the fetch. With version 7 cached, a reply
  // of 7 or 6 is dropped and 8 replaces it; when nothing is loaded, a reply of any version is
  // accepted, even 0.
  if (schemaLoaded_ && schemaVersion_ >= resp.version()) return;
  FreeLocked();
  serializedSchema_ = resp.SerializeAsString();
  const int n = resp.cfattrlist_size();
  if (n > 0) {
    const auto buckets = static_cast<uint32_t>(n);
    cfNameToSchema_ =
        std::make_unique<HashTable<const char*, const SchemaFamily*>>(buckets, &NameHash, &eqstr);
    cfIdToSchema_ =
        std::make_unique<HashTable<int, const SchemaFamily*>>(buckets, &IntHash, &eqint);
    // The array has its final size before the first insert: the tables keep pointers to its
    // elements and to their name text, so it must not be reallocated or have its names changed
    // while they exist.
    schemaFamily_ = std::make_unique<SchemaFamily[]>(static_cast<size_t>(n));
    schemaFamilySize_ = static_cast<size_t>(n);
    for (int j = 0; j < n; j++) {
      SchemaFamily& f = schemaFamily_[static_cast<size_t>(j)];
      const ColumnFamilyAttr& a = resp.cfattrlist(j);
      if (a.has_schfamily()) f = a.schfamily();
      cfNameToSchema_->Insert(f.name().c_str(), &f);
      cfIdToSchema_->Insert(f.id(), &f);
      VELK_GTRACE_AT(FileId::TableSchemaCache, Client, Debug,
                     "UpdateSchema: Table %s, adding cf = %s and id = %lld", name_.c_str(),
                     f.name().c_str(), static_cast<long long>(f.id()));
    }
  }
  // An answer without families also counts as loaded: the tables stay null, which the lookups
  // treat as a miss.
  schemaLoaded_ = true;
  schemaVersion_ = resp.version();
}

// The copy is made while the lock is held, since an install on another thread may free the cached
// entry right after. The ENOENT returned is positive.
uint32_t SchemaCache::GetSchemaFamily(uint32_t id, SchemaFamily* family) const {
  PthreadMutexLock l(tableLock_);
  const SchemaFamily* f =
      cfIdToSchema_ != nullptr ? cfIdToSchema_->Lookup(static_cast<int>(id)) : nullptr;
  if (f == nullptr) return ENOENT;
  *family = *f;
  return 0;
}

void SchemaCache::GetSchemaFamilyIds(std::vector<uint32_t>* ids) const {
  PthreadMutexLock l(tableLock_);
  ids->clear();
  for (size_t i = 0; i < schemaFamilySize_; i++) {
    ids->push_back(static_cast<uint32_t>(schemaFamily_[i].id()));
  }
}

bool SchemaCache::FindIdLocked(const char* fname, int* id) const {
  const SchemaFamily* f = cfNameToSchema_ != nullptr ? cfNameToSchema_->Lookup(fname) : nullptr;
  if (f == nullptr) return false;
  *id = f->id();
  return true;
}

bool SchemaCache::FindNameLocked(int id, std::string* name) const {
  const SchemaFamily* f = cfIdToSchema_ != nullptr ? cfIdToSchema_->Lookup(id) : nullptr;
  if (f == nullptr) return false;
  *name = f->name();
  return true;
}

// Looks in the cache first, and only a miss costs a fetch. The first lock ends with its block
// because UpdateSchema fetches without the lock and then takes it in Install.
int SchemaCache::GetFamilyId(SchemaSource* src, const char* fname, int* id) {
  *id = 0;
  if (fname == nullptr) return ENOENT;
  {
    PthreadMutexLock l(tableLock_);
    if (FindIdLocked(fname, id)) return 0;
  }
  // The result is ignored because the second lookup decides: even after a failed fetch, another
  // thread may have installed the family meanwhile.
  UpdateSchema(src);
  PthreadMutexLock l(tableLock_);
  if (FindIdLocked(fname, id)) return 0;
  *id = 0;
  return ENOENT;
}

bool SchemaCache::GetFamilyName(SchemaSource* src, int id, std::string* name) {
  {
    PthreadMutexLock l(tableLock_);
    if (FindNameLocked(id, name)) return true;
  }
  UpdateSchema(src);
  PthreadMutexLock l(tableLock_);
  return FindNameLocked(id, name);
}

// The name is copied into a local string and the lock is released before the host is called, so
// host code does not run under the table lock.
void* SchemaCache::GetFamilyName(HostStringMaker* host, SchemaSource* src, int id) {
  std::string name;
  if (!GetFamilyName(src, id, &name)) return nullptr;
  return host->NewString(name.c_str());
}

void SchemaCache::GetSerializedSchemaBytes(uint64_t version, size_t* len, char** out) {
  PthreadMutexLock l(tableLock_);
  // A caller passes the version it already has and gets bytes only for a newer one: with 7 cached,
  // version 6 yields the copy and version 7 yields length 0.
  if (!schemaLoaded_ || schemaVersion_ <= version) {
    *len = 0;
    return;
  }
  *len = serializedSchema_.size();
  if (*len == 0) return;
  char* p = static_cast<char*>(std::malloc(*len));
  if (p == nullptr) {
    *len = 0;
    return;
  }
  std::memcpy(p, serializedSchema_.data(), *len);
  *out = p;
}

void SchemaCache::GetSerializedSchemaBytes(SchemaSource* src, size_t* len, char** out) {
  (void)UpdateSchema(src);
  // Only the loaded flag is tested here, so after a failed refresh the older cached answer is
  // still handed out, as is one whose version is 0.
  PthreadMutexLock l(tableLock_);
  *len = schemaLoaded_ ? serializedSchema_.size() : 0;
  if (*len == 0) return;
  char* p = static_cast<char*>(std::malloc(*len));
  if (p == nullptr) {
    *len = 0;
    return;
  }
  std::memcpy(p, serializedSchema_.data(), *len);
  *out = p;
}

// Clearing the loaded flag lets the next Install accept any version, including one lower than that
// held before.
void SchemaCache::Reset() {
  PthreadMutexLock l(tableLock_);
  FreeLocked();
  schemaLoaded_ = false;
  schemaVersion_ = 0;
}

uint64_t SchemaCache::schemaVersion() const {
  PthreadMutexLock l(tableLock_);
  return schemaVersion_;
}

bool SchemaCache::schemaLoaded() const {
  PthreadMutexLock l(tableLock_);
  return schemaLoaded_;
}

// With an access response, err is not used and the text always carries 13. The family lookup takes
// the table lock, so the caller should not hold it; a family that is not cached leaves the name
// empty. The result is null when malloc fails.
char* ErrorString(const SchemaCache* schema, const char* user, int err,
                  const AccessResponse* access) {
  if (access != nullptr) {
    SchemaFamily f;
    std::string family;
    if (schema != nullptr &&
        schema->GetSchemaFamily(static_cast<uint32_t>(access->family()), &f) == 0) {
      family = f.name();
    }
    const char* action = "";
    switch (access->action()) {
      case AccessResponse_Action_READ:
        action = "READ";
        break;
      case AccessResponse_Action_WRITE:
        action = "WRITE";
        break;
      case AccessResponse_Action_APPEND:
        action = "APPEND";
        break;
      default:
        break;
    }
    std::string s = "Permission denied(13), action=";
    s += action;
    s += ", user=";
    s += user != nullptr ? user : "";
    s += ", family=" + family + ":" + access->qualifier();
    return HeapText(s);
  }
  // 24 bytes hold the longest case, "(-2147483648)", which needs 14 with its terminator.
  char num[24];
  std::snprintf(num, sizeof num, "(%d)", err);
  return HeapText(std::string(STRERROR(err)) + num);
}

}  // namespace velk::fs
