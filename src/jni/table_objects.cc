/*
 * Carries table rows between Java objects and native structures through cached JNI field ids. A
 * field group has to be filled from an object before its ids are used, so the natives' helpers
 * call Fill first and index the group afterwards. On the way in, a row constraint object becomes a
 * protobuf message. On the way out, DecodeReplyRow runs the decoder, whose callbacks append
 * offsets, lengths and versions to a ParsedRow; that row is then checked with WellFormed and
 * copied into new Java arrays. Local references are released in frames, either per result or per
 * chunk of rows.
 */
#include "jni/table_objects.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include "client/client_init.h"
#include "client/inode.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/dbserver.pb.h"

namespace velk::fs::jni {

namespace {

constexpr uint16_t kFile = FileId::JniTableObjects;

// The order is a contract with the PutField enum in the header, since an enumerator is used
// directly as the index of its id. A field inserted here without its enumerator at the same
// position would make later reads use the wrong id. The same holds for each table below.
constexpr FieldSpec kPutSpecs[] = {
    {"key", "[B"},
    {"families", "[I"},
    {"cellsPerFamily", "[I"},
    {"numFamilies", "I"},
    {"numCells", "I"},
    {"rowTotalBytes", "J"},
    {"type", "B"},
    {"rowTimeStamp", "J"},
    {"status", "I"},
    {"next", "Lcom/velk/fs/jni/VelkPut;"},
    {"keyvals", "[Lcom/velk/fs/jni/VelkKeyValue;"},
};
constexpr FieldSpec kKeyValueSpecs[] = {
    {"serializedKeyValue", "[B"},
    {"columnOff", "I"},
    {"columnLen", "I"},
    {"valueOff", "I"},
    {"valueLen", "I"},
    {"qualifier", "[B"},
    {"value", "[B"},
    {"firstCell", "Z"},
    {"lastCell", "Z"},
    {"deleteColumn", "Z"},
    {"timestamp", "J"},
};
constexpr FieldSpec kResultSpecs[] = {
    {"keyLength", "I"},
    {"bufSize", "I"},
    {"cfIds", "[I"},
    {"cellsPerFamily", "[I"},
    {"columnOffsets", "[I"},
    {"columnLengths", "[I"},
    {"versions", "[I"},
    {"valueOffsets", "[I"},
    {"valueLengths", "[I"},
    {"timestamps", "[J"},
    {"bbuf", "Ljava/nio/ByteBuffer;"},
};
constexpr FieldSpec kGetSpecs[] = {
    {"rowConstraint", "Lcom/velk/fs/jni/VelkRowConstraint;"},
    {"filter", "[B"},
    {"result", "Lcom/velk/fs/jni/VelkResult;"},
    {"arenaAddr", "J"},
    {"key", "[B"},
};
constexpr FieldSpec kRowConstraintSpecs[] = {
    {"numFamilies", "I"}, {"families", "[I"}, {"columnsPerFamily", "[I"}, {"numColumns", "I"},
    {"columns", "[[B"},   {"minStamp", "J"},  {"maxStamp", "J"},          {"maxVersions", "I"},
};
constexpr FieldSpec kScanSpecs[] = {
    {"stopRow", "[B"},  {"rowConstraint", "Lcom/velk/fs/jni/VelkRowConstraint;"},
    {"filter", "[B"},   {"shouldFlush", "Z"},
    {"batch", "I"},     {"caching", "I"},
    {"startRow", "[B"},
};
constexpr FieldSpec kIncrementSpecs[] = {
    {"rowConstraint", "Lcom/velk/fs/jni/VelkRowConstraint;"},
    {"deltas", "[J"},
    {"newValues", "[J"},
    {"timestamp", "J"},
    {"key", "[B"},
};

// Takes the array by reference so that its length is deduced; a table that gains a row needs no
// separate count, as long as it stays within kMaxFields.
template <size_t N>
constexpr size_t Count(const FieldSpec (&)[N]) {
  return N;
}

}  // namespace

FieldGroup::FieldGroup(const char* kind, const FieldSpec* specs, size_t n)
    : kind_(kind), specs_(specs), n_(n) {}

bool FieldGroup::Fill(JNIEnv* env, jobject obj) {
  if (obj == nullptr) {
    VELK_GTRACE(JniCommon, Err, "%s object is null", kind_);
    return false;
  }
  // Double-checked locking: once the group is filled, callers skip the mutex, and the second test
  // inside covers a thread that waited while another one did the filling.
  if (!filled()) {
    std::lock_guard<std::mutex> g(ClientInitMutex());
    if (!filled()) {
      // The ids come from the highest class that still declares the group's
      // fields, so that objects of its other subclasses are accepted too.
      jclass c = env->GetObjectClass(obj);
      // Climbs one superclass at a time. GetFieldID also finds inherited fields, so if the first
      // object is a subclass of VelkPut, the climb passes to VelkPut and stops there, because
      // java.lang.Object has none of the fields.
      for (;;) {
        jclass up = env->GetSuperclass(c);
        if (up == nullptr) break;
        bool declares = true;
        // Stops at the first missing field, because the failed lookup leaves a NoSuchFieldError
        // pending and further lookups must not be made until it is cleared.
        for (size_t i = 0; i < n_ && declares; i++) {
          declares = env->GetFieldID(up, specs_[i].name, specs_[i].sig) != nullptr;
        }
        if (!declares) {
          ClearPending(env);
          env->DeleteLocalRef(up);
          break;
        }
        env->DeleteLocalRef(c);
        c = up;
      }
      // Ids are gathered in a local array first, so a class lacking a field leaves the group
      // unfilled and a later object can still fill it.
      jfieldID found[kMaxFields] = {};
      for (size_t i = 0; i < n_; i++) {
        found[i] = env->GetFieldID(c, specs_[i].name, specs_[i].sig);
        if (found[i] == nullptr) {
          ClearPending(env);
          env->DeleteLocalRef(c);
          VELK_GTRACE(JniCommon, Err, "%s class has no field %s %s", kind_, specs_[i].name,
                      specs_[i].sig);
          return false;
        }
      }
      // A local reference would die when the native returns. The global one also keeps the class
      // from being unloaded, which would invalidate its field ids.
      cls_ = static_cast<jclass>(env->NewGlobalRef(c));
      env->DeleteLocalRef(c);
      if (cls_ == nullptr) {
        ClearPending(env);
        return false;
      }
      for (size_t i = 0; i < n_; i++) ids_[i] = found[i];
      // Has to come last: a reader outside the lock that sees the sentinel goes straight on to
      // ids_ and cls_, so both must be written before this release store.
      sentinel_.store(found[n_ - 1], std::memory_order_release);
    }
  }
  if (!env->IsInstanceOf(obj, cls_)) {
    VELK_GTRACE(JniCommon, Err, "%s object of another class than the first one", kind_);
    return false;
  }
  return true;
}

#define VELK_FIELD_GROUP(fn, kind, specs)           \
  FieldGroup& fn() {                                \
    static FieldGroup g(kind, specs, Count(specs)); \
    return g;                                       \
  }
// Each accessor holds its group in a function-local static, built on the first call even when
// threads race, so every caller shares the same ids.
VELK_FIELD_GROUP(PutFields, "put", kPutSpecs)
VELK_FIELD_GROUP(KeyValueFields, "key-value", kKeyValueSpecs)
VELK_FIELD_GROUP(ResultFields, "result", kResultSpecs)
VELK_FIELD_GROUP(GetFields, "get", kGetSpecs)
VELK_FIELD_GROUP(RowConstraintFields, "row constraint", kRowConstraintSpecs)
VELK_FIELD_GROUP(ScanFields, "scan", kScanSpecs)
VELK_FIELD_GROUP(IncrementFields, "increment", kIncrementSpecs)
#undef VELK_FIELD_GROUP

jmethodID PutDoneMethod(JNIEnv* env, jobject put) {
  // Racing threads store the same id.
  static std::atomic<jmethodID> done{nullptr};
  jmethodID m = done.load(std::memory_order_acquire);
  if (m != nullptr) return m;
  // From the class the put's fields are declared in: a call through it runs
  // the put's own override.
  if (!GetPutFields(env, put)) return nullptr;
  m = env->GetMethodID(PutFields().cls(), "done", "()V");
  if (m == nullptr) {
    ClearPending(env);
    VELK_GTRACE(JniCommon, Err, "put class has no method done()V");
    return nullptr;
  }
  // The release store pairs with the acquire load above; later calls return the id without another
  // lookup.
  done.store(m, std::memory_order_release);
  return m;
}

Inode* UsableTable(jlong filePtr) {
  auto* inode = reinterpret_cast<Inode*>(static_cast<intptr_t>(filePtr));
  // The null test comes first because the other two calls go through the pointer.
  if (inode == nullptr || !inode->IsValid() || !inode->IsTable()) return nullptr;
  return inode;
}

std::string TableTraceName(const Inode* table) {
  if (table == nullptr) return std::string();
  std::string n = table->Name();
  if (n.size() > 63) n.resize(63);
  return n;
}

int SetRowConstraint(JNIEnv* env, jobject obj, RowConstraint* rc, bool setMaxVersions) {
  if (obj == nullptr) return 0;
  if (!GetRowConstraintFields(env, obj)) return EINVAL;
  const FieldGroup& f = RowConstraintFields();
  // This and the time stamps are set before the family checks, so they apply even to a constraint
  // that names no family.
  if (setMaxVersions) rc->set_maxversions(env->GetIntField(obj, f[kRcMaxVersions]));
  const jlong minStamp = env->GetLongField(obj, f[kRcMinStamp]);
  const jlong maxStamp = env->GetLongField(obj, f[kRcMaxStamp]);
  // 0 and INT64_MAX stand for an open end of the time range, and the message field is then left
  // unset.
  if (minStamp != 0) rc->set_mintimestamp(minStamp);
  if (maxStamp != INT64_MAX) rc->set_maxtimestamp(maxStamp);
  const jint numColumns = env->GetIntField(obj, f[kRcNumColumns]);
  const jint numFamilies = env->GetIntField(obj, f[kRcNumFamilies]);
  // Without families the arrays are never read. Column names would then have no family to belong
  // to, hence the error when numColumns is not 0.
  if (numFamilies == 0) return numColumns == 0 ? 0 : EINVAL;
  if (numFamilies < 0 || numColumns < 0) return EINVAL;
  LocalRef fams(env, env->GetObjectField(obj, f[kRcFamilies]));
  LocalRef cpf(env, env->GetObjectField(obj, f[kRcColumnsPerFamily]));
  LocalRef cols(env, env->GetObjectField(obj, f[kRcColumns]));
  Ints families(env, static_cast<jintArray>(fams.get()));
  Ints perFamily(env, static_cast<jintArray>(cpf.get()));
  // The Java arrays may be longer than numFamilies; only their first numFamilies entries are used.
  if (!families || !perFamily || families.size() < numFamilies || perFamily.size() < numFamilies) {
    return EINVAL;
  }
  const jsize ncols =
      cols.get() == nullptr ? 0 : env->GetArrayLength(static_cast<jobjectArray>(cols.get()));
  if (numColumns > 0 && numColumns != ncols) return EINVAL;
  // 64 bits wide, so adding up many large jint counts cannot overflow and slip under the limit
  // below.
  int64_t total = 0;
  for (jint i = 0; i < numFamilies; i++) {
    if (perFamily.get()[i] < 0) return EINVAL;
    total += perFamily.get()[i];
  }
  // Together with the length check above, this keeps pos inside the columns array. With numColumns
  // 3, counts {2, 1} total 3 and pass, while {2, 2} total 4 and are refused before any name is
  // read.
  if (total > numColumns) return EINVAL;
  // Runs on across families, as the names lie in one flat array: with counts {2, 1}, family 0
  // takes names 0 and 1 and family 1 takes name 2. A family with count 0 still gets its Qualifier,
  // without names.
  jsize pos = 0;
  for (jint i = 0; i < numFamilies; i++) {
    Qualifier* q = rc->add_qualifiers();
    q->set_family(families.get()[i]);
    for (jint c = 0; c < perFamily.get()[i]; c++) {
      LocalRef name(env, env->GetObjectArrayElement(static_cast<jobjectArray>(cols.get()), pos++));
      if (name.get() == nullptr) return EINVAL;
      auto* a = static_cast<jbyteArray>(name.get());
      const jsize n = env->GetArrayLength(a);
      std::string* s = q->add_qualifiers();
      s->resize(static_cast<size_t>(n));
      if (n > 0) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(s->data()));
    }
  }
  return 0;
}

