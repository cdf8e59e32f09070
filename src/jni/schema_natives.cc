// The schema natives of com.velk.fs.jni.VelkTableTools: the column-family
// schema of an open table from the table's schema cache, as serialized bytes
// (GetSchema, only when the host's copy is older), and the mapping between
// family names and ids (GetColumnFamilyName, GetColumnFamilyId, which refresh
// the cache once on a miss). Errors reach Java through the error-value object's
// `error` field only. All run on the calling Java thread.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/table_objects.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniSchema;

// Family names become Java strings through the calling thread's env.
class JavaStrings final : public HostStringMaker {
 public:
  explicit JavaStrings(JNIEnv* env) : env_(env) {}
  void* NewString(const char* utf8) override { return jni::NewString(env_, utf8); }

 private:
  JNIEnv* env_;
};

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkTableTools_GetSchema(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jlong filePtr,
                                                                           jlong version) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    (void)clntPtr;
    Inode* table = UsableTable(filePtr);
    const std::string name = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI GetSchema -- table %s", name.c_str());
    if (table == nullptr) return nullptr;
    size_t len = 0;
    char* bytes = nullptr;
    TableStateOf(table)->schema().GetSerializedSchemaBytes(static_cast<uint64_t>(version), &len,
                                                           &bytes);
    jbyteArray out = nullptr;
    if (len > 0) {
      out = NewBytes(env, bytes, len);
      if (out == nullptr) {
        VELK_GTRACE(JniCommon, Err, "Failed to allocate jni byte array of size %lld",
                    static_cast<long long>(len));
      }
    }
    free(bytes);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI GetSchema -- table %s", name.c_str());
    return out;
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
    Inode* table = UsableTable(filePtr);
    const std::string name = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI GetColumnFamilyName -- table %s", name.c_str());
    // A zero handle is refused like one that fails the check (a refresh needs both).
    if (clnt == nullptr || table == nullptr) {
      FillErrorAndTrailPath(env, -EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    JavaStrings strings(env);
    auto* s = static_cast<jstring>(GetFamilyName(table, &strings, clnt, id));
    const int error = s == nullptr ? ENOENT : 0;
    if (error != 0) FillErrorAndTrailPath(env, error, errorValue, nullptr, nullptr);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld",
                name.c_str(), static_cast<long long>(error));
    return s;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_GetColumnFamilyId(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jstring jcfname, jobject errorValue) {
  return Guarded<jint>(0, [&]() -> jint {
    Utf cfname(env, jcfname);
    auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
    Inode* table = UsableTable(filePtr);
    if (clnt == nullptr || table == nullptr) {
      FillErrorAndTrailPath(env, -EINVAL, errorValue, nullptr, nullptr);
      return 0;
    }
    const std::string name = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI GetColumnFamilyId -- table %s", name.c_str());
    int id = 0;
    // A null name (or one whose characters cannot be taken) is no family's.
    const int error = GetFamilyId(table, clnt, cfname.get(), &id);
    if (error != 0) {
      id = 0;
      FillErrorAndTrailPath(env, error, errorValue, nullptr, nullptr);
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI GetColumnFamilyId -- table %s", name.c_str());
    return id;
  });
}

}  // extern "C"
