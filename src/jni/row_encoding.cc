/*
 * Reads Java put and cell objects through JNI and feeds their bytes to a RowColEncoder, noting the
 * length of each encoded family in a compressed or bulk-load row. A row's putObj takes one of two
 * forms: a global reference of its own (FillJavaRow, JniParseRow, ReleaseJavaRow), or a pointer to
 * a slot of a JavaPutHolder, which JavaRowSource expects. The forms must not be mixed, because the
 * release functions cast the pointer without being able to tell them apart. Encoding gives up the
 * row's hold on its put, except for asynchronous puts, which are still needed for their completion
 * call.
 */
#include "jni/row_encoding.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client_init.h"
#include "jni/jni_util.h"
#include "jni/table_objects.h"
#include "table/row_col_format.h"

namespace velk::fs::jni {

namespace {

constexpr uint16_t kFile = FileId::JniRowEncoding;

// Local references a row needs at most at once (put, arrays, one cell and its
// byte arrays), with room to spare.
constexpr jint kRowLocalFrame = 16;

// A pending exception after a JNI call on a row: traced and cleared; true
// when there was one.
bool Raised(JNIEnv* env, const char* what) {
  // Most JNI functions may not be called while an exception is pending, so it has to be cleared
  // before the caller goes on.
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  VELK_GTRACE(JniCommon, Err, "Java exception while %s (cleared)", what);
  return true;
}

// The bytes [off, off + len) of a Java byte array of n bytes into out; false
// (traced) for a null array or a range outside it. The copy of a range inside
// the array cannot raise.
bool CopyRange(JNIEnv* env, jbyteArray a, jsize n, jint off, jint len, std::string* out,
               const char* what) {
  if (a == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Cell without %s bytes", what);
    return false;
  }
  // The sum is taken in 64 bits: an offset of 2147483647 with length 1 would overflow a jint and
  // could slip past the check.
  if (off < 0 || len < 0 || static_cast<int64_t>(off) + len > n) {
    VELK_GTRACE(
        JniCommon, Err, "Cell %s at offset %lld length %lld outside its array of %lld bytes", what,
        static_cast<long long>(off), static_cast<long long>(len), static_cast<long long>(n));
    return false;
  }
  out->resize(static_cast<size_t>(len));
  if (len > 0) env->GetByteArrayRegion(a, off, len, reinterpret_cast<jbyte*>(out->data()));
  return true;
}

jsize LengthOf(JNIEnv* env, jarray a) { return a == nullptr ? 0 : env->GetArrayLength(a); }

// A null array counts as length 0 here but is still refused by CopyRange, so an empty qualifier or
// value is accepted and a missing one is an error.
bool CopyAll(JNIEnv* env, jbyteArray a, std::string* out, const char* what) {
  const jsize n = LengthOf(env, a);
  return CopyRange(env, a, n, 0, n, out, what);
}

// The first n ints of a Java int array; false for a null or shorter array.
bool CopyInts(JNIEnv* env, jintArray a, jint n, std::vector<jint>* out) {
  // A longer array is accepted and its tail ignored. A negative count is refused before it could
  // become a huge size.
  if (n < 0 || a == nullptr || env->GetArrayLength(a) < n) return false;
  out->resize(static_cast<size_t>(n));
  if (n > 0) env->GetIntArrayRegion(a, 0, n, out->data());
  return true;
}

// Cell bytes reused by the cells a thread encodes.
struct CellScratch {
  std::string name;
  std::string value;
  std::vector<jint> perFamily, families;  // of the row being encoded
};
// The strings and vectors keep their capacity from row to row, which saves allocations. ParsePut
// holds references to the two vectors while EncodeCell overwrites the two strings, so the two uses
// do not disturb each other.
CellScratch& Scratch() {
  thread_local CellScratch s;
  return s;
}

// Writes one cell to the encoder. Types 1 and 24 take the qualifier and value from arrays of their
// own; types 0 and 20 take them as ranges of one serialized array. A column name is written once,
// by its first cell: for a column with two versions, the first cell writes column, version and
// value, and the second just version and value, with the last flag set.
bool EncodeCell(JNIEnv* env, jobject kv, RowColEncoder* enc, char type, int64_t version,
                bool firstCell, bool lastCell) {
  const FieldGroup& f = KeyValueFields();
  CellScratch& s = Scratch();
  int rc = 0;
  if (type == 1 || type == 24) {
    LocalRef q(env, env->GetObjectField(kv, f[kKvQualifier]));
    if (!CopyAll(env, static_cast<jbyteArray>(q.get()), &s.name, "qualifier")) return false;
    // A delete ignores firstCell and lastCell: it writes its own column with a single, final
    // version. An empty name has no column to write and becomes a BuildRowDelete instead.
    if (type == 24) {
      if (!s.name.empty()) {
        rc = enc->PutColumn(s.name.data(), s.name.size());
        if (rc == 0) rc = enc->PutValue(version, true);
        if (rc == 0) rc = enc->PutDelete();
      } else {
        rc = enc->BuildRowDelete(version);
      }
    } else {
      LocalRef v(env, env->GetObjectField(kv, f[kKvValue]));
      if (!CopyAll(env, static_cast<jbyteArray>(v.get()), &s.value, "value")) return false;
      if (firstCell) rc = enc->PutColumn(s.name.data(), s.name.size());
      if (rc == 0) rc = enc->PutValue(version, lastCell);
      if (rc == 0) rc = enc->PutBinary(s.value.data(), s.value.size());
    }
  } else if (type == 0 || type == 20) {
    LocalRef ser(env, env->GetObjectField(kv, f[kKvSerializedKeyValue]));
    auto* a = static_cast<jbyteArray>(ser.get());
    const jsize n = LengthOf(env, a);
    const jint columnOff = env->GetIntField(kv, f[kKvColumnOff]);
    const jint columnLen = env->GetIntField(kv, f[kKvColumnLen]);
    if (!CopyRange(env, a, n, columnOff, columnLen, &s.name, "column")) return false;
    if (type == 20) {
      // Tested before the name's length, so with this flag set even an empty column name is
      // written as a column and not turned into a BuildRowDelete.
      if (env->GetBooleanField(kv, f[kKvDeleteColumn])) {
        rc = enc->PutColumn(s.name.data(), s.name.size());
        if (rc == 0) rc = enc->PutValue(version, true);
        if (rc == 0) rc = enc->PutDeleteExact();
      } else if (!s.name.empty()) {
        rc = enc->PutColumn(s.name.data(), s.name.size());
        if (rc == 0) rc = enc->PutValue(version, true);
        if (rc == 0) rc = enc->PutDelete();
      } else {
        rc = enc->BuildRowDelete(version);
      }
    } else {
      const jint valueOff = env->GetIntField(kv, f[kKvValueOff]);
      const jint valueLen = env->GetIntField(kv, f[kKvValueLen]);
      if (!CopyRange(env, a, n, valueOff, valueLen, &s.value, "value")) return false;
      // When this is not the first cell, rc is still 0 from its initialisation and the version is
      // written under the column already open.
      if (firstCell) rc = enc->PutColumn(s.name.data(), s.name.size());
      if (rc == 0) rc = enc->PutValue(version, lastCell);
      if (rc == 0) rc = enc->PutBinary(s.value.data(), s.value.size());
    }
  }
  // Other types write nothing for the cell.
  if (rc != 0) {
    // A refused call would leave a stream the server cannot read (a value
    // without its column, a column without its values).
    VELK_GTRACE(JniCommon, Err,
                "Cell cannot be encoded: column of %lld bytes, type %lld, first %lld "
                "last %lld",
                static_cast<long long>(s.name.size()), static_cast<long long>(type),
                static_cast<long long>(firstCell), static_cast<long long>(lastCell));
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The cell at index of a put's cell array of n cells, as a new local
// reference; null (traced) when the index is outside the array or the element
// is null.
jobject CellAt(JNIEnv* env, jobjectArray keyvalArray, jsize n, int index) {
  jobject kvObj = nullptr;
  // The index is checked first because an access outside the array would raise a Java exception.
  if (keyvalArray != nullptr && index >= 0 && index < n) {
    kvObj = env->GetObjectArrayElement(keyvalArray, index);
  }
  if (kvObj == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Mismatch in number of key values received index = %lld",
                static_cast<long long>(index));
  }
  return kvObj;
}

// JniReadKeyValueAt for a cell array of known length n.
int ReadCell(JNIEnv* env, jobjectArray keyvalArray, jsize n, int index, RowColEncoder* enc,
             char type, DBTimeRange* timeRange) {
  LocalRef kv(env, CellAt(env, keyvalArray, n, index));
  if (kv.get() == nullptr) return EINVAL;
  // The clock is read only when slow operations are traced, which spares two clock calls per cell
  // otherwise.
  const bool timed = slowOpsTraceThreshold > 0;
  const auto started =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  // Must succeed before the field ids from KeyValueFields are used on this object.
  if (!GetKeyValueFields(env, kv.get())) return EINVAL;
  const FieldGroup& f = KeyValueFields();
  const int64_t version = env->GetLongField(kv.get(), f[kKvTimestamp]);
  const bool firstCell = env->GetBooleanField(kv.get(), f[kKvFirstCell]);
  const bool lastCell = env->GetBooleanField(kv.get(), f[kKvLastCell]);
  VELK_GTRACE(JniCommon, Debug,
              "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = "
              "%lldtype=%lld",
              static_cast<long long>(index), static_cast<long long>(firstCell),
              static_cast<long long>(lastCell), static_cast<long long>(version),
              static_cast<long long>(type));
  // Cells with the default version do not widen the range. Starting from {INT64_MAX, INT64_MIN},
  // versions 50 and 20 give 20 to 50; if just default versions occur, the range keeps its inverted
  // start values.
  if (timeRange != nullptr && version != kRowColDefaultVersion) {
    if (version < timeRange->mints_) timeRange->mints_ = version;
    if (version > timeRange->maxts_) timeRange->maxts_ = version;
  }
  if (!EncodeCell(env, kv.get(), enc, type, version, firstCell, lastCell)) return EINVAL;
  if (timed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    if (ms >= slowOpsTraceThreshold) {
      VELK_GTRACE(JniCommon, Err, "Encoding took %lld ms", static_cast<long long>(ms));
    }
  }
  return 0;
}

}  // namespace

// Looks up the array length on each call; ParsePut calls ReadCell directly with a length it
// fetched once for the whole row.
int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, int index, RowColEncoder* enc,
                      char type, DBTimeRange* timeRange) {
  return ReadCell(env, keyvalArray, LengthOf(env, keyvalArray), index, enc, type, timeRange);
}

int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, int index, Qualifier* qual,
                      AppendRequest* req) {
  LocalRef kv(env, CellAt(env, keyvalArray, LengthOf(env, keyvalArray), index));
  if (kv.get() == nullptr) return EINVAL;
  if (!GetKeyValueFields(env, kv.get())) return EINVAL;
  const FieldGroup& f = KeyValueFields();
  LocalRef ser(env, env->GetObjectField(kv.get(), f[kKvSerializedKeyValue]));
  auto* a = static_cast<jbyteArray>(ser.get());
  const jsize n = LengthOf(env, a);
  const jint columnOff = env->GetIntField(kv.get(), f[kKvColumnOff]);
  const jint valueOff = env->GetIntField(kv.get(), f[kKvValueOff]);
  const jint columnLen = env->GetIntField(kv.get(), f[kKvColumnLen]);
  const jint valueLen = env->GetIntField(kv.get(), f[kKvValueLen]);
  std::string name, value;
  // Both ranges are copied before either is added, so a bad value range cannot leave a qualifier
  // without its value in the two messages.
  if (!CopyRange(env, a, n, columnOff, columnLen, &name, "column") ||
      !CopyRange(env, a, n, valueOff, valueLen, &value, "value")) {
    return EINVAL;
  }
  qual->add_qualifiers(std::move(name));
  req->add_values(std::move(value));
  return 0;
}

