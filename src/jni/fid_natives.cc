// The fid natives of com.velk.fs.jni.VelkClient, for hosts that already know
// fids (and often the servers of a container): open a file by its fid or by
// name under a parent fid, create a file or a directory path under a parent
// fid, remove a name under a parent fid, list the servers of a container.
// Failures are never Java exceptions: the error value's `error` receives the
// code (always positive), and the result is null, 0 or the code.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "common/errors.h"
#include "jni/file_natives.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/common.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniFid;

// Stores the code, made positive, in the error value; returns it.
int Report(JNIEnv* env, jobject errorValue, int err) {
  // Either sign is accepted: 17 and -17 both come out as 17. Callers that compare or return a code
  // use the value given back here, so the method's result and the error value agree.
  const int code = err < 0 ? -err : err;
  FillErrorAndTrailPath(env, code, errorValue, nullptr, nullptr);
  return code;
}

// A string argument's characters: false, with 22 reported and the matching
// text traced, when the string cannot be read or is empty.
bool Usable(JNIEnv* env, jobject errorValue, const Utf& s, const char* unreadable,
            const char* empty) {
  // This test has to come before the look at the first character, since an unreadable string has
  // no characters to look at.
  if (!s) {
    VELK_GTRACE(JniCommon, Err, unreadable);
    Report(env, errorValue, EINVAL);
    return false;
  }
  // Both refusals report the same 22 to Java; only the trace text tells an empty argument from an
  // unreadable one.
  if (s.get()[0] == '\0') {
    VELK_GTRACE(JniCommon, Err, empty);
    Report(env, errorValue, EINVAL);
    return false;
  }
  return true;
}

// The caller's identity and the parent fid: 0, or the code reported.
int UserAndFid(JNIEnv* env, VelClient* client, jobject userInfo, jobject errorValue,
               const char* fidText, FidMsg* fid) {
  // A null client is refused first because the identity step is handed the client. The natives
  // that call this do so after their string checks and before their first file operation, and
  // return at once on a non-zero result, so *fid is used only after a successful parse.
  if (client == nullptr) return Report(env, errorValue, EINVAL);
  const int user = SetThreadUser(env, client, userInfo);
  if (user != 0) return Report(env, errorValue, user);
  const int rc = createFidFromStr(fidText, fid);
  // Whatever sign the parser uses, the caller sees 0 or a positive code, and the error value is
  // already filled. Callers must not report it a second time.
  return rc != 0 ? Report(env, errorValue, rc) : 0;
}