void ParsedRow::Clear(const char* base) {
  baseAddr = base;
  coff.clear();
  clen.clear();
  valoff.clear();
  vallen.clear();
  ts.clear();
  versions.clear();
  currentVersions = 0;
  // Reset with the rest, so a stray token in one row does not condemn the next row decoded into
  // the same object.
  malformed = false;
}

bool ParsedRow::WellFormed() const {
  if (malformed || valoff.size() != ts.size() || vallen.size() != ts.size() ||
      clen.size() != coff.size() || versions.size() != coff.size()) {
    return false;
  }
  // Catches values outside any column. One that arrives before the first column is in ts, but
  // ParseColumn resets the running count, so the sum falls short of ts.size().
  size_t sum = 0;
  for (int32_t v : versions) sum += static_cast<size_t>(v);
  return sum == ts.size();
}

void ParseColumn(void* arg, const char* name, size_t nameLen) {
  auto* p = static_cast<ParsedRow*>(arg);
  p->coff.push_back(static_cast<uint32_t>(name - p->baseAddr));
  p->clen.push_back(static_cast<uint32_t>(nameLen));
  // Starts the count of values for this column; ParseVal raises it and records it at the column's
  // last value.
  p->currentVersions = 0;
}

void ParseVal(void* arg, int64_t version, bool isLast) {
  auto* p = static_cast<ParsedRow*>(arg);
  p->ts.push_back(version);
  p->currentVersions++;
  // For a column with versions 9 and 7, the second flagged last, ts gains 9 and 7 and versions
  // gains a single 2. If no value is flagged last, versions stays shorter than coff and WellFormed
  // refuses the row.
  if (isLast) p->versions.push_back(p->currentVersions);
}