namespace {

// Encodes the cells of put (a put that passed GetPutFields) of the given type,
// as JniParseRow does.
int ParsePut(JNIEnv* env, jobject put, uint8_t type, CompressedRow* crow, BulkLoadRow* brow,
             RowColEncoder* enc, size_t start, const size_t* counter) {
  // Exactly one of the two outputs must be given; with both or neither the put is not touched.
  if ((crow == nullptr) == (brow == nullptr)) return EINVAL;
  if (put == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Row without its put object");
    return EINVAL;
  }
  // Every row's put passed GetPutFields when the row was made.
  if (!PutFields().filled()) return EINVAL;
  // A failed push leaves an OutOfMemoryError pending, which is cleared so that the thread can go
  // on using JNI.
  if (env->PushLocalFrame(kRowLocalFrame) != 0) {
    Raised(env, "making room for a row's references");
    return ENOMEM;
  }
  // Every local reference made from here on goes with the frame.
  struct Frame {
    JNIEnv* env;
    ~Frame() { env->PopLocalFrame(nullptr); }
  } frame{env};
  const FieldGroup& f = PutFields();
  // For these types the cells are not read and the encoder gets nothing. A compressed row carries
  // the delete mark and the put's timestamp; a bulk-load row is left as it was.
  if (type == 17 || type == 18) {
    if (crow != nullptr) {
      crow->set_isdelete(true);
      crow->set_timestamp(env->GetLongField(put, f[kPutRowTimeStamp]));
    }
    return 0;
  }
  const jint numFamilies = env->GetIntField(put, f[kPutNumFamilies]);
  if (crow != nullptr) crow->set_isdelete(false);
  std::vector<jint>& perFamily = Scratch().perFamily;
  std::vector<jint>& families = Scratch().families;
  auto cpf = static_cast<jintArray>(env->GetObjectField(put, f[kPutCellsPerFamily]));
  auto fams = static_cast<jintArray>(env->GetObjectField(put, f[kPutFamilies]));
  if (!CopyInts(env, cpf, numFamilies, &perFamily) ||
      !CopyInts(env, fams, numFamilies, &families)) {
    VELK_GTRACE(JniCommon, Err, "Put with %lld families has shorter family or cell count arrays",
                static_cast<long long>(numFamilies));
    return EINVAL;
  }
  // A null cell array counts as 0 cells, so a family that announces cells then fails with EINVAL
  // in ReadCell.
  auto keyvals = static_cast<jobjectArray>(env->GetObjectField(put, f[kPutKeyvals]));
  const jsize numCells = LengthOf(env, keyvals);
  // The cell index runs on across families, as the array holds their cells one after another. With
  // counts 2, 0 and 3, the first family takes cells 0 and 1, the second gets no entry in the
  // output, and the third takes cells 2 to 4.
  int cell = 0;
  size_t pos = start;
  for (jint i = 0; i < numFamilies; i++) {
    if (perFamily[static_cast<size_t>(i)] <= 0) continue;
    BulkLoadRow::FamilyInfo* slot = nullptr;
    FamilyValueIndex* fv = nullptr;
    if (crow != nullptr) {
      fv = crow->add_families();
      fv->set_id(families[static_cast<size_t>(i)]);
    } else {
      // Checked before nFam is raised, since the next line uses nFam as an index into famInfos.
      // Families without cells were skipped above and do not count towards the limit.
      if (brow->nFam >= kBulkLoadRowMaxFamilies) {
        VELK_GTRACE(JniCommon, Err, "Bulk row with more than %lld families with cells",
                    static_cast<long long>(kBulkLoadRowMaxFamilies));
        return EINVAL;
      }
      slot = &brow->famInfos[brow->nFam++];
      slot->id = families[static_cast<size_t>(i)];
      slot->timeRange = DBTimeRange{INT64_MAX, INT64_MIN};
    }
    // Each family is encoded as a stream of its own, so no column state may carry over from the
    // family before.
    enc->Reset();
    for (jint c = 0; c < perFamily[static_cast<size_t>(i)]; c++) {
      const int rc = ReadCell(env, keyvals, numCells, cell, enc, static_cast<char>(type),
                              slot == nullptr ? nullptr : &slot->timeRange);
      if (rc != 0) return rc;
      cell++;
    }
    // The length is how far the byte counter moved while the family's cells were written. If pos
    // was 100 and the counter now reads 140, the family is 40 bytes long and the next one starts
    // at 140.
    const size_t len = *counter - pos;
    if (fv != nullptr) fv->set_length(static_cast<uint32_t>(len));
    if (slot != nullptr) slot->len = static_cast<int>(len);
    pos = *counter;
  }
  return 0;
}

}  // namespace

