// What the file data natives and the fid natives share: the handles Java
// passes back (a VelClient and an open file's Inode, as 64-bit addresses) and
// the filling of an InodeAttributes object.
#ifndef VELK_JNI_FILE_NATIVES_H_
#define VELK_JNI_FILE_NATIVES_H_

#include <jni.h>

#include <cstdint>

namespace velk::fs {
class Inode;
class VelClient;
}  // namespace velk::fs

namespace velk::fs::jni {

inline VelClient* ClientOf(jlong handle) {
  return reinterpret_cast<VelClient*>(static_cast<intptr_t>(handle));
}
inline Inode* InodeOf(jlong handle) {
  return reinterpret_cast<Inode*>(static_cast<intptr_t>(handle));
}
inline jlong HandleOf(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

// Fills an InodeAttributes object from an open file (its fid, size, chunk
// size, compression flag and handle); false (error cleared) when the object's
// class lacks one of those fields.
bool FillInodeAttributes(JNIEnv* env, jobject attrs, Inode* inode);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_FILE_NATIVES_H_
