// Namespace natives of com.velk.fs.jni.VelkClient: create, open, remove,
// getattr, setattr, getStatus, mkdirs, rename, readdirplus, createSymlink and
// readlink. Each runs on the calling Java thread against the client handle it
// is given, reports its code (and, for a link into another cluster, the rest
// of the path there) through the caller's error-value object, and drops a
// path from the client's cache and tries once more when the file client finds
// the cached entry gone (2) or stale (116).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/attributes.h"
#include "client/backoff.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "jni/file_natives.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/common.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniNamespace;
// Characters of a symbolic link's target (a 4096-byte buffer with its zero).
constexpr size_t kSymNameMax = 4095;
// Bit of setattr's mask: the path text is a fid "cid.cinum.uniq".
constexpr int32_t kFidTextBit = 1024;

// Codes are compared with positive constants, so a result that may carry either sign is brought to
// one form first: -2 and 2 both become 2.
int Abs(int rc) { return rc < 0 ? -rc : rc; }
// The trace formats use %lld, and a variadic argument is not widened to what its format asks for,
// so the cast is made here.
long long LL(int rc) { return static_cast<long long>(rc); }
// Compares with positive codes, which is why getattr and setattr pass their results through Abs
// first. ENOENT counts as well, because an outdated cache entry can make an existing path seem
// gone.
bool Stale(int rc) { return rc == ENOENT || rc == ESTALE; }

// Hands code, trail path (for 136) and fid to the error value.
void Fill(JNIEnv* env, jobject errorValue, int code, const std::string& trail,
          const FidMsg* fid = nullptr) {
  // The trail goes out only with kErrCrossCluster; with another code a text left in it is held
  // back and null is passed. It is a strdup copy because FillErrorAndTrailPath frees what it gets.
  // The code itself is passed on with the sign it has.
  char* t = code == kErrCrossCluster && !trail.empty() ? strdup(trail.c_str()) : nullptr;
  FillErrorAndTrailPath(env, code, errorValue, t, fid);
}

// Whether a native fills EINVAL into its error value when its path string
// cannot be read.
enum class NullPath { kFill, kLeave };

// The checks of a native's path: false, traced and EINVAL filled, when the
// string cannot be read (noPath; filled only with kFill) or is empty (empty);
// else the native's entry (enter, with the path) is traced. The texts are
// literals of the natives.
bool PathUsable(JNIEnv* env, const Utf& path, jobject errorValue, NullPath nullPath,
                const char* noPath, const char* enter, const char* empty) {
  // enter is a format that gets the path as its one argument, so it must hold exactly one %s;
  // noPath and empty get no argument and must hold no conversion. An empty path is filled as
  // EINVAL with kLeave too, since that choice concerns an unreadable one alone.
  if (!path) {
    VELK_GTRACE(JniCommon, Err, noPath);
    if (nullPath == NullPath::kFill) Fill(env, errorValue, EINVAL, {});
    return false;
  }
  VELK_GTRACE(JniCommon, Debug, enter, path.get());
  if (path.size() == 0) {
    VELK_GTRACE(JniCommon, Err, empty);
    Fill(env, errorValue, EINVAL, {});
    return false;
  }
  return true;
}

// A path split at its last '/': the text before it and the text after it.
struct Split {
  // While this is false the other fields keep their defaults. An end of 0 therefore means that the
  // '/' is the first character only when ok is true.
  bool ok = false;
  size_t end = 0;  // index of the last '/'
  std::string parent;
  std::string last;
  std::string fromEnd;  // "/" and the last part
};

// "/a/b/c" gives end 4, parent "/a/b", last "c" and fromEnd "/c". "/c" gives end 0 and an empty
// parent; "/a/" gives an empty last and fromEnd "/". Without a '/' ok stays false, and the natives
// that split a path refuse it.
Split SplitAtLast(const char* path) {
  Split s;
  const char* e = std::strrchr(path, '/');
  if (e == nullptr) return s;
  s.ok = true;
  s.end = static_cast<size_t>(e - path);
  s.parent.assign(path, s.end);
  s.last = e + 1;
  s.fromEnd = e;
  return s;
}

// Widens one part of a fid to the type that %llu reads.
unsigned long long U(uint32_t v) { return v; }

}  // namespace

