// Rows put by a Java host are encoded only when their put buffer is flushed:
// a buffered row (RowInfo) keeps a copy of the key and a global reference to
// its VelkPut, whose cells are read here, on a write-queue flusher thread
// attached to the virtual machine as a daemon, straight into the buffer's
// pages through the row encoder. Asynchronous puts (type 1) are completed
// after the flush: the puts of one buffer are linked through `next`, and the
// first gets the flush's `status` and a call of done().
//
// JavaPutSource() is the put path's row source for these rows (made by
// JavaPutHolder). The bulk-load
// and check-and-put natives call JniParseRow and JniReadKeyValueAt directly,
// on the calling Java thread.
//
// Every routine here checks for a Java exception after each JNI call that
// can raise one and clears it (tracing it), so that a library thread never
// calls into the virtual machine with one pending; the local references a
// row makes are all freed before the next row.
#ifndef VELK_JNI_ROW_ENCODING_H_
#define VELK_JNI_ROW_ENCODING_H_

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "proto/dbserver.pb.h"
#include "table/bulk_load_table.h"
#include "table/put_buffer.h"
#include "table/row_col_encoder.h"

namespace velk::fs::jni {

// Encodes the cells of one buffered row, family after family, through enc:
// with crow, one FamilyValueIndex {id, length} per family with cells (or, for
// a whole-row delete, types 17 and 18, isDelete and the put's rowTimeStamp);
// with brow (exactly one of the two is given), one family slot per family with
// cells and the time range of its cells. *counter is the caller's count of
// bytes the encoder has written, start its value where the row's cells begin.
// The row's global reference is dropped (putObj cleared) unless the put is
// asynchronous. The put must have passed GetPutFields when its row was made
// (as every maker of a row does): it is not checked again. 0, or 22 (EINVAL, traced) for a put that
// breaks its contract: a missing cell, counts that do not match the arrays, offsets outside
// serializedKeyValue, a column name or value the encoding cannot hold, more
// than 64 families with cells in a bulk row.
int JniParseRow(JNIEnv* env, RowInfo* row, CompressedRow* crow, BulkLoadRow* brow,
                RowColEncoder* enc, size_t start, const size_t* counter);

// Encodes cell index of keyvalArray for a put of the given type; timeRange
// (a bulk row's family, else null) is widened by the cell's version unless it
// is kRowColDefaultVersion. 0, or 22 as for JniParseRow.
int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, int index, RowColEncoder* enc,
                      char type, DBTimeRange* timeRange);

// The append form: adds cell index's column name to qual and its value to
// req's values (from serializedKeyValue). 0, or 22 for a missing cell or one
// whose offsets lie outside its array.
int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, int index, Qualifier* qual,
                      AppendRequest* req);

// Sets the put's next to next (null ends a chain).
void JniSetNext(JNIEnv* env, jobject request, jobject next);
// Sets the put's status and calls its done(); nothing for a null put. An
// exception done() throws is traced and cleared.
void JniCallBack(JNIEnv* env, jobject putObj, int status);

// The row source of rows whose put objects are Java VelkPuts held by a
// JavaPutHolder (RowInfo::putObj is the put's slot there). Flusher threads attach to the
// virtual machine as daemons on their first buffer; a failed attach ends the
// process.
PutRowSource* JavaPutSource();

// Fills row for a Java put, for JniParseRow: the key copy, the type and a new
// global reference to put. False (traced, exception cleared) when the reference cannot be made.
bool FillJavaRow(JNIEnv* env, jobject put, const std::string& key, uint8_t type, RowInfo* row);
// Drops the row's global reference when it still has one (a row the put path
// did not take).
void ReleaseJavaRow(JNIEnv* env, RowInfo* row);

// The put objects of the rows one put call hands to the put path, held by
// one global reference to a Java array of them rather than one reference per
// row. Such a row's putObj is the address of its slot here; JavaPutSource
// reads the rows' puts through it. The holder lives until the call has let
// go of it and every row it filled has been released (encoded, for all but
// asynchronous puts, or completed), so a put may stay reachable a little
// longer than its own row needs it; nothing else changes for the host.
class JavaPutHolder {
 public:
  // Room for n puts of the put class (the put group must be filled); null
  // (traced, exception cleared) when the array cannot be made. The caller
  // holds it until Unref.
  static JavaPutHolder* Make(JNIEnv* env, jsize n);
  // Fills row for put, the call's index-th (below n): the key copy, the type
  // and the put's slot. False (traced) when index is out of range.
  bool FillRow(JNIEnv* env, jsize index, jobject put, const std::string& key, uint8_t type,
               RowInfo* row);
  // The call lets go; the last holder of it frees it.
  void Unref(JNIEnv* env);

  // A new local reference to the put of a row filled by FillRow; null for a
  // released row.
  static jobject PutOf(JNIEnv* env, const RowInfo* row);
  // Releases a row filled by FillRow that still holds its slot (putObj is
  // cleared); nothing for a released one.
  static void ReleaseRow(JNIEnv* env, RowInfo* row);

  JavaPutHolder(const JavaPutHolder&) = delete;
  JavaPutHolder& operator=(const JavaPutHolder&) = delete;

 private:
  struct Slot {
    JavaPutHolder* holder;
    jsize index;
  };
  JavaPutHolder(jobject array, jsize n);
  ~JavaPutHolder() = default;

  jobject array_;  // global reference
  jsize n_;
  std::atomic<int> refs_{1};  // the call's, and one per row not yet released
  std::unique_ptr<Slot[]> slots_;
};

// The JNIEnv of the calling thread, attaching it to the loaded virtual machine
// as a daemon when it is not attached yet; null when no machine is known.
JNIEnv* CurrentJniEnv();

}  // namespace velk::fs::jni

#endif  // VELK_JNI_ROW_ENCODING_H_
