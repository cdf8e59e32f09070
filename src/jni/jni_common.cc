/*
 * Holds what the JNI entry points share: global class references, method and field ids found once
 * and kept, and two tables that remember user and group names for a short time. Classes and ids
 * are published through atomics, so a lookup that has already succeeded takes no lock. The class
 * accessors return null until CacheAndRefClass has run and again after UnRefClass, and names are
 * looked up each time until MakeNameTables has run. The remaining functions use this state to fill
 * Java error objects, set the calling thread's user and build inode attributes, next to a few
 * plain parsing, copying and range helpers.
 */
#include "jni/jni_common.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/identity.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "common/hash_table.h"
#include "jni/jni_util.h"
#include "proto/common.pb.h"

namespace velk::fs::jni {

std::atomic<bool> clientInit{false};

// FieldOnce and createInodeAttr lock this mutex themselves. It is not recursive, so neither may be
// called by a thread that already holds it.
std::mutex& ClientInitMutex() { return clientInitMutex; }

// ---- Class cache ----

namespace {

std::atomic<jclass> g_stringClass{nullptr};
std::atomic<jclass> g_fileStatusClass{nullptr};
std::atomic<jclass> g_blockLocationClass{nullptr};
std::atomic<jclass> g_inodeAttrClass{nullptr};
std::atomic<jclass> g_fsStatusClass{nullptr};
std::atomic<jclass> g_mutableErrClass{nullptr};

// The acquire pairs with the release in CacheOne, so a thread that sees the pointer also sees the
// finished reference.
jclass Get(const std::atomic<jclass>& c) { return c.load(std::memory_order_acquire); }

// Looks the class up and keeps a global reference: 0, or 1 (traced) when it is
// missing or no reference can be made; the pending error is cleared.
int CacheOne(JNIEnv* env, std::atomic<jclass>* slot, const char* name, const char* notFound,
             const char* noRef) {
  // A filled slot is kept, which lets CacheAndRefClass be called again after a partial failure and
  // look up only what is still absent.
  if (Get(*slot) != nullptr) return 0;
  jclass local = env->FindClass(name);
  if (local == nullptr || ClearPending(env)) {
    ClearPending(env);
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err, notFound, name);
    return 1;
  }
  // A local reference dies when the native method returns; only the global one may be kept in a
  // static slot.
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    ClearPending(env);
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err, noRef, name);
    return 1;
  }
  slot->store(global, std::memory_order_release);
  return 0;
}

void DropOne(JNIEnv* env, std::atomic<jclass>* slot) {
  // The exchange empties the slot and takes the reference in one step, so two callers cannot both
  // delete it.
  jclass c = slot->exchange(nullptr, std::memory_order_acq_rel);
  if (c != nullptr) env->DeleteGlobalRef(c);
}

}  // namespace

// These accessors lend the cached global reference. The caller must not delete it.
jclass StringClass() { return Get(g_stringClass); }
jclass FileStatusClass() { return Get(g_fileStatusClass); }
jclass BlockLocationClass() { return Get(g_blockLocationClass); }
jclass InodeAttrClass() { return Get(g_inodeAttrClass); }
jclass FsStatusClass() { return Get(g_fsStatusClass); }
jclass MutableErrClass() { return Get(g_mutableErrClass); }

// Returns 0 when the required classes are cached, else 1. The first required class that fails
// stops the chain, and those found before it stay cached until UnRefClass.
int CacheAndRefClass(JNIEnv* env) {
  if (CacheOne(env, &g_fileStatusClass, "com/velk/fs/jni/JNIFileStatus",
               "Could not find JNIFileStatus class %s",
               "Could not create global ref for JNIFileStatus Class %s") != 0 ||
      CacheOne(env, &g_blockLocationClass, "com/velk/fs/jni/JNIBlockLocation",
               "Could not find JNIBlockLocation class %s",
               "Could not create global ref for JNIBlockLocation Class %s") != 0 ||
      CacheOne(env, &g_inodeAttrClass, "com/velk/fs/jni/InodeAttributes",
               "Could not find InodeAttributes class %s",
               "Could not create global ref for InodeAttributes Class %s") != 0 ||
      CacheOne(env, &g_stringClass, "java/lang/String", "Could not find String class %s",
               "Could not create global ref for String Class %s") != 0) {
    return 1;
  }
  // Optional: a host without it starts all the same.
  CacheOne(env, &g_fsStatusClass, "com/velk/fs/jni/JNIFsStatus",
           "Could not find JNIFsStatus class %s",
           "Could not create global ref for JNIFsStatus Class %s");
  // Unlike the class before it, this one is required: its result is the function's result.
  return CacheOne(env, &g_mutableErrClass, "com/velk/security/JNISecurity$MutableErr",
                  "Could not find Key class %s", "Could not get global ref for class %s");
}