void ParseBin(void* arg, const char* buf, size_t len) {
  auto* p = static_cast<ParsedRow*>(arg);
  // Records only where the bytes lie, so the reply buffer has to outlive any use of the offsets.
  // Each value needs this call as well as ParseVal, or the vector sizes differ.
  p->valoff.push_back(static_cast<uint32_t>(buf - p->baseAddr));
  p->vallen.push_back(static_cast<uint32_t>(len));
}

namespace {

// These callbacks return nothing, so they can only raise the flag; DecodeReplyRow looks at it
// after each family.
void StrayDelete(void* arg) { static_cast<ParsedRow*>(arg)->malformed = true; }
void StrayExtFile(void* arg, uint32_t, uint32_t, uint32_t) {
  static_cast<ParsedRow*>(arg)->malformed = true;
}
void StrayDeleteExact(void* arg, int64_t) { static_cast<ParsedRow*>(arg)->malformed = true; }

}  // namespace

RowColDecoder::TokenCallbacks* ParsedRowCallbacks() {
  // One table can serve all rows and threads because it holds only function pointers; the row
  // being filled arrives through arg.
  static RowColDecoder::TokenCallbacks cbs = {ParseColumn,  ParseVal, StrayDelete,
                                              StrayExtFile, ParseBin, StrayDeleteExact};
  return &cbs;
}

