// Key-value store natives: com.velk.kvstore.KvStoreClient (a client straight to
// one file server: create, find, key type and removal of stores) and the
// lookupkv and scankvgivenfid natives of com.velk.fs.jni.VelkClient (one key,
// or one batch of keys, through an ordinary client). Messages cross the Java
// boundary serialised.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "com_velk_kvstore_KvStoreClient.h"
#include "common/trace.h"
#include "jni/file_natives.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/startup.h"
#include "proto/fileserver.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniKv;

// The file server a KvStoreClient opened without an address talks to.
constexpr uint32_t kDefaultRootCid = 1;
constexpr uint32_t kDefaultFsIp = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kDefaultFsPort = 5660;
constexpr const char* kDefaultFsHost = "localhost";

constexpr int kStatusFull = 28;  // a full scan batch: more may follow

// The basic start of the library, once, when init has not run: 0 or the
// start's error (any error: a client over a half-started library would only
// fail later).
int EnsureBasicStart() {
  // The acquire load lets calls after the start skip the mutex. It is repeated under the lock
  // because another thread may have finished the start while this one waited; without the second
  // test both would run BasicStart.
  if (clientInit.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> g(ClientInitMutex());
  if (clientInit.load(std::memory_order_acquire)) return 0;
  return BasicStart();
}

// A client in direct form against one file server, or 0.
jlong OpenDirect(JNIEnv* env, jstring cluster, uint32_t rootCid, uint32_t ip, uint32_t port,
                 const char* host) {
  // A null cluster is allowed and reaches GetClient as a null name. A cluster that is given but
  // cannot be read ends in 0, so that it is not taken for the null case.
  Utf name(env, cluster);
  if (cluster != nullptr && !name) return 0;
  const uint64_t noCldb = 0;
  VelClient* c =
      VelClient::GetClient(name.get(), &noCldb, 1, rootCid, ip, port, host, nullptr, false);
  return HandleOf(c);
}

// Splits path at its last '/': false when there is none.
bool SplitLast(const std::string& path, std::string* parent, std::string* name) {
  // "/a/b/s" splits at index 4 into "/a/b" and "s". "/s" gives an empty parent and "/a/" an empty
  // name, and both return true. Without a '/' the outputs are left untouched.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  *parent = path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

// b is tested first, so a null or unreadable array counts as a parse failure and its null pointer
// does not reach ParseFromArray.
template <class M>
bool ParseBytes(const Bytes& b, M* m) {
  return b && m->ParseFromArray(b.get(), b.size());
}

// Null means that the message did not serialise or that Java could not make the array; lookupkv
// and scankvgivenfid report both as ENOMEM. The length is passed along because serialised bytes
// may contain zeros.
template <class M>
jbyteArray Serialised(JNIEnv* env, const M& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return nullptr;
  return NewBytes(env, out.data(), out.size());
}

// Heap text of a trail path for FillErrorAndTrailPath, which frees it; null
// when there is none.
char* TrailCopy(const std::string& trail) {
  return trail.empty() ? nullptr : strdup(trail.c_str());
}

}  // namespace

extern "C" {

// ---- com.velk.kvstore.KvStoreClient ----

JNIEXPORT jlong JNICALL Java_com_velk_kvstore_KvStoreClient_OpenClient(JNIEnv* env, jobject,
                                                                       jstring cluster) {
  return Guarded<jlong>(0, [&]() -> jlong {
    if (EnsureBasicStart() != 0) return 0;
    return OpenDirect(env, cluster, kDefaultRootCid, kDefaultFsIp, kDefaultFsPort, kDefaultFsHost);
  });
}

// The host text is read before the library is started, but the address and port are checked after
// it, so a malformed address still leaves the library started. Problems before the start go to
// stderr, those after it to the trace.
JNIEXPORT jlong JNICALL Java_com_velk_kvstore_KvStoreClient_OpenClientWithCid(
    JNIEnv* env, jobject, jstring cluster, jint rootCid, jstring fsH, jint fsPort) {
  return Guarded<jlong>(0, [&]() -> jlong {
    if (fsH == nullptr) {
      std::fprintf(stderr, "Invalid hostname\n");
      return 0;
    }
    Utf host(env, fsH);
    if (!host) {
      std::fprintf(stderr, "Failed to extract hostname\n");
      return 0;
    }
    if (EnsureBasicStart() != 0) return 0;
    // Only a dotted address: no name is looked up.
    in_addr addr{};
    if (inet_pton(AF_INET, host.get(), &addr) != 1) {
      VELK_GTRACE(JniCommon, Err, "Could not get IP address for host %s", host.get());
      return 0;
    }
    // The port is a signed Java int, so its range is tested before the cast to unsigned, where -1
    // would turn into 4294967295.
    if (fsPort <= 0 || fsPort > 65535) {
      VELK_GTRACE(JniCommon, Err, "Invalid port %lld for host %s", static_cast<long long>(fsPort),
                  host.get());
      return 0;
    }
    return OpenDirect(env, cluster, static_cast<uint32_t>(rootCid), ntohl(addr.s_addr),
                      static_cast<uint32_t>(fsPort), host.get());
  });
}

// Gives back a client taken by one of the two open natives. Zero, their failure result, is
// ignored, so Java may close a handle that was never opened. The handle must not be used
// afterwards.
JNIEXPORT void JNICALL Java_com_velk_kvstore_KvStoreClient_CloseClient(JNIEnv*, jobject,
                                                                       jlong clntPtr) {
  GuardedVoid([&] {
    if (clntPtr != 0) VelClient::PutClient(ClientOf(clntPtr));
  });
}

JNIEXPORT void JNICALL Java_com_velk_kvstore_KvStoreClient_setNoDelete(JNIEnv*, jobject,
                                                                       jlong clntPtr, jint cid,
                                                                       jboolean val) {
  GuardedVoid([&] { ClientOf(clntPtr)->cidCache().setNoDelete(static_cast<uint32_t>(cid), val); });
}

// The parent directory is found or created first, then the store is created under its fid. The
// result is 0 or the code of the step that failed; EINVAL also stands for an escaped C++
// exception.
JNIEXPORT jint JNICALL Java_com_velk_kvstore_KvStoreClient_create(JNIEnv* env, jobject, jlong cptr,
                                                                  jstring path, jint mode,
                                                                  jint keytype) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    Utf p(env, path);
    if (!p) {
      VELK_GTRACE(JniCommon, Err, "Create failed, could not get path name");
      return EINVAL;
    }
    std::string parent, name;
    if (!SplitLast(p.get(), &parent, &name)) {
      VELK_GTRACE(JniCommon, Err, "Create failed, %s has no parent directory", p.get());
      return EINVAL;
    }
    VELK_GTRACE(JniCommon, Debug, "parent = %s child string = %s", parent.c_str(),
                std::strrchr(p.get(), '/'));
    VelClient* c = ClientOf(cptr);
    FidMsg parentFid;
    // The null child asks for the parent path alone. Missing directories get the store's own mode,
    // mask 0, compression on and chunk size 0, and they stay in place if CreateKvStore fails
    // afterwards.
    int rc = c->TraverseAndCreateDirs(parent.c_str(), nullptr, nullptr, 0, mode, &parentFid, true,
                                      0, true, nullptr);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "create failed for file %s, parent mkdir error %lld", p.get(),
                  static_cast<long long>(rc));
      return rc;
    }
    VelClntFileAttr attr;
    attr.mode = mode;
    attr.keytype = keytype;
    attr.canCompress = true;
    attr.compressorType = 0;
    return c->CreateKvStore(&parentFid, name.c_str(), &attr);
  });
}