extern "C" {

// Finds or creates the parent, then creates the file, and returns the open inode as a handle, or
// 0. Java has to look at the handle and not at the code alone: when an existing file is taken over
// for overwrite or append, the handle is non-zero while the code filled in is still EEXIST.
JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkClient_create(
    JNIEnv* env, jobject, jlong cptr, jstring jpath, jint mask, jint mode, jboolean,
    jboolean append, jboolean overwrite, jshort replication, jlong blockSize, jboolean createParent,
    jobject errorValue, jobject userInfo) {
  return Guarded<jlong>(0, [&]() -> jlong {
    VelClient* client = ClientOf(cptr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kFill,
                    "Create failed, could not get path name", " -- Enter JNI Create -- %s",
                    "Create failed, invalid path, NULL string")) {
      return 0;
    }
    // These attributes describe the file to be created. The parent directories get mask, mode and
    // block size as separate arguments further down.
    VelClntFileAttr attr;
    attr.mask = mask;
    attr.mode = mode;
    attr.replication = static_cast<int16_t>(replication);
    attr.chunkSize = static_cast<uint64_t>(blockSize);
    attr.keytype = 0;
    attr.canCompress = true;

    Split sp = SplitAtLast(path.get());
    VELK_GTRACE(JniCommon, Debug, "start = %s, end = %s", path.get(),
                sp.ok ? sp.fromEnd.c_str() : "(none)");
    if (!sp.ok) {
      VELK_GTRACE(JniCommon, Err, "Create failed, invalid path %s, not absolute", path.get());
      Fill(env, errorValue, EINVAL, {});
      return 0;
    }
    // The user is set before the first request to the file client, and a failure ends the native
    // here with nothing created.
    int rc = SetThreadUser(env, client, userInfo);
    if (rc != 0) {
      Fill(env, errorValue, rc, {});
      return 0;
    }

    std::string trail;
    Inode* inode = nullptr;
    // One flag for the parent step and one for the create step: each allows a single extra pass,
    // so the loop body runs three times at most.
    bool parentRetried = false, createRetried = false;
    for (;;) {
      VELK_GTRACE(JniCommon, Debug, "parent = %s, end = %s", sp.parent.c_str(), sp.last.c_str());
      FidMsg parentFid;
      // Emptied on each pass, or text from an earlier pass could be reported or extended again.
      trail.clear();
      rc = Abs(client->TraverseAndCreateDirs(sp.parent.c_str(), nullptr, &trail, mask, mode,
                                             &parentFid, true, static_cast<uint64_t>(blockSize),
                                             createParent, nullptr));
      // The cache may hold an outdated parent, so it is dropped and the traversal repeated. If the
      // parent really is missing, the second pass brings ENOENT again and the test below ends the
      // loop.
      if (rc == ENOENT && !parentRetried) {
        parentRetried = true;
        client->DeletePathFromCache(sp.parent);
        continue;
      }
      if (rc != 0) {
        if (rc == EACCES || rc == kErrCrossCluster) {
          VELK_GTRACE(JniCommon, Debug, "create failed, parent mkdir error = %lld", LL(rc));
        } else {
          VELK_GTRACE(JniCommon, Err, "create failed, parent mkdir error = %lld", LL(rc));
        }
        // The traversal saw the parent alone, so its trail lacks the file's own part. For a path
        // "/l/d/f" the text "/f" is added.
        if (rc == kErrCrossCluster) trail += sp.fromEnd;
        break;
      }
      VelClntFileAttr resp;
      int err = 0;
      // The code arrives in err beside the inode, and one does not rule out the other: EEXIST can
      // come with an open inode. The branches below that do not hand the inode to Java therefore
      // close it.
      inode = client->Create(parentFid, sp.last.c_str(), attr, path.get(), &err, &resp, nullptr);
      rc = Abs(err);
      if (rc == 0) {
        VELK_GTRACE(JniCommon, Debug, "<VelkClient::create %s, inode %p", path.get(),
                    static_cast<void*>(inode));
        break;
      }
      if (rc == EEXIST) {
        // Taking over an existing file needs an open inode, a regular file and Java's wish to
        // overwrite or append. With append alone the content is kept; with both flags set the file
        // is truncated, as overwrite is tested by itself.
        if (inode != nullptr && resp.fileType == FTRegular && (overwrite || append)) {
          if (overwrite) {
            // The existing file becomes empty; a file that kept its old bytes
            // would be handed out as if it had been.
            VelClntFileAttr trunc;
            trunc.mask = BitMask::TruncateBit;
            trunc.canCompress = false;
            int trc = Abs(client->SetAttr(inode->primaryFid(), trunc));
            if (trc != 0) {
              VELK_GTRACE(JniCommon, Err, "Create failed for file %s, truncate error %s(%lld)",
                          path.get(), STRERROR(trc), LL(trc));
              // The truncation's code takes the place of EEXIST and the inode is cleared, so Java
              // gets handle 0 together with the reason that counts.
              client->Close(inode);
              inode = nullptr;
              rc = trc;
            }
          }
          break;
        }
        VELK_GTRACE(JniCommon, Err, "Create failed for file %s, it already exists %s", path.get(),
                    resp.fileType == FTDirectory ? "as a directory" : "");
        if (inode != nullptr) client->Close(inode);
        inode = nullptr;
        break;
      }
      // An inode that came with the error is closed before the next pass overwrites the pointer;
      // otherwise nothing would be left to close it with.
      if (inode != nullptr) {
        client->Close(inode);
        inode = nullptr;
      }
      // The outdated part may be the parent's fid, so the parent is dropped and both steps run
      // again, not the creation alone.
      if (Stale(rc) && !createRetried) {
        createRetried = true;
        client->DeletePathFromCache(sp.parent);
        continue;
      }
      break;
    }
    // Filled on success as well, where rc is 0.
    Fill(env, errorValue, rc, trail);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI Create -- %s", path.get());
    return HandleOf(inode);
  });
}