bool DecodeReplyRow(RowColDecoder* dec, const char* base, size_t at, const int* lens, int families,
                    ParsedRow* prow, int* cols) {
  prow->Clear(base);
  for (int f = 0; f < families; f++) {
    const size_t before = prow->coff.size();
    // lens[f] must not be negative, since the cast would turn it into a huge length.
    const size_t len = static_cast<size_t>(lens[f]);
    if (dec->Decode(base + at, len, prow) != 0 || prow->malformed) return false;
    // The vectors grow across families, so a family's share is the difference: 3 columns after
    // family 0 and 5 after family 1 give cols {3, 2}. With at 100 and lens {40, 25}, the families
    // start at 100 and 140.
    cols[f] = static_cast<int>(prow->coff.size() - before);
    at += len;
  }
  return true;
}

bool StoreNewInts(JNIEnv* env, jobject obj, jfieldID field, const jint* v, jsize n) {
  jintArray a = env->NewIntArray(n);
  if (a == nullptr) return false;
  // With n 0 the field still receives an empty array, not null.
  if (n > 0) env->SetIntArrayRegion(a, 0, n, v);
  env->SetObjectField(obj, field, a);
  return true;
}

namespace {

bool WriteArrays(JNIEnv* env, jobject result, const ParsedRow* prow) {
  const FieldGroup& f = ResultFields();
  // In a well-formed row each column has at least one value, so ncols never exceeds n and the
  // column copies fit. Two columns with 2 and 1 values give arrays of 3 entries, versions being
  // {2, 1, 0}.
  const auto n = static_cast<jsize>(prow->ts.size());
  const auto ncols = static_cast<jsize>(prow->coff.size());
  // Every array has one entry per value; the column arrays fill only their
  // first entries (a new array is all zeros). Offsets and lengths are below
  // 2^31 (a row is), so the unsigned vectors are passed as they are.
  auto ints = [&](jfieldID field, const void* v, jsize count) {
    jintArray a = env->NewIntArray(n);
    if (a == nullptr) return false;
    if (count > 0) env->SetIntArrayRegion(a, 0, count, static_cast<const jint*>(v));
    env->SetObjectField(result, field, a);
    return true;
  };
  // Stops at the first array that cannot be made, since its exception is then pending; fields
  // stored before that keep their new arrays.
  if (!ints(f[kResColumnOffsets], prow->coff.data(), ncols) ||
      !ints(f[kResColumnLengths], prow->clen.data(), ncols) ||
      !ints(f[kResVersions], prow->versions.data(), ncols) ||
      !ints(f[kResValueOffsets], prow->valoff.data(), n) ||
      !ints(f[kResValueLengths], prow->vallen.data(), n)) {
    return false;
  }
  jlongArray stamps = env->NewLongArray(n);
  if (stamps == nullptr) return false;
  if (n > 0) env->SetLongArrayRegion(stamps, 0, n, reinterpret_cast<const jlong*>(prow->ts.data()));
  env->SetObjectField(result, f[kResTimestamps], stamps);
  return true;
}

}  // namespace

