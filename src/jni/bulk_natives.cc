// The bulk-load natives of com.velk.fs.jni.VelkTableTools: GetBulkLoader
// starts a bulk load into an open table, BulkLoaderAppend encodes an array of
// Java puts (in ascending key order across calls) and hands each row to the
// loader, BulkLoaderClose ends the load, frees the loader and returns the
// load's result. Errors reach Java as return values only. All run on the
// calling Java thread; a loader handle is for one thread at a time.
//
// A row is encoded into one buffer per call: the key, then the cells of each
// family back to back, so the loader gets the row without another copy. The
// buffer is sized from the host's estimate and grows to what the encoder
// really wrote when the estimate was short (the row is then encoded again).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/row_encoding.h"
#include "jni/table_objects.h"
#include "table/bulk_load_table.h"
#include "table/bulk_loader.h"
#include "table/put_buffer.h"
#include "table/row_col_encoder.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniBulk;
constexpr int64_t kFirstRowBufferSize = 65536;
constexpr int64_t kMaxRowSize = 2147483647;

// The row buffer of one append call: the row's key from offset 0, then its
// encoded cells. `wanted` counts every byte the encoder was given for the
// row, also those that did not fit (then `overflow` is set).
struct RowBuffer {
  TempBuf tb;
  size_t wanted = 0;
  bool overflow = false;

  RowBuffer() = default;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  ~RowBuffer() { std::free(tb.buffer); }

  // Makes room for n bytes (a new buffer of exactly n when the current one is
  // smaller); false when it cannot be had.
  bool Reserve(int64_t n) {
    if (n <= tb.len) return true;
    char* b = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
    if (b == nullptr) return false;
    std::free(tb.buffer);
    tb.buffer = b;
    tb.len = n;
    return true;
  }
  // Starts a row whose key takes the first keyLen bytes.
  void StartRow(int64_t keyLen) {
    tb.off = keyLen;
    wanted = static_cast<size_t>(keyLen);
    overflow = false;
  }
};

// The encoder's output: appended to the row buffer while it fits.
void CopyCells(void* arg, const char* data, size_t len) {
  auto* rb = static_cast<RowBuffer*>(arg);
  rb->wanted += len;
  if (rb->overflow) return;
  if (static_cast<int64_t>(len) > rb->tb.len - rb->tb.off ||
      !CopyTempBytes(&rb->tb, data, static_cast<int64_t>(len))) {
    rb->overflow = true;
  }
}

// The fid of a table handle that failed the check, for its trace.
FidMsg HandleFid(jlong filePtr) {
  return filePtr == 0 ? FidMsg() : reinterpret_cast<const Inode*>(filePtr)->primaryFid();
}

const char* ErrText(int err, char* buf, size_t n) {
  return strerror_r(err < 0 ? -err : err, buf, n);
}

