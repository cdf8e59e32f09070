// Test-only natives of jnitest.Probe: the routines under the Java natives run on
// input the Java test chooses.
#include <cstdlib>
#include <cstring>

#include "client/attributes.h"
#include "client/identity.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jnitest_Probe.h"
#include "proto/common.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

extern "C" {

JNIEXPORT jint JNICALL Java_jnitest_Probe_cacheClasses(JNIEnv* env, jclass) {
  std::lock_guard<std::mutex> g(ClientInitMutex());
  return CacheAndRefClass(env);
}

JNIEXPORT void JNICALL Java_jnitest_Probe_fillError(JNIEnv* env, jclass, jint error,
                                                    jobject errorValue, jstring trailpath, jint cid,
                                                    jint cinum, jint uniq, jboolean withFid) {
  // strdup gives a copy that outlives t, which ends with the inner block. A null Java string
  // leaves trail null.
  char* trail = nullptr;
  if (trailpath != nullptr) {
    Utf t(env, trailpath);
    trail = strdup(t.get());
  }
  FidMsg fid;
  // Java has no unsigned int, so a test passes -1 to get 4294967295.
  fid.set_cid(static_cast<uint32_t>(cid));
  fid.set_cinum(static_cast<uint32_t>(cinum));
  fid.set_uniq(static_cast<uint32_t>(uniq));
  FillErrorAndTrailPath(env, error, errorValue, trail, withFid ? &fid : nullptr);
}

JNIEXPORT jobject JNICALL Java_jnitest_Probe_inodeAttr(JNIEnv* env, jclass, jint cid, jint cinum,
                                                       jint uniq, jlong fileSize, jlong chunkSize,
                                                       jboolean canCompress, jstring name) {
  // cid 0 asks for the case of a null inode.
  if (cid == 0) return createInodeAttr(env, InodeAttrClass(), nullptr);
  // Made at the first call and kept for the process, so later calls, also those with a fid used
  // before, work on the same table.
  static InodeTab* itab = new InodeTab();
  FidMsg fid;
  fid.set_cid(static_cast<uint32_t>(cid));
  fid.set_cinum(static_cast<uint32_t>(cinum));
  fid.set_uniq(static_cast<uint32_t>(uniq));
  VelClntFileAttr fattr;
  fattr.fileSize = static_cast<uint64_t>(fileSize);
  fattr.chunkSize = static_cast<uint64_t>(chunkSize);
  fattr.canCompress = canCompress;
  Utf n(env, name);
  if (n) fattr.name = n.get();
  Inode* inode = itab->CreateOrUpdate(&fid, &fattr, nullptr, true, true, false);
  return createInodeAttr(env, InodeAttrClass(), inode);
}

JNIEXPORT jstring JNICALL Java_jnitest_Probe_userName(JNIEnv* env, jclass, jint uid) {
  return GetUserName(env, static_cast<uid_t>(uid));
}

JNIEXPORT jstring JNICALL Java_jnitest_Probe_groupName(JNIEnv* env, jclass, jint gid) {
  return GetGroupName(env, static_cast<gid_t>(gid));
}

JNIEXPORT void JNICALL Java_jnitest_Probe_makeNameTables(JNIEnv*, jclass) { MakeNameTables(); }

JNIEXPORT jint JNICALL Java_jnitest_Probe_setThreadUser(JNIEnv* env, jclass, jobject userInfo,
                                                        jboolean performCheck,
                                                        jboolean impersonationEnabled) {
  // One client serves all calls, so both switches are set again each time, before SetThreadUser
  // runs; a value from the last call would otherwise carry over.
  static VelClient* client = new VelClient("probe");
  client->gate().setPerformCheck(performCheck);
  SetImpersonationEnabled(impersonationEnabled);
  return SetThreadUser(env, client, userInfo);
}

JNIEXPORT jintArray JNICALL Java_jnitest_Probe_threadUser(JNIEnv* env, jclass) {
  const CurrentUserInfo* u = ThreadLocalUser();
  if (u == nullptr) return nullptr;
  // The result is the user id followed by the group ids; an id above 2147483647 comes out negative
  // in Java. A thread without a user gives null instead of an empty array.
  std::vector<jint> v{static_cast<jint>(u->userID)};
  for (uint32_t g : u->groupIDList) v.push_back(static_cast<jint>(g));
  jintArray a = env->NewIntArray(static_cast<jsize>(v.size()));
  // NewIntArray returns null with an exception pending when memory runs out, and the region call
  // must not follow then.
  if (a != nullptr) env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  return a;
}

}  // extern "C"