// For rows made by FillJavaRow, whose putObj is itself a global reference. The reference is given
// up on failure as well as success, so the same row cannot be parsed a second time unless it is
// asynchronous.
int JniParseRow(JNIEnv* env, RowInfo* row, CompressedRow* crow, BulkLoadRow* brow,
                RowColEncoder* enc, size_t start, const size_t* counter) {
  // The put is read through the row's global reference, which goes when the
  // row is done unless the put is asynchronous (its completion needs it).
  const int rc =
      ParsePut(env, static_cast<jobject>(row->putObj), row->type, crow, brow, enc, start, counter);
  if (row->type != kAsyncPutType && row->putObj != nullptr) {
    env->DeleteGlobalRef(static_cast<jobject>(row->putObj));
    row->putObj = nullptr;
  }
  return rc;
}

// A null `next` is valid and ends the chain.
void JniSetNext(JNIEnv* env, jobject request, jobject next) {
  if (request == nullptr || !GetPutFields(env, request)) return;
  env->SetObjectField(request, PutFields()[kPutNext], next);
}

void JniCallBack(JNIEnv* env, jobject putObj, int status) {
  if (putObj == nullptr) return;
  if (!GetPutFields(env, putObj)) return;
  jmethodID done = PutDoneMethod(env, putObj);
  // The status is stored before done() runs, so the host's method can read it, and it is stored
  // even when there is no method to call.
  env->SetIntField(putObj, PutFields()[kPutStatus], status);
  if (done == nullptr) return;
  VELK_GTRACE(JniCommon, Debug, "JniCallBack start %lld", static_cast<long long>(status));
  env->CallVoidMethod(putObj, done);
  // The host's code runs on a library thread: what it throws stays here.
  Raised(env, "running done() of an asynchronous put");
  VELK_GTRACE(JniCommon, Debug, "JniCallBack end %lld done", static_cast<long long>(status));
}