// Answers with the store's primary fid, serialised as gettype and scankvgivenfid take it. A
// failure is a plain null: there is no error value to put err into.
JNIEXPORT jbyteArray JNICALL Java_com_velk_kvstore_KvStoreClient_lookup(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring path) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf p(env, path);
    if (!p) {
      VELK_GTRACE(JniCommon, Err, "Open failed, could not get path name");
      return nullptr;
    }
    VelClient* c = ClientOf(clntPtr);
    int err = 0;
    Inode* inode = c->Open(p.get(), &err, false, nullptr, NO_ACCESS_CHECK);
    if (inode == nullptr) return nullptr;
    // The fid belongs to the open inode, so it is serialised before Close, which then runs whether
    // or not the array could be made.
    jbyteArray out = Serialised(env, inode->primaryFid());
    c->Close(inode);
    return out;
  });
}

// 0 is the answer for a fid that does not parse, a failed GetAttr and an escaped C++ exception. No
// path is looked up, so there is no cache entry to drop and no retry.
JNIEXPORT jint JNICALL Java_com_velk_kvstore_KvStoreClient_gettype(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jbyteArray fid) {
  return Guarded<jint>(0, [&]() -> jint {
    Bytes b(env, fid);
    FidMsg f;
    if (!ParseBytes(b, &f)) {
      VELK_GTRACE(JniCommon, Err, "Gettype failed, fid could not be parsed.");
      return 0;
    }
    VelClntFileAttr attr;
    int rc = ClientOf(clntPtr)->GetAttr(f, &attr, nullptr);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "Gettype failed, Getattr error %s(%lld)", STRERROR(rc),
                  static_cast<long long>(rc));
      return 0;
    }
    return attr.keytype;
  });
}

