// Test-only natives of jnitest.PutProbe, linked into one library with the
// product's natives so that the tables they open are the natives' own.
#include <jni.h>

#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jni/row_encoding.h"
#include "jni/table_objects.h"
#include "jnitest_PutProbe.h"
#include "proto/dbserver.pb.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

// Java holds native pointers as long values, and intptr_t brings them to the pointer's width.
// Nothing checks the value, so the caller must pass a handle that is still open.
VelClient* Client(jlong p) { return reinterpret_cast<VelClient*>(static_cast<intptr_t>(p)); }
Inode* Table(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_jnitest_PutProbe_createTable(JNIEnv* env, jclass, jlong clnt,
                                                         jstring name) {
  Utf n(env, name);
  FidMsg dir, fid;
  // The root's fid is the parent, so the table is created directly under the root directory. Its
  // new fid is dropped, and Java gets only the return code.
  Client(clnt)->GetRootFid(&dir);
  return CreateTableRPC(Client(clnt), n.get(), &dir, nullptr, 0644, nullptr, nullptr, &fid);
}

JNIEXPORT jlong JNICALL Java_jnitest_PutProbe_openTable(JNIEnv* env, jclass, jlong clnt,
                                                        jstring path) {
  Utf p(env, path);
  int ret = 0;
  Inode* t = OpenTable(Client(clnt), p.get(), nullptr, &ret);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(t));
}

JNIEXPORT jint JNICALL Java_jnitest_PutProbe_closeTable(JNIEnv*, jclass, jlong clnt, jlong table) {
  return Client(clnt)->Close(Table(table));
}

JNIEXPORT jstring JNICALL Java_jnitest_PutProbe_tableFid(JNIEnv* env, jclass, jlong table) {
  const FidMsg& f = Table(table)->primaryFid();
  // The same decimal form that createFidFromStr reads, such as 2049.32.65538.
  const std::string s =
      std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT void JNICALL Java_jnitest_PutProbe_failBackgroundFlush(JNIEnv*, jclass, jlong table,
                                                                 jint err) {
  // Plants err as the result of a periodic flush, so a test can reach the failed state without a
  // real failure.
  TableStateOf(Table(table))->tablets().set_periodic_flush_failed(err);
}

JNIEXPORT jint JNICALL Java_jnitest_PutProbe_openBuffers(JNIEnv*, jclass, jlong table) {
  TablePuts* p = TableStateOf(Table(table))->puts();
  // A table without puts counts as 0. Otherwise open buffers and those in flight are added, so 0
  // means that neither kind is left.
  return p == nullptr ? 0 : p->numOpenBuffers() + p->numInFlight();
}

JNIEXPORT jstring JNICALL Java_jnitest_PutProbe_rowConstraint(JNIEnv* env, jclass, jobject rc,
                                                              jboolean setMaxVersions) {
  RowConstraint m;
  const int err = SetRowConstraint(env, rc, &m, setMaxVersions);
  std::string s;
  if (err != 0) {
    s = "error " + std::to_string(err);
  } else {
    // A dash marks a field that was not set, which a plain number could not tell from a set 0.
    // Each family follows as its number and its qualifiers, such as 5:a,b.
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

JNIEXPORT jboolean JNICALL Java_jnitest_PutProbe_setResult(JNIEnv* env, jclass, jobject result,
                                                           jbyteArray row, jintArray lengths) {
  Bytes bytes(env, row);
  Ints lens(env, lengths);
  const auto* base = reinterpret_cast<const char*>(bytes.get());
  ParsedRow prow;
  prow.Clear(base);
  RowColDecoder d;
  d.Init(ParsedRowCallbacks());
  size_t at = 0;
  // lengths cuts row into consecutive pieces that are decoded into the same prow: with 10 and 5,
  // bytes 0 to 9 and then 10 to 14. A piece that fails to decode ends the call with false, before
  // result is touched.
  for (jsize i = 0; i < lens.size(); i++) {
    const auto n = static_cast<size_t>(lens.get()[i]);
    if (at + n > static_cast<size_t>(bytes.size()) || d.Decode(base + at, n, &prow) != 0) {
      return JNI_FALSE;
    }
    at += n;
  }
  return SetResult(env, result, &prow) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_jnitest_PutProbe_bulkRow(JNIEnv* env, jclass, jobject put) {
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
  // The lambda captures nothing and finds its state through arg. JniParseRow is given the same
  // counter, which therefore moves on as the encoder emits bytes.
  enc.Init(
      [](void* arg, const char* data, size_t len) {
        auto* s = static_cast<Sink*>(arg);
        s->out->append(data, len);
        *s->counter += len;
      },
      &sink);
  BulkLoadRow brow;
  const int rc = JniParseRow(env, row, nullptr, &brow, &enc, 0, &counter);
  // kept or dropped tells whether row still has its Java object after the parse.
  std::string s = rc != 0 ? "error " + std::to_string(rc) : (row->putObj ? "kept" : "dropped");
  size_t at = 0;
  for (int i = 0; rc == 0 && i < brow.nFam; i++) {
    const BulkLoadRow::FamilyInfo& f = brow.famInfos[i];
    s += " " + std::to_string(f.id) + ":" + std::to_string(f.len) + ":" +
         std::to_string(f.timeRange.mints_) + ":" + std::to_string(f.timeRange.maxts_) + ":";
    static const char* d = "0123456789abcdef";
    // out holds the families back to back, so at is where this one starts. The second bound stops
    // at the end of out if len claims more than was written.
    for (size_t k = at; k < at + static_cast<size_t>(f.len) && k < out.size(); k++) {
      // Two hex digits for each byte, high half first: 0x1f gives 1 and then f. The cast keeps
      // bytes from 0x80 up from becoming negative indexes.
      s.push_back(d[static_cast<unsigned char>(out[k]) >> 4]);
      s.push_back(d[static_cast<unsigned char>(out[k]) & 15]);
    }
    at += static_cast<size_t>(f.len);
  }
  // Pairs with FillJavaRow and is reached after a parse error too, because nothing in between
  // returns early.
  ReleaseJavaRow(env, row);
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT jstring JNICALL Java_jnitest_PutProbe_appendCells(JNIEnv* env, jclass, jobject put) {
  GetPutFields(env, put);
  auto kvs = static_cast<jobjectArray>(env->GetObjectField(put, PutFields()[kPutKeyvals]));
  const jint n = env->GetIntField(put, PutFields()[kPutNumCells]);
  Qualifier qual;
  AppendRequest req;
  std::string s;
  for (jint i = 0; i < n; i++) {
    // qual and req are shared by all cells. Each successful read must add one qualifier and one
    // value, so that index i in both belongs to cell i.
    const int rc = JniReadKeyValueAt(env, kvs, i, &qual, &req);
    if (rc != 0) {
      s = "error " + std::to_string(rc);
      break;
    }
    s += " " + qual.qualifiers(i) + "=" + req.values(i);
  }
  env->DeleteLocalRef(kvs);
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT jboolean JNICALL Java_jnitest_PutProbe_getFields(JNIEnv* env, jclass, jobject get) {
  return GetGetFields(env, get) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