// On success the inode stays open and belongs to the returned Java object, through which it is
// closed later. Null is the result of each failure.
JNIEXPORT jobject JNICALL Java_com_velk_fs_jni_VelkClient_open(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring jpath, jint readWrite,
                                                               jobject errorValue,
                                                               jobject userInfo) {
  return Guarded<jobject>(nullptr, [&]() -> jobject {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kFill, "Open failed, could not get path name ",
                    " -- Enter JNI Open -- %s",
                    "Open failed, invalid path, path name length of 0")) {
      return nullptr;
    }
    int rc = SetThreadUser(env, client, userInfo);
    if (rc != 0) {
      Fill(env, errorValue, Abs(rc), {});
      return nullptr;
    }
    std::string trail;
    int err = 0;
    // A readWrite other than 0 asks for the write check, 0 for the read check.
    Inode* inode = client->Open(path.get(), &err, true, &trail,
                                readWrite != 0 ? WRITE_ACCESS_CHECK : READ_ACCESS_CHECK);
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI Open -- %s, inode %p, err %lld", path.get(),
                static_cast<void*>(inode), LL(err));
    // Filled before the test for a null inode, so that the code is not lost on the early return.
    // An open with code 0 leaves the error value untouched, unlike create.
    if (err != 0) Fill(env, errorValue, Abs(err), trail);
    if (inode == nullptr) return nullptr;
    jobject attrs = createInodeAttr(env, InodeAttrClass(), inode);
    // Without an object the host has no handle to close the file with.
    if (attrs == nullptr) client->Close(inode);
    return attrs;
  });
}

// Resolves the parent, then the entry by its name, and picks the removing call by the entry's
// type. The result is the code that is also filled in, except for an unreadable path, which
// returns -1 and fills EINVAL.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_remove(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jboolean recursive,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kFill,
                    "remove failed, could not get path name ", " -- Enter JNI remove -- %s",
                    "remove failed, invalid path, path name length of 0")) {
      return path ? EINVAL : -1;
    }
    Split sp = SplitAtLast(path.get());
    // Without a last part there is no entry to remove; a recursive remove of
    // "", "." or ".." would empty the parent (or its parent) itself.
    if (!sp.ok || sp.last.empty() || sp.last == "." || sp.last == "..") {
      VELK_GTRACE(JniCommon, Err, "remove failed, invalid path %s, no entry name", path.get());
      Fill(env, errorValue, EINVAL, {});
      return EINVAL;
    }
    int rc = SetThreadUser(env, client, userInfo);
    if (rc != 0) {
      Fill(env, errorValue, rc, {});
      return rc;
    }
    // Points into the characters held by path and tells LookupFid where to stop: for "/a/b/f" the
    // first lookup resolves "/a/b".
    const char* end = path.get() + sp.end;
    std::string trail;
    // The entry lookup and GetAttr have a retry each, so that one kind of failure does not use up
    // the chance of the other. A failed lookup of the parent is not retried.
    bool lookupRetried = false, attrRetried = false;
    for (;;) {
      FidMsg parentFid;
      trail.clear();
      // The parent is a directory: a final link on its way is followed.
      rc = client->LookupFid(path.get(), end, &trail, &parentFid, true, nullptr, nullptr, nullptr);
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %lld", path.get(),
                    LL(rc));
        if (rc == kErrCrossCluster) trail += sp.fromEnd;
        break;
      }
      FidMsg fid;
      VelClntFileAttr attr;
      // The name is looked up in parentFid and a final link is not followed, so removing a
      // symbolic link takes the link and leaves what it points to.
      rc = client->LookupFid(sp.last.c_str(), nullptr, nullptr, &fid, false, &parentFid, &attr,
                             nullptr);
      if (rc != 0) {
        // Either the entry or its parent may be outdated in the cache. Both are dropped, since a
        // new lookup through an old parent would give the same answer.
        if (Stale(rc) && !lookupRetried) {
          lookupRetried = true;
          client->DeletePathFromCache(path.get());
          client->DeletePathFromCache(sp.parent);
          continue;
        }
        VELK_GTRACE(JniCommon, Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path.get(),
                    STRERROR(rc), LL(rc));
        break;
      }
      // Attributes that came with the lookup save this extra call. If GetAttr finds the fid gone,
      // the path is dropped and the lookups run again, because asking again with the same fid
      // could not help.
      if (!attr.valid) {
        rc = client->GetAttr(fid, &attr, nullptr);
        if (rc != 0) {
          if (Stale(rc) && !attrRetried) {
            attrRetried = true;
            client->DeletePathFromCache(path.get());
            continue;
          }
          VELK_GTRACE(JniCommon, Err, "remove failed for file %s, Getattr rpc error, %s(%lld)",
                      path.get(), STRERROR(rc), LL(rc));
          break;
        }
      }
      // The type decides: a directory goes to Rmdirs or Rmdir by the recursive flag, and anything
      // else, a symbolic link included, is unlinked. The flag thus has no effect on a plain file.
      if (attr.fileType == FTDirectory) {
        if (recursive) {
          VELK_GTRACE(JniCommon, Debug, "remove: Dir %s, doing recursive rmdir", path.get());
          rc = client->Rmdirs(parentFid, sp.last.c_str());
        } else {
          VELK_GTRACE(JniCommon, Debug, "remove: Dir %s, doing non-recursive rmdir", path.get());
          rc = client->Rmdir(parentFid, sp.last.c_str());
        }
      } else {
        VELK_GTRACE(JniCommon, Debug, "remove: File %s", path.get());
        rc = client->Unlink(parentFid, sp.last.c_str());
      }
      // A recursive remove that failed part way has still removed entries.
      if (rc == 0 || (recursive && attr.fileType == FTDirectory)) {
        // PurgeFidCacheEntries takes a count and an array, hence the array of one. Without the
        // purge a later lookup could answer from the cache with the fid of a removed entry.
        const char* paths[1] = {path.get()};
        client->fidCache().PurgeFidCacheEntries(1, paths);
      }
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Err, "remove: File %s, rpc error, %s(%lld)", path.get(),
                    STRERROR(rc), LL(rc));
      }
      // Runs after a failed removal too, as a recursive one may have changed the tree before it
      // stopped.
      client->itab().Invalidate(&parentFid, false);
      break;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI remove -- %s", path.get());
    Fill(env, errorValue, rc, trail);
    return rc;
  });
}

