// The put and delete natives of com.velk.fs.jni.VelkTableTools: PutOrDeleteRPC
// adds Java puts to the table's put buffers, row by row or all rows of one
// row mutation into one buffer, and optionally flushes (and waits for) the
// buffers it touched; FlushPuts sends every buffered put of the table and
// waits. A buffered row keeps a copy of its key and a global reference to its
// put object; the cells are read when the buffer is flushed (row_encoding.h).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "common/trace.h"
#include "jni/jni_util.h"
#include "jni/row_encoding.h"
#include "jni/table_objects.h"
#include "table/put_path.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniPutNatives;
constexpr jbyte kDeleteBit = 0x10;
constexpr int64_t kRowLimit = 2147483647;

// The bytes of a put's key; false for a put without one. (A copy of the
// whole array cannot raise.)
bool KeyOf(JNIEnv* env, jobject put, std::string* key) {
  auto a = static_cast<jbyteArray>(env->GetObjectField(put, PutFields()[kPutKey]));
  if (a == nullptr) return false;
  const jsize n = env->GetArrayLength(a);
  key->resize(static_cast<size_t>(n));
  if (n > 0) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(key->data()));
  env->DeleteLocalRef(a);
  return true;
}

// The size a row announces to the put path: the host's estimate of its key
// and cells, 7 bytes per cell and 1 per family; -1 for counts that cannot
// belong to a put.
int64_t AnnouncedSize(jlong rowTotalBytes, jint numCells, jint numFamilies) {
  if (rowTotalBytes < 0 || numCells < 0 || numFamilies < 0) return -1;
  if (rowTotalBytes > INT64_MAX / 2) return INT64_MAX / 2;
  return rowTotalBytes + 7 * static_cast<int64_t>(numCells) + numFamilies;
}

std::string Printable(const std::string& key) {
  char buf[65];
  DumpPrintableString(key.data(), key.size(), buf, sizeof buf);
  return buf;
}

// The holder of the call's puts, made for its first row (the put class is
// known by then); false when it cannot be made.
bool HeldPuts(JNIEnv* env, jsize numRows, JavaPutHolder** holder) {
  if (*holder == nullptr) *holder = JavaPutHolder::Make(env, numRows);
  return *holder != nullptr;
}

// Adds the puts in order, handing them to the put path a few at a time (one
// hold of the table's lock for a run); rows added before an error stay
// buffered.
int PutRows(JNIEnv* env, VelClient* client, TablePuts* puts, const FidMsg& fid,
            const std::string& tname, jobjectArray putArray, jsize numRows,
            DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
            JavaPutHolder** holder) {
  constexpr size_t kBatch = 32;
  // The records are reused from batch to batch: the buffer copies them.
  std::string key;
  std::vector<RowInfo> rows(kBatch);
  std::vector<size_t> sizes(kBatch);
  std::vector<jsize> index(kBatch);  // each record's position in putArray
  size_t held = 0;
  // Sends the held rows; on an error the failing row and those after it are
  // released.
  auto send = [&]() -> int {
    if (held == 0) return 0;
    int taken = 0;
    const int err = puts->PutRows(client, rows.data(), sizes.data(), static_cast<int>(held), waiter,
                                  pbufs, &taken);
    if (err != 0) {
      VELK_GTRACE(JniCommon, Err,
                  "PutRow failed for table %s, error: %s (%lld), row# %lld fid "
                  "%llu.%llu.%llu",
                  tname.c_str(), STRERROR(err), static_cast<long long>(err),
                  static_cast<long long>(index[static_cast<size_t>(taken)]), VELK_FID_ARGS(fid));
      for (size_t j = static_cast<size_t>(taken); j < held; j++) {
        JavaPutHolder::ReleaseRow(env, &rows[j]);
      }
    }
    held = 0;
    return err;
  };
  for (jsize i = 0; i < numRows; i++) {
    // i is inside the array: the read cannot raise.
    jobject put = env->GetObjectArrayElement(putArray, i);
    if (put == nullptr) {
      VELK_GTRACE(JniCommon, Err,
                  "PutOrDelete failed for table %s, error: Mismatch in "
                  "number of rows in a put "
                  "request received",
                  tname.c_str());
      const int err = send();
      return err != 0 ? err : EINVAL;
    }
    int err = 0;
    if (!GetPutFields(env, put)) {
      err = EINVAL;
    } else {
      const FieldGroup& f = PutFields();
      const jint numCells = env->GetIntField(put, f[kPutNumCells]);
      const jbyte type = env->GetByteField(put, f[kPutType]);
      VELK_GTRACE(JniCommon, Debug, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld",
                  static_cast<long long>(numCells), static_cast<long long>(i),
                  static_cast<long long>(type));
      if (numCells == 0 && (type & kDeleteBit) == 0) {
        VELK_GTRACE(JniCommon, Debug,
                    "PutOrDeleteRPC: Ignoring put request with no data for "
                    "table %s, row# %lld",
                    tname.c_str(), static_cast<long long>(i));
        env->DeleteLocalRef(put);
        continue;
      }
      const jint numFamilies = env->GetIntField(put, f[kPutNumFamilies]);
      const jlong rowTotalBytes = env->GetLongField(put, f[kPutRowTotalBytes]);
      const int64_t size = AnnouncedSize(rowTotalBytes, numCells, numFamilies);
      if (size < 0 || !KeyOf(env, put, &key)) {
        err = EINVAL;
      } else if (!HeldPuts(env, numRows, holder) ||
                 !(*holder)->FillRow(env, i, put, key, static_cast<uint8_t>(type), &rows[held])) {
        err = ENOMEM;
      } else {
        sizes[held] = static_cast<size_t>(size);
        index[held] = i;
        held++;
      }
    }
    env->DeleteLocalRef(put);
    if (err != 0) {
      // The rows before this one go first.
      const int sent = send();
      return sent != 0 ? sent : err;
    }
    if (held == kBatch) {
      if ((err = send()) != 0) return err;
    }
  }
  return send();
}