// Afterwards the slots are empty and CacheAndRefClass can fill them again. References obtained
// earlier from the accessors are no longer valid.
void UnRefClass(JNIEnv* env) {
  DropOne(env, &g_stringClass);
  DropOne(env, &g_fileStatusClass);
  DropOne(env, &g_blockLocationClass);
  DropOne(env, &g_inodeAttrClass);
  DropOne(env, &g_fsStatusClass);
  DropOne(env, &g_mutableErrClass);
}

// ---- Error holders and error values ----

namespace {
std::atomic<jmethodID> g_setValue{nullptr};
std::atomic<jfieldID> FID_errorVal{nullptr};
std::atomic<jfieldID> FID_errorValFilePtr{nullptr};
std::atomic<jfieldID> FID_errorValFidStr{nullptr};
std::atomic<jfieldID> FID_errorValTrailPath{nullptr};

// The field id in the object's class, found once (under ClientInitMutex); null,
// with the lookup's error cleared, when the class has no such field.
jfieldID FieldOnce(JNIEnv* env, jobject obj, std::atomic<jfieldID>* slot, const char* name,
                   const char* sig) {
  jfieldID id = slot->load(std::memory_order_acquire);
  // Once the id is known, no lock is taken. The slot is read again under the mutex because another
  // thread may have filled it while this one waited.
  if (id != nullptr) return id;
  std::lock_guard<std::mutex> g(ClientInitMutex());
  id = slot->load(std::memory_order_acquire);
  if (id != nullptr) return id;
  jclass c = env->GetObjectClass(obj);
  if (c == nullptr) {
    ClearPending(env);
    return nullptr;
  }
  // The id found for the first object is used for later ones, so a slot must be used with objects
  // of one class only.
  id = env->GetFieldID(c, name, sig);
  // A missing field leaves NoSuchFieldError pending: cleared before anything else.
  const bool failed = ClearPending(env) || id == nullptr;
  env->DeleteLocalRef(c);
  if (failed) return nullptr;
  slot->store(id, std::memory_order_release);
  return id;
}

void SetStringField(JNIEnv* env, jobject obj, std::atomic<jfieldID>* slot, const char* name,
                    const char* text) {
  jstring s = NewString(env, text);
  // Without a Java string the field keeps its old value.
  if (s == nullptr) return;
  if (jfieldID f = FieldOnce(env, obj, slot, name, "Ljava/lang/String;")) {
    env->SetObjectField(obj, f, s);
  }
  env->DeleteLocalRef(s);
}
}  // namespace

// The method id comes from the first holder's class and is reused, so later holders must have the
// same class or inherit SetValue from it. A null holder is ignored. Two threads may both look the
// id up, but they store the same value.
void SetMutableErr(JNIEnv* env, jobject holder, int code) {
  if (holder == nullptr) return;
  jmethodID m = g_setValue.load(std::memory_order_acquire);
  if (m == nullptr) {
    jclass c = env->GetObjectClass(holder);
    if (c != nullptr) {
      m = env->GetMethodID(c, "SetValue", "(I)V");
      env->DeleteLocalRef(c);
    }
    if (m == nullptr || ClearPending(env)) {
      ClearPending(env);
      VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                     "Could not find JNI methodid for mutableIntSerValue method");
      return;
    }
    g_setValue.store(m, std::memory_order_release);
  }
  env->CallVoidMethod(holder, m, static_cast<jint>(code));
}

