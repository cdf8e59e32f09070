// Scan natives of com.velk.fs.jni.VelkTableTools around the table client's
// Scanner: GetScanner makes one from a scan object, ScanNext hands out rows as
// results whose bbuf is a direct buffer over the scanner's receive buffer,
// ScannerClearOldBuffer lets the scanner free its previous buffer, and
// ScannerClose ends it. One thread at a time per scanner; all on the calling
// Java thread.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/client_init.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkTableTools.h"
#include "common/clock.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/table_objects.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/row_col_decoder.h"
#include "table/scanner.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniScans;

// Row records a ScanNext call keeps without allocating, and the most rows one
// call asks of the scanner.
constexpr int kStackRows = 4096;
constexpr int kMaxRows = 32768;

// The bytes of a Java byte array (empty for null); false when its elements
// cannot be taken.
bool CopyBytes(JNIEnv* env, jobject a, std::string* out) {
  out->clear();
  if (a == nullptr) return true;
  Bytes b(env, static_cast<jbyteArray>(a));
  // A false holder can also mean an array with no elements, so the length decides: length 0 is
  // success with out left empty, anything else is a failure to take the elements.
  if (!b) return env->GetArrayLength(static_cast<jbyteArray>(a)) == 0;
  out->assign(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(b.size()));
  return true;
}

// These casts check nothing. UsableTable is what decides whether a table handle may be used, and a
// scanner handle is tested only for null.
Inode* InodeOf(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }
Scanner* ScannerOf(jlong p) { return reinterpret_cast<Scanner*>(static_cast<intptr_t>(p)); }

// The scanner of a clear or close call: null with *rc -EINVAL when the table
// or scanner handle is not usable, or -EIO when a background flush of the
// table failed (the check clears that error).
Scanner* CheckedScanner(jlong filePtr, jlong scannerPtr, int* rc) {
  // The order of the tests decides the error. The flush check needs a usable table, and it comes
  // before the scanner test, so a null scanner on a table with a failed flush gives -EIO on the
  // first call and -EINVAL on the next. The scanner stays null on each failing path, which is how
  // callers know to return *rc.
  Inode* inode = UsableTable(filePtr);
  Scanner* scanner = nullptr;
  if (inode == nullptr) {
    *rc = -EINVAL;
  } else if (TableStateOf(inode)->tablets().check_and_clear_periodic_flush() != 0) {
    *rc = -EIO;
  } else if ((scanner = ScannerOf(scannerPtr)) == nullptr) {
    *rc = -EINVAL;
  }
  return scanner;
}

// The per-thread row records of calls of up to kStackRows rows.
thread_local std::unique_ptr<ScannedRow[]> t_rows;

// Turns the scanner's row records into Java results for one ScanNext call. Key and cell bytes are
// not copied: each result gets a direct buffer over the scanner's memory plus arrays describing
// the cells. A direct buffer does not keep that memory alive, so the host must be done with a
// result before the scanner frees the buffer under it. The decoder, the parsed row and the column
// counts are reused from row to row, so a batch serves one thread.
class ScanBatch {
 public:
  ScanBatch(JNIEnv* env, Inode* inode, jobjectArray results)
      : env_(env), results_(results), name_(TableTraceName(inode)), frames_(env, kRefsPerRow) {
    // Connects the decoder to the callbacks for a ParsedRow; it is done once, before the first row
    // is decoded.
    decoder_.Init(ParsedRowCallbacks());
  }

  // Hands out the rows as results 0, 1, ...; stops at the first that cannot be.
  int Fill(const ScannedRow* rows, int n) {
    // Row k always goes to result k. When a row fails, the results before it stay filled, the
    // failing one may be partly filled, and those after it are untouched.
    for (int k = 0; k < n; k++) {
      // Called before each row's first local reference is made. Without it a scan of thousands of
      // rows would pile up about ten references per row until the native returned.
      if (!frames_.Begin()) return -ENOMEM;
      const int rc = FillOne(rows[k], k);
      if (rc != 0) return rc;
    }
    return 0;
  }

  ~ScanBatch() { prow_.Clear(nullptr); }
  ScanBatch(const ScanBatch&) = delete;
  ScanBatch& operator=(const ScanBatch&) = delete;

 private:
  // A row's local references (the result, bbuf and eight arrays) live in
  // frames_, a chunk of rows at a time.
  static constexpr jint kRefsPerRow = 10;