bool WriteResultArrays(JNIEnv* env, jobject result, const ParsedRow* prow) {
  const auto cells = static_cast<long long>(prow->ts.size());
  const auto columns = static_cast<long long>(prow->coff.size());
  VELK_GTRACE(JniCommon, Debug, "SetResult: Got row with #cells %lld, #columns %lld", cells,
              columns);
  // A threshold of 0 or less turns the timing off, and the clock is not read at all.
  if (slowOpsTraceThreshold <= 0) return WriteArrays(env, result, prow);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = WriteArrays(env, result, prow);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (ms >= slowOpsTraceThreshold) {
    VELK_GTRACE(JniCommon, Err, "SetResult with #cells = %lld, #columns = %lld, took %lld ms",
                cells, columns, static_cast<long long>(ms));
  }
  return ok;
}

bool SetResult(JNIEnv* env, jobject result, const ParsedRow* prow) {
  // Array lengths in JNI are 32-bit, so the value count must fit; the column count is no larger
  // and needs no check of its own.
  if (!prow->WellFormed() || prow->ts.size() > INT32_MAX) return false;
  if (!GetResultFields(env, result)) return false;
  // The six arrays' local references go with the frame.
  if (env->PushLocalFrame(8) != 0) return false;
  const bool ok = WriteResultArrays(env, result, prow);
  // Frees only the local references; the arrays stay reachable through the result's fields. The
  // pop is also allowed while an exception is pending.
  env->PopLocalFrame(nullptr);
  return ok;
}

bool RowFrames::Begin() {
  // With refsPerRow_ 6, a frame has room for 96 references and serves 16 rows; the 17th Begin pops
  // it and pushes a new one. References from the earlier rows are invalid from then on.
  if (open_ && rows_ < kRowsPerFrame) {
    rows_++;
    return true;
  }
  End();
  if (env_->PushLocalFrame(refsPerRow_ * kRowsPerFrame) != 0) {
    ClearPending(env_);
    return false;
  }
  // Set only once the push has succeeded, so that End, and through it the destructor, never pops a
  // frame that belongs to the caller.
  open_ = true;
  rows_ = 1;
  return true;
}

void RowFrames::End() {
  // Makes End harmless when repeated, as happens when the destructor follows an explicit call, or
  // when Begin runs for the first row.
  if (!open_) return;
  // A pending exception (a failed Java allocation) stays pending across the pop.
  env_->PopLocalFrame(nullptr);
  open_ = false;
  rows_ = 0;
}

}  // namespace velk::fs::jni