// Takes ownership of trailpath, which must come from malloc or be null. It is freed on each way
// out, even when there is no error object to fill.
void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue, char* trailpath,
                           const FidMsg* fid) {
  std::unique_ptr<char, decltype(&std::free)> trail(trailpath, &std::free);
  if (errorValue == nullptr) return;
  // With error 0 the error field is not written and keeps what the host had there; the fid is
  // still filled in below.
  if (error != 0) {
    // Only fills the cache slot, so that a later SetErrorFilePtr finds the id ready.
    FieldOnce(env, errorValue, &FID_errorValFilePtr, "fileptr", "J");
    if (jfieldID f = FieldOnce(env, errorValue, &FID_errorVal, "error", "I")) {
      env->SetIntField(errorValue, f, error);
    }
    // The path is stored for this one code only, and only when it is not empty.
    if (error == 136 && trail != nullptr && trail.get()[0] != '\0') {
      SetStringField(env, errorValue, &FID_errorValTrailPath, "trailpath", trail.get());
    }
  }
  if (fid != nullptr) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", fid->cid(), fid->cinum(), fid->uniq());
    SetStringField(env, errorValue, &FID_errorValFidStr, "fid", text);
  }
}

// Returns false when there is no object or its class has no fileptr field, in which case the
// pointer has not reached Java and is still the caller's to deal with.
bool SetErrorFilePtr(JNIEnv* env, jobject errorValue, jlong filePtr) {
  if (errorValue == nullptr) return false;
  jfieldID f = FieldOnce(env, errorValue, &FID_errorValFilePtr, "fileptr", "J");
  if (f == nullptr) return false;
  env->SetLongField(errorValue, f, filePtr);
  return true;
}

// ---- Name caches ----

namespace {

constexpr int kIdTableBuckets = 513;
// Counted from the insertion, since a hit does not renew the time. An entry made at second 100 is
// used up to second 129 and removed by a lookup at 130 or later.
constexpr time_t kIdEntryLifeSecs = 30;

struct IdEntry {
  std::string name_;
  time_t lastTouched_;
};

// The cast to 32 unsigned bits keeps a negative id from being sign-extended: -1 hashes to
// 4294967295.
uint64_t IntHash(int id) { return static_cast<uint32_t>(id); }
bool eqint(int a, int b) { return a == b; }
using IdToNameTable = HashTable<int, IdEntry*>;

// Guards the contents of both tables and the life of their entries. The table pointers themselves
// are atomics.
std::mutex IdCacheMutex;
std::atomic<IdToNameTable*> uidToNameTable{nullptr};
std::atomic<IdToNameTable*> gidToNameTable{nullptr};

time_t NowSecs() {
  timespec ts{};
  // The monotonic clock is not moved by changes to the system time, which could otherwise keep
  // entries too long or drop them early.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// A usable entry's name, else a miss (a stale entry found is removed). Caller
// holds IdCacheMutex.
const IdEntry* IdLookupInternal(IdToNameTable* t, int id) {
  // The pointer returned is valid only while the caller keeps the mutex, because another thread's
  // lookup may delete a stale entry.
  IdEntry* e = t->Lookup(id);
  if (e == nullptr) return nullptr;
  if (NowSecs() < e->lastTouched_ + kIdEntryLifeSecs && !e->name_.empty()) return e;
  t->Remove(id);
  delete e;
  return nullptr;
}

void IdInsert(IdToNameTable* t, int id, const std::string& name) {
  // The entry is built before the lock is taken, which keeps the locked part short.
  auto* e = new IdEntry{name, NowSecs()};
  std::lock_guard<std::mutex> g(IdCacheMutex);
  // Two threads can miss the same id and both get here. The second insert is refused and its entry
  // deleted, so the table owns exactly one.
  if (!t->Insert(id, e)) delete e;
}

jstring NameFor(JNIEnv* env, std::atomic<IdToNameTable*>* slot, int id, bool user) {
  IdToNameTable* t = slot->load(std::memory_order_acquire);
  if (t != nullptr) {
    std::lock_guard<std::mutex> g(IdCacheMutex);
    // The Java string is made while the mutex is held, because the entry may be deleted as soon as
    // it is released.
    if (const IdEntry* e = IdLookupInternal(t, id)) return NewString(env, e->name_.c_str());
  }
  // The user database's answer (the id's decimal text when it has no entry).
  std::string name = user ? velk::fs::GetUserName(id) : velk::fs::GetGroupName(id);
  if (t != nullptr) IdInsert(t, id, name);
  return NewString(env, name.c_str());
}

// The user name of a uid through the cache (inserting a miss), for the
// impersonation check.
std::string CachedUserName(uid_t uid) {
  IdToNameTable* t = uidToNameTable.load(std::memory_order_acquire);
  if (t != nullptr) {
    std::lock_guard<std::mutex> g(IdCacheMutex);
    // Returns a copy made under the mutex, since the entry may not outlive it.
    if (const IdEntry* e = IdLookupInternal(t, static_cast<int>(uid))) return e->name_;
  }
  std::string name = velk::fs::GetUserName(static_cast<int32_t>(uid));
  if (t != nullptr) IdInsert(t, static_cast<int>(uid), name);
  return name;
}

}  // namespace

// A table that already exists is kept with its entries, so a repeated call does nothing.
void MakeNameTables() {
  if (uidToNameTable.load(std::memory_order_acquire) == nullptr) {
    uidToNameTable.store(new IdToNameTable(kIdTableBuckets, IntHash, eqint),
                         std::memory_order_release);
  }
  if (gidToNameTable.load(std::memory_order_acquire) == nullptr) {
    gidToNameTable.store(new IdToNameTable(kIdTableBuckets, IntHash, eqint),
                         std::memory_order_release);
  }
}

jstring GetUserName(JNIEnv* env, uid_t uid) {
  return NameFor(env, &uidToNameTable, static_cast<int>(uid), true);
}

jstring GetGroupName(JNIEnv* env, gid_t gid) {
  return NameFor(env, &gidToNameTable, static_cast<int>(gid), false);
}

// Returns 0 and sets *uid, -1 when the Java string cannot be read, or else the lookup's own code.
// *uid is written only on success.
int GetUid(JNIEnv* env, jstring name, uid_t* uid) {
  Utf n(env, name);
  if (!n) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "GetUid failed, could not get username from java string ");
    return -1;
  }
  int32_t id = 0;
  int rc = velk::fs::GetUid(n.get(), &id);
  if (rc == 0) *uid = static_cast<uid_t>(id);
  return rc;
}

