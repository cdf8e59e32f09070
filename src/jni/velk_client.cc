// Start-up and identity natives of com.velk.fs.jni.VelkClient: init, the spoofed
// user, cleanup and GetUserInfo.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/identity.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/startup.h"
#include "proto/security.pb.h"
#include "velk/velk_export.h"

using namespace velk::fs;
using namespace velk::fs::jni;

// The spoofed identity: set once, never changed or freed; nothing here reads it.
extern "C" {
VELK_EXPORT bool clientInitSpoofedUser = false;
VELK_EXPORT char* spoofUserName = nullptr;
VELK_EXPORT char* spoofGroupName = nullptr;
}

namespace {

constexpr uint16_t kFile = FileId::JniStart;

// The process's real user name, a global reference made on first need.
jstring globalUser = nullptr;

// An id belongs to the class it was looked up in, so one slot per member relies on the objects
// given to GetUserInfo sharing that class.
std::atomic<jfieldID> g_userNameField{nullptr};
std::atomic<jmethodID> g_setUserId{nullptr};
std::atomic<jmethodID> g_setGroupIds{nullptr};

// The id, looked up once in the object's class; null (error cleared, traced)
// when missing.
template <class Id, class Look>
Id Once(JNIEnv* env, std::atomic<Id>* slot, jclass c, Look look, const char* missing) {
  // No lock is needed: two threads that both miss look up the same id and store the same value.
  Id id = slot->load(std::memory_order_acquire);
  if (id != nullptr) return id;
  id = look(env, c);
  // A failed look-up leaves a Java error pending, under which most JNI calls are not allowed. A
  // null id short-circuits the ||, so the body clears the error again for that case.
  if (id == nullptr || ClearPending(env)) {
    ClearPending(env);
    VELK_GTRACE(JniCommon, Err, missing);
    return nullptr;
  }
  slot->store(id, std::memory_order_release);
  return id;
}

}  // namespace