  int FillOne(const ScannedRow& row, int k) {
    // The index is within the array because NextRows cut the row count to its length, so a null
    // here means the host left that slot empty.
    jobject result = env_->GetObjectArrayElement(results_, k);
    if (result == nullptr) {
      VELK_GTRACE(JniCommon, Err, "Mismatch in number of rows in a scan request for table %s",
                  name_.c_str());
      return -EINVAL;
    }
    // Must succeed before the ids from ResultFields are used below.
    if (!GetResultFields(env_, result)) return -EINVAL;
    const FieldGroup& rf = ResultFields();
    // Key and cells lie one after the other from row.data. A 12-byte key with 300 bytes of cells
    // gives a buffer of 312 bytes and a size field of 312; the key length field, 12, tells the
    // host where the cells begin.
    const size_t total = row.keyLength + row.rowLength;
    // The buffer covers exactly this row, so positions in it count from the start of the key and
    // not from the start of the receive buffer.
    jobject buf = env_->NewDirectByteBuffer(row.data, static_cast<jlong>(total));
    if (buf == nullptr) return -ENOMEM;
    env_->SetObjectField(result, rf[kResBbuf], buf);
    env_->SetIntField(result, rf[kResBufSize], static_cast<jint>(total));
    env_->SetIntField(result, rf[kResKeyLength], static_cast<jint>(row.keyLength));

    // Sized first because the decoder writes one count per family straight into this storage. The
    // vector keeps its capacity between rows, so later rows seldom allocate.
    cols_.resize(static_cast<size_t>(row.families));
    // Fills prow_ with the row's cells and cols_ with the number of columns in each family. Two
    // families with 3 and 1 columns leave {3, 1}, which becomes the cellsPerFamily array beside
    // the family ids in the same order.
    if (!DecodeReplyRow(&decoder_, row.data, row.keyLength, row.fLengths, row.families, &prow_,
                        cols_.data())) {
      VELK_GTRACE(JniCommon, Err, "Decoder failed for table %s, row # %lld", name_.c_str(),
                  static_cast<long long>(k));
      return -EINVAL;
    }
    // Decoding can succeed and still leave a row that does not hang together, so this is tested
    // before any array is made from it. The size limit is there because a Java array's length is a
    // signed 32-bit int.
    if (!prow_.WellFormed() || prow_.ts.size() > INT32_MAX) return -EINVAL;
    // Stops at the first array that cannot be made or stored, and reports each such failure as
    // -ENOMEM.
    if (!WriteResultArrays(env_, result, &prow_) ||
        !StoreNewInts(env_, result, rf[kResCfIds], row.fIds, row.families) ||
        !StoreNewInts(env_, result, rf[kResCellsPerFamily], cols_.data(), row.families)) {
      return -ENOMEM;
    }
    return 0;
  }

  JNIEnv* env_;
  jobjectArray results_;
  std::string name_;
  RowFrames frames_;
  RowColDecoder decoder_;
  ParsedRow prow_;
  std::vector<jint> cols_;  // columns per family of the current row
};

