// The Java objects the file natives return, built from the file client's
// records: a file status (com/velk/fs/jni/JNIFileStatus) from a file's
// attributes, a block location (com/velk/fs/jni/JNIBlockLocation) from the
// replicas of one chunk, a file-system status (com/velk/fs/jni/JNIFsStatus);
// the compression names of the Java interface; a fid written as text.
//
// The classes are the ones init cached (jni_common.h); the constructors are
// looked up on first use, once per process, under ClientInitMutex. Every
// builder runs on the calling Java thread and returns a new local reference,
// or null when the class or its constructor is missing or the constructor
// failed (its exception then stays pending for Java). A single string that
// cannot be made (no memory) is traced and left null in the object; it does
// not fail the builder.
#ifndef VELK_JNI_FILE_STATUS_H_
#define VELK_JNI_FILE_STATUS_H_

#include <jni.h>

#include <cstdint>
#include <vector>

#include "client/attributes.h"

namespace velk::fs {
class FidMsg;
class VelClient;
}  // namespace velk::fs

namespace velk::fs::jni {

// A new JNIFileStatus of one file.
// - client: gives the authority when auth is null or empty, and the cluster
//   prefix "/velk/<cluster>/" for needSlashVelk (may be null: no authority,
//   no prefix);
// - path: the caller's Java path string, the status's path without
//   needSlashVelk; pathname: the same path as text, prefixed with
//   needSlashVelk (the result cut at 4095 characters);
// - attr: the file's attributes (fid, size, type, owner, volume link...);
// - fileStatusClass: the cached class (FileStatusClass());
// - sympath: the target of a symbolic link, or null;
// - auth: the caller's authority text, or null.
// Owner and group are names through the name caches (the id's decimal text
// when the user database has none).
jobject createJNIFileStatus(JNIEnv* env, VelClient* client, jstring path,
                            const VelClntFileAttr* attr, jclass fileStatusClass, jstring sympath,
                            bool needSlashVelk, const char* pathname, const char* auth);

// A new JNIBlockLocation of one chunk: names "host:port" (at most 63
// characters each) and hosts, one per replica in the given order; the master's
// host:port text (null gives a null master); where the block starts in the
// file and its length; the chunk's fid; its number of disk blocks (0 when not
// asked for). ports must have an entry for every host name (else null). With
// freeHostname each host name is freed (free) and its slot set to null, also
// when the builder fails.
jobject createJNIBlockLocation(JNIEnv* env, std::vector<char*>* hostnames,
                               const std::vector<uint16_t>& ports, const char* master,
                               uint64_t offset, uint64_t len, const FidMsg& fid,
                               uint64_t nDiskBlocks, bool freeHostname);

// A new JNIFsStatus: capacity, used and capacity - used, in bytes. Null when
// the host has no JNIFsStatus class.
jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used);

// Compression names by compressor type: 0 "default", 1 "lzf", 2 "lz4",
// 3 "zlib"; any other type (31 is "off") is "unknown".
const char* CompressionName(int type);
// A new Java string of the compression name of type (null when none can be made).
jstring GetCompressionName(JNIEnv* env, int type);
// 0 and the type of a known name (exact, case-sensitive); -1 for an unknown
// name or one whose characters cannot be taken, the type then 0.
int GetCompressionId(JNIEnv* env, jstring name, uint8_t* type);
// The same on text (null: -1).
int CompressionIdOf(const char* name, uint8_t* type);

// 0 and the fid of a text "cid.cinum.uniq" (three unsigned decimal 32-bit
// numbers, nothing else); 22 otherwise, fid untouched.
int createFidFromStr(const char* text, FidMsg* fid);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_FILE_STATUS_H_