// The names of a relative path, split at '/' (empty ones, from a leading,
// doubled or trailing slash, are skipped); *trailingSlash tells whether the
// path ends with '/'.
std::vector<std::string> Components(const char* path, bool* trailingSlash) {
  std::vector<std::string> out;
  std::string cur;
  // For example, "a//b/" gives the names a and b with *trailingSlash true, while "/" gives no
  // names at all, also with *trailingSlash true. Callers therefore have to check for an empty list
  // before they use the last name.
  for (const char* p = path; *p != '\0'; p++) {
    if (*p == '/') {
      // A moved-from string is valid but its content is unspecified, so the clear that follows is
      // what makes it empty again for the next name.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  // The last name has no slash after it unless the path ends in one, so the loop has not stored it
  // yet.
  if (!cur.empty()) out.push_back(std::move(cur));
  const size_t n = std::char_traits<char>::length(path);
  *trailingSlash = n > 0 && path[n - 1] == '/';
  return out;
}

// Creates (or finds) the directory name under *parent, which becomes it; 0,
// with *existed telling it was there already, or the error. A name that
// exists but is not a directory is an error (17).
int MkdirStep(VelClient* client, FidMsg* parent, const std::string& name, jint mask, jint mode,
              bool compress, jlong chunkSize, bool* existed) {
  FidMsg child;
  bool notDir = false;
  const int rc = client->Mkdir(*parent, name.c_str(), mask, mode, &child, compress,
                               static_cast<uint64_t>(chunkSize), nullptr, nullptr, &notDir);
  // EEXIST counts as success when the name is a directory, and child is then used as the fid of
  // that directory. On an error neither *parent nor *existed is touched, so the caller's position
  // in the path stays at the last directory that worked.
  if (rc != 0 && (rc != EEXIST || notDir)) return rc;
  *existed = rc == EEXIST;
  *parent = child;
  return 0;
}

// The InodeAttributes object of an opened file, or null; a file that cannot be
// handed to Java is closed again.
jobject AttributesOrClose(JNIEnv* env, VelClient* client, Inode* inode, jobject errorValue) {
  jobject attrs = createInodeAttr(env, InodeAttrClass(), inode);
  if (attrs == nullptr) {
    // Java closes a file through the handle inside the attributes object. Without that object
    // nobody would hold the handle, and the open file would stay open for good.
    client->Close(inode);
    // A constructor that threw leaves its exception for Java.
    if (!env->ExceptionCheck()) Report(env, errorValue, EINVAL);
  }
  return attrs;
}

std::string FidString(const FidMsg& fid) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", fid.cid(), fid.cinum(), fid.uniq());
  return text;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_velk_fs_jni_VelkClient_openFidWithParams(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jlongArray ipsArr, jlong chunkSize,
    jlong fileSize, jobject errorValue, jobject userInfo) {
  return Guarded<jobject>(nullptr, [&]() -> jobject {
    VelClient* client = ClientOf(clntPtr);
    Utf fidText(env, fidname);
    if (!Usable(env, errorValue, fidText, "openFidWithParams failed, could not extract fid",
                "openFidWithParams failed, invalid fid, FID name length of 0")) {
      return nullptr;
    }
    // The array's elements are passed to the client as a bare pointer, so this object has to stay
    // in scope until the open call has returned.
    Longs ips(env, ipsArr);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI openFidWithParams -- fid = %s, numIPs = %lld",
                fidText.get(), static_cast<long long>(ips.size()));
    FidMsg fid;
    if (UserAndFid(env, client, userInfo, errorValue, fidText.get(), &fid) != 0) return nullptr;
    int err = 0;
    // A jlong and a uint64_t have the same width, so the Java values are passed in place, bit for
    // bit, instead of being converted one by one.
    Inode* inode = client->OpenFidWithParams(fid, reinterpret_cast<const uint64_t*>(ips.get()),
                                             ips.size(), static_cast<uint64_t>(chunkSize),
                                             static_cast<uint64_t>(fileSize), &err);
    if (inode == nullptr) {
      VELK_GTRACE(JniCommon, Err, "openFidWithParams failed for fid %s, error %lld", fidText.get(),
                  static_cast<long long>(err));
      // A null file with err still 0 is reported as EIO. Otherwise Java would get null together
      // with an error code of 0 and could not tell that the open failed.
      Report(env, errorValue, err != 0 ? err : EIO);
      return nullptr;
    }
    jobject attrs = AttributesOrClose(env, client, inode, errorValue);
    // The inode may already have been closed by the step above, so its pointer is only printed
    // here and must not be followed.
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI openFidWithParams -- fid = %s, inode %p",
                fidText.get(), static_cast<void*>(inode));
    return attrs;
  });
}