// Works as GetUid does, and *gid is likewise written only on success.
int GetGid(JNIEnv* env, jstring name, gid_t* gid) {
  Utf n(env, name);
  if (!n) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "GetGid failed, could not get groupname from java string ");
    return -1;
  }
  int32_t id = 0;
  int rc = velk::fs::GetGid(n.get(), &id, false);
  if (rc == 0) *gid = static_cast<gid_t>(id);
  return rc;
}

// ---- The calling user ----

namespace {
std::atomic<jmethodID> JMID_IsImpersonatedUser{nullptr};
std::atomic<jmethodID> JMID_GetUserID{nullptr};
std::atomic<jmethodID> JMID_GetGroupID{nullptr};

jmethodID MethodOnce(JNIEnv* env, std::atomic<jmethodID>* slot, jclass c, const char* name,
                     const char* sig) {
  jmethodID m = slot->load(std::memory_order_acquire);
  if (m != nullptr) return m;
  m = env->GetMethodID(c, name, sig);
  // ClearPending is called first so that the host's NoSuchMethodError is cleared in either case.
  // No lock is needed: threads that race here find the same id and store it twice.
  if (ClearPending(env) || m == nullptr) return nullptr;
  slot->store(m, std::memory_order_release);
  return m;
}

// True (the host's exception traced and cleared) when the last call threw.
bool Threw(JNIEnv* env, const char* what) {
  // Must follow directly on the Java call, because until the exception is cleared the value
  // returned by that call means nothing and most JNI functions may not be used.
  if (!ClearPending(env)) return false;
  VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err, "SetThreadUser: %s threw", what);
  return true;
}
}  // namespace

// The class is used only for the first lookup; later calls return the kept id whatever class they
// pass.
jmethodID IsImpersonatedUserId(JNIEnv* env, jclass cls) {
  return MethodOnce(env, &JMID_IsImpersonatedUser, cls, "IsImpersonatedUser", "()Z");
}