// Returns the scanner as a handle, or 0 for every failure, with the reason only in the trace.
// Until the last line the scanner belongs to a unique_ptr, so each early return frees it.
jlong MakeScanner(JNIEnv* env, VelClient* clnt, jlong filePtr, jobject scan) {
  Inode* inode = UsableTable(filePtr);
  if (inode == nullptr) {
    // A zero handle is refused without a trace, as there is no table to name.
    if (filePtr != 0) {
      VELK_GTRACE(JniCommon, Err, "Invalid operation GetScanner on %llu.%llu.%llu",
                  VELK_FID_ARGS(InodeOf(filePtr)->primaryFid()));
    }
    return 0;
  }
  const std::string name = TableTraceName(inode);
  // The check also clears the error, so this attempt fails but a second GetScanner is not held
  // back by the same flush failure.
  if (TableStateOf(inode)->tablets().check_and_clear_periodic_flush() != 0) {
    VELK_GTRACE(JniCommon, Err,
                "Failing the scanner create operation for table %s because periodic flusher had "
                "errors on %llu.%llu.%llu",
                name.c_str(), VELK_FID_ARGS(inode->primaryFid()));
    return 0;
  }
  if (scan == nullptr || clnt == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Invalid scan request for table %s. Empty scan object received.",
                name.c_str());
    return 0;
  }
  VELK_GTRACE(JniCommon, Debug, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu",
              name.c_str(), VELK_FID_ARGS(inode->primaryFid()));
  // The field ids used through sf are only usable once this has succeeded.
  if (!GetScanFields(env, scan)) return 0;
  const FieldGroup& sf = ScanFields();

  auto scanner = std::make_unique<Scanner>();
  RowConstraint rc;
  LocalRef rcObj(env, env->GetObjectField(scan, sf[kScanRowConstraint]));
  if (SetRowConstraint(env, rcObj.get(), &rc, true) != 0) return 0;

  LocalRef filterObj(env, env->GetObjectField(scan, sf[kScanFilter]));
  if (filterObj.get() != nullptr) {
    std::string bytes;
    if (!CopyBytes(env, filterObj.get(), &bytes)) return 0;
    // An empty byte array counts as no filter, the same as a null one. Bytes that do not parse end
    // the call, since scanning without the filter would return rows the host asked to leave out.
    if (!bytes.empty()) {
      FilterMsg filter;
      if (!filter.ParseFromString(bytes)) {
        VELK_GTRACE(JniCommon, Err, "Failed to parse filter object for table %s", name.c_str());
        return 0;
      }
      scanner->set_filter(filter);
    }
  }
  std::string start, stop;
  LocalRef startObj(env, env->GetObjectField(scan, sf[kScanStartRow]));
  LocalRef stopObj(env, env->GetObjectField(scan, sf[kScanStopRow]));
  // A null start or stop row becomes an empty key of length 0; only an array whose bytes cannot be
  // taken fails.
  if (!CopyBytes(env, startObj.get(), &start) || !CopyBytes(env, stopObj.get(), &stop)) return 0;
  const bool shouldFlush = env->GetBooleanField(scan, sf[kScanShouldFlush]) != JNI_FALSE;
  VELK_GTRACE(JniCommon, Debug, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld",
              name.c_str(), static_cast<long long>(start.size()),
              static_cast<long long>(stop.size()));
  if (rc.has_mintimestamp()) {
    VELK_GTRACE(JniCommon, Debug, "GetScanner: minTimestamp = %lld",
                static_cast<long long>(rc.mintimestamp()));
  }
  if (rc.has_maxtimestamp()) {
    VELK_GTRACE(JniCommon, Debug, "GetScanner: maxTimestamp = %lld",
                static_cast<long long>(rc.maxtimestamp()));
  }
  // Keys are passed with their lengths because they may contain zero bytes. The casts to int lose
  // nothing, as a Java array cannot be longer than an int can hold.
  const int err = scanner->Init(clnt, inode, start.data(), static_cast<int>(start.size()),
                                stop.data(), static_cast<int>(stop.size()), rc, shouldFlush);
  if (err != 0) {
    if (err == -EOPNOTSUPP) {
      VELK_GTRACE(JniCommon, Err,
                  "Cannot create scanner since the bulkload attribute is set on the table");
    }
    // The error text is looked up by a positive number, while the trace keeps the value as
    // returned: -22 is looked up as 22 and printed as -22.
    const int code = err < 0 ? -err : err;
    VELK_GTRACE(JniCommon, Err, "Failed to init scanner for table %s, error = %s(%lld)",
                name.c_str(), STRERROR(code), static_cast<long long>(err));
    // Closed before the unique_ptr deletes it, the same order as in ScannerClose, even though Init
    // failed.
    scanner->Close();
    return 0;
  }
  VELK_GTRACE(JniCommon, Debug, "-- Exit JNI GetScanner -- table %s, scanner=%p", name.c_str(),
              static_cast<void*>(scanner.get()));
  // Ownership passes to the host here. From now on only ScannerClose deletes the scanner.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(scanner.release()));
}

