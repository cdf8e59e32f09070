// Table administration natives of com.velk.fs.jni.VelkClient: opening a table
// by path, creating one (plain or pre-split), listing its tablets, its column
// families and its attributes, changing them, and splitting, packing, merging
// and describing one tablet; and the server text of a container's master.
//
// Each native that takes a table path opens the table for the one call (as the
// Java caller's user) and closes it again; opentable hands the open inode to
// Java instead. Failures are written, as positive codes, into the `error` field
// of the error-value object; messages from and to Java cross as serialized
// protocol-buffer messages in byte arrays.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/cid_cache.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/dbserver.pb.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniTableAdmin;
// Tablets asked for by one lookup of gettablets and of the schema-refresh walk.
constexpr int kTabletsPerLookup = 50;

VelClient* ClientOf(jlong clntPtr) {
  return reinterpret_cast<VelClient*>(static_cast<intptr_t>(clntPtr));
}

int Positive(int code) { return code < 0 ? -code : code; }

// Writes a failure (made positive) and, for 136, the rest of the path.
void Report(JNIEnv* env, jobject errorValue, int code, const std::string* trailpath = nullptr) {
  if (code == 0) return;
  char* trail = trailpath != nullptr && !trailpath->empty() ? strdup(trailpath->c_str()) : nullptr;
  FillErrorAndTrailPath(env, Positive(code), errorValue, trail, nullptr);
}

// "host:port" of the master of cid, cut to 63 characters; false (and the
// lookup's result in *rc, 0 when it found no host name) when there is none.
bool MasterText(VelClient* client, uint32_t cid, std::string* text, int* rc) {
  const char* master = nullptr;
  uint16_t port = 0;
  *rc = client->cidCache().GetHostsPortsForCid(cid, nullptr, nullptr, &master, &port);
  std::unique_ptr<char, decltype(&std::free)> owned(const_cast<char*>(master), &std::free);
  if (*rc != 0 || master == nullptr || master[0] == '\0') return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s:%d", master, static_cast<int>(port));
  *text = buf;
  return true;
}

// Parses a serialized message handed over by Java; false for a null array, one
// whose bytes cannot be taken, or bytes that do not parse.
template <class M>
bool ParseBytes(JNIEnv* env, jbyteArray a, M* m) {
  if (a == nullptr) return false;
  Bytes b(env, a);
  if (!b && env->GetArrayLength(a) != 0) return false;
  return m->ParseFromArray(b.get(), b.size());
}

// A new Java byte array holding the serialized message (null when it cannot be
// made).
jbyteArray Serialized(JNIEnv* env, const google::protobuf::MessageLite& m) {
  std::string s;
  if (!m.SerializeToString(&s)) return nullptr;
  return NewBytes(env, s.data(), s.size());
}

// The frame of the natives that take a table path: the caller's user, the
// table opened for the call, op(inode) run on it, the table closed, and op's
// failure reported.
template <class Op>
void WithTable(JNIEnv* env, VelClient* client, const char* path, jobject errorValue,
               jobject userInfo, Op op) {
  int rc = SetThreadUser(env, client, userInfo);
  if (rc != 0) {
    Report(env, errorValue, rc);
    return;
  }
  std::string trailpath;
  int err = 0;
  Inode* inode = OpenTable(client, path, &trailpath, &err);
  if (inode == nullptr) {
    Report(env, errorValue, err != 0 ? err : EINVAL, &trailpath);
    return;
  }
  rc = op(inode);
  client->Close(inode);
  Report(env, errorValue, rc);
}