// Sets the default user for a null object, for a user who is not impersonated and when
// impersonation is off; otherwise it sets the uid and groups read from the object. Returns 0,
// -EACCES when the client refuses the user, or -1. Each failure returns before a thread user is
// set, so the thread keeps the one it had and the caller must stop on a nonzero result.
int SetThreadUser(JNIEnv* env, VelClient* client, jobject userInfo) {
  VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug,
                 "SetThreadUser: Obtaining the object info for UserInfo object %p",
                 static_cast<void*>(userInfo));
  if (userInfo == nullptr) {
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  jclass c = env->GetObjectClass(userInfo);
  if (c == nullptr) {
    ClearPending(env);
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "SetThreadUser: Unable to obtain the VelkUserInfo class");
    return -1;
  }
  // All three ids are looked up while the class reference is still there. A failure for the uid or
  // the groups is reported only further down, so a host object without those methods still works
  // for a user who is not impersonated.
  jmethodID isImp = IsImpersonatedUserId(env, c);
  jmethodID getUid = nullptr, getGids = nullptr;
  if (isImp != nullptr) {
    getUid = MethodOnce(env, &JMID_GetUserID, c, "GetUserID", "()I");
    if (getUid != nullptr) getGids = MethodOnce(env, &JMID_GetGroupID, c, "GetGroupIDList", "()[I");
  }
  env->DeleteLocalRef(c);
  if (isImp == nullptr) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "SetThreadUser: Unable to obtain IsImpersonatedUser");
    return -1;
  }
  const bool impersonated = env->CallBooleanMethod(userInfo, isImp);
  if (Threw(env, "IsImpersonatedUser")) return -1;
  if (!impersonated) {
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!ImpersonationEnabled()) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug,
                   "SetThreadUser: Setting to default user because impersonation is not enabled");
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (getUid == nullptr) {
    VELK_GTRACE_AT(
        FileId::JniCommon, JniCommon, Err,
        "SetThreadUser: Unable to obtain GetUserID method ID for the VelkUserInfo class");
    return -1;
  }
  if (getGids == nullptr) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "SetThreadUser: Unable to get GetGroupIDList method ID for the VelkUserInfo "
                   "class");
    return -1;
  }
  const auto uid = static_cast<uint32_t>(env->CallIntMethod(userInfo, getUid));
  if (Threw(env, "GetUserID")) return -1;
  // The check applies only when there is a client and its gate asks for it; otherwise the uid is
  // taken as the object gives it.
  if (client != nullptr && client->gate().performCheck()) {
    // The name comes through the same cache as GetUserName, so repeated calls for one uid do not
    // query the user database each time.
    const std::string name = CachedUserName(uid);
    if (!client->UserValidForOperation(uid, name.c_str())) {
      VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                     "SetThreadUser: User %u is not authorized to perform this operation, check "
                     "the impersonation configuration",
                     uid);
      return -EACCES;
    }
  } else {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug, "SetThreadUser: userID set to %u", uid);
  }
  auto gidArray = static_cast<jintArray>(env->CallObjectMethod(userInfo, getGids));
  if (Threw(env, "GetGroupIDList")) return -1;
  // A null array from Java means no groups and leaves the list empty.
  std::vector<uint32_t> gids;
  if (gidArray != nullptr) {
    Ints g(env, gidArray);
    if (!g) {
      env->DeleteLocalRef(gidArray);
      return -1;  // never an unread list (zeros would be the root group)
    }
    // The values are copied because the array view ends with this block, while the list is needed
    // after it.
    gids.assign(g.get(), g.get() + g.size());
  }
  if (gidArray != nullptr) env->DeleteLocalRef(gidArray);
  // The last step, reached only when the uid and the groups have both been read, so a thread does
  // not get a new uid with old groups.
  SetThreadLocalUserInfo(uid, gids.data(), static_cast<int>(gids.size()));
  return 0;
}

// ---- Small routines ----

namespace {
std::atomic<jmethodID> inodeAttrCtor{nullptr};
}

