// Test-only natives of jnitest.Tables, linked into libvelkjnitables beside the
// whole library: the Java table tests make, open and close tables with them on
// the clients that the library's own natives opened, so that the table natives
// under test get real table handles. They also buffer a put without sending
// it, mark a background flush failed, reach into a table's caches and put
// buffers, and run the shared table-object conversions on given objects.
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jni/row_encoding.h"
#include "jni/table_objects.h"
#include "jnitest_Tables.h"
#include "proto/dbserver.pb.h"
#include "table/cell_row_source.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

// A handle passes through intptr_t because jlong is 64 bits wide whatever the pointer size, and 0
// comes back as a null pointer, which several of the natives below test for.
VelClient* Client(jlong p) { return reinterpret_cast<VelClient*>(static_cast<intptr_t>(p)); }
Inode* Table(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }

// "cid.cinum.uniq", as the test cluster's control lines name a file.
std::string FidText(const FidMsg& f) {
  // For example, cid 2049, cinum 16 and uniq 2 give "2049.16.2".
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

// Copies the array into a string that outlives the Bytes holder. The explicit size keeps zero
// bytes inside the array. A holder that tests false gives an empty string, so callers cannot tell
// it from an empty array.
std::string ByteText(JNIEnv* env, jbyteArray a) {
  Bytes b(env, a);
  return b ? std::string(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(b.size()))
           : std::string();
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_jnitest_Tables_create(JNIEnv* env, jclass, jlong clntPtr,
                                                     jstring name, jboolean bulkLoad) {
  VelClient* clnt = Client(clntPtr);
  Utf n(env, name);
  if (clnt == nullptr || !n) return nullptr;
  FidMsg dir;
  clnt->GetRootFid(&dir);
  TableAttr attr;
  attr.set_bulkload(bulkLoad);
  FidMsg fid;
  // The table is made by name directly under the fid read into dir, and the RPC fills fid with the
  // new table's id. A non-zero result reaches Java only as null, without the error code.
  if (CreateTableRPC(clnt, n.get(), &dir, nullptr, 0644, &attr, nullptr, &fid) != 0) {
    return nullptr;
  }
  return NewString(env, FidText(fid).c_str());
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_open(JNIEnv* env, jclass, jlong clntPtr, jstring path) {
  VelClient* clnt = Client(clntPtr);
  Utf p(env, path);
  if (clnt == nullptr || !p) return 0;
  int ret = 0;
  // Java gets the Inode pointer as a long and hands it back to the other natives, which convert it
  // with Table(). The code left in ret is not passed on.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(OpenTable(clnt, p.get(), nullptr, &ret)));
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_close(JNIEnv*, jclass, jlong clntPtr, jlong table) {
  VelClient* clnt = Client(clntPtr);
  Inode* inode = Table(table);
  // A zero client or table handle is answered with 22 before Close is reached; other results are
  // Close's own.
  if (clnt == nullptr || inode == nullptr) return 22;
  return clnt->Close(inode);
}

// Buffers key = value (family 1, column "c", version 1) in the table's put path
// without sending it; PutRow's result.
JNIEXPORT jint JNICALL Java_jnitest_Tables_bufferPut(JNIEnv* env, jclass, jlong clnt, jlong table,
                                                     jbyteArray key, jbyteArray value) {
  // One source is built on the first call and never deleted, so it is still there after this
  // native returns and the put remains buffered.
  static CellRowSource* source = new CellRowSource();
  TablePuts* puts = TablePutsOf(Client(clnt), Table(table), source);
  if (puts == nullptr) return -1;
  const std::string k = ByteText(env, key);
  CellRow cells;
  cells.families.push_back(CellFamily{1, {CellValue{"c", 1, ByteText(env, value)}}});
  // The encoded size is taken for this key and these cells together, and PutRow is given it beside
  // the row.
  const size_t size = cells.EncodedSize(k);
  RowInfo r = CellRowSource::NewRow(k, cells, 0);
  return puts->PutRow(Client(clnt), &r, size, nullptr, nullptr);
}

// Records a failed background flush of the table, as the periodic flusher does.
JNIEXPORT void JNICALL Java_jnitest_Tables_failBackgroundFlush(JNIEnv*, jclass, jlong table,
                                                               jint err) {
  TableStateOf(Table(table))->tablets().set_periodic_flush_failed(err);
}

// Drops every cached tablet of the table.
JNIEXPORT void JNICALL Java_jnitest_Tables_clearTablets(JNIEnv*, jclass, jlong table) {
  TableStateOf(Table(table))->tablets().ClearTabletCache();
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_addFamily(JNIEnv* env, jclass, jlong clntPtr,
                                                     jlong table, jstring family) {
  VelClient* clnt = Client(clntPtr);
  Inode* inode = Table(table);
  Utf f(env, family);
  if (clnt == nullptr || inode == nullptr || !f) return 22;
  ColumnFamilyAttr attr;
  attr.mutable_schfamily()->set_name(f.get());
  attr.mutable_schfamily()->set_maxversions(1);
  // The call is given the table's fid and not its inode, so this native does nothing itself to the
  // schema held in the open table's state; resetSchema is the one that does.
  return CreateColumnFamily(clnt, &inode->primaryFid(), f.get(), &attr);
}

JNIEXPORT void JNICALL Java_jnitest_Tables_resetSchema(JNIEnv*, jclass, jlong table) {
  Inode* inode = Table(table);
  if (inode != nullptr) TableStateOf(inode)->schema().Reset();
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_schemaVersion(JNIEnv*, jclass, jlong table) {
  Inode* inode = Table(table);
  // -1 stands for a null handle, so it is not to be read as a schema version.
  return inode == nullptr ? -1 : static_cast<jlong>(SchemaVersion(inode));
}

JNIEXPORT jstring JNICALL Java_jnitest_Tables_tableFid(JNIEnv* env, jclass, jlong table) {
  // The text has the same form as the result of create, so a test can compare the two strings
  // directly.
  return env->NewStringUTF(FidText(Table(table)->primaryFid()).c_str());
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_openBuffers(JNIEnv*, jclass, jlong table) {
  TablePuts* p = TableStateOf(Table(table))->puts();
  // Adds the open buffers to those in flight, so one open and two in flight give 3. A table whose
  // state has no TablePuts counts as 0.
  return p == nullptr ? 0 : p->numOpenBuffers() + p->numInFlight();
}

JNIEXPORT jstring JNICALL Java_jnitest_Tables_rowConstraint(JNIEnv* env, jclass, jobject rc,
                                                            jboolean setMaxVersions) {
  RowConstraint m;
  const int err = SetRowConstraint(env, rc, &m, setMaxVersions);
  std::string s;
  if (err != 0) {
    s = "error " + std::to_string(err);
  } else {
    // Presence is tested for each bound, so an unset one prints "-" and differs from an explicit
    // 0. With a minimum of 5, no maximum, 3 versions and family 1 holding a and b, the text is
    // "min=5 max=- versions=3 1:a,b".
    s = "min=" + (m.has_mintimestamp() ? std::to_string(m.mintimestamp()) : std::string("-")) +
        " max=" + (m.has_maxtimestamp() ? std::to_string(m.maxtimestamp()) : std::string("-")) +
        " versions=" + (m.has_maxversions() ? std::to_string(m.maxversions()) : std::string("-"));
    for (const Qualifier& q : m.qualifiers()) {
      s += " " + std::to_string(q.family()) + ":";
      for (int i = 0; i < q.qualifiers_size(); i++) s += (i > 0 ? "," : "") + q.qualifiers(i);
    }
  }
  return env->NewStringUTF(s.c_str());
}

// Treats row as consecutive cell streams cut by lengths: {10, 6} decodes bytes 0 to 9 and then 10
// to 15 into the same ParsedRow, whose columns and values add up across the pieces.
JNIEXPORT jboolean JNICALL Java_jnitest_Tables_setResult(JNIEnv* env, jclass, jobject result,
                                                         jbyteArray row, jintArray lengths) {
  Bytes bytes(env, row);
  Ints lens(env, lengths);
  const auto* base = reinterpret_cast<const char*>(bytes.get());
  ParsedRow prow;
  // The base is the start of the whole array, not of a piece, so that offsets from later streams
  // still count from the row's first byte.
  prow.Clear(base);
  RowColDecoder d;
  d.Init(ParsedRowCallbacks());
  size_t at = 0;
  for (jsize i = 0; i < lens.size(); i++) {
    const auto n = static_cast<size_t>(lens.get()[i]);
    // The bound is tested before decoding, so a piece that runs past the array is not read. Either
    // failure returns before SetResult, leaving the Java result object untouched.
    if (at + n > static_cast<size_t>(bytes.size()) || d.Decode(base + at, n, &prow) != 0) {
      return JNI_FALSE;
    }
    at += n;
  }
  // The holder named bytes must still be in scope here, since prow refers to its buffer by base
  // address and offsets.
  return SetResult(env, result, &prow) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_jnitest_Tables_bulkRow(JNIEnv* env, jclass, jobject put) {
  // This comes before the first use of PutFields(), whose entries are the field ids that the JNI
  // getters need.
  GetPutFields(env, put);
  const auto type = static_cast<uint8_t>(env->GetByteField(put, PutFields()[kPutType]));
  RowInfo rowInfo;
  FillJavaRow(env, put, "key", type, &rowInfo);
  RowInfo* row = &rowInfo;
  std::string out;
  size_t counter = 0;
  RowColEncoder enc;
  struct Sink {
    std::string* out;
    size_t* counter;
  } sink{&out, &counter};
  // The callback captures nothing and gets its state through the void* argument, so sink has to
  // stay alive for as long as enc may emit bytes. JniParseRow is given the same counter and can
  // thus see how many bytes have been written.
  enc.Init(
      [](void* arg, const char* data, size_t len) {
        auto* s = static_cast<Sink*>(arg);
        s->out->append(data, len);
        *s->counter += len;
      },
      &sink);
  BulkLoadRow brow;
  const int rc = JniParseRow(env, row, nullptr, &brow, &enc, 0, &counter);
  // On success the first word tells whether the row still holds its putObj after parsing, so this
  // has to be read before ReleaseJavaRow.
  std::string s = rc != 0 ? "error " + std::to_string(rc) : (row->putObj ? "kept" : "dropped");
  size_t at = 0;
  for (int i = 0; rc == 0 && i < brow.nFam; i++) {
    const BulkLoadRow::FamilyInfo& f = brow.famInfos[i];
    // Each family prints as id:length:mints:maxts:hex. Family 1 with the two bytes 84 0a and times
    // 5 to 9 gives " 1:2:5:9:840a".
    s += " " + std::to_string(f.id) + ":" + std::to_string(f.len) + ":" +
         std::to_string(f.timeRange.mints_) + ":" + std::to_string(f.timeRange.maxts_) + ":";
    static const char* d = "0123456789abcdef";
    // The families' bytes lie one after another in out, and at is where the current one starts.
    // The test against out.size() ends the dump if a length claims more than was written.
    for (size_t k = at; k < at + static_cast<size_t>(f.len) && k < out.size(); k++) {
      // Without the unsigned cast, a byte from 0x80 up could index the digits with a negative
      // number where char is signed. 0xa5 gives 'a' and then '5'.
      s.push_back(d[static_cast<unsigned char>(out[k]) >> 4]);
      s.push_back(d[static_cast<unsigned char>(out[k]) & 15]);
    }
    at += static_cast<size_t>(f.len);
  }
  ReleaseJavaRow(env, row);
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT jstring JNICALL Java_jnitest_Tables_appendCells(JNIEnv* env, jclass, jobject put) {
  GetPutFields(env, put);
  auto kvs = static_cast<jobjectArray>(env->GetObjectField(put, PutFields()[kPutKeyvals]));
  const jint n = env->GetIntField(put, PutFields()[kPutNumCells]);
  Qualifier qual;
  AppendRequest req;
  std::string s;
  for (jint i = 0; i < n; i++) {
    // Cell i is read back at index i of both messages, so each successful call must have appended
    // exactly one qualifier and one value.
    const int rc = JniReadKeyValueAt(env, kvs, i, &qual, &req);
    if (rc != 0) {
      // The error replaces the cells collected so far, so the caller sees either the whole list or
      // just the error.
      s = "error " + std::to_string(rc);
      break;
    }
    s += " " + qual.qualifiers(i) + "=" + req.values(i);
  }
  env->DeleteLocalRef(kvs);
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT jboolean JNICALL Java_jnitest_Tables_getFields(JNIEnv* env, jclass, jobject get) {
  return GetGetFields(env, get) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
