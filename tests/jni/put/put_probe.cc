// Test-only natives of jnitest.PutProbe, linked into one library with the
// product's natives so that the tables they open are the natives' own.
#include <jni.h>

#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jni/table_objects.h"
#include "jnitest_PutProbe.h"
#include "proto/dbserver.pb.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

VelClient* Client(jlong p) { return reinterpret_cast<VelClient*>(static_cast<intptr_t>(p)); }
Inode* Table(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_jnitest_PutProbe_createTable(JNIEnv* env, jclass, jlong clnt,
                                                         jstring name) {
  Utf n(env, name);
  FidMsg dir, fid;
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
  const std::string s =
      std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
  return env->NewStringUTF(s.c_str());
}

JNIEXPORT void JNICALL Java_jnitest_PutProbe_failBackgroundFlush(JNIEnv*, jclass, jlong table,
                                                                 jint err) {
  TableStateOf(Table(table))->tablets().set_periodic_flush_failed(err);
}

JNIEXPORT jint JNICALL Java_jnitest_PutProbe_openBuffers(JNIEnv*, jclass, jlong table) {
  TablePuts* p = TableStateOf(Table(table))->puts();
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
  for (jsize i = 0; i < lens.size(); i++) {
    const auto n = static_cast<size_t>(lens.get()[i]);
    if (at + n > static_cast<size_t>(bytes.size()) || d.Decode(base + at, n, &prow) != 0) {
      return JNI_FALSE;
    }
    at += n;
  }
  return SetResult(env, result, &prow) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