// Returns a new local reference, or null for a null argument, a constructor that cannot be found
// or one that throws. Only in the last case is an exception left pending.
jobject createInodeAttr(JNIEnv* env, jclass cls, Inode* inode) {
  if (inode == nullptr || cls == nullptr) return nullptr;
  const std::string name = inode->Name();
  VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug, " -- Enter createInodeAttr -- file: %s",
                 name.c_str());
  jmethodID ctor = inodeAttrCtor.load(std::memory_order_acquire);
  if (ctor == nullptr) {
    std::lock_guard<std::mutex> g(ClientInitMutex());
    ctor = inodeAttrCtor.load(std::memory_order_acquire);
    if (ctor == nullptr) {
      // Three ints for the fid's parts, two longs for file and chunk size, a boolean for
      // compression and a long for the inode's address. NewObject below must pass its arguments in
      // this order and with these widths, since variable arguments are not converted.
      ctor = env->GetMethodID(cls, "<init>", "(IIIJJZJ)V");
      if (ctor == nullptr || ClearPending(env)) {
        ClearPending(env);
        VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                       "Could not find InodeAttribute constructor");
        std::fputs("Could not find InodeAttribute constructor", stderr);
        return nullptr;
      }
      inodeAttrCtor.store(ctor, std::memory_order_release);
    }
  }
  const FidMsg& fid = inode->primaryFid();
  const uint64_t size = inode->FileSize();
  const uint64_t chunk = inode->ChunkSize();
  bool canCompress = false;
  uint8_t compressorType = 0;
  inode->CompressionInfo(&canCompress, &compressorType);
  VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug,
                 "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: "
                 "%llu.%llu.%llu",
                 name.c_str(), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(fid.cid()),
                 static_cast<unsigned long long>(fid.cinum()),
                 static_cast<unsigned long long>(fid.uniq()));
  // The fid's unsigned parts become signed Java ints with the same bits, so a value of 2^31 or
  // more shows as negative in Java.
  jobject o = env->NewObject(
      cls, ctor, static_cast<jint>(fid.cid()), static_cast<jint>(fid.cinum()),
      static_cast<jint>(fid.uniq()), static_cast<jlong>(size), static_cast<jlong>(chunk),
      static_cast<jboolean>(canCompress), static_cast<jlong>(reinterpret_cast<intptr_t>(inode)));
  if (o == nullptr) return nullptr;  // the constructor's exception stays for Java
  VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Debug, " -- Exit createInodeAttr -- file: %s",
                 name.c_str());
  return o;
}

// Accepts the prefix followed by three decimal numbers: after the prefix, 2049.16.5 gives cid
// 2049, cinum 16 and uniq 5. A name no longer than the prefix is refused, and fid is written only
// on success.
bool getFidFromName(const char* name, int len, FidMsg* fid) {
  if (name == nullptr || len <= VelkFidPrefixLen ||
      std::strncmp(name, VelkFidPrefix, VelkFidPrefixLen) != 0) {
    return false;
  }
  // The copy adds the terminator that sscanf needs, so the name itself may be a piece of len bytes
  // from a longer text.
  std::string rest(name + VelkFidPrefixLen, static_cast<size_t>(len - VelkFidPrefixLen));
  unsigned cid = 0, cinum = 0, uniq = 0;
  // A result of 3 means that all three numbers were read. Text after the third is not looked at.
  if (std::sscanf(rest.c_str(), "%u.%u.%u", &cid, &cinum, &uniq) != 3) return false;
  fid->set_cid(cid);
  fid->set_cinum(cinum);
  fid->set_uniq(uniq);
  return true;
}

// Appends n bytes at the buffer's offset and moves the offset on. On refusal neither changes, so
// what was copied before remains usable.
bool CopyTempBytes(void* tempbuf, const char* bytes, int64_t n) {
  auto* t = static_cast<TempBuf*>(tempbuf);
  // The space left is found by subtraction, because off + n could overflow for a large n. With len
  // 100 and off 90, 10 bytes fit and 11 are refused. Testing off against len first keeps the
  // difference from being negative.
  if (n < 0 || t->off > t->len || n > t->len - t->off) {
    VELK_GTRACE_AT(FileId::JniCommon, JniCommon, Err,
                   "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld",
                   static_cast<long long>(t->off), static_cast<long long>(n),
                   static_cast<long long>(t->len));
    return false;
  }
  // Skipping the copy for 0 bytes allows a null source in that case.
  if (n > 0) std::memcpy(t->buffer + t->off, bytes, static_cast<size_t>(n));
  t->off += n;
  return true;
}

// The start belongs to the range and the end does not; an empty bound means no limit on that side.
// For start b and end d, the keys b and c are inside and d is not, so a key at a boundary belongs
// to exactly one of two neighbouring tablets.
bool InRange(const StringRef& startKey, const StringRef& endKey, const StringRef& key) {
  if (!endKey.empty() && key.cmp(endKey) >= 0) return false;
  return startKey.empty() || key.cmp(startKey) >= 0;
}

}  // namespace velk::fs::jni
