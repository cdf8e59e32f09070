// The Java objects the table natives exchange rows through (VelkPut,
// VelkKeyValue, VelkResult, VelkRowConstraint and the host's get, scan and
// increment objects), read and written by field name; the valid-table check
// of a table handle; and the conversions several table natives share: a Java
// row constraint into a RowConstraint message, and an encoded reply row into
// the arrays of a VelkResult (ParsedRow, filled by the row decoder through
// ParsedRowCallbacks, copied by SetResult).
//
// Field ids are process-wide, looked up once per kind of object from the
// class of the first object of that kind that reaches a native, under
// ClientInitMutex; the group's last id (its sentinel) is published with
// release ordering, so a reader that sees it set sees the whole group. The
// class is kept too: an object of an unrelated class is refused rather than
// read with another class's ids.
//
// Everything runs on the calling Java thread, except the put-object accesses
// of the row encoder (row_encoding.h), which flusher threads make as well.
#ifndef VELK_JNI_TABLE_OBJECTS_H_
#define VELK_JNI_TABLE_OBJECTS_H_

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table/row_col_decoder.h"

namespace velk::fs {
class Inode;
class RowConstraint;
}  // namespace velk::fs

namespace velk::fs::jni {

// One field of a group: its name and JNI type signature.
struct FieldSpec {
  const char* name;
  const char* sig;
};

// The ids of one kind of object; the last spec is the sentinel.
class FieldGroup {
 public:
  // specs must outlive the group (static tables); n at most kMaxFields.
  FieldGroup(const char* kind, const FieldSpec* specs, size_t n);
  FieldGroup(const FieldGroup&) = delete;
  FieldGroup& operator=(const FieldGroup&) = delete;

  static constexpr size_t kMaxFields = 16;

  // Fills the group from obj's class when it is not yet filled (from the
  // highest superclass that still declares the fields). True when the group is
  // usable for obj: filled, and obj an instance of the class it was filled
  // from. False (traced, any Java exception cleared) for a null obj, a
  // class that lacks a field of the group, or an object of another class.
  bool Fill(JNIEnv* env, jobject obj);
  bool filled() const { return sentinel_.load(std::memory_order_acquire) != nullptr; }
  jfieldID operator[](size_t i) const { return ids_[i]; }
  // The class the ids were found in (a global reference), null before.
  jclass cls() const { return cls_; }

 private:
  const char* kind_;
  const FieldSpec* specs_;
  size_t n_;
  jfieldID ids_[kMaxFields] = {};
  jclass cls_ = nullptr;
  std::atomic<jfieldID> sentinel_{nullptr};
};

// com/velk/fs/jni/VelkPut.
enum PutField : size_t {
  kPutKey,             // [B
  kPutFamilies,        // [I
  kPutCellsPerFamily,  // [I
  kPutNumFamilies,     // I
  kPutNumCells,        // I
  kPutRowTotalBytes,   // J
  kPutType,            // B
  kPutRowTimeStamp,    // J
  kPutStatus,          // I
  kPutNext,            // Lcom/velk/fs/jni/VelkPut;
  kPutKeyvals,         // [Lcom/velk/fs/jni/VelkKeyValue; (sentinel)
};
// com/velk/fs/jni/VelkKeyValue.
enum KeyValueField : size_t {
  kKvSerializedKeyValue,  // [B
  kKvColumnOff,           // I
  kKvColumnLen,           // I
  kKvValueOff,            // I
  kKvValueLen,            // I
  kKvQualifier,           // [B
  kKvValue,               // [B
  kKvFirstCell,           // Z
  kKvLastCell,            // Z
  kKvDeleteColumn,        // Z
  kKvTimestamp,           // J (sentinel)
};
// com/velk/fs/jni/VelkResult.
enum ResultField : size_t {
  kResKeyLength,       // I
  kResBufSize,         // I
  kResCfIds,           // [I
  kResCellsPerFamily,  // [I
  kResColumnOffsets,   // [I
  kResColumnLengths,   // [I
  kResVersions,        // [I
  kResValueOffsets,    // [I
  kResValueLengths,    // [I
  kResTimestamps,      // [J
  kResBbuf,            // Ljava/nio/ByteBuffer; (sentinel)
};
// The host's get object.
enum GetField : size_t {
  kGetRowConstraint,  // Lcom/velk/fs/jni/VelkRowConstraint;
  kGetFilter,         // [B
  kGetResult,         // Lcom/velk/fs/jni/VelkResult;
  kGetArenaAddr,      // J
  kGetKey,            // [B (sentinel)
};
// com/velk/fs/jni/VelkRowConstraint.
enum RowConstraintField : size_t {
  kRcNumFamilies,       // I
  kRcFamilies,          // [I
  kRcColumnsPerFamily,  // [I
  kRcNumColumns,        // I
  kRcColumns,           // [[B
  kRcMinStamp,          // J
  kRcMaxStamp,          // J
  kRcMaxVersions,       // I (sentinel)
};
// The host's scan object (batch and caching are looked up, not used).
enum ScanField : size_t {
  kScanStopRow,        // [B
  kScanRowConstraint,  // Lcom/velk/fs/jni/VelkRowConstraint;
  kScanFilter,         // [B
  kScanShouldFlush,    // Z
  kScanBatch,          // I
  kScanCaching,        // I
  kScanStartRow,       // [B (sentinel)
};
// The host's increment object.
enum IncrementField : size_t {
  kIncRowConstraint,  // Lcom/velk/fs/jni/VelkRowConstraint;
  kIncDeltas,         // [J
  kIncNewValues,      // [J
  kIncTimestamp,      // J
  kIncKey,            // [B (sentinel)
};

FieldGroup& PutFields();
FieldGroup& KeyValueFields();
FieldGroup& ResultFields();
FieldGroup& GetFields();
FieldGroup& RowConstraintFields();
FieldGroup& ScanFields();
FieldGroup& IncrementFields();

// Fill a group from the object's class (see FieldGroup::Fill).
inline bool GetPutFields(JNIEnv* env, jobject put) { return PutFields().Fill(env, put); }
inline bool GetKeyValueFields(JNIEnv* env, jobject kv) { return KeyValueFields().Fill(env, kv); }
inline bool GetResultFields(JNIEnv* env, jobject r) { return ResultFields().Fill(env, r); }
inline bool GetGetFields(JNIEnv* env, jobject get) { return GetFields().Fill(env, get); }
inline bool GetRowConstraintFields(JNIEnv* env, jobject rc) {
  return RowConstraintFields().Fill(env, rc);
}
inline bool GetScanFields(JNIEnv* env, jobject scan) { return ScanFields().Fill(env, scan); }
inline bool GetIncrementFields(JNIEnv* env, jobject inc) {
  return IncrementFields().Fill(env, inc);
}

// The id of VelkPut's done()V, found on first use in the class the put
// group was filled from (calls run the put's own override); null
// (traced, exception cleared) when the class has no such method.
jmethodID PutDoneMethod(JNIEnv* env, jobject put);

// The open table behind a Java table handle: the Inode when it is valid and a
// table (key-value store of the table subtype), else null.
Inode* UsableTable(jlong filePtr);
// The table's name for trace messages, cut to 63 characters.
std::string TableTraceName(const Inode* table);

// Fills rc from a VelkRowConstraint: maxVersions only when setMaxVersions;
// minTimestamp when minStamp is not 0, maxTimestamp when maxStamp is not
// Long.MAX_VALUE; one Qualifier per family named (with its column names).
// 0, or 22 (EINVAL, rc possibly partly filled) for an object that breaks the
// contract: counts that do not match the arrays, a null column name, a class
// without the fields. A null object sets nothing (every family and column).
int SetRowConstraint(JNIEnv* env, jobject rowConstraintObj, RowConstraint* rc, bool setMaxVersions);

// One decoded reply row: offsets (from baseAddr) and lengths of its column
// names and values, the values' versions, and each column's number of
// values. Reused for every row of one native call.
struct ParsedRow {
  const char* baseAddr = nullptr;
  std::vector<uint32_t> coff, clen;      // per column
  std::vector<uint32_t> valoff, vallen;  // per value
  std::vector<int64_t> ts;               // per value
  std::vector<int32_t> versions;         // per column
  int currentVersions = 0;
  // A token that a get or scan reply never holds (a delete, a delete-exact,
  // an external value) was decoded; the row must not be handed to Java.
  bool malformed = false;