// Looks the path up without following a final link, fetches the attributes if the lookup brought
// none, and builds the Java status object from them. Success and an unreadable path both leave the
// error value alone; a null result can therefore come without a code.
JNIEXPORT jobject JNICALL Java_com_velk_fs_jni_VelkClient_getattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean needSlashVelk, jstring authority,
    jobject errorValue, jobject userInfo) {
  return Guarded<jobject>(nullptr, [&]() -> jobject {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kLeave, "getattr failed, could not get name",
                    " -- Enter JNI getattr -- %s",
                    "getattr failed, invalid path, path name length of 0")) {
      return nullptr;
    }
    int rc = SetThreadUser(env, client, userInfo);
    if (rc != 0) {
      Fill(env, errorValue, Abs(rc), {});
      return nullptr;
    }
    std::string trail;
    FidMsg fid;
    VelClntFileAttr attr;
    // Stays null for anything but a symbolic link, and also for a link whose text cannot be read.
    // getattr then still succeeds, with a status that has no target.
    jstring target = nullptr;
    bool retried = false;
    for (;;) {
      trail.clear();
      // Reset together with the trail, so that the fields and the valid flag of an earlier pass
      // are not taken for this pass's answer.
      attr = VelClntFileAttr();
      rc = client->LookupFid(path.get(), nullptr, &trail, &fid, false, nullptr, &attr, nullptr);
      // A failed lookup is final here; the retry below is for GetAttr. The trail needs no
      // addition, since this lookup covered the whole path.
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Debug, "getattr: File %s, LookupFid rpc error = %lld", path.get(),
                    LL(rc));
        break;
      }
      if (!attr.valid) {
        rc = client->GetAttr(fid, &attr, nullptr);
        if (rc != 0) {
          // The fid may have come from an outdated cache entry. Dropping the path makes the next
          // lookup find the fid anew.
          if (Stale(Abs(rc)) && !retried) {
            retried = true;
            client->DeletePathFromCache(path.get());
            continue;
          }
          VELK_GTRACE(JniCommon, Err, "getattr failed for file %s, rpc error %s(%lld)", path.get(),
                      STRERROR(rc), LL(rc));
          break;
        }
      }
      if (attr.fileType == FTSymlink) {
        std::string link;
        if (client->Readlink(fid, &link, kSymNameMax) == 0) target = NewString(env, link.c_str());
      }
      break;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getattr -- %s", path.get());
    if (rc != 0) {
      Fill(env, errorValue, Abs(rc), trail);
      return nullptr;
    }
    // authority may be null, and auth.get() then passes null on. auth has to live until the status
    // object has been built, as it owns the characters.
    Utf auth(env, authority);
    // The lookup returns the fid apart from the attributes, and createJNIFileStatus gets the
    // attributes alone, so the fid is put into them here.
    attr.fid = fid;
    jobject status = createJNIFileStatus(env, client, jpath, &attr, FileStatusClass(), target,
                                         needSlashVelk, path.get(), auth.get());
    if (target != nullptr) env->DeleteLocalRef(target);
    return status;
  });
}

// Prepares the attributes once, then finds the file and applies them, with one retry. The file is
// named by a path or, with the fid bit in the mask, by the text of a fid, in which case the path
// lookup is left out.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_setattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jint mask, jstring user, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean canCompress,
    jstring compressionName, jlong chunkSize, jboolean wireSecurityEnabled, jobject errorValue,
    jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kLeave, "setattr failed, could not get name",
                    " -- Enter JNI setattr -- %s",
                    "setattr failed, invalid path, path name length of 0")) {
      return path ? EINVAL : -1;
    }
    const bool byFid = (mask & kFidTextBit) != 0;
    int rc = SetThreadUser(env, client, userInfo);
    std::string trail;
    FidMsg fid;
    VelClntFileAttr attr;
    // Captures rc by reference: an exit stores its code in rc first and then returns finish(),
    // which traces, fills and returns that same code. With a fid no path was walked, so an empty
    // trail is passed.
    auto finish = [&]() -> jint {
      VELK_GTRACE(JniCommon, Debug, " -- Exit JNI setattr -- %s", path.get());
      Fill(env, errorValue, rc, byFid ? std::string() : trail);
      return rc;
    };
    if (rc != 0) return finish();
    if (byFid) {
      rc = createFidFromStr(path.get(), &fid);
      if (rc != 0) return finish();
    }
    // -1 stays in the field whose Java string is null. The names are turned into ids before the
    // file is touched, so an unknown user or group ends the native with nothing changed.
    attr.uid = -1;
    attr.gid = -1;
    if (user != nullptr) {
      uid_t uid = 0;
      rc = GetUid(env, user, &uid);
      if (rc != 0) return finish();
      attr.uid = static_cast<int32_t>(uid);
    }
    if (group != nullptr) {
      gid_t gid = 0;
      rc = GetGid(env, group, &gid);
      if (rc != 0) return finish();
      attr.gid = static_cast<int32_t>(gid);
    }
    attr.compressorType = 0;
    // A failure is reported as -1, whatever GetCompressionId returned. A null name is no failure
    // and leaves the type at 0.
    if (compressionName != nullptr &&
        GetCompressionId(env, compressionName, &attr.compressorType) != 0) {
      rc = -1;
      return finish();
    }
    attr.keytype = 0;
    attr.mtime = static_cast<uint64_t>(mtime);
    attr.atime = static_cast<uint64_t>(atime);
    attr.chunkSize = static_cast<uint64_t>(chunkSize);
    attr.replication = static_cast<int16_t>(replication);
    attr.mode = mode;
    attr.canCompress = canCompress;
    attr.wireSecurityEnabled = wireSecurityEnabled;
    // The fid bit has a meaning for this native alone and is taken out before the mask goes to
    // SetAttr: 1025 becomes 1.
    attr.mask = mask & ~kFidTextBit;
    VELK_GTRACE(JniCommon, Debug, "setattr: File %s, mode %o", path.get(),
                static_cast<unsigned>(mode));
    bool retried = false;
    for (;;) {
      if (!byFid) {
        trail.clear();
        // The final link is followed only when the mode changes.
        rc = client->LookupFid(path.get(), nullptr, &trail, &fid, mode != -1, nullptr, nullptr,
                               nullptr);
        if (rc != 0) {
          VELK_GTRACE(JniCommon, Debug, "setattr: File %s, LookupFid rpc error = %lld", path.get(),
                      LL(rc));
          break;
        }
      }
      rc = client->SetAttr(fid, attr);
      // The retry is for paths: the entry is dropped and the lookup finds a new fid. With a fid
      // given by Java there is no cached path behind it, and a second try would send the same
      // request again.
      if (rc != 0 && !byFid && Stale(Abs(rc)) && !retried) {
        retried = true;
        client->DeletePathFromCache(path.get());
        continue;
      }
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Err, "setattr failed for file %s, %s(%lld)", path.get(),
                    STRERROR(rc), LL(rc));
      }
      break;
    }
    return finish();
  });
}

