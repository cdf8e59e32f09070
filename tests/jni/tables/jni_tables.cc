// Test-only natives of jnitest.Tables, linked into libvelkjnitables beside the
// whole library: the Java table tests make, open and close tables with them on
// the clients that the library's own natives opened, so that the table natives
// under test get real table handles. They also buffer a put without sending
// it, mark a background flush failed, and reach into a table's caches.
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jnitest_Tables.h"
#include "proto/dbserver.pb.h"
#include "table/cell_row_source.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

VelClient* Client(jlong p) { return reinterpret_cast<VelClient*>(static_cast<intptr_t>(p)); }
Inode* Table(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }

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
  if (CreateTableRPC(clnt, n.get(), &dir, nullptr, 0644, &attr, nullptr, &fid) != 0) {
    return nullptr;
  }
  const std::string text = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                           std::to_string(fid.uniq());
  return NewString(env, text.c_str());
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_open(JNIEnv* env, jclass, jlong clntPtr, jstring path) {
  VelClient* clnt = Client(clntPtr);
  Utf p(env, path);
  if (clnt == nullptr || !p) return 0;
  int ret = 0;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(OpenTable(clnt, p.get(), nullptr, &ret)));
}

JNIEXPORT jint JNICALL Java_jnitest_Tables_close(JNIEnv*, jclass, jlong clntPtr, jlong table) {
  VelClient* clnt = Client(clntPtr);
  Inode* inode = Table(table);
  if (clnt == nullptr || inode == nullptr) return 22;
  return clnt->Close(inode);
}

// Buffers key = value (family 1, column "c", version 1) in the table's put path
// without sending it; PutRow's result.
JNIEXPORT jint JNICALL Java_jnitest_Tables_bufferPut(JNIEnv* env, jclass, jlong clnt, jlong table,
                                                     jbyteArray key, jbyteArray value) {
  static CellRowSource* source = new CellRowSource();
  TablePuts* puts = TablePutsOf(Client(clnt), Table(table), source);
  if (puts == nullptr) return -1;
  const std::string k = ByteText(env, key);
  CellRow cells;
  cells.families.push_back(CellFamily{1, {CellValue{"c", 1, ByteText(env, value)}}});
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
  return CreateColumnFamily(clnt, &inode->primaryFid(), f.get(), &attr);
}

JNIEXPORT void JNICALL Java_jnitest_Tables_resetSchema(JNIEnv*, jclass, jlong table) {
  Inode* inode = Table(table);
  if (inode != nullptr) TableStateOf(inode)->schema().Reset();
}

JNIEXPORT jlong JNICALL Java_jnitest_Tables_schemaVersion(JNIEnv*, jclass, jlong table) {
  Inode* inode = Table(table);
  return inode == nullptr ? -1 : static_cast<jlong>(SchemaVersion(inode));
}

}  // extern "C"