// Finds the parent, then the entry in it, checks the entry's type and unlinks it. An unreadable
// path or an escaped C++ exception gives -1; other failures give EINVAL or the client's code.
JNIEXPORT jint JNICALL Java_com_velk_kvstore_KvStoreClient_remove(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring path) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf p(env, path);
    if (!p) {
      VELK_GTRACE(JniCommon, Err, "remove failed, could not get path name ");
      return -1;
    }
    const char* file = p.get();
    const char* slash = std::strrchr(file, '/');
    if (slash == nullptr) {
      VELK_GTRACE(JniCommon, Err, "remove failed, %s has no parent directory", file);
      return EINVAL;
    }
    const std::string parentPath(file, static_cast<size_t>(slash - file));
    const char* name = slash + 1;
    VelClient* c = ClientOf(clntPtr);
    // Each flag allows one more pass for its own kind of failure, so the loop body runs three
    // times at most.
    bool lookupRetried = false;
    bool attrRetried = false;
    for (;;) {
      FidMsg parentFid;
      // The second argument marks where the path ends: for "/a/b/s" this call resolves "/a/b", and
      // the next one looks up "s" relative to parentFid. slash and name point into p's characters,
      // so p must outlive the loop.
      int rc = c->LookupFid(file, slash, nullptr, &parentFid, false, nullptr, nullptr, nullptr);
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %lld", file,
                    static_cast<long long>(rc));
        return rc;
      }
      FidMsg fid;
      VelClntFileAttr attr;
      rc = c->LookupFid(name, nullptr, nullptr, &fid, false, &parentFid, &attr, nullptr);
      if (rc != 0) {
        // An outdated parent in the cache can make an existing entry seem gone, so both paths are
        // dropped before the lookups start again.
        if ((rc == ENOENT || rc == ESTALE) && !lookupRetried) {
          lookupRetried = true;
          c->DeletePathFromCache(file);
          c->DeletePathFromCache(parentPath);
          continue;
        }
        VELK_GTRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", file,
                    STRERROR(rc), static_cast<long long>(rc));
        return rc;
      }
      if (attr.valid == 0) {
        rc = c->GetAttr(fid, &attr, nullptr);
        if (rc != 0) {
          if ((rc == ENOENT || rc == ESTALE) && !attrRetried) {
            attrRetried = true;
            c->DeletePathFromCache(file);
            continue;
          }
          VELK_GTRACE(JniCommon, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)",
                      file, STRERROR(rc), static_cast<long long>(rc));
          return rc;
        }
      }
      if (attr.fileType != FTKvstore) {
        // Nothing is removed: the caller named something else.
        VELK_GTRACE(JniCommon, Err, "remove failed for file %s, it is not a kvstore.", file);
        return EINVAL;
      }
      VELK_GTRACE(JniCommon, Debug, "remove: File %s", file);
      rc = c->Unlink(parentFid, name);
      if (rc == 0) {
        // Without the purge a later lookup of this path could answer from the cache with the
        // removed store's fid.
        c->fidCache().PurgeFidCacheEntries(1, &file);
      } else {
        VELK_GTRACE(JniCommon, Err, "remove: File %s, rpc error, %s(%lld)", file, STRERROR(rc),
                    static_cast<long long>(rc));
      }
      c->itab().Invalidate(&parentFid, false);
      VELK_GTRACE(JniCommon, Debug, " -- Exit JNI remove -- %s", file);
      return rc;
    }
  });
}

// ---- com.velk.fs.jni.VelkClient: lookupkv, scankvgivenfid ----

JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_lookupkv(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jpath,
                                                                      jbyteArray jkey,
                                                                      jobject errorValue) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf path(env, jpath);
    Bytes keyBytes(env, jkey);
    KvStoreKey key;
    int err = 0;
    // The chain lets the key be parsed only once its bytes are there, and the first failed check
    // decides. Each failure ends in EINVAL before the client handle is used.
    if (!path) {
      VELK_GTRACE(JniCommon, Err, "LookupKV failed, could not get path name ");
      err = EINVAL;
    } else if (!keyBytes) {
      VELK_GTRACE(JniCommon, Err, "LookupKV failed, could not get key ");
      err = EINVAL;
    } else if (!key.ParseFromArray(keyBytes.get(), keyBytes.size())) {
      VELK_GTRACE(JniCommon, Err, "LookupKV failed, KvStoreKey could not be parsed.");
      err = EINVAL;
    }
    if (err != 0) {
      FillErrorAndTrailPath(env, err, errorValue, nullptr, nullptr);
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug, " --- Enter JNI LookupKV -- %s", path.get());
    VelClient* c = ClientOf(clntPtr);
    std::string trail;
    // Any key-value store, a table or not; its key decides the rest.
    Inode* inode = c->Open(path.get(), &err, false, &trail, NO_ACCESS_CHECK);
    jbyteArray out = nullptr;
    if (inode != nullptr) {
      if (inode->Attrs().fileType != FTKvstore) {
        VELK_GTRACE(JniCommon, Err, "LookupKV failed, %s is not a key-value store", path.get());
        err = EINVAL;
      } else {
        // Two codes can report a failure: the result of the call and the status inside the
        // response. With a result of 0 and a status of 2, err becomes 2 and no bytes are returned.
        KvstoreLookupResponse resp;
        FidMsg fid = inode->primaryFid();
        err = c->LookupKV(&fid, &key, &resp);
        if (err == 0) err = resp.status();
        if (err == 0) {
          out = Serialised(env, resp);
          if (out == nullptr) err = ENOMEM;
        }
      }
      c->Close(inode);
    }
    // A negative code is turned round first, so -22 is reported as 22. On success the error value
    // is left untouched.
    if (err != 0) {
      FillErrorAndTrailPath(env, err < 0 ? -err : err, errorValue, TrailCopy(trail), nullptr);
      return nullptr;
    }
    return out;
  });
}

// The store is named by its fid, so no path is looked up and no inode opened. The end key is
// optional: a null array sends the scan out without one, while an array that is given but
// unreadable is an error.
JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_scankvgivenfid(
    JNIEnv* env, jobject, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
    jobject errorValue) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Bytes fidBytes(env, jfid);
    Bytes startBytes(env, jstkey);
    Bytes endBytes(env, jenkey);
    FidMsg fid;
    KvStoreKey start, end;
    const char* bad = nullptr;
    if (!fidBytes) {
      bad = "ScanKV failed, could not get Fid.";
    } else if (!startBytes) {
      bad = "ScanKV failed, could not get start key ";
    } else if (jenkey != nullptr && !endBytes) {
      bad = "ScanKV failed, could not get end key ";
    } else if (!fid.ParseFromArray(fidBytes.get(), fidBytes.size())) {
      bad = "ScanKV failed, fid could not be parsed.";
    } else if (!start.ParseFromArray(startBytes.get(), startBytes.size())) {
      bad = "ScanKV failed, start key could not be parsed.";
    } else if (jenkey != nullptr && !end.ParseFromArray(endBytes.get(), endBytes.size())) {
      bad = "ScanKV failed, end key could not be parsed.";
    }
    if (bad != nullptr) {
      VELK_GTRACE(JniCommon, Err, "%s", bad);
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug, " --- Enter JNI ScanKV --%llu.%llu.%llu",
                static_cast<unsigned long long>(fid.cid()),
                static_cast<unsigned long long>(fid.cinum()),
                static_cast<unsigned long long>(fid.uniq()));
    KvstoreScanResponse resp;
    int err =
        ClientOf(clntPtr)->ScanKVBatch(&fid, &start, jenkey != nullptr ? &end : nullptr, &resp);
    // A status of 28 leaves err at 0 and goes to Java inside the response; a status of 2 becomes
    // err 2 and the response is dropped.
    if (err == 0 && resp.status() != 0 && resp.status() != kStatusFull) err = resp.status();
    jbyteArray out = nullptr;
    if (err == 0) {
      // The caller reads status, hasMore and cookie to go on.
      out = Serialised(env, resp);
      if (out == nullptr) err = ENOMEM;
    }
    if (err != 0) {
      FillErrorAndTrailPath(env, err < 0 ? -err : err, errorValue, nullptr, nullptr);
      return nullptr;
    }
    return out;
  });
}

}  // extern "C"