  // Empties the vectors (keeping their storage) for a row at base.
  void Clear(const char* base);
  // Whether the decoded row holds its invariants: one offset, length and
  // version per value, one name and count per column, the counts adding up
  // to the values, and no stray token.
  bool WellFormed() const;
};

// The decoder callbacks that fill a ParsedRow (the decoder's argument).
void ParseColumn(void* arg, const char* name, size_t nameLen);
void ParseVal(void* arg, int64_t version, bool isLast);
void ParseBin(void* arg, const char* buf, size_t len);
// The callback table for RowColDecoder::Init; tokens other than columns and
// binary values mark the row malformed.
RowColDecoder::TokenCallbacks* ParsedRowCallbacks();

// Decodes one reply row into prow (cleared; its offsets count from base): the
// row's families lie back to back from base + at, family f taking lens[f]
// bytes, and cols[f] gets the number of columns of family f. False when a
// family does not decode or holds a token no reply row may hold.
bool DecodeReplyRow(RowColDecoder* dec, const char* base, size_t at, const int* lens, int families,
                    ParsedRow* prow, int* cols);

// Writes columnOffsets, columnLengths, versions, valueOffsets, valueLengths
// and timestamps of a VelkResult from a decoded row (each array has one
// entry per value; the column arrays use their first entries). False when an
// array could not be made (the Java exception stays pending for the host),
// the result's class lacks the fields, or the row is not well formed.
bool SetResult(JNIEnv* env, jobject resultObj, const ParsedRow* prow);

// SetResult's writes (and traces) for a result that has already passed
// GetResultFields and a row that is WellFormed, without those checks: the six
// new arrays are stored and their local references left to the caller (who
// pops them with a local frame), so that a native filling many results makes
// no further JNI call per array. False when an array could not be made (the
// Java exception stays pending).
bool WriteResultArrays(JNIEnv* env, jobject resultObj, const ParsedRow* prow);

// A new int array holding v[0, n), stored in field of obj; its local
// reference is left to the caller's frame. False (exception pending) when it
// cannot be made.
bool StoreNewInts(JNIEnv* env, jobject obj, jfieldID field, const jint* v, jsize n);

// Local references of the rows a native hands out, freed a chunk of rows at
// a time (one frame per chunk) instead of one deletion per reference. Begin
// before each row; the frame of the last chunk goes with the object.
class RowFrames {
 public:
  // refsPerRow: the most local references one row makes.
  RowFrames(JNIEnv* env, jint refsPerRow) : env_(env), refsPerRow_(refsPerRow) {}
  ~RowFrames() { End(); }
  RowFrames(const RowFrames&) = delete;
  RowFrames& operator=(const RowFrames&) = delete;
  // False (exception cleared) when no frame could be had.
  bool Begin();
  void End();

  static constexpr int kRowsPerFrame = 16;

 private:
  JNIEnv* env_;
  jint refsPerRow_;
  int rows_ = 0;  // rows begun in the open frame
  bool open_ = false;
};

}  // namespace velk::fs::jni

#endif  // VELK_JNI_TABLE_OBJECTS_H_