// Adds the puts of one row mutation to one buffer, or none of them.
int PutRowMutation(JNIEnv* env, VelClient* client, TablePuts* puts, const FidMsg& fid,
                   const std::string& tname, jobjectArray putArray, jsize numRows,
                   DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                   JavaPutHolder** holder) {
  std::deque<RowInfo> rows;
  std::deque<int> sizes;
  auto releaseAll = [&] {
    for (RowInfo& r : rows) JavaPutHolder::ReleaseRow(env, &r);
    rows.clear();
    sizes.clear();
  };
  std::string rowKey;
  int64_t total = 0;
  int err = 0;
  for (jsize i = 0; i < numRows && err == 0; i++) {
    jobject put = env->GetObjectArrayElement(putArray, i);
    if (ClearPending(env)) put = nullptr;
    if (put == nullptr || !GetPutFields(env, put)) {
      if (put == nullptr) {
        VELK_GTRACE(JniCommon, Err,
                    "PutRowMut failed for table %s, error: Mismatch in "
                    "number of rows in a put "
                    "request received fid %llu.%llu.%llu",
                    tname.c_str(), VELK_FID_ARGS(fid));
      }
      err = EINVAL;
      VELK_GTRACE(JniCommon, Err,
                  "PutRowMut loop failed for table %s, error: %s (%lld), "
                  "row# %lldfor fid "
                  "%llu.%llu.%llu",
                  tname.c_str(), STRERROR(err), static_cast<long long>(err),
                  static_cast<long long>(i), VELK_FID_ARGS(fid));
      if (put != nullptr) env->DeleteLocalRef(put);
      break;
    }
    const FieldGroup& f = PutFields();
    std::string key;
    if (!KeyOf(env, put, &key)) {
      err = EINVAL;
    } else if (i == 0) {
      rowKey = key;
    } else if (key != rowKey) {
      // Every put of a row mutation is of the same row.
      VELK_GTRACE(JniCommon, Err,
                  "PutRowMut failed for table %s: put %lld is of another "
                  "row than the first",
                  tname.c_str(), static_cast<long long>(i));
      err = EINVAL;
    }
    if (err == 0) {
      const jint numCells = env->GetIntField(put, f[kPutNumCells]);
      const jbyte type = env->GetByteField(put, f[kPutType]);
      const jint numFamilies = env->GetIntField(put, f[kPutNumFamilies]);
      const jlong rowTotalBytes = env->GetLongField(put, f[kPutRowTotalBytes]);
      VELK_GTRACE(
          JniCommon, Debug, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld",
          static_cast<long long>(numCells), static_cast<long long>(i), static_cast<long long>(type),
          static_cast<long long>(numFamilies), static_cast<long long>(rowTotalBytes));
      if (numCells == 0 && (type & kDeleteBit) == 0) {
        VELK_GTRACE(JniCommon, Debug,
                    "PutRowMut: Ignoring put request with no data for table "
                    "%s, row# %lld",
                    tname.c_str(), static_cast<long long>(i));
      } else {
        const int64_t size = AnnouncedSize(rowTotalBytes, numCells, numFamilies);
        if (size < 0) {
          err = EINVAL;
        } else {
          total += size;
          if (size >= kRowLimit || total > kRowLimit - 1) {
            VELK_GTRACE(JniCommon, Err,
                        "Skipping a large row for table %s, key = %s, size "
                        "= %lu, limit = "
                        "%lld, iter=%lld",
                        tname.c_str(), Printable(rowKey).c_str(), static_cast<unsigned long>(total),
                        static_cast<long long>(kRowLimit), static_cast<long long>(i));
            err = E2BIG;
          } else {
            RowInfo row;
            if (!HeldPuts(env, numRows, holder) ||
                !(*holder)->FillRow(env, i, put, key, static_cast<uint8_t>(type), &row)) {
              err = ENOMEM;
            } else {
              rows.push_back(std::move(row));
              sizes.push_back(static_cast<int>(size));
            }
          }
        }
      }
    }
    env->DeleteLocalRef(put);
  }
  if (err != 0) {
    releaseAll();
    return err;
  }
  if (rows.empty()) return 0;
  err = puts->PutRowMut(client, StringRef(rowKey), &rows, &sizes, waiter, pbufs,
                        static_cast<size_t>(total));
  if (err != 0) {
    VELK_GTRACE(JniCommon, Err,
                "PutRowMut failed for table %s, error: %s (%lld), row# %lld "
                "fid %llu.%llu.%llu",
                tname.c_str(), STRERROR(err), static_cast<long long>(err),
                static_cast<long long>(numRows), VELK_FID_ARGS(fid));
    releaseAll();
  }
  return err;
}