// The figures come from the client's cid cache. No path, user or error value takes part, so null
// is the one sign of failure that Java gets.
JNIEXPORT jobject JNICALL Java_com_velk_fs_jni_VelkClient_getStatus(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  return Guarded<jobject>(nullptr, [&]() -> jobject {
    VelClient* client = ClientOf(clntPtr);
    uint64_t capacity = 0, used = 0;
    client->cidCache().getDiskStatus(&capacity, &used);
    return createJNIFsStatus(env, capacity, used);
  });
}

// Creates the directory through one traversal call that takes the parent and the last part
// separately. The result is the code that is also filled in. An unreadable path gives EINVAL here,
// where remove returns -1.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_mkdirs(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jint mask, jint mode,
                                                              jboolean compress, jlong chunkSize,
                                                              jobject errorValue, jboolean needFid,
                                                              jboolean createParent,
                                                              jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kFill, "mkdirs failed, could not get name",
                    " -- Enter JNI mkdirs -- %s",
                    "mkdirs failed, invalid path, path name length of 0")) {
      return EINVAL;
    }
    Split sp = SplitAtLast(path.get());
    if (!sp.ok) {
      VELK_GTRACE(JniCommon, Err, "mkdirs failed, invalid path %s, not absolute", path.get());
      Fill(env, errorValue, EINVAL, {});
      return EINVAL;
    }
    // For "/a" the text before the '/' is empty, so the root is named explicitly; "/a/b" keeps
    // "/a".
    const std::string parent = sp.end == 0 ? std::string("/") : sp.parent;
    int rc = SetThreadUser(env, client, userInfo);
    std::string trail;
    FidMsg fid;
    bool retried = false;
    // When the user could not be set the loop is skipped, and the code still passes through the
    // same trace, fill and return at the end.
    if (rc == 0) {
      for (;;) {
        // "/a/b/" splits into the parent "/a/b" and an empty last part. The child passed is then
        // null, so that no entry with an empty name is asked for.
        trail.clear();
        // A path ending with '/' names the directory itself.
        rc = Abs(client->TraverseAndCreateDirs(
            parent.c_str(), sp.last.empty() ? nullptr : sp.last.c_str(), &trail, mask, mode, &fid,
            compress, static_cast<uint64_t>(chunkSize), createParent, nullptr));
        if (rc == 0) {
          VELK_GTRACE(
              JniCommon, Debug,
              "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %llu.%llu.%llu, "
              "chunkSize = %llu",
              path.get(), compress ? "true" : "false", static_cast<unsigned>(mask),
              static_cast<unsigned>(mode), U(fid.cid()), U(fid.cinum()), U(fid.uniq()),
              static_cast<unsigned long long>(chunkSize));
          break;
        }
        // rc has already been through Abs, so it can be tested directly. The parent is dropped
        // because the traversal may have started from an outdated entry for it.
        if (Stale(rc) && !retried) {
          retried = true;
          client->DeletePathFromCache(parent);
          continue;
        }
        if (rc == kErrCrossCluster) {
          VELK_GTRACE(JniCommon, Debug, "mkdirs failed for %s, error %lld", path.get(), LL(rc));
          // Without a last part the traversal covered the whole path, and adding fromEnd would put
          // a lone "/" behind the trail.
          if (!sp.last.empty()) trail += sp.fromEnd;
        } else {
          VELK_GTRACE(JniCommon, Err, "mkdirs failed for %s, error %lld", path.get(), LL(rc));
        }
        break;
      }
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI mkdirs -- %s", path.get());
    // The directory's fid goes out only when Java asked for it; otherwise Fill gets null in its
    // place.
    Fill(env, errorValue, rc, trail, needFid ? &fid : nullptr);
    return rc;
  });
}