extern "C" {

// Applies the start settings once per process; then, on each call that gets that far, fills in the
// user name and caches the Java classes. Only the settings of the call that succeeds count, and
// later calls skip them even when their arguments differ. A failing start step returns its code
// with clientInit still false, so a later call tries again.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_init(
    JNIEnv* env, jclass, jint memPoolSize, jstring allTrace, jboolean disableLocalIO,
    jboolean jaggregateWrites, jint numWriterThreads, jobject jniusername, jint rpcTimeout,
    jint dbPutThresholdMB, jint dbPutThresholdSec, jint dbPutBufSize, jint slowOpsThreshold,
    jint blQueueSizeMB, jint blFlags) {
  return Guarded<jint>(1, [&]() -> jint {
    // The outer test spares later calls the mutex; the inner one catches a thread that waited
    // while another finished the start. The release store comes last, so whoever reads true also
    // sees the start completed.
    if (!clientInit.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(ClientInitMutex());
      if (!clientInit.load(std::memory_order_acquire)) {
        int rc = BasicStart();
        if (rc != 0) return rc;
        // The text given to s belongs to trace, which therefore has to stay in scope until
        // ApplyStartSettings has returned.
        Utf trace(env, allTrace);
        StartSettings s;
        s.memPoolSize = memPoolSize;
        s.trace = trace.get();
        s.disableLocalIO = disableLocalIO;
        s.aggregateWrites = jaggregateWrites;
        s.numWriterThreads = numWriterThreads;
        s.rpcTimeout = rpcTimeout;
        s.dbPutThresholdMB = dbPutThresholdMB;
        s.dbPutThresholdSec = dbPutThresholdSec;
        s.dbPutBufSize = dbPutBufSize;
        s.slowOpsThreshold = slowOpsThreshold;
        s.blQueueSizeMB = blQueueSizeMB;
        s.blFlags = blFlags;
        rc = ApplyStartSettings(env, s);
        if (rc != 0) return rc;
        clientInit.store(true, std::memory_order_release);
      }
    }
    // The user's name is looked up before the mutex is taken: the user database
    // look-up may take the same mutex.
    jstring user = nullptr;
    if (jniusername != nullptr && globalUser == nullptr) user = GetUserName(env, getuid());
    std::lock_guard<std::mutex> g(ClientInitMutex());
    if (jniusername != nullptr) {
      // Tested again under the mutex, because another thread may have set globalUser during the
      // look-up and a second global reference would leak the first. The local reference in user
      // ends with this native call, hence the global one.
      if (globalUser == nullptr && user != nullptr) {
        globalUser = static_cast<jstring>(env->NewGlobalRef(user));
        // Not fatal: the username field stays as it was, and a later call with a jniusername tries
        // again.
        if (globalUser == nullptr) ClearPending(env);
      }
      if (globalUser != nullptr) {
        jclass c = env->GetObjectClass(jniusername);
        jfieldID f = c != nullptr ? env->GetFieldID(c, "username", "Ljava/lang/String;") : nullptr;
        // An object without a String field called username is tolerated. The error is cleared so
        // that the JNI calls below do not run with it pending, and init goes on.
        if (f == nullptr || ClearPending(env)) {
          ClearPending(env);
        } else {
          env->SetObjectField(jniusername, f, globalUser);
        }
        if (c != nullptr) env->DeleteLocalRef(c);
      }
    }
    if (user != nullptr) env->DeleteLocalRef(user);
    MakeNameTables();
    // Runs outside the once-only block, so its result is also the result of a repeated init. A
    // failure here leaves clientInit true: the next call skips the settings and comes back to this
    // step.
    int rc = CacheAndRefClass(env);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "CacheAndRef failed during configuration init");
      UnRefClass(env);
    }
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_initSpoofedUser(JNIEnv* env, jclass,
                                                                       jstring spoofedUser, jint,
                                                                       jstring spoofedGroup, jint) {
  return Guarded<jint>(0, [&]() -> jint {
    if (clientInitSpoofedUser) return 0;
    std::lock_guard<std::mutex> g(ClientInitMutex());
    if (clientInitSpoofedUser) return 0;
    // Kept for the life of the process.
    Utf user(env, spoofedUser);
    Utf group(env, spoofedGroup);
    // The exported pointers outlive this call and the Utf characters do not, hence the heap
    // copies. A name whose characters cannot be taken leaves its pointer null, and the flag is set
    // all the same, so the names are not taken from a later call.
    if (user) spoofUserName = strdup(user.get());
    if (group) spoofGroupName = strdup(group.get());
    clientInitSpoofedUser = true;
    return 0;
  });
}

// Java needs the symbol to resolve its native method. The call releases nothing, so what init set
// up stays in place.
JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_cleanup(JNIEnv*, jclass) {}

// Fills userInfo through its own setters with a uid and group ids. The object first says whether
// it impersonates someone, and that decides whose credentials are built: those of its userName or
// those of the calling thread. Returns 0, -1 when something fails before the credentials are asked
// for or the group array cannot be made, or the code of AddCredentials.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_GetUserInfo(JNIEnv* env, jclass,
                                                                   jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    VELK_GTRACE(JniCommon, Debug, "GetUserInfo: Getting info for object %p\n",
                static_cast<void*>(userInfo));
    // clientInit is not set here, so a later init still applies its settings. Until then each call
    // takes the mutex and goes through BasicStart again.
    if (!clientInit.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(ClientInitMutex());
      if (!clientInit.load(std::memory_order_acquire)) {
        int rc = BasicStart();
        if (rc < 0) {
          std::fprintf(stderr, "GetUserInfo: Unable to initialize client, rc %d", rc);
          return -1;
        }
      }
    }
    if (userInfo == nullptr) return -1;
    jclass c = env->GetObjectClass(userInfo);
    if (c == nullptr) {
      ClearPending(env);
      VELK_GTRACE(JniCommon, Err, "GetUserInfo: Unable to get the VelkUserInfo class from Java");
      return -1;
    }
    // Each look-up runs only if the one before it succeeded. The trace thus names the first
    // missing member, and the null travels down to mImp, so one test after c is released covers
    // the whole chain.
    jfieldID fName = Once(
        env, &g_userNameField, c,
        [](JNIEnv* e, jclass k) { return e->GetFieldID(k, "userName", "Ljava/lang/String;"); },
        "GetUserInfo: Unable to get the userName field ID of the VelkUserInfo object from Java");
    jmethodID mUid =
        fName == nullptr
            ? nullptr
            : Once(
                  env, &g_setUserId, c,
                  [](JNIEnv* e, jclass k) { return e->GetMethodID(k, "SetUserID", "(I)V"); },
                  "GetUserInfo: Unable to get the SetUserID method ID of the VelkUserInfo object "
                  "from Java");
    jmethodID mGids =
        mUid == nullptr
            ? nullptr
            : Once(
                  env, &g_setGroupIds, c,
                  [](JNIEnv* e, jclass k) { return e->GetMethodID(k, "SetGroupIDList", "([I)V"); },
                  "GetUserInfo: Unable to get the SetGroupID method ID of the VelkUserInfo object "
                  "from Java");
    jmethodID mImp = mGids == nullptr ? nullptr : IsImpersonatedUserId(env, c);
    if (mGids != nullptr && mImp == nullptr) {
      VELK_GTRACE(JniCommon, Err,
                  "GetUserInfo: Unable to get the IsImpersonatedUser method ID of the "
                  "VelkUserInfo object from Java");
    }
    // The ids do not depend on this local reference; userInfo itself keeps its class loaded while
    // they are used.
    env->DeleteLocalRef(c);
    if (mImp == nullptr) return -1;
    auto name = static_cast<jstring>(env->GetObjectField(userInfo, fName));
    // A userName is required even without impersonation, where it is only traced and does not
    // choose the credentials.
    if (name == nullptr) {
      VELK_GTRACE(JniCommon, Err,
                  "GetUserInfo: Unable to get the value of the userName member field of the "
                  "VelkUserInfo object from Java");
      return -1;
    }
    const bool impersonated = env->CallBooleanMethod(userInfo, mImp);
    // The answer means nothing if the method threw. DeleteLocalRef is one of the few JNI calls
    // allowed while an exception is pending.
    if (env->ExceptionCheck()) {
      env->DeleteLocalRef(name);
      return -1;  // the host's exception stays pending for Java
    }
    CredentialsMsg creds;
    int rc;
    {
      // The inner block ends chars before the reference to name is deleted, since characters taken
      // from a jstring are given back through that string.
      Utf chars(env, name);
      if (!chars) {
        env->DeleteLocalRef(name);
        VELK_GTRACE(JniCommon, Err,
                    "GetUserInfo: Unable to get a character representation of the jstring "
                    "value of userName");
        return -1;
      }
      VELK_GTRACE(JniCommon, Debug, "GetUserInfo: Getting user info for user %s", chars.get());
      // A named user's identity, or the calling thread's own.
      rc = AddCredentials(&creds, impersonated ? chars.get() : nullptr, nullptr);
    }
    env->DeleteLocalRef(name);
    if (rc != 0) return rc;
    jintArray gids = nullptr;
    const int n = creds.gids_size();
    // Without groups the array stays null, and SetGroupIDList is called with null and not with an
    // empty array.
    if (n >= 1) {
      gids = env->NewIntArray(n);
      if (gids == nullptr) {
        ClearPending(env);
        VELK_GTRACE(JniCommon, Err, "GetUserInfo: Unable to get a jint array for group IDs");
        return -1;
      }
      std::vector<jint> v(creds.gids().begin(), creds.gids().end());
      env->SetIntArrayRegion(gids, 0, n, v.data());
    }
    env->CallVoidMethod(userInfo, mUid, static_cast<jint>(creds.uid()));
    // An exception from SetUserID must reach Java, and no further Java method may be called while
    // it is pending, so the groups are then left unset. Java sees the exception and not the 0.
    if (!env->ExceptionCheck()) env->CallVoidMethod(userInfo, mGids, gids);
    if (gids != nullptr) env->DeleteLocalRef(gids);
    return 0;
  });
}