JNIEnv* CurrentJniEnv() {
  JavaVM* vm = LoadedJavaVM();
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  // A thread that is already attached, such as one that came from Java, keeps its environment.
  // Others are attached as daemons, which the Java machine does not wait for when it shuts down.
  if (vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK) return static_cast<JNIEnv*>(env);
  const jint rc = vm->AttachCurrentThreadAsDaemon(&env, nullptr);
  if (rc != JNI_OK) {
    std::fprintf(stderr, "Failed to attach to JVM, error %d\n", static_cast<int>(rc));
    std::fflush(stderr);
    std::abort();
  }
  return static_cast<JNIEnv*>(env);
}

bool FillJavaRow(JNIEnv* env, jobject put, const std::string& key, uint8_t type, RowInfo* row) {
  // A local reference ends with the native call and belongs to one thread, while the row may be
  // encoded later and elsewhere. The row is changed only once the global reference exists.
  jobject g = env->NewGlobalRef(put);
  if (g == nullptr) {
    Raised(env, "keeping a put");
    VELK_GTRACE(JniCommon, Err, "No global reference for a put");
    return false;
  }
  row->key.assign(key);
  row->putObj = g;
  row->type = type;
  return true;
}

// Clearing putObj makes a second release of the same row harmless.
void ReleaseJavaRow(JNIEnv* env, RowInfo* row) {
  if (row == nullptr || row->putObj == nullptr) return;
  env->DeleteGlobalRef(static_cast<jobject>(row->putObj));
  row->putObj = nullptr;
}

