// Test-only natives of jnitest.StatusProbe: the status and block-location
// builders on records the Java test chooses.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/attributes.h"
#include "client/vel_client.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jnitest_StatusProbe.h"
#include "proto/common.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

// One client per cluster name, kept for the process.
VelClient* ClientOf(const char* cluster) {
  static std::mutex mu;
  static std::map<std::string, VelClient*> clients;
  std::lock_guard<std::mutex> g(mu);
  // operator[] adds a null entry for a new name, and the reference lets the line below fill that
  // entry in place. The lock covers lookup and creation, so two threads asking for one cluster get
  // the same client.
  VelClient*& c = clients[cluster];
  if (c == nullptr) c = new VelClient(cluster);
  return c;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_jnitest_StatusProbe_cacheClasses(JNIEnv* env, jclass) {
  MakeNameTables();
  std::lock_guard<std::mutex> g(ClientInitMutex());
  return CacheAndRefClass(env);
}

JNIEXPORT jobject JNICALL Java_jnitest_StatusProbe_fileStatus(JNIEnv* env, jclass, jstring cluster,
                                                              jstring path, jboolean needSlashVelk,
                                                              jstring auth, jstring sym, jint uid,
                                                              jint gid, jint fileType, jint subType,
                                                              jint compressorType, jint replication,
                                                              jint mode, jstring volName) {
  VelClntFileAttr a;
  // Larger than 32 bits, so a narrowing on the way to Java would show. The two times below differ
  // in their last three digits, so swapping them would show too.
  a.fileSize = 1ull << 40;
  a.chunkSize = 256ull << 20;
  a.mtime = 1700000000123ull;
  a.atime = 1700000000456ull;
  a.uid = uid;
  a.gid = gid;
  a.fileType = static_cast<FileType>(fileType);
  a.filesubType = static_cast<FileSubType>(subType);
  a.compressorType = static_cast<uint8_t>(compressorType);
  a.replication = replication;
  a.mode = mode;
  a.canCompress = false;
  a.wireSecurityEnabled = true;
  a.fid.set_cid(2049);
  a.fid.set_cinum(32);
  a.fid.set_uniq(65538);
  // Only a volume name gives the record volume attributes, so one native covers both kinds of
  // entry. Its uniq is the largest 32-bit value, which a signed int would turn into -1.
  if (volName != nullptr) {
    Utf v(env, volName);
    VelClntVolAttr va;
    va.volName = std::string(v.get());
    va.volLinkAttrType = VolLinkAttrTypeMirror;
    va.cid = 7;
    va.cinum = 16;
    va.uniq = 4294967295u;
    a.volAttr = va;
  }
  Utf c(env, cluster);
  Utf p(env, path);
  Utf au(env, auth);
  // A null cluster name reaches the builder as a null client.
  VelClient* client = c ? ClientOf(c.get()) : nullptr;
  return createJNIFileStatus(env, client, path, &a, FileStatusClass(), sym, needSlashVelk, p.get(),
                             au.get());
}

JNIEXPORT jobject JNICALL Java_jnitest_StatusProbe_blockLocation(
    JNIEnv* env, jclass, jobjectArray hosts, jintArray ports, jstring master, jlong offset,
    jlong len, jint cid, jint cinum, jint uniq, jlong nblocks) {
  std::vector<char*> names;
  for (jsize i = 0; i < env->GetArrayLength(hosts); ++i) {
    auto h = static_cast<jstring>(env->GetObjectArrayElement(hosts, i));
    {
      // The inner block ends t before the local reference of its string is deleted. The name is
      // copied with strdup because the builder has to free it, as the check after the call
      // demands. Dropping the reference in each round keeps a long host array from filling the
      // local reference table.
      Utf t(env, h);
      names.push_back(strdup(t.get()));
    }
    env->DeleteLocalRef(h);
  }
  std::vector<uint16_t> p;
  {
    Ints e(env, ports);
    for (jsize i = 0; i < e.size(); ++i) p.push_back(static_cast<uint16_t>(e.get()[i]));
  }
  FidMsg fid;
  fid.set_cid(static_cast<uint32_t>(cid));
  fid.set_cinum(static_cast<uint32_t>(cinum));
  fid.set_uniq(static_cast<uint32_t>(uniq));
  Utf m(env, master);
  jobject o =
      createJNIBlockLocation(env, &names, p, m.get(), static_cast<uint64_t>(offset),
                             static_cast<uint64_t>(len), fid, static_cast<uint64_t>(nblocks), true);
  // names goes in by address so that the builder can set each pointer to null once it is freed;
  // one left over aborts the whole process.
  for (char* n : names) {
    if (n != nullptr) std::abort();  // every host name was freed
  }
  return o;
}

JNIEXPORT jobject JNICALL Java_jnitest_StatusProbe_fsStatus(JNIEnv* env, jclass, jlong capacity,
                                                            jlong used) {
  return createJNIFsStatus(env, static_cast<uint64_t>(capacity), static_cast<uint64_t>(used));
}

JNIEXPORT jint JNICALL Java_jnitest_StatusProbe_compressionId(JNIEnv* env, jclass, jstring name) {
  uint8_t type = 99;
  int rc = GetCompressionId(env, name, &type);
  // Packs both results in one number: the type itself on success, and -100 - type on failure, so
  // -100 means type was set to 0 and -199 that it was left at 99.
  return rc != 0 ? -100 - type : type;
}

JNIEXPORT jstring JNICALL Java_jnitest_StatusProbe_compressionName(JNIEnv* env, jclass, jint type) {
  return GetCompressionName(env, type);
}

}  // extern "C"