// Rename works with a parent fid and a name on each side, so the source's parent is resolved but
// not the source itself. An unreadable path gives -1 both as the result and as the code filled in;
// an empty one gives EINVAL.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_rename(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jsrc, jstring jdst,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Utf src(env, jsrc);
    Utf dst(env, jdst);
    if (!src || !dst) {
      VELK_GTRACE(JniCommon, Err, "rename failed, could not get name");
      Fill(env, errorValue, -1, {});
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI rename -- %s <-> %s", src.get(), dst.get());
    int rc = 0;
    std::string trail;
    // From here on errors are collected in rc and leave through the one exit at the end. The later
    // steps test rc first, so the first error is the one reported.
    if (src.size() == 0) {
      VELK_GTRACE(JniCommon, Err, "rename failed, invalid source, NULL source path name");
      rc = EINVAL;
    } else if (dst.size() == 0) {
      VELK_GTRACE(JniCommon, Err, "rename failed, invalid destination, NULL destination path name");
      rc = EINVAL;
    }
    // Both texts are non-null at this point, and an empty one just gives ok false, so the split
    // needs no test of rc.
    Split s = SplitAtLast(src.get());
    Split d = SplitAtLast(dst.get());
    if (rc == 0 && (!s.ok || !d.ok)) {
      VELK_GTRACE(JniCommon, Err, "rename failed, %s or %s is not absolute", src.get(), dst.get());
      rc = EINVAL;
    }
    if (rc == 0) rc = SetThreadUser(env, client, userInfo);
    bool retried = false;
    if (rc == 0) {
      for (;;) {
        trail.clear();
        FidMsg srcParent, dstParent;
        // Resolves the text before the source's last '/', following a final link there because a
        // directory is wanted.
        rc = client->LookupFid(src.get(), src.get() + s.end, &trail, &srcParent, true, nullptr,
                               nullptr, nullptr);
        if (rc != 0) {
          VELK_GTRACE(JniCommon, Debug, "rename: File %s, LookupFid rpc error = %lld", src.get(),
                      LL(rc));
          // Only the parent was walked, so the source's own name is added to make the trail name
          // the source.
          if (rc == kErrCrossCluster) trail += s.fromEnd;
          break;
        }
        FidMsg dstFid;
        VelClntFileAttr dstAttr;
        std::string newName;
        // A failure of this lookup is no error, since a destination that does not exist yet is an
        // ordinary case. Renaming "/a/f" to "/b" ends as "/b/f" when "/b" is a directory or a link
        // to one, and as "/b" otherwise. The trail is not collected here because the result may be
        // ignored.
        if (client->LookupFid(dst.get(), nullptr, nullptr, &dstFid, true, nullptr, &dstAttr,
                              nullptr) == 0 &&
            dstAttr.fileType == FTDirectory) {
          // Into that directory, under the source's own name.
          dstParent = dstFid;
          newName = s.last;
        } else {
          // In the plain case the destination's parent has to exist already: no directories are
          // created, and a failure here ends the rename.
          rc = client->LookupFid(dst.get(), dst.get() + d.end, &trail, &dstParent, true, nullptr,
                                 nullptr, nullptr);
          if (rc != 0) {
            if (rc == kErrCrossCluster) {
              VELK_GTRACE(JniCommon, Debug, "rename: File %s, LookupFid rpc error = %lld",
                          dst.get(), LL(rc));
            } else {
              VELK_GTRACE(JniCommon, Err, "rename: File %s, LookupFid rpc error = %lld", dst.get(),
                          LL(rc));
            }
            break;
          }
          newName = d.last;
        }
        VELK_GTRACE(JniCommon, Debug,
                    "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu",
                    s.last.c_str(), newName.c_str(), U(srcParent.cid()), U(srcParent.cinum()),
                    U(srcParent.uniq()), U(dstParent.cid()), U(dstParent.cinum()),
                    U(dstParent.uniq()));
        rc = client->Rename(srcParent, dstParent, s.last.c_str(), newName.c_str());
        if (rc == 0) {
          // The source path is gone and the destination may have stood for another file before.
          // Both are purged, or a lookup could still answer with the old fids.
          const char* paths[2] = {src.get(), dst.get()};
          client->fidCache().PurgeFidCacheEntries(2, paths);
          break;
        }
        // The second pass repeats the lookups from the start, the test for a destination directory
        // included, because the fids of the first pass cannot be relied on any more.
        if (Stale(Abs(rc)) && !retried) {
          retried = true;
          client->DeletePathFromCache(src.get());
          continue;
        }
        VELK_GTRACE(JniCommon, Debug, "rename: file %s, errno %lld", src.get(), LL(rc));
        break;
      }
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI rename -- ");
    Fill(env, errorValue, rc, trail);
    return rc;
  });
}