// A column family's settings for the create and modify natives.
void ChangeColumnFamily(JNIEnv* env, jlong clntPtr, jstring jtpath, jstring jcfname,
                        jbyteArray jschfamily, jobject errorValue, jobject userInfo, bool create) {
  const char* what = create ? "CreateColumnFamily" : "ModifyColumnFamily";
  Utf path(env, jtpath);
  if (clntPtr == 0 || !path) {
    VELK_GTRACE(JniCommon, Err, "%s failed, could not get path name ", what);
    Report(env, errorValue, EINVAL);
    return;
  }
  Utf name(env, jcfname);
  if (!name) {
    VELK_GTRACE(JniCommon, Err, "%s failed, could not get column name ", what);
    Report(env, errorValue, EINVAL);
    return;
  }
  ColumnFamilyAttr attr;
  {
    Bytes b(env, jschfamily);
    if (jschfamily == nullptr || (!b && env->GetArrayLength(jschfamily) != 0)) {
      VELK_GTRACE(JniCommon, Err, "%s failed, could not get SchemaFamily", what);
      Report(env, errorValue, EINVAL);
      return;
    }
    if (!attr.ParseFromArray(b.get(), b.size())) {
      VELK_GTRACE(JniCommon, Err, "%s failed, schemaFamily could not be parsed.", what);
      Report(env, errorValue, EINVAL);
      return;
    }
  }
  VelClient* client = ClientOf(clntPtr);
  WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
    return create ? CreateColumnFamily(client, &inode->primaryFid(), name.get(), &attr)
                  : ModifyColumnFamily(client, &inode->primaryFid(), name.get(), &attr);
  });
}

// Gives every tablet of the table the schema version vn, walking the tablets in
// key order, kTabletsPerLookup a lookup. Failures end the walk unreported. A
// reply without tablets, or whose last tablet does not lie past the key asked
// for, also ends it (it would otherwise ask the same again for ever).
void RefreshAllTablets(VelClient* client, Inode* table, uint64_t vn) {
  std::string startKey;
  for (;;) {
    TabletLookupResponse resp;
    int rc =
        GetTabletsRPC(client, table->primaryFid(), StringRef(startKey), kTabletsPerLookup, &resp);
    if (rc != 0 || resp.status() != 0) {
      VELK_GTRACE(JniCommon, Err,
                  "ModifyTableAttr: tablet lookup from the key of %zu bytes failed, err %d",
                  startKey.size(), rc != 0 ? rc : static_cast<int>(resp.status()));
      return;
    }
    if (resp.desc_size() == 0) return;
    for (const TabletDesc& d : resp.desc()) {
      int err = SchemaRefresh(client, &d.fid(), vn);
      if (err != 0) {
        VELK_GTRACE(JniCommon, Err,
                    "ModifyTableAttr: schema refresh of tablet %u.%u.%u failed, err %d",
                    d.fid().cid(), d.fid().cinum(), d.fid().uniq(), err);
      }
    }
    const std::string& endKey = resp.desc(resp.desc_size() - 1).endkey();
    if (endKey.empty()) return;
    if (StringRef(endKey).cmp(StringRef(startKey)) <= 0) {
      VELK_GTRACE(JniCommon, Err,
                  "ModifyTableAttr: tablet lookup did not advance; refresh walk ended");
      return;
    }
    startKey = endKey;
  }
}