JNIEXPORT jobject JNICALL Java_com_velk_fs_jni_VelkClient_openFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jlongArray ipsArr,
    jobject errorValue, jobject userInfo) {
  return Guarded<jobject>(nullptr, [&]() -> jobject {
    VelClient* client = ClientOf(clntPtr);
    Utf pfidText(env, pfidname);
    if (!Usable(env, errorValue, pfidText, "openFid failed, could not extract parent fid",
                "openFid failed, invalid fid, FID name length of 0")) {
      return nullptr;
    }
    Utf name(env, filename);
    // Both strings are checked before the identity is set and the fid is parsed, so a bad file
    // name is reported without any request having been made under the parent.
    if (!Usable(env, errorValue, name, "openFid failed, could not extract filename",
                "openFid failed, invalid file, file name length of 0")) {
      return nullptr;
    }
    Longs ips(env, ipsArr);
    VELK_GTRACE(JniCommon, Debug,
                " -- Enter JNI openFid -- parent fid = %s, file = %s, numIPs = %lld",
                pfidText.get(), name.get(), static_cast<long long>(ips.size()));
    FidMsg pfid;
    if (UserAndFid(env, client, userInfo, errorValue, pfidText.get(), &pfid) != 0) return nullptr;
    int err = 0;
    Inode* inode = client->OpenFid(pfid, name.get(), reinterpret_cast<const uint64_t*>(ips.get()),
                                   ips.size(), &err);
    if (inode == nullptr) {
      VELK_GTRACE(JniCommon, Err, "openFid failed for parent fid %s, file %s", pfidText.get(),
                  name.get());
      // As in openFidWithParams, a failure that carries no code becomes EIO, so the error value is
      // non-zero whenever the open itself gives null.
      Report(env, errorValue, err != 0 ? err : EIO);
      return nullptr;
    }
    jobject attrs = AttributesOrClose(env, client, inode, errorValue);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI openFid -- parent fid = %s, file = %s, inode %p",
                pfidText.get(), name.get(), static_cast<void*>(inode));
    return attrs;
  });
}

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkClient_createFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring filename, jint mask, jint mode,
    jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Guarded<jlong>(0, [&]() -> jlong {
    VelClient* client = ClientOf(clntPtr);
    Utf pfidText(env, pfidname);
    if (!Usable(env, errorValue, pfidText, "createFid failed, could not extract parent fid",
                "createFid failed, invalid fid, FID name length of 0")) {
      return 0;
    }
    Utf name(env, filename);
    if (!Usable(env, errorValue, name, "createFid failed, could not extract filename",
                "createFid failed, invalid file, file name length of 0")) {
      return 0;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI createFid -- parent fid %s, file %s",
                pfidText.get(), name.get());
    FidMsg parent;
    if (UserAndFid(env, client, userInfo, errorValue, pfidText.get(), &parent) != 0) return 0;
    // Used for the failures after the parent fid is known. It reports the code and yields 0, which
    // lets each of them be a single return statement.
    auto fail = [&](int err) -> jlong {
      Report(env, errorValue, err);
      VELK_GTRACE(JniCommon, Err, "createFid failed for pfid %s, file %s", pfidText.get(),
                  name.get());
      return 0;
    };
    bool trailingSlash = false;
    std::vector<std::string> parts = Components(name.get(), &trailingSlash);
    // A name made only of slashes ends here. The check also protects the lines below: size() - 1
    // would wrap around on an empty list, and back() would have no element to return.
    if (parts.empty()) return fail(EINVAL);
    // Every name before the last '/' is a directory, made with compression on.
    const size_t dirs = trailingSlash ? parts.size() : parts.size() - 1;
    bool existed = false;
    for (size_t i = 0; i < dirs; i++) {
      // Each step moves parent one level down, so the next name is made inside the directory just
      // handled. The file's own mask, mode and chunk size apply to the directories too. A failure
      // part way down leaves the directories made so far in place.
      const int rc = MkdirStep(client, &parent, parts[i], mask, mode, true, chunkSize, &existed);
      if (rc != 0) return fail(rc);
    }
    if (trailingSlash) {
      // The flag holds the answer of the last step only. With "a/b/", an existing a is fine as
      // long as b is new; an existing b gives 17.
      if (existed) return fail(EEXIST);
      VELK_GTRACE(JniCommon, Debug,
                  "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
                  pfidText.get(), name.get(), static_cast<void*>(nullptr), 0);
      // Success also answers 0 here, because a directory has no open file to hand out. The caller
      // can tell it from a failure only by the error value, which this path does not fill.
      return 0;
    }
    VelClntFileAttr fattr;
    fattr.mask = mask;
    fattr.mode = mode;
    fattr.chunkSize = static_cast<uint64_t>(chunkSize);
    VelClntFileAttr resp;
    int err = 0;
    // By now parent is the innermost directory of the path, no longer the fid the caller passed,
    // and only the last name is left to create.
    Inode* inode =
        client->Create(parent, parts.back().c_str(), fattr, nullptr, &err, &resp, nullptr);
    if (err != 0 || inode == nullptr) {
      // Also an object that exists already: its inode is not handed out.
      if (inode != nullptr) client->Close(inode);
      return fail(err != 0 ? err : EIO);
    }
    VELK_GTRACE(JniCommon, Debug,
                "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
                pfidText.get(), name.get(), static_cast<void*>(inode), 0);
    // From here on Java holds the open file and has to give the handle back to closeFile.
    return HandleOf(inode);
  });
}

JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_mkdirsFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring dirname, jint mask, jint mode,
    jboolean compress, jlong chunkSize, jobject errorValue, jobject userInfo) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    VelClient* client = ClientOf(clntPtr);
    Utf pfidText(env, pfidname);
    if (!Usable(env, errorValue, pfidText, "mkdirsFid failed, could not extract parent fid",
                "mkdirsFid failed, invalid fid, FID name length of 0")) {
      return nullptr;
    }
    Utf dir(env, dirname);
    if (!Usable(env, errorValue, dir, "mkdirsFid failed, could not extract dirname",
                "mkdirsFid failed, invalid directory, directory name length of 0")) {
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI mkdirsFid -- parent fid %s, dir %s",
                pfidText.get(), dir.get());
    FidMsg parent;
    if (UserAndFid(env, client, userInfo, errorValue, pfidText.get(), &parent) != 0) {
      return nullptr;
    }
    bool trailingSlash = false;
    std::vector<std::string> parts = Components(dir.get(), &trailingSlash);
    // A path of slashes only has no names and would otherwise skip the loop and answer with the
    // parent's own fid as if a directory had been made.
    int rc = parts.empty() ? EINVAL : 0;
    bool existed = false;
    for (size_t i = 0; rc == 0 && i < parts.size(); i++) {
      // The existed flag is not looked at in this method, so making a path that is already there
      // succeeds and gives the same fid. The first error ends the loop through rc and leaves the
      // earlier directories in place.
      rc = MkdirStep(client, &parent, parts[i], mask, mode, compress, chunkSize, &existed);
    }
    if (rc != 0) {
      const int code = Report(env, errorValue, rc);
      // The comparison uses the positive code from Report, not rc, whose sign is not fixed. This
      // one error is traced at Debug level to keep it out of the error trace; Java receives it
      // like the others.
      if (code == kErrCrossCluster) {
        VELK_GTRACE(JniCommon, Debug, "mkdirsFid failed for fid %s, dir %s, error %lld",
                    pfidText.get(), dir.get(), static_cast<long long>(code));
      } else {
        VELK_GTRACE(JniCommon, Err, "mkdirsFid failed for fid %s, dir %s, error %lld",
                    pfidText.get(), dir.get(), static_cast<long long>(code));
      }
      return nullptr;
    }
    // After the loop parent is the fid of the last directory in the path, which is the one the
    // caller asked for.
    const std::string text = FidString(parent);
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, fid %s",
                pfidText.get(), dir.get(), text.c_str());
    return NewString(env, text.c_str());
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_removeFid(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring pfidname,
                                                                 jstring dirname,
                                                                 jobject errorValue,
                                                                 jobject userInfo) {
  return Guarded<jint>(EINVAL, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Utf pfidText(env, pfidname);
    // A string that cannot be read fails the call like an empty one.
    if (!Usable(env, errorValue, pfidText, "removeFid failed, could not extract parent fid",
                "removeFid failed, invalid parent fid, FID name length of 0")) {
      return EINVAL;
    }
    // A null name is allowed: the file client then empties the parent directory.
    Utf dir(env, dirname);
    // The test is on the Java argument, because null and "" must stay apart: null asks for the
    // parent to be emptied, while an empty name is refused with 22. Passing "" on as null would
    // delete far more than the caller named.
    if (dirname != nullptr &&
        !Usable(env, errorValue, dir, "removeFid failed, could not extract dirname",
                "removeFid failed, invalid directory, directory name length of 0")) {
      return EINVAL;
    }
    const char* dirText = dirname != nullptr ? dir.get() : nullptr;
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI removeFid -- parent fid %s, dir %s",
                pfidText.get(), dirText);
    FidMsg parent;
    // The code has already been reported and made positive, so it is returned as it is.
    if (int rc = UserAndFid(env, client, userInfo, errorValue, pfidText.get(), &parent)) return rc;
    int rc = client->Rmdirs(parent, dirText);
    if (rc != 0) {
      // From here rc is the positive code, which is what the comparison below, the trace and the
      // result all rely on.
      rc = Report(env, errorValue, rc);
      if (rc == kErrCrossCluster) {
        VELK_GTRACE(JniCommon, Debug, "removeFid failed for %s, error %lld",
                    dirText != nullptr ? dirText : pfidText.get(), static_cast<long long>(rc));
      } else {
        VELK_GTRACE(JniCommon, Err, "removeFid failed for %s, error %lld",
                    dirText != nullptr ? dirText : pfidText.get(), static_cast<long long>(rc));
      }
    }
    VELK_GTRACE(JniCommon, Debug, "-- Exit JNI removeFid -- parent fid %s, err %lld",
                pfidText.get(), static_cast<long long>(rc));
    return rc;
  });
}

JNIEXPORT jlongArray JNICALL Java_com_velk_fs_jni_VelkClient_getFidServers(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jint cid) {
  return Guarded<jlongArray>(nullptr, [&]() -> jlongArray {
    VelClient* client = ClientOf(clntPtr);
    // This method has no error value to fill. A null client, a failed lookup, an empty list and a
    // failed allocation all look the same to Java: null.
    if (client == nullptr) return nullptr;
    // Going through uint32_t first keeps a large container id from being printed as a negative
    // number; a Java -1 shows as 4294967295.
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI getFidServers -- cid %lld",
                static_cast<long long>(static_cast<uint32_t>(cid)));
    std::vector<uint64_t> servers;
    if (client->cidCache().GetIpPortsForCid(static_cast<uint32_t>(cid), &servers) != 0 ||
        servers.empty()) {
      return nullptr;
    }
    const auto n = static_cast<jsize>(servers.size());
    jlongArray out = env->NewLongArray(n);
    if (out == nullptr) {
      // A failed allocation leaves an OutOfMemoryError pending. It is cleared so that Java sees a
      // plain null result.
      ClearPending(env);
      VELK_GTRACE(JniCommon, Err, "getFidServers failed for cid %lld, could not create Long array",
                  static_cast<long long>(static_cast<uint32_t>(cid)));
      return nullptr;
    }
    // The JNI call wants jlong elements, so the list is copied with each value's bits kept; a
    // value with the top bit set appears negative in Java. The call then copies them into the Java
    // array, so this vector may go at return.
    std::vector<jlong> values(servers.begin(), servers.end());
    env->SetLongArrayRegion(out, 0, n, values.data());
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getFidServers -- cid %lld, servers %lld",
                static_cast<long long>(static_cast<uint32_t>(cid)), static_cast<long long>(n));
    return out;
  });
}

}  // extern "C"