// Works in two phases: the whole directory is read into entries, then each entry becomes a Java
// status object. The retry belongs to the first phase, so no Java object exists yet when it starts
// over. In the second phase a problem with one link or one status does not fail the listing unless
// a Java exception is pending.
JNIEXPORT jobjectArray JNICALL Java_com_velk_fs_jni_VelkClient_readdirplus(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean showVols, jboolean needSlashVelk,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) {
  return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kFill,
                    "readdirplus failed: Could not get name", " -- Enter JNI readdirplus -- %s",
                    "readdirplus failed, invalid path, path name length of 0")) {
      return nullptr;
    }
    int rc = SetThreadUser(env, client, userInfo);
    if (rc != 0) {
      Fill(env, errorValue, rc, {});
      return nullptr;
    }
    std::string trail;
    FidMsg dirFid;
    std::vector<VelClntFileAttr> entries;
    bool retried = false;
    for (;;) {
      trail.clear();
      // A failed read may have left part of the list behind; without this the second pass could
      // deliver those entries twice.
      entries.clear();
      // The path may itself name a fid. dirFid is then taken from the text, and no lookup is made.
      if (!getFidFromName(path.get(), path.size(), &dirFid)) {
        rc = client->LookupFid(path.get(), nullptr, &trail, &dirFid, true, nullptr, nullptr,
                               nullptr);
        if (rc != 0) {
          VELK_GTRACE(JniCommon, Debug,
                      "readdirplus: LookupFid rpc failed for dir %s, error = %lld", path.get(),
                      LL(rc));
          break;
        }
      }
      rc = client->ReaddirPlus(dirFid, path.get(), &entries, showVols, showHidden, true);
      // Only the directory read is retried; a failed lookup has already left the loop above.
      if (rc != 0 && Stale(Abs(rc)) && !retried) {
        retried = true;
        client->DeletePathFromCache(path.get());
        continue;
      }
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Err, "readdirplus failed for dir %s, error = %s(%lld)", path.get(),
                    STRERROR(rc), LL(rc));
      }
      break;
    }
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Debug, " -- Exit JNI readdirplus -- %s", path.get());
      Fill(env, errorValue, rc, trail);
      return nullptr;
    }

    // A Java array's length is a signed 32-bit number, so more than 2147483647 entries could not
    // be cast to jsize. That case and a null class both give a null array and share the branch of
    // a failed allocation.
    jclass statusClass = FileStatusClass();
    auto array = statusClass == nullptr || entries.size() > 0x7fffffff
                     ? nullptr
                     : static_cast<jobjectArray>(env->NewObjectArray(
                           static_cast<jsize>(entries.size()), statusClass, nullptr));
    if (array == nullptr) {
      // A failed NewObjectArray leaves an exception pending. It is cleared, so Java gets a null
      // result and not that exception.
      ClearPending(env);
      VELK_GTRACE(JniCommon, Err,
                  "readdirplus failed, could not create new object array for dir %s", path.get());
      return nullptr;
    }
    Utf auth(env, authority);
    const std::string dir = path.get();
    // Keeps the join to a single '/': "/" and "a" give "/a", "/d" and "a" give "/d/a", and so do
    // "/d/" and "a".
    const bool slashEnd = !dir.empty() && dir.back() == '/';
    for (size_t i = 0; i < entries.size(); ++i) {
      VelClntFileAttr& e = entries[i];
      const std::string child = slashEnd ? dir + e.name : dir + "/" + e.name;
      VELK_GTRACE(JniCommon, Debug,
                  "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj", child.c_str(),
                  static_cast<long long>(e.fileType));
      jstring target = nullptr;
      if (e.fileType == FTSymlink) {
        // The link itself, found by its name in the listed directory.
        FidMsg linkFid;
        // The name is resolved relative to dirFid without following the link, which gives the fid
        // that Readlink needs. If either call fails, target stays null and the entry is listed
        // without one.
        int lrc = client->LookupFid(e.name.c_str(), nullptr, nullptr, &linkFid, false, &dirFid,
                                    nullptr, nullptr);
        if (lrc != 0) {
          VELK_GTRACE(JniCommon, Debug,
                      "readdirplus: LookupFid rpc failed for dir %s, error = %lld", child.c_str(),
                      LL(lrc));
        } else {
          std::string link;
          if (client->Readlink(linkFid, &link, kSymNameMax) == 0) {
            target = NewString(env, link.c_str());
          }
        }
      }
      jstring childStr = NewString(env, child.c_str());
      jobject status = createJNIFileStatus(env, client, childStr, &e, statusClass, target,
                                           needSlashVelk, child.c_str(), auth.get());
      // The array was created with null elements, so the slot of an entry without a status stays
      // null and the others keep their positions. Java has to expect such gaps.
      if (status == nullptr) {
        VELK_GTRACE(JniCommon, Err,
                    "readdirplus failed, could not create JNIFileStatus object for %s",
                    child.c_str());
      } else {
        env->SetObjectArrayElement(array, static_cast<jsize>(i), status);
        env->DeleteLocalRef(status);
      }
      // Local references otherwise last until the native returns. With several for each entry, a
      // large directory would fill the virtual machine's reference table.
      if (childStr != nullptr) env->DeleteLocalRef(childStr);
      if (target != nullptr) env->DeleteLocalRef(target);
      // The entry is not read again, so its data need not be kept while the rest of the list is
      // turned into objects.
      e = VelClntFileAttr();
      // Tested after the references are deleted, as DeleteLocalRef is among the calls JNI allows
      // while an exception is pending. The exception is left pending, so Java sees it and not the
      // null.
      if (env->ExceptionCheck()) {
        // The status constructor threw: no further JNI calls but to return.
        env->DeleteLocalRef(array);
        return nullptr;
      }
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI readdirplus -- %s", path.get());
    return array;
  });
}

