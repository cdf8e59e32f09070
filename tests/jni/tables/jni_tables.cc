// Test-only natives of jnitest.Tables, linked into a copy of the product library
// (the one loaded by the table tests): they make and open tables, buffer puts
// and mark a background flush failed, through the table client, so that the
// table natives can be driven from Java on handles of the same library.
#include <string>

#include "client/vel_client.h"
#include "jni/jni_util.h"
#include "jnitest_Tables.h"
#include "table/cell_row_source.h"
#include "table/db_rpc.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

VelClient* Client(jlong p) { return reinterpret_cast<VelClient*>(static_cast<intptr_t>(p)); }
Inode* Table(jlong p) { return reinterpret_cast<Inode*>(static_cast<intptr_t>(p)); }

std::string Text(JNIEnv* env, jstring s) {
  Utf u(env, s);
  return u ? std::string(u.get()) : std::string();
}

std::string ByteText(JNIEnv* env, jbyteArray a) {
  Bytes b(env, a);
  return b ? std::string(reinterpret_cast<const char*>(b.get()), static_cast<size_t>(b.size()))
           : std::string();
}

}  // namespace

extern "C" {

// A new table in the root directory; its fid as "cid.cinum.uniq", or null.
JNIEXPORT jstring JNICALL Java_jnitest_Tables_create(JNIEnv* env, jclass, jlong clnt,
                                                     jstring name) {
  VelClient* c = Client(clnt);
  FidMsg dir;
  c->GetRootFid(&dir);
  TableCreateRequest req;
  TableCreateResponse resp;
  *req.mutable_parent() = dir;
  req.set_name(Text(env, name));
  req.mutable_sattr()->set_mode(0644);
  c->AddCredentials(req.mutable_creds());
  if (TableCall(c, dir, 20, TableCallMode(), req, &resp, [&] { return resp.status(); }) != 0) {
    return nullptr;
  }
  const FidMsg& f = resp.child();
  const std::string t =
      std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
  return env->NewStringUTF(t.c_str());
}

// The table at path opened (its inode's address), or 0.
JNIEXPORT jlong JNICALL Java_jnitest_Tables_open(JNIEnv* env, jclass, jlong clnt, jstring path) {
  int ret = 0;
  Inode* t = OpenTable(Client(clnt), Text(env, path).c_str(), nullptr, &ret);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(t));
}

JNIEXPORT void JNICALL Java_jnitest_Tables_close(JNIEnv*, jclass, jlong clnt, jlong table) {
  if (table != 0) (void)Client(clnt)->Close(Table(table));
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
  RowInfo* r = CellRowSource::NewRow(k, std::move(cells), 0);
  const int rc = puts->PutRow(Client(clnt), r, size, nullptr, nullptr);
  if (rc != 0) CellRowSource::DeleteRow(r);
  return rc;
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

}  // extern "C"