// Takes over the global reference, which Unref deletes. The slots are allocated once at full size
// because rows keep pointers to them, so they must not move.
JavaPutHolder::JavaPutHolder(jobject array, jsize n)
    : array_(array), n_(n), slots_(std::make_unique<Slot[]>(static_cast<size_t>(n))) {}

// One Java array under a single global reference holds a whole call's puts, in place of a global
// reference for each row. The element class is known only after a put has passed GetPutFields, so
// this returns null if called earlier.
JavaPutHolder* JavaPutHolder::Make(JNIEnv* env, jsize n) {
  jclass cls = PutFields().cls();
  if (cls == nullptr || n <= 0) return nullptr;
  jobjectArray local = env->NewObjectArray(n, cls, nullptr);
  if (local == nullptr) {
    Raised(env, "making room for a call's puts");
    VELK_GTRACE(JniCommon, Err, "No array for %lld puts", static_cast<long long>(n));
    return nullptr;
  }
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    Raised(env, "keeping a call's puts");
    VELK_GTRACE(JniCommon, Err, "No global reference for a call's puts");
    return nullptr;
  }
  return new JavaPutHolder(global, n);
}

bool JavaPutHolder::FillRow(JNIEnv* env, jsize index, jobject put, const std::string& key,
                            uint8_t type, RowInfo* row) {
  if (index < 0 || index >= n_) {
    VELK_GTRACE(JniCommon, Err, "Put %lld outside its call's %lld", static_cast<long long>(index),
                static_cast<long long>(n_));
    return false;
  }
  // An instance of the array's class (checked by the caller): no store error.
  env->SetObjectArrayElement(static_cast<jobjectArray>(array_), index, put);
  // The row points at this slot, so an index must not be filled again while a row made from it is
  // still held.
  slots_[static_cast<size_t>(index)] = Slot{this, index};
  // Relaxed order is enough, since the caller already owns a reference and the holder cannot go
  // away meanwhile.
  refs_.fetch_add(1, std::memory_order_relaxed);
  row->key.assign(key);
  row->putObj = &slots_[static_cast<size_t>(index)];
  row->type = type;
  return true;
}