// One put of an append call: encodes it into rb and hands the row to the
// loader. 0 or the error that ends the call.
int AppendPut(JNIEnv* env, BulkLoader* loader, jobject put, RowBuffer* rb, RowColEncoder* enc,
              const std::string& table) {
  const FieldGroup& f = PutFields();
  const jint numCells = env->GetIntField(put, f[kPutNumCells]);
  const jbyte type = env->GetByteField(put, f[kPutType]);
  const jint numFamilies = env->GetIntField(put, f[kPutNumFamilies]);
  const jlong rowTotalBytes = env->GetLongField(put, f[kPutRowTotalBytes]);
  VELK_GTRACE(JniCommon, Debug, "BulkLoaderAppend: table %s, numCells = %lld", table.c_str(),
              static_cast<long long>(numCells));
  if (numCells < 0 || numFamilies < 0 || rowTotalBytes < 0) {
    VELK_GTRACE(JniCommon, Err,
                "BulkLoaderAppend failed for table %s, error: negative counts in a put",
                table.c_str());
    return EINVAL;
  }
  // The host's estimate of the encoded row, in 64 bits so that no sum wraps.
  const int64_t est = (rowTotalBytes > kMaxRowSize ? kMaxRowSize + 1 : rowTotalBytes) +
                      7 * static_cast<int64_t>(numCells) + numFamilies;
  if (est > kMaxRowSize) {
    VELK_GTRACE(JniCommon, Err,
                "BulkLoaderAppend failed for table %s, error: rowSize %lld > max supported %d",
                table.c_str(), static_cast<long long>(est), static_cast<int>(kMaxRowSize));
    return E2BIG;
  }
  auto key = static_cast<jbyteArray>(env->GetObjectField(put, f[kPutKey]));
  if (key == nullptr) {
    VELK_GTRACE(JniCommon, Err, "BulkLoaderAppend failed for table %s, error: no key",
                table.c_str());
    return EINVAL;
  }
  const jsize keyLen = env->GetArrayLength(key);
  if (!rb->Reserve(est > keyLen ? est : keyLen)) {
    env->DeleteLocalRef(key);
    return ENOMEM;
  }
  env->GetByteArrayRegion(key, 0, keyLen, reinterpret_cast<jbyte*>(rb->tb.buffer));
  env->DeleteLocalRef(key);
  VELK_GTRACE(JniCommon, Debug, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d",
              static_cast<int>(keyLen), static_cast<int>(rowTotalBytes), static_cast<int>(est));

  BulkLoadRow brow;
  int err = 0;
  // A short estimate shows as an overflow: the row is encoded once more into
  // a buffer of the size the encoder asked for. A second overflow means the
  // put changed under us.
  for (int pass = 0; pass < 2; pass++) {
    RowInfo row;
    row.type = static_cast<uint8_t>(type);
    row.putObj = env->NewGlobalRef(put);
    if (row.putObj == nullptr) {
      ClearPending(env);
      return ENOMEM;
    }
    enc->Reset();
    brow = BulkLoadRow();
    brow.key = StringRef(rb->tb.buffer, static_cast<size_t>(keyLen));
    rb->StartRow(keyLen);
    err = JniParseRow(env, &row, nullptr, &brow, enc, static_cast<size_t>(keyLen), &rb->wanted);
    // The row parser keeps the reference of an asynchronous put for a
    // completion that a bulk load never makes.
    if (row.putObj != nullptr) env->DeleteGlobalRef(static_cast<jobject>(row.putObj));
    if (err != 0 || !rb->overflow) break;
    if (pass == 1 || rb->wanted > static_cast<size_t>(kMaxRowSize)) {
      err = rb->wanted > static_cast<size_t>(kMaxRowSize) ? E2BIG : EINVAL;
      break;
    }
    VELK_GTRACE(JniCommon, Debug,
                "BulkLoaderAppend: table %s, row of %lld bytes above its estimate %lld",
                table.c_str(), static_cast<long long>(rb->wanted), static_cast<long long>(est));
    // The key stays at the start of the buffer it moves to.
    std::string k(rb->tb.buffer, static_cast<size_t>(keyLen));
    if (!rb->Reserve(static_cast<int64_t>(rb->wanted))) return ENOMEM;
    std::memcpy(rb->tb.buffer, k.data(), k.size());
  }
  if (err != 0) {
    VELK_GTRACE(JniCommon, Err, "BulkLoaderAppend failed for table %s, error: %d", table.c_str(),
                err);
    return err;
  }
  size_t off = static_cast<size_t>(keyLen);
  for (int i = 0; i < brow.nFam; i++) {
    BulkLoadRow::FamilyInfo& fi = brow.famInfos[i];
    fi.data = StringRef(rb->tb.buffer + off, static_cast<size_t>(fi.len));
    off += static_cast<size_t>(fi.len);
  }
  return loader->AppendRow(&brow);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkTableTools_GetBulkLoader(JNIEnv*, jclass,
                                                                          jlong clntPtr,
                                                                          jlong filePtr) {
  return Guarded<jlong>(0, [&]() -> jlong {
    auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
    Inode* table = UsableTable(filePtr);
    if (table == nullptr || clnt == nullptr) {
      VELK_GTRACE(JniCommon, Err, "Invalid operation GetBulkLoader on %llu.%llu.%llu",
                  VELK_FID_ARGS(HandleFid(filePtr)));
      return 0;
    }
    const std::string name = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu",
                name.c_str(), VELK_FID_ARGS(table->primaryFid()));
    auto* loader = new BulkLoader();
    const int err = loader->Init(clnt, table);
    if (err != 0) {
      char buf[128];
      VELK_GTRACE(JniCommon, Err,
                  "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu",
                  name.c_str(), ErrText(err, buf, sizeof buf), static_cast<long long>(err),
                  VELK_FID_ARGS(table->primaryFid()));
      loader->ReleaseMem();
      delete loader;
      return 0;
    }
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p",
                name.c_str(), static_cast<void*>(loader));
    return reinterpret_cast<jlong>(loader);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_BulkLoaderAppend(JNIEnv* env, jclass,
                                                                            jlong, jlong filePtr,
                                                                            jlong bulkLoaderPtr,
                                                                            jobjectArray putArray) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    Inode* table = UsableTable(filePtr);
    if (table == nullptr) {
      VELK_GTRACE(JniCommon, Debug, "JNI BulkLoaderAppend, Invalid inode%llu.%llu.%llu",
                  VELK_FID_ARGS(HandleFid(filePtr)));
      return EINVAL;
    }
    const std::string name = TableTraceName(table);
    auto* loader = reinterpret_cast<BulkLoader*>(bulkLoaderPtr);
    if (loader == nullptr) {
      VELK_GTRACE(JniCommon, Debug, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s",
                  name.c_str());
      return EINVAL;
    }
    const jsize n = putArray == nullptr ? 0 : env->GetArrayLength(putArray);
    if (n == 0) {
      VELK_GTRACE(JniCommon, Debug, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld",
                  name.c_str(), static_cast<long long>(EINVAL));
      return EINVAL;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p",
                name.c_str(), static_cast<void*>(loader));
    RowBuffer rb;
    if (!rb.Reserve(kFirstRowBufferSize)) return ENOMEM;
    RowColEncoder enc;
    enc.Init(&CopyCells, &rb);
    int result = 0;
    for (jsize i = 0; i < n && result == 0; i++) {
      jobject put = env->GetObjectArrayElement(putArray, i);
      if (put == nullptr) {
        VELK_GTRACE(JniCommon, Err,
                    "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows "
                    "in a put request received fid %llu.%llu.%llu",
                    name.c_str(), VELK_FID_ARGS(table->primaryFid()));
        result = EINVAL;
        break;
      }
      if (!GetPutFields(env, put)) {
        VELK_GTRACE(JniCommon, Err,
                    "BulkLoaderAppend failed for table %s, error: element %d is not a put",
                    name.c_str(), static_cast<int>(i));
        env->DeleteLocalRef(put);
        result = EINVAL;
        break;
      }
      result = AppendPut(env, loader, put, &rb, &enc, name);
      env->DeleteLocalRef(put);
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p",
                name.c_str(), static_cast<void*>(loader));
    return result;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_BulkLoaderClose(JNIEnv*, jclass, jlong,
                                                                           jlong filePtr,
                                                                           jlong bulkLoaderPtr) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    Inode* table = UsableTable(filePtr);
    if (table == nullptr) return -EINVAL;
    auto* loader = reinterpret_cast<BulkLoader*>(bulkLoaderPtr);
    if (loader == nullptr) return EINVAL;
    const std::string name = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug,
                "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
                name.c_str(), VELK_FID_ARGS(table->primaryFid()), static_cast<void*>(loader));
    const uint32_t result = loader->FinishBulkLoad();
    loader->ReleaseMem();
    VELK_GTRACE(JniCommon, Debug,
                "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
                name.c_str(), VELK_FID_ARGS(table->primaryFid()), static_cast<void*>(loader));
    delete loader;
    return static_cast<jint>(result);
  });
}

}  // extern "C"