// Nothing is returned, so Java learns the outcome from the error value, which gets 0 on success.
// jsrc is the path of the new link and jtarget the text it is to hold; the target is handed on
// without being split or looked up.
JNIEXPORT void JNICALL Java_com_velk_fs_jni_VelkClient_createSymlink(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtarget, jstring jsrc, jboolean createParent,
    jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) {
  GuardedVoid([&] {
    VelClient* client = ClientOf(clntPtr);
    Utf target(env, jtarget);
    if (!target) {
      VELK_GTRACE(JniCommon, Err, "Open failed, Could not get target name");
      Fill(env, errorValue, EINVAL, {});
      return;
    }
    Utf link(env, jsrc);
    if (!link) {
      VELK_GTRACE(JniCommon, Err,
                  "Open failed, Could not get the character represention of the symlink name from "
                  "Java");
      Fill(env, errorValue, EINVAL, {});
      return;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI CreateSymlink -- %s -> %s", link.get(),
                target.get());
    // The link's path alone is tested for emptiness, because its last part becomes the name of the
    // new entry.
    if (link.size() == 0) {
      VELK_GTRACE(JniCommon, Err, "createsymlink failed, invalid path, path name length of 0");
      Fill(env, errorValue, EINVAL, {});
      return;
    }
    int rc = SetThreadUser(env, client, userInfo);
    // Needs no valid user: the split works on the text alone, and its result is used only while rc
    // is 0.
    Split sp = SplitAtLast(link.get());
    if (rc == 0) {
      VELK_GTRACE(JniCommon, Debug, "start = %s, end = %s", link.get(),
                  sp.ok ? sp.fromEnd.c_str() : "(none)");
      if (!sp.ok) {
        VELK_GTRACE(JniCommon, Err, "createsymlink failed, invalid path %s, not absolute",
                    link.get());
        rc = EINVAL;
      }
    }
    std::string trail;
    bool retried = false;
    if (rc == 0) {
      for (;;) {
        VELK_GTRACE(JniCommon, Debug, "parent = %s, end = %s", sp.parent.c_str(), sp.last.c_str());
        trail.clear();
        FidMsg parentFid;
        // The null child makes this resolve the link's parent, which createSymlink then takes as a
        // fid. mask, mode and chunkSize concern directories created on the way, not the link.
        rc = client->TraverseAndCreateDirs(sp.parent.c_str(), nullptr, &trail, mask, mode,
                                           &parentFid, true, static_cast<uint64_t>(chunkSize),
                                           createParent, nullptr);
        if (rc != 0) {
          if (Abs(rc) == kErrCrossCluster) {
            VELK_GTRACE(JniCommon, Debug,
                        "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                        link.get(), LL(rc));
            // The traversal ended at the parent, so the link's own part is added to the trail for
            // the other cluster.
            trail += sp.fromEnd;
          } else {
            VELK_GTRACE(JniCommon, Err,
                        "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld",
                        link.get(), LL(rc));
          }
          break;
        }
        rc = client->createSymlink(parentFid, target.get(), sp.last.c_str());
        // A repeat of createSymlink alone would use the same parent fid, so the pass starts over
        // with the traversal.
        if (rc != 0 && Stale(Abs(rc)) && !retried) {
          retried = true;
          // The parent's fid came from the cache: a stale one goes too.
          client->DeletePathFromCache(link.get());
          client->DeletePathFromCache(sp.parent);
          continue;
        }
        if (rc != 0) {
          VELK_GTRACE(JniCommon, Err, "createsymlink failed for file %s, rpc error %s(%lld)",
                      link.get(), STRERROR(rc), LL(rc));
        }
        break;
      }
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI CreateSymlink -- ");
    Fill(env, errorValue, rc, trail);
  });
}

// Returns the text a symbolic link holds, or null. It takes no user information, so SetThreadUser
// is not called here as it is in the other natives that take a path. An unreadable path leaves the
// error value alone.
JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_readlink(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring jpath,
                                                                   jobject errorValue) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    VelClient* client = ClientOf(clntPtr);
    Utf path(env, jpath);
    if (!PathUsable(env, path, errorValue, NullPath::kLeave,
                    "readlink failed, could not get path name", " -- Enter JNI readlink -- %s",
                    "readlink failed, invalid path, path name length of 0")) {
      return nullptr;
    }
    std::string trail;
    jstring result = nullptr;
    bool retried = false;
    int rc = 0;
    for (;;) {
      trail.clear();
      FidMsg fid;
      // The final link is not followed; otherwise the fid would be that of the file it points to,
      // and there would be no link text to read.
      rc = client->LookupFid(path.get(), nullptr, &trail, &fid, false, nullptr, nullptr, nullptr);
      if (rc != 0) {
        VELK_GTRACE(JniCommon, Debug,
                    "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
                    path.get(), STRERROR(rc), LL(rc));
        break;
      }
      std::string target;
      rc = client->Readlink(fid, &target, kSymNameMax);
      if (rc == 0) {
        result = NewString(env, target.c_str());
        VELK_GTRACE(JniCommon, Debug, " -- Exit JNI readlink -- ");
        break;
      }
      // A failed lookup has ended the loop above. Here the lookup worked but its fid turned out to
      // be outdated, so the path is dropped and resolved once more.
      if (Stale(Abs(rc)) && !retried) {
        retried = true;
        client->DeletePathFromCache(path.get());
        continue;
      }
      VELK_GTRACE(JniCommon, Err, "readlink failed for file %s, rpc error %s(%lld)", path.get(),
                  STRERROR(rc), LL(rc));
      break;
    }
    // Reached on success as well, so the error value then gets 0 beside the returned text.
    Fill(env, errorValue, rc, trail);
    return result;
  });
}

}  // extern "C"
