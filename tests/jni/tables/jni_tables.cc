// Test-only natives of jnitest.Tables, linked into libvelkjnitables beside the
// whole library: the Java table tests make, open and close tables with them on
// the clients that the library's own natives opened, so that the table natives
// under test get real table handles.
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jnitest_Tables.h"
#include "proto/dbserver.pb.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

extern "C" {

JNIEXPORT jstring JNICALL Java_jnitest_Tables_create(JNIEnv* env, jclass, jlong clntPtr,
                                                     jstring name, jboolean bulkLoad) {
  auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
  Utf n(env, name);
  if (clnt == nullptr || !n) return nullptr;
  FidMsg dir;
  clnt->GetRootFid(&dir);
  TableAttr attr;
  attr.set_bulkload(bulkLoad);
  FidMsg fid;
  if (CreateTableRPC(clnt, n.get(), &dir, nullptr, 0644, &attr, nullptr, &fid) != 0) {
    return nullptr;
  }
  const std::string text = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                           std::to_string(fid.uniq());
  return NewString(env, text.c_str());
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_open(JNIEnv* env, jclass, jlong clntPtr, jstring path) {
  auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
  Utf p(env, path);
  if (clnt == nullptr || !p) return 0;
  int ret = 0;
  return reinterpret_cast<jlong>(OpenTable(clnt, p.get(), nullptr, &ret));
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_close(JNIEnv*, jclass, jlong clntPtr, jlong table) {
  auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
  auto* inode = reinterpret_cast<Inode*>(table);
  if (clnt == nullptr || inode == nullptr) return 22;
  return clnt->Close(inode);
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_addFamily(JNIEnv* env, jclass, jlong clntPtr,
                                                     jlong table, jstring family) {
  auto* clnt = reinterpret_cast<VelClient*>(clntPtr);
  auto* inode = reinterpret_cast<Inode*>(table);
  Utf f(env, family);
  if (clnt == nullptr || inode == nullptr || !f) return 22;
  ColumnFamilyAttr attr;
  attr.mutable_schfamily()->set_name(f.get());
  attr.mutable_schfamily()->set_maxversions(1);
  return CreateColumnFamily(clnt, &inode->primaryFid(), f.get(), &attr);
}

JNIEXPORT void JNICALL Java_jnitest_Tables_resetSchema(JNIEnv*, jclass, jlong table) {
  auto* inode = reinterpret_cast<Inode*>(table);
  if (inode != nullptr) TableStateOf(inode)->schema().Reset();
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_schemaVersion(JNIEnv*, jclass, jlong table) {
  auto* inode = reinterpret_cast<Inode*>(table);
  return inode == nullptr ? -1 : static_cast<jlong>(SchemaVersion(inode));
}

}  // extern "C"