// The put path of an open table, set up for Java rows.
TablePuts* JavaTablePuts(JNIEnv* env, VelClient* client, Inode* table) {
  // Flusher threads attach through the machine the calling thread runs in.
  if (LoadedJavaVM() == nullptr) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) == 0) SetLoadedJavaVM(vm);
  }
  return TablePutsOf(client, table, JavaPutSource());
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_PutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray putArray, jboolean shouldBlock,
    jboolean shouldFlush, jboolean isRowMut) {
  return Guarded(EINVAL, [&]() -> jint {
    const int64_t startMs = NowMs();
    auto* client = reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
    Inode* table = UsableTable(filePtr);
    if (table == nullptr || client == nullptr) {
      auto* inode = reinterpret_cast<Inode*>(static_cast<intptr_t>(filePtr));
      FidMsg none;
      const FidMsg& fid = inode != nullptr ? inode->primaryFid() : none;
      VELK_GTRACE(JniCommon, Debug, "JNI PutOrDeleteRPC, Invalid inode%llu.%llu.%llu",
                  VELK_FID_ARGS(fid));
      return EINVAL;
    }
    TablePuts* puts = JavaTablePuts(env, client, table);
    const std::string tname = TableTraceName(table);
    const FidMsg fid = table->primaryFid();
    if (puts == nullptr) {
      VELK_GTRACE(JniCommon, Err, "PutOrDeleteRPC: table %s is busy with puts of another kind",
                  tname.c_str());
      return EIO;
    }
    if (puts->cache()->check_and_clear_periodic_flush() != 0) return EIO;
    if (putArray == nullptr) return EINVAL;
    const jsize numRows = env->GetArrayLength(putArray);
    VELK_GTRACE(JniCommon, Debug,
                " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, "
                "flush=%lld, rowMut=%lld",
                tname.c_str(), static_cast<long long>(numRows), static_cast<long long>(shouldBlock),
                static_cast<long long>(shouldFlush), static_cast<long long>(isRowMut));
    if (numRows == 0) {
      VELK_GTRACE(JniCommon, Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld",
                  tname.c_str(), 0LL);
      return 0;
    }
    DbClntPutBufferWaiter waiter;
    DbClntPutBufferWaiter* w = shouldBlock ? &waiter : nullptr;
    std::vector<DbClntPutBuffer*> pbufs;
    std::vector<DbClntPutBuffer*>* pb = shouldFlush ? &pbufs : nullptr;
    // The rows' puts are held in one place for the call (JavaPutHolder); the
    // call lets go of it once its rows are handed over.
    JavaPutHolder* holder = nullptr;
    int err = isRowMut
                  ? PutRowMutation(env, client, puts, fid, tname, putArray, numRows, w, pb, &holder)
                  : PutRows(env, client, puts, fid, tname, putArray, numRows, w, pb, &holder);
    if (holder != nullptr) holder->Unref(env);
    VELK_GTRACE(JniCommon, Debug, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld",
                tname.c_str(), static_cast<long long>(err), static_cast<long long>(err == 0));
    if (!pbufs.empty()) {
      VELK_GTRACE(JniCommon, Debug, "PutOrDeleteRPC: Flushing %lld",
                  static_cast<long long>(pbufs.size()));
      const int ferr = puts->FlushSpecificPutBuffers(client, &pbufs, w, shouldBlock);
      if (err == 0) err = ferr;
    }
    const int64_t took = NowMs() - startMs;
    if (slowOpsTraceThreshold > 0 && took >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "PutOrDelete() operation for table %s took %lld ms",
                  tname.c_str(), static_cast<long long>(took));
    }
    if (puts->cache()->check_and_clear_periodic_flush() != 0 && err == 0) err = EIO;
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld",
                tname.c_str(), static_cast<long long>(err));
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_FlushPuts(JNIEnv*, jclass, jlong clntPtr,
                                                                     jlong filePtr) {
  return Guarded(EINVAL, [&]() -> jint {
    auto* client = reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
    Inode* table = UsableTable(filePtr);
    // A handle that is no open table has nothing buffered: refused, not
    // followed.
    if (table == nullptr || client == nullptr) return EINVAL;
    // The table's put path as it is (none: nothing was ever buffered).
    TablePuts* puts = TablePutsOf(client, table, nullptr);
    if (puts == nullptr) return 0;
    const int pending = puts->cache()->check_and_clear_periodic_flush();
    if (pending != 0) return pending;
    const std::string tname = TableTraceName(table);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI FlushPuts -- table %s", tname.c_str());
    const int err = puts->FlushPutBuffers(client);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI FlushPuts -- table %s", tname.c_str());
    return err;
  });
}

}  // extern "C"
