// Natives of com.velk.security.UnixUserGroupHelper: user and group questions
// answered from the system's user and group database; failures throw
// java.lang.SecurityException.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "com_velk_security_UnixUserGroupHelper.h"
#include "jni/jni_util.h"
#include "jni/user_db.h"

using namespace velk::fs::jni;

namespace {

// Raising a Java exception does not unwind C++ frames, so callers return right after this; Java
// then sees the exception and not the returned -1 or null.
void throwSecurityException(JNIEnv* env, const char* msg) {
  ThrowNew(env, "java/lang/SecurityException", msg);
}

// 0 with the user's ids; -1 when the name's characters cannot be taken; -2 when
// the database has no such user or fails.
int getUserId(JNIEnv* env, jstring user, uid_t* uid, gid_t* gid) {
  Utf name(env, user);
  if (!name) return -1;
  UserEntry u;
  if (UserByName(name.get(), &u) != 0) return -2;
  // Either pointer may be null when the caller needs only one id, and both targets stay untouched
  // unless the look-up succeeded.
  if (uid != nullptr) *uid = u.uid;
  if (gid != nullptr) *gid = u.gid;
  return 0;
}

// Expects a non-zero result of getUserId: -1 is reported as missing, and the other failure, -2, as
// unknown.
void ThrowUserError(JNIEnv* env, int rc) {
  throwSecurityException(env, rc == -1 ? "Missing username" : "Unknown username");
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_velk_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jobject,
                                                                            jstring user) {
  return Guarded<jint>(-1, [&]() -> jint {
    uid_t uid = 0;
    int rc = getUserId(env, user, &uid, nullptr);
    if (rc != 0) {
      ThrowUserError(env, rc);
      return -1;
    }
    // uid_t is unsigned and 32 bits wide on Linux, so an id from 2147483648 up reaches Java as a
    // negative int: 4294967294 becomes -2. getUsername casts back the same way.
    return static_cast<jint>(uid);
  });
}

JNIEXPORT jintArray JNICALL Java_com_velk_security_UnixUserGroupHelper_getGroups(JNIEnv* env,
                                                                                 jobject,
                                                                                 jstring user) {
  return Guarded<jintArray>(nullptr, [&]() -> jintArray {
    Utf name(env, user);
    if (!name) {
      throwSecurityException(env, "Missing username");
      return nullptr;
    }
    UserEntry u;
    std::vector<gid_t> gids;
    // The order matters: GroupList needs the primary gid that UserByName puts in u, and the ||
    // skips it for a user that was not found.
    if (UserByName(name.get(), &u) != 0 || GroupList(name.get(), u.gid, &gids) != 0) {
      throwSecurityException(env, "Unknown username");
      return nullptr;
    }
    jintArray a = env->NewIntArray(static_cast<jsize>(gids.size()));
    if (a == nullptr) return nullptr;  // OutOfMemoryError stays pending for Java
    // gid_t is unsigned and jint signed, so the ids are converted one by one into a jint vector
    // that SetIntArrayRegion can copy from in one call.
    std::vector<jint> v(gids.begin(), gids.end());
    env->SetIntArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
    return a;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jobject,
                                                                             jstring group) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf name(env, group);
    if (!name) {
      throwSecurityException(env, "Missing groupname");
      return -1;
    }
    gid_t gid = 0;
    if (GroupByName(name.get(), &gid) != 0) {
      throwSecurityException(env, "Unknown groupname");
      return -1;
    }
    return static_cast<jint>(gid);
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_security_UnixUserGroupHelper_getUsername(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint uid) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    UserEntry u;
    // The cast restores an id that Java holds as a negative int, so -2 is looked up as 4294967294.
    if (UserByUid(static_cast<uid_t>(uid), &u) != 0) {
      throwSecurityException(env, "Unknown uid");
      return nullptr;
    }
    // NewStringUTF copies the text, so u may end with this scope; if it fails it returns null with
    // the exception pending.
    return env->NewStringUTF(u.name.c_str());
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_security_UnixUserGroupHelper_getGroupname(JNIEnv* env,
                                                                                  jobject,
                                                                                  jint gid) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    std::string name;
    if (GroupByGid(static_cast<gid_t>(gid), &name) != 0) {
      throwSecurityException(env, "Unknown gid");
      return nullptr;
    }
    return env->NewStringUTF(name.c_str());
  });
}

JNIEXPORT void JNICALL Java_com_velk_security_UnixUserGroupHelper_setUID(JNIEnv* env, jobject,
                                                                         jstring user) {
  GuardedVoid([&] {
    uid_t uid = 0;
    int rc = getUserId(env, user, &uid, nullptr);
    if (rc != 0) {
      ThrowUserError(env, rc);
      return;
    }
    // The name is resolved first, so a bad one changes nothing. setuid acts on the process and not
    // just this thread, and in a privileged process it also replaces the saved id, so the old user
    // cannot be taken back.
    if (setuid(uid) != 0) throwSecurityException(env, "Cannot setuid for the process");
  });
}

JNIEXPORT jstring JNICALL
Java_com_velk_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env, jobject) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    const uid_t uid = getuid();
    UserEntry u;
    // A uid without an entry is no error here, unlike in getUsername: its decimal text stands in,
    // so 1005 without an entry gives "1005".
    std::string name = UserByUid(uid, &u) == 0 ? u.name : DecimalText(static_cast<int>(uid));
    return env->NewStringUTF(name.c_str());
  });
}

}  // extern "C"