void JavaPutHolder::Unref(JNIEnv* env) {
  // fetch_sub returns the old count, so the caller that reads 1 dropped the last reference and
  // frees the array and the holder. Acquire and release order make the other threads' use of the
  // holder finish before that.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  env->DeleteGlobalRef(array_);
  delete this;
}

// Returns a new local reference which the caller has to delete.
jobject JavaPutHolder::PutOf(JNIEnv* env, const RowInfo* row) {
  const auto* slot = static_cast<const Slot*>(row->putObj);
  if (slot == nullptr) return nullptr;
  return env->GetObjectArrayElement(static_cast<jobjectArray>(slot->holder->array_), slot->index);
}

void JavaPutHolder::ReleaseRow(JNIEnv* env, RowInfo* row) {
  auto* slot = static_cast<Slot*>(row->putObj);
  if (slot == nullptr) return;
  // Cleared before Unref, which may free the holder and the slot with it. The array element is not
  // cleared, so a put stays reachable from Java until the last row of its call is released.
  row->putObj = nullptr;
  slot->holder->Unref(env);
}

namespace {

class JavaRowSource final : public PutRowSource {
 public:
  void AttachThread(JNIEnv** env) override {
    if (env != nullptr && *env == nullptr) *env = CurrentJniEnv();
  }

  int ParseRow(JNIEnv* env, RowInfo* row, CompressedRow* cr, RowColEncoder* enc,
               const size_t* bytesCopied) override {
    if (env == nullptr) env = CurrentJniEnv();
    if (env == nullptr) return EINVAL;
    jobject put = JavaPutHolder::PutOf(env, row);
    // The counter is passed twice: its present value as the start of the first family, and its
    // address so that ParsePut sees it advance as cells are written. A null put is refused there
    // with EINVAL.
    const int rc = ParsePut(env, put, row->type, cr, nullptr, enc, *bytesCopied, bytesCopied);
    // An attached library thread does not return to Java after a row, so its local references
    // would pile up if they were not deleted here.
    if (put != nullptr) env->DeleteLocalRef(put);
    // Only an asynchronous put is needed after encoding, for its completion.
    if (row->type != kAsyncPutType) JavaPutHolder::ReleaseRow(env, row);
    return rc;
  }

  void ReleaseRow(JNIEnv* env, RowInfo* row) override {
    if (row->putObj == nullptr) return;
    if (env == nullptr) env = CurrentJniEnv();
    if (env != nullptr) JavaPutHolder::ReleaseRow(env, row);
  }

  // Links the puts through their next fields and calls done() once, on the first. For puts A, B
  // and C, A leads to B, B to C and C to null, and A receives the result. The rows themselves stay
  // held: releasing them is left to ReleaseRow.
  void Complete(JNIEnv* env, const std::vector<RowInfo*>& asyncRows, int result) override {
    if (env == nullptr) env = CurrentJniEnv();
    if (env == nullptr || asyncRows.empty()) return;
    // Local references to the first put (called back last) and the one
    // before the current; the others go as the chain is linked.
    jobject prev = nullptr;
    jobject first = nullptr;
    for (RowInfo* r : asyncRows) {
      jobject p = JavaPutHolder::PutOf(env, r);
      if (p == nullptr) continue;
      if (prev != nullptr) {
        JniSetNext(env, prev, p);
        // The first put's reference has to outlive the loop for the callback, so it is spared here
        // and deleted last.
        if (prev != first) env->DeleteLocalRef(prev);
      }
      if (first == nullptr) first = p;
      prev = p;
    }
    // The chain ends here, also for a put object the host used before.
    if (prev != nullptr) JniSetNext(env, prev, nullptr);
    JniCallBack(env, first, result);
    // With a single put, prev and first are the same reference, which must be deleted only once.
    if (prev != nullptr && prev != first) env->DeleteLocalRef(prev);
    if (first != nullptr) env->DeleteLocalRef(first);
  }
};

}  // namespace

// The source has no state of its own, so one instance serves all tables and threads. Being static,
// it outlives the calls that hand out its pointer.
PutRowSource* JavaPutSource() {
  static JavaRowSource source;
  return &source;
}

}  // namespace velk::fs::jni
