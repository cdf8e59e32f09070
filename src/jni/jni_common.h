// The layer under every Java native: the one-time start flag and mutex, the
// cache of Java classes the natives construct (global references), the error
// holders and error-value objects through which natives report codes, the uid
// and gid name caches, and small routines several natives share. Everything
// runs on the calling Java thread.
#ifndef VELK_JNI_JNI_COMMON_H_
#define VELK_JNI_JNI_COMMON_H_

#include <jni.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/string_ref.h"

namespace velk::fs {
class FidMsg;
class Inode;
class VelClient;
}  // namespace velk::fs

namespace velk::fs::jni {

// The library has been started (by init of VelkClient); set once, never cleared.
extern std::atomic<bool> clientInit;
// The file client's initialisation mutex; it also guards the natives' one-time
// start, their lazy look-up of Java ids and the class cache.
std::mutex& ClientInitMutex();

// Cached classes; null until CacheAndRefClass found them.
jclass StringClass();
jclass FileStatusClass();
jclass BlockLocationClass();
jclass InodeAttrClass();
jclass FsStatusClass();  // optional: may stay null
jclass MutableErrClass();

// Caches every class still missing: 0 when all required ones are cached, 1
// otherwise. Caller holds ClientInitMutex.
int CacheAndRefClass(JNIEnv* env);
// Drops every cached class. Caller holds ClientInitMutex.
void UnRefClass(JNIEnv* env);

// Hands code to the error holder's SetValue(int); nothing for a null holder or
// one whose class lacks the method (traced).
void SetMutableErr(JNIEnv* env, jobject holder, int code);

// Writes `error` (and, for 136, `trailpath`) when error is not 0, and `fid` when
// one is given, into the error-value object; missing fields are skipped. Takes
// ownership of trailpath (heap text from malloc), which it frees.
void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue, char* trailpath,
                           const FidMsg* fid);
// Writes an open file's handle into the error-value object's `fileptr`;
// false (nothing written) for a null object or one without the field.
bool SetErrorFilePtr(JNIEnv* env, jobject errorValue, jlong filePtr);

// The process's user name cache (uid -> name) and group name cache, 30 s per
// entry; made by the first init. Names of ids without an entry are their decimal
// text. Null only when no Java string can be made.
void MakeNameTables();
jstring GetUserName(JNIEnv* env, uid_t uid);
jstring GetGroupName(JNIEnv* env, gid_t gid);
// 0 and the id; 22 when the database has no such name; its error otherwise; -1
// when the string's characters cannot be taken.
int GetUid(JNIEnv* env, jstring name, uid_t* uid);
int GetGid(JNIEnv* env, jstring name, gid_t* gid);

// Makes the Java caller's user (userInfo: IsImpersonatedUser, GetUserID,
// GetGroupIDList), or the process's user, the calling thread's identity for the
// client's next operations. 0; -1 for a malformed user-info object (or one whose
// methods threw); -13 when the client refuses to act for that user.
int SetThreadUser(JNIEnv* env, VelClient* client, jobject userInfo);
// The id of IsImpersonatedUser ()Z, looked up in the object's class once.
jmethodID IsImpersonatedUserId(JNIEnv* env, jclass cls);

// A new InodeAttributes object (of `cls`, the cached class) of an open file:
// fid, size, chunk size, compression allowed and the inode's address. Null for
// a null inode or when the constructor is missing (traced).
jobject createInodeAttr(JNIEnv* env, jclass cls, Inode* inode);

// A fid path name "/.velk::fid::<cid>.<cinum>.<uniq>": true and the fid.
constexpr const char* VelkFidPrefix = "/.velk::fid::";
constexpr int VelkFidPrefixLen = 13;
bool getFidFromName(const char* name, int len, FidMsg* fid);

// The row encoder's output buffer when a row is encoded into one block.
struct TempBuf {
  char* buffer = nullptr;
  int64_t len = 0;
  int64_t off = 0;
};
// Appends n bytes; false (nothing written, traced) when they do not fit.
bool CopyTempBytes(void* tempbuf, const char* bytes, int64_t n);

// Whether key lies in [startKey, endKey), an empty bound being open.
bool InRange(const StringRef& startKey, const StringRef& endKey, const StringRef& key);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_JNI_COMMON_H_