// The frame of the natives that name a tablet by fid text: 22 for a missing or
// empty or unparsable text; else op(fid)'s result. The messages differ only by
// the native's name, except where tabletstat words them its own way.
template <class Op>
void WithTabletFid(JNIEnv* env, jlong clntPtr, jstring fidname, jobject errorValue,
                   const char* what, const char* noFid, const char* emptyFid, Op op) {
  Utf text(env, fidname);
  int rc = 0;
  if (clntPtr == 0 || !text) {
    VELK_GTRACE(JniCommon, Err, "%s", noFid);
    rc = EINVAL;
  } else if (text.get()[0] == '\0') {
    VELK_GTRACE(JniCommon, Err, "%s", emptyFid);
    rc = EINVAL;
  } else {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI %s -- fid = %s", what, text.get());
    FidMsg fid;
    rc = createFidFromStr(text.get(), &fid);
    if (rc == 0) rc = op(ClientOf(clntPtr), fid);
  }
  if (rc != 0) FillErrorAndTrailPath(env, Positive(rc), errorValue, nullptr, nullptr);
  VELK_GTRACE(JniCommon, Debug, "-- Exit JNI %s-- %s, err %lld", what, text ? text.get() : "",
              static_cast<long long>(rc));
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkClient_opentable(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath,
                                                                  jobject errorValue,
                                                                  jobject userInfo) {
  return Guarded<jlong>(0, [&]() -> jlong {
    Utf path(env, jpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "OpenTable failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return 0;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI OpenTable -- %s", path.get());
    VelClient* client = ClientOf(clntPtr);
    int err = SetThreadUser(env, client, userInfo);
    Inode* inode = nullptr;
    if (err == 0) {
      std::string trailpath;
      inode = OpenTable(client, path.get(), &trailpath, &err);
      if (inode == nullptr) Report(env, errorValue, err != 0 ? err : EINVAL, &trailpath);
    } else {
      Report(env, errorValue, err);
    }
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", path.get(),
                static_cast<void*>(inode), static_cast<long long>(err));
    // The handle keeps the reference the open took, until closeFile.
    return static_cast<jlong>(reinterpret_cast<intptr_t>(inode));
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_createtable(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr,
    jbyteArray jaces, jint mode, jobjectArray jsplitKeys, jboolean needServerInfo,
    jobject errorValue, jobject userInfo) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    Utf path(env, jpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "CreateTable failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI CreateTable -- %s", path.get());
    VelClient* client = ClientOf(clntPtr);
    int err = 0;
    jstring result = nullptr;
    // Copies of the split keys; without an array the table is made in one piece.
    std::vector<std::string> keys;
    const bool preSplit = jsplitKeys != nullptr;
    if (preSplit) {
      const jsize n = env->GetArrayLength(jsplitKeys);
      for (jsize i = 0; i < n && err == 0; i++) {
        auto k = static_cast<jbyteArray>(env->GetObjectArrayElement(jsplitKeys, i));
        if (k == nullptr) {
          ClearPending(env);
          VELK_GTRACE(JniCommon, Err, "CreateTable failed, split key %d is missing",
                      static_cast<int>(i));
          err = EINVAL;
          break;
        }
        const jsize len = env->GetArrayLength(k);
        std::string key(static_cast<size_t>(len), '\0');
        if (len > 0) env->GetByteArrayRegion(k, 0, len, reinterpret_cast<jbyte*>(key.data()));
        env->DeleteLocalRef(k);
        keys.push_back(std::move(key));
      }
    }
    if (err == 0) err = SetThreadUser(env, client, userInfo);
    FidMsg pfid;
    VelClntFileAttr fattr;
    if (err == 0) {
      err = GetParentFid(client, path.get(), &pfid, &fattr);
      if (err != 0)
        VELK_GTRACE(JniCommon, Err, "CreateTable failed to get Parent fid for path %s", path.get());
    }
    if (err == 0 && fattr.fileType != FTDirectory) {
      VELK_GTRACE(JniCommon, Err, "CreateTable failed invalid parent path not a directory %s",
                  path.get());
      err = EINVAL;
    }
    const char* slash = std::strrchr(path.get(), '/');
    if (err == 0 && (slash == nullptr || slash[1] == '\0')) {
      VELK_GTRACE(JniCommon, Err, "CreateTable failed, Cannot set name for the table %s",
                  path.get());
      err = EINVAL;
    }
    Utf user(env, juser);
    if (err == 0 && juser != nullptr && !user) {
      // Never made as the calling identity in place of the named user.
      VELK_GTRACE(JniCommon, Err, "CreateTable failed, could not get user name");
      err = EINVAL;
    }
    TableAttr attr;
    TableAces aces;
    if (err == 0 && !ParseBytes(env, jattr, &attr)) {
      VELK_GTRACE(JniCommon, Err, "CreateTable failed, TableAttr could not be parsed.");
      err = EINVAL;
    }
    if (err == 0 && !ParseBytes(env, jaces, &aces)) {
      VELK_GTRACE(JniCommon, Err, "CreateTable failed, TableAces could not be parsed.");
      err = EINVAL;
    }
    FidMsg fid;
    if (err == 0) {
      if (preSplit) {
        std::vector<StringRef> refs(keys.begin(), keys.end());
        err = CreatePreSplitTableRPC(client, slash + 1, &pfid, user.get(), mode, &attr, &aces,
                                     refs.data(), static_cast<int>(refs.size()), &fid);
      } else {
        err = CreateTableRPC(client, slash + 1, &pfid, user.get(), mode, &attr, &aces, &fid);
      }
    }
    if (err == 0 && needServerInfo) {
      std::string text;
      int rc = 0;
      if (MasterText(client, fid.cid(), &text, &rc)) {
        result = NewString(env, text.c_str());
      } else {
        // The table exists: the missing server text is no failure of the call.
        VELK_GTRACE(JniCommon, Err, "CreateTable, Could not get server info for cid %u", fid.cid());
      }
    }
    Report(env, errorValue, err);
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI CreateTable -- %s, err %lld", path.get(),
                static_cast<long long>(err));
    return result;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_gettablets(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jstkey, jobject errorValue,
    jobject userInfo) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf path(env, jtpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "GetTablets failed, could not get path name");
      Report(env, errorValue, EINVAL);
      return nullptr;
    }
    std::string startKey;
    if (jstkey == nullptr) {
      VELK_GTRACE(JniCommon, Err, "GetTablets failed, could not get start key");
      Report(env, errorValue, EINVAL);
      return nullptr;
    }
    const jsize n = env->GetArrayLength(jstkey);
    startKey.resize(static_cast<size_t>(n));
    if (n > 0) env->GetByteArrayRegion(jstkey, 0, n, reinterpret_cast<jbyte*>(startKey.data()));
    VelClient* client = ClientOf(clntPtr);
    jbyteArray result = nullptr;
    WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
      TabletLookupResponse resp;
      int rc =
          GetTabletsRPC(client, inode->primaryFid(), StringRef(startKey), kTabletsPerLookup, &resp);
      if (rc == 0) rc = static_cast<int>(resp.status());
      if (rc == 0) result = Serialized(env, resp);
      return rc;
    });
    return result;
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_createcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  GuardedVoid([&] {
    ChangeColumnFamily(env, clntPtr, jtpath, jcfname, jschfamily, errorValue, userInfo, true);
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_modifycolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  GuardedVoid([&] {
    ChangeColumnFamily(env, clntPtr, jtpath, jcfname, jschfamily, errorValue, userInfo, false);
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_deletecolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jobject errorValue,
    jobject userInfo) {
  GuardedVoid([&] {
    Utf path(env, jtpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "DeleteColumnFamily failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return;
    }
    Utf name(env, jcfname);
    if (!name) {
      VELK_GTRACE(JniCommon, Err, "DeleteColumnFamily failed, could not get column name ");
      Report(env, errorValue, EINVAL);
      return;
    }
    VelClient* client = ClientOf(clntPtr);
    WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
      return DeleteColumnFamily(client, &inode->primaryFid(), name.get());
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_listcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jobject errorValue,
    jobject userInfo) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf path(env, jtpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "ListColumnFamily failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return nullptr;
    }
    VelClient* client = ClientOf(clntPtr);
    jbyteArray result = nullptr;
    WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
      if (wantAces) {
        ColumnFamilyScanResponse resp;
        int rc = ListColumnFamily(client, &inode->primaryFid(), true, &resp);
        if (rc == 0 && resp.ByteSizeLong() > 0) result = Serialized(env, resp);
        return rc;
      }
      // The schema as cached for the table, refreshed first.
      size_t len = 0;
      char* bytes = nullptr;
      GetSerializedSchemaBytes(inode, client, &len, &bytes);
      std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
      if (len > 0 && bytes != nullptr) result = NewBytes(env, bytes, len);
      return 0;
    });
    return result;
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_modifytableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jattr, jbyteArray jaces,
    jobject errorValue, jobject userInfo) {
  GuardedVoid([&] {
    Utf path(env, jtpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "ModifyTableAttr failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return;
    }
    TableAttr attr;
    TableAces aces;
    {
      Bytes b(env, jattr);
      if (jattr == nullptr || (!b && env->GetArrayLength(jattr) != 0)) {
        VELK_GTRACE(JniCommon, Err, "ModifyTableAttr failed, could not get AttrNameValue");
        Report(env, errorValue, EINVAL);
        return;
      }
      if (!attr.ParseFromArray(b.get(), b.size())) {
        VELK_GTRACE(JniCommon, Err, "ModifyTableAttr failed, Attr could not be parsed.");
        Report(env, errorValue, EINVAL);
        return;
      }
    }
    if (!ParseBytes(env, jaces, &aces)) {
      VELK_GTRACE(JniCommon, Err, "ModifyTableAttr failed, Aces could not be parsed.");
      Report(env, errorValue, EINVAL);
      return;
    }
    VelClient* client = ClientOf(clntPtr);
    WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
      uint64_t vn = 0;
      int rc = ModifyTableAttr(client, &inode->primaryFid(), &attr, &aces, &vn);
      // The change is made; the tablets learn of it as they can.
      if (rc == 0) RefreshAllTablets(client, inode, vn);
      return rc;
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_gettableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf path(env, jtpath);
    if (clntPtr == 0 || !path) {
      VELK_GTRACE(JniCommon, Err, "ListTableAttr failed, could not get path name ");
      Report(env, errorValue, EINVAL);
      return nullptr;
    }
    VelClient* client = ClientOf(clntPtr);
    jbyteArray result = nullptr;
    WithTable(env, client, path.get(), errorValue, userInfo, [&](Inode* inode) {
      GetTableSchemaResponse resp;
      int rc = GetTableAttr(client, &inode->primaryFid(), &resp);
      if (rc == 0) result = Serialized(env, resp);
      return rc;
    });
    return result;
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_splittableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError,
    jobject errorValue) {
  GuardedVoid([&] {
    WithTabletFid(env, clntPtr, fidname, errorValue, "splittableregion",
                  "splittableregion failed, could not get fid",
                  "splittableregion failed, invalid fid", [&](VelClient* c, const FidMsg& fid) {
                    return SplitTableRegion(c, &fid, ignoreRegionTooSmallError);
                  });
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_packtableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jint comtype, jobject errorValue) {
  GuardedVoid([&] {
    // A type that is no compaction type is refused by PackTableRegion (22).
    WithTabletFid(
        env, clntPtr, fidname, errorValue, "packtableregion",
        "packtableregion failed, could not get fid", "packtableregion failed, invalid fid",
        [&](VelClient* c, const FidMsg& fid) { return PackTableRegion(c, &fid, comtype); });
  });
}

JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_mergetableregion(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  GuardedVoid([&] {
    WithTabletFid(env, clntPtr, fidname, errorValue, "mergetableregion",
                  "mergetableregion failed, could not get fid",
                  "mergetableregion failed, invalid fid",
                  [&](VelClient* c, const FidMsg& fid) { return MergeTableRegion(c, &fid); });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_tabletstat(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    jbyteArray result = nullptr;
    WithTabletFid(env, clntPtr, fidname, errorValue, "tabletstat",
                  "tabletstat failed, could not extract fid",
                  "tabletstat failed, invalid fid, FID name length of 0",
                  [&](VelClient* c, const FidMsg& fid) {
                    TabletStatResponse resp;
                    int rc = TabletStat(c, &fid, &resp);
                    if (rc == 0) result = Serialized(env, resp);
                    return rc;
                  });
    return result;
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_getServerForCid(JNIEnv* env, jobject,
                                                                          jlong clntPtr, jint cid,
                                                                          jobject errorValue) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI getServerForCid -- %lld",
                static_cast<long long>(cid));
    if (clntPtr == 0) {
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    std::string text;
    int rc = 0;
    jstring result = nullptr;
    if (MasterText(ClientOf(clntPtr), static_cast<uint32_t>(cid), &text, &rc)) {
      result = NewString(env, text.c_str());
    } else {
      VELK_GTRACE(JniCommon, Err, "getServerForCid Could not get server info for cid %u",
                  static_cast<uint32_t>(cid));
      // The lookup's own result (-1: no such container); nothing when it
      // found the container without a host name.
      FillErrorAndTrailPath(env, rc, errorValue, nullptr, nullptr);
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getServerForCid -- %lld",
                static_cast<long long>(cid));
    return result;
  });
}

}  // extern "C"