// Returns 0 or an error, not the number of rows: that number goes only to the trace, and results
// past the last row are left as the host passed them.
jint NextRows(JNIEnv* env, Inode* inode, jlong scannerPtr, jint numRows, jobjectArray results) {
  if (inode == nullptr) return -EINVAL;
  if (TableStateOf(inode)->tablets().check_and_clear_periodic_flush() != 0) return -EIO;
  const std::string name = TableTraceName(inode);
  Scanner* scanner = ScannerOf(scannerPtr);
  if (scanner == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Invalid Scanner for table %s", name.c_str());
    return -EINVAL;
  }
  VELK_GTRACE(JniCommon, Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
              name.c_str(), static_cast<long long>(numRows), static_cast<long long>(scannerPtr));
  if (results == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Mismatch in number of rows in a scan request for table %s",
                name.c_str());
    return -EINVAL;
  }
  // Never more rows than the host has results for: rows taken from the scanner
  // and not handed out would be lost.
  int count = numRows < 0 ? 0 : numRows;
  // The smallest of the request, the array's length and kMaxRows wins: 100 rows asked with 10
  // results gives 10, and 50000 asked with 40000 results gives 32768. A negative request counts as
  // 0 and returns success without touching the scanner.
  const jsize have = env->GetArrayLength(results);
  if (count > have) count = have;
  if (count > kMaxRows) count = kMaxRows;
  if (count == 0) return 0;

  const int64_t startMs = NowMs();
  std::unique_ptr<ScannedRow[]> allocated;
  ScannedRow* rows = nullptr;
  // Up to 4096 rows use records kept for the life of the thread, so ordinary calls do not
  // allocate; 4097 or more get an array of their own that is freed on return. The kept records
  // still hold an earlier call's values, so only the first got entries may be read after Next.
  if (count <= kStackRows) {
    if (!t_rows) t_rows = std::make_unique<ScannedRow[]>(kStackRows);
    rows = t_rows.get();
  } else {
    allocated = std::make_unique<ScannedRow[]>(static_cast<size_t>(count));
    rows = allocated.get();
  }
  int got = 0;
  int err = scanner->Next(count, rows, &got);
  if (err != 0) {
    VELK_GTRACE(JniCommon, Err, "Scanner failed to get %lld rows error = %lld fid %llu.%llu.%llu",
                static_cast<long long>(count), static_cast<long long>(err),
                VELK_FID_ARGS(inode->primaryFid()));
  } else {
    const int64_t decodeMs = NowMs();
    // Built only after the scanner has delivered, so a failed Next costs no decoder or reference
    // frame.
    ScanBatch batch(env, inode, results);
    err = batch.Fill(rows, got);
    // A threshold of 0 or less turns the slow traces off. This one times decoding alone; the one
    // below spans Next and decoding, so a slow decode shows up in both.
    if (slowOpsTraceThreshold > 0 && NowMs() - decodeMs >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "Scan() decoding for table %s, numRows %lld, took %lld ms",
                  name.c_str(), static_cast<long long>(got),
                  static_cast<long long>(NowMs() - decodeMs));
    }
  }
  if (slowOpsTraceThreshold > 0 && NowMs() - startMs >= slowOpsTraceThreshold) {
    VELK_GTRACE(JniCommon, Err, "Scan() operation for table %s took %lld ms", name.c_str(),
                static_cast<long long>(NowMs() - startMs));
  }
  VELK_GTRACE(JniCommon, Debug,
              "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
              name.c_str(), static_cast<long long>(got), static_cast<long long>(scannerPtr),
              static_cast<long long>(err));
  return err;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkTableTools_GetScanner(JNIEnv* env, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jobject scan) {
  return Guarded<jlong>(0, [&]() -> jlong {
    return MakeScanner(env, reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr)), filePtr,
                       scan);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_ScanNext(JNIEnv* env, jclass, jlong,
                                                                    jlong filePtr, jlong scannerPtr,
                                                                    jint numRows,
                                                                    jobjectArray resultsArray) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    // An unusable table arrives in NextRows as null and is answered there with -EINVAL.
    return NextRows(env, UsableTable(filePtr), scannerPtr, numRows, resultsArray);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_ScannerClearOldBuffer(JNIEnv*, jclass,
                                                                                 jlong,
                                                                                 jlong filePtr,
                                                                                 jlong scannerPtr) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    int rc = 0;
    Scanner* scanner = CheckedScanner(filePtr, scannerPtr, &rc);
    if (scanner == nullptr) return rc;
    // The host must no longer be reading results whose bbuf lies over the scanner's previous
    // buffer.
    scanner->ClearOldBuffer();
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkTableTools_ScannerClose(JNIEnv*, jclass, jlong,
                                                                        jlong filePtr,
                                                                        jlong scannerPtr) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    // The scanner stays open on -EIO: since the check clears the error, a
    // second call closes it.
    int rc = 0;
    Scanner* scanner = CheckedScanner(filePtr, scannerPtr, &rc);
    if (scanner == nullptr) return rc;
    // Close comes first because it needs the live object. After the delete the host's handle
    // points at freed memory, so it must not be passed to any scan native again.
    scanner->Close();
    delete scanner;
    return 0;
  });
}

}  // extern "C"