// Returns the client's address as a handle for CloseClient, or 0 on failure.
JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkClient_OpenClient(JNIEnv* env, jobject,
                                                                   jstring cluster, jlongArray ips,
                                                                   jstring auth,
                                                                   jboolean dontCache) {
  return Guarded<jlong>(0, [&]() -> jlong {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI OpenClient -- ");
    Utf name(env, cluster);
    // A null cluster or ips array is accepted as not given; only one that was given and cannot be
    // read ends the call.
    if (cluster != nullptr && !name) return 0;
    Longs list(env, ips);
    if (ips != nullptr && !list) return 0;
    std::vector<uint64_t> cldbs;
    if (list) cldbs.assign(list.get(), list.get() + list.size());
    jobject authority = nullptr;
    if (auth != nullptr) {
      // The client keeps auth beyond this call, where a local reference would no longer be valid.
      // From here on the global reference needs an owner: the client, or the delete below when
      // there is no client.
      authority = env->NewGlobalRef(auth);
      if (authority == nullptr) {
        ClearPending(env);
        return 0;
      }
    }
    VelClient* client =
        VelClient::GetClient(name.get(), cldbs.data(), static_cast<int>(cldbs.size()), 0, 0, 0,
                             nullptr, authority, dontCache);
    // A client that was not made keeps no authority.
    if (client == nullptr && authority != nullptr) env->DeleteGlobalRef(authority);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI OpenClient -- ");
    return static_cast<jlong>(reinterpret_cast<intptr_t>(client));
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_CloseClient(JNIEnv* env, jobject,
                                                                   jlong clntPtr) {
  GuardedVoid([&] {
    // 0 is what OpenClient returns on failure, so closing such a handle does nothing.
    if (clntPtr == 0) return;
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI CloseClient -- ");
    auto* client = reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
    // Must be read before PutClient, after which the client may no longer exist.
    auto authority = static_cast<jobject>(client->authority());
    VelClient::PutClient(client);
    // The client kept the authority for its life; that has ended.
    if (authority != nullptr) env->DeleteGlobalRef(authority);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI CloseClient -- ");
  });
}

}  // extern "C"
