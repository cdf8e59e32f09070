/*
 * Turns the file client's C++ records into Java objects through JNI, and converts compression
 * names and fid text on the way in. The three object builders follow one path: get the constructor
 * through CtorOnce, make the strings or arrays they need, call NewObject, then drop the local
 * references made here. The constructor ids are process-wide state, filled on first use and only
 * read afterwards. The text converters report failure by return code and leave no partial result
 * in their output.
 */
#include "jni/file_status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/vel_client.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/common.pb.h"

namespace velk::fs::jni {

namespace {

constexpr uint16_t kFile = FileId::JniFileStatus;

// The letters must agree in number, order and width with the arguments of the NewObject call in
// createJNIFileStatus. NewObject is variadic, so the C++ compiler does not catch a mismatch; a
// change to the Java constructor has to be made in both places.
constexpr const char* kFileStatusSig =
    "(JZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;ZLjava/lang/String;IIILjava/lang/String;IIIIZ)V";
// Two string arrays (names, hosts), the master string, offset and length, the three fid numbers,
// then the disk block count, in the order createJNIBlockLocation passes them.
constexpr const char* kBlockLocationSig =
    "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V";
constexpr const char* kFsStatusSig = "(JJJ)V";

// The status path: the cluster prefix and the caller's text, at most this many
// characters.
constexpr size_t kMaxStatusPath = 4095;
// A replica's "host:port" text, with its terminating zero.
constexpr size_t kHostPortBuf = 64;

// Null means not looked up successfully yet. Once a slot is filled, CtorOnce ignores its class
// argument, so every call using the same slot has to pass the same class.
std::atomic<jmethodID> g_fileStatusCtor{nullptr};
std::atomic<jmethodID> g_blockLocationCtor{nullptr};
std::atomic<jmethodID> g_fsStatusCtor{nullptr};

// The constructor of cls, found once for the process under ClientInitMutex;
// null (the lookup's error cleared) when the class has none of that signature.
jmethodID CtorOnce(JNIEnv* env, std::atomic<jmethodID>* slot, jclass cls, const char* sig) {
  // The acquire load pairs with the release store below, so once the slot is filled callers get
  // the id without taking the mutex.
  jmethodID id = slot->load(std::memory_order_acquire);
  if (id != nullptr) return id;
  std::lock_guard<std::mutex> g(ClientInitMutex());
  // Another thread may have filled the slot while this one waited for the mutex, so it is read
  // again before the lookup.
  id = slot->load(std::memory_order_acquire);
  if (id != nullptr) return id;
  id = env->GetMethodID(cls, "<init>", sig);
  // A failed lookup is not stored: the slot stays null and the next call tries again.
  if (ClearPending(env) || id == nullptr) return nullptr;
  slot->store(id, std::memory_order_release);
  return id;
}

// Accepts null, so the builders can clean up without checking which strings were made.
void DeleteLocal(JNIEnv* env, jobject o) {
  if (o != nullptr) env->DeleteLocalRef(o);
}

// Gives 64-bit values the exact type that %llu expects in the variadic trace calls.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Frees the host names (when asked) on every way out of the block builder.
struct HostNameRelease {
  std::vector<char*>* names;
  bool free;
  // Slots already freed and nulled by the block builder's loop do no harm here, since free accepts
  // null.
  ~HostNameRelease() {
    if (!free || names == nullptr) return;
    for (char*& n : *names) {
      std::free(n);
      n = nullptr;
    }
  }
};

// One unsigned decimal number of at most 32 bits at *p, which moves past it.
bool ParseU32(const char** p, uint32_t* out) {
  // Parsing runs on a copy, so on failure neither *p nor *out has changed. At least one digit is
  // required; signs and spaces are refused, while leading zeros pass.
  const char* s = *p;
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967295" is accepted, "4294967296" is refused at its last
    // digit.
    if (v > 0xffffffffull) return false;
    ++s;
  }
  *out = static_cast<uint32_t>(v);
  *p = s;
  return true;
}

}  // namespace

jobject createJNIFileStatus(JNIEnv* env, VelClient* client, jstring path,
                            const VelClntFileAttr* attr, jclass fileStatusClass, jstring sympath,
                            bool needSlashVelk, const char* pathname, const char* auth) {
  VELK_GTRACE(JniCommon, Debug, " -- Enter createJNIFileStatus -- ");
  if (attr == nullptr || fileStatusClass == nullptr) return nullptr;
  jmethodID ctor = CtorOnce(env, &g_fileStatusCtor, fileStatusClass, kFileStatusSig);
  if (ctor == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Could not find JNIFileStatus constructor");
    std::fputs("Could not find JNIFileStatus constructor", stderr);
    return nullptr;
  }

  // A missing owner, group or compression name is only traced; the status is still built, with
  // null in that place.
  jstring owner = GetUserName(env, static_cast<uid_t>(attr->uid));
  if (owner == nullptr) {
    VELK_GTRACE(JniCommon, Err, "createJNIFileStatus failed, could not get uidstr for uid %llu",
                U(static_cast<uint32_t>(attr->uid)));
  }
  jstring group = GetGroupName(env, static_cast<gid_t>(attr->gid));
  if (group == nullptr) {
    VELK_GTRACE(JniCommon, Err, "createJNIFileStatus failed, could not get gidstr for gid %llu",
                U(static_cast<uint32_t>(attr->gid)));
  }
  jstring compression = GetCompressionName(env, attr->compressorType);
  if (compression == nullptr) {
    VELK_GTRACE(JniCommon, Err,
                "createJNIFileStatus failed, could not get comrpessionTypeStr for "
                "compressionType %llu",
                U(attr->compressorType));
  }

  // A file without volume attributes reports a null volume name and zeros for the volume's
  // numbers.
  jstring volName = nullptr;
  uint32_t volCid = 0, volCinum = 0, volUniq = 0;
  int volLinkType = 0;
  if (attr->volAttr.has_value()) {
    const VelClntVolAttr& v = *attr->volAttr;
    if (v.volName.has_value()) volName = NewString(env, v.volName->c_str());
    volCid = v.cid;
    volCinum = v.cinum;
    volUniq = v.uniq;
    volLinkType = static_cast<int>(v.volLinkAttrType);
  }

  // The caller's authority when it names one, else the client's (a global
  // reference the client keeps for its life).
  jstring authority = nullptr;
  // Records who owns the reference: a string made here is a local reference to delete below, while
  // the client's is global and must not go to DeleteLocalRef.
  bool ownAuthority = false;
  if (auth != nullptr && auth[0] != '\0') {
    authority = NewString(env, auth);
    ownAuthority = true;
  } else if (client != nullptr) {
    authority = static_cast<jstring>(client->authority());
  }

  // The caller's own path reference is passed through and not deleted, unless a new string
  // replaces it below.
  jstring statusPath = path;
  bool ownPath = false;
  if (needSlashVelk) {
    // With a prefix of "/velk/c1/" and a pathname of "a/b" the result is "/velk/c1/a/b". Without a
    // client the pathname stands alone.
    std::string full = client != nullptr ? client->clusterPathSlash() : std::string();
    if (pathname != nullptr) full += pathname;
    if (full.size() > kMaxStatusPath) full.resize(kMaxStatusPath);
    statusPath = NewString(env, full.c_str());
    ownPath = true;
  }

  const bool isDir = attr->fileType == FTDirectory;
  // A key-value file counts as a table only if its subtype says so too; other subtypes give false.
  const bool isTable = attr->fileType == FTKvstore && attr->filesubType == FSTKvTable;
  // Java has no unsigned types here, so large values arrive negative: a replication of 0xffff
  // becomes -1, and a mode of 0x81a4 arrives as the short -32348, which Java has to mask with
  // 0xffff. The fid numbers likewise turn negative above 0x7fffffff.
  jobject status = env->NewObject(
      fileStatusClass, ctor, static_cast<jlong>(attr->fileSize), static_cast<jboolean>(isDir),
      static_cast<jboolean>(isTable), static_cast<jint>(static_cast<int16_t>(attr->replication)),
      static_cast<jlong>(attr->chunkSize), static_cast<jlong>(attr->mtime),
      static_cast<jlong>(attr->atime), static_cast<jshort>(attr->mode & 0xffff), owner, group,
      authority, sympath, statusPath, static_cast<jboolean>(attr->canCompress), compression,
      static_cast<jint>(attr->fid.cid()), static_cast<jint>(attr->fid.cinum()),
      static_cast<jint>(attr->fid.uniq()), volName, static_cast<jint>(volCid),
      static_cast<jint>(volCinum), static_cast<jint>(volUniq), static_cast<jint>(volLinkType),
      static_cast<jboolean>(attr->wireSecurityEnabled));
  if (status != nullptr) {
    VELK_GTRACE(JniCommon, Debug, "Created JNIFileStatus obj");
  }

  // DeleteLocalRef is allowed while an exception is pending, so this cleanup also runs when
  // NewObject failed.
  DeleteLocal(env, owner);
  DeleteLocal(env, group);
  DeleteLocal(env, compression);
  DeleteLocal(env, volName);
  if (ownAuthority) DeleteLocal(env, authority);
  if (ownPath) DeleteLocal(env, statusPath);
  VELK_GTRACE(JniCommon, Debug, " -- Exit createJNIFileStatus -- ");
  return status;
}

jobject createJNIBlockLocation(JNIEnv* env, std::vector<char*>* hostnames,
                               const std::vector<uint16_t>& ports, const char* master,
                               uint64_t offset, uint64_t len, const FidMsg& fid,
                               uint64_t nDiskBlocks, bool freeHostname) {
  // Declared before the first return, so that the early exits below free the names as well.
  HostNameRelease release{hostnames, freeHostname};
  jclass cls = BlockLocationClass();
  jmethodID ctor =
      cls != nullptr ? CtorOnce(env, &g_blockLocationCtor, cls, kBlockLocationSig) : nullptr;
  if (ctor == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Could not find JNIBlockLocation constructor");
    return nullptr;
  }
  // A null list is treated as no replicas and gives two empty arrays.
  const size_t n = hostnames != nullptr ? hostnames->size() : 0;
  VELK_GTRACE(JniCommon, Debug, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
              U(n), U(offset), U(len));
  // Extra ports are ignored, but two ports for three hosts fail, as the loop below would read past
  // the end. The upper bound keeps n within jsize.
  if (ports.size() < n || n > 0x7fffffff) {
    VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, %llu ports for %llu hosts",
                U(ports.size()), U(n));
    return nullptr;
  }
  jclass strCls = StringClass();
  if (strCls == nullptr) {
    VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hostname array");
    return nullptr;
  }

  // The elements start as null, so a host whose string cannot be made leaves a null entry and the
  // other indexes stay aligned.
  auto names =
      static_cast<jobjectArray>(env->NewObjectArray(static_cast<jsize>(n), strCls, nullptr));
  if (names == nullptr) {
    ClearPending(env);
    VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hostname array");
    return nullptr;
  }
  auto hosts =
      static_cast<jobjectArray>(env->NewObjectArray(static_cast<jsize>(n), strCls, nullptr));
  if (hosts == nullptr) {
    ClearPending(env);
    VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hosts array");
    DeleteLocal(env, names);
    return nullptr;
  }
  jstring masterStr = nullptr;
  if (master != nullptr) {
    masterStr = NewString(env, master);
    // Unlike a host string, a master string that was given but cannot be made fails the whole
    // builder.
    if (masterStr == nullptr) {
      VELK_GTRACE(JniCommon, Err,
                  "createJNIBlockLocation failed, could not create master string %s", master);
      DeleteLocal(env, names);
      DeleteLocal(env, hosts);
      return nullptr;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    // A null slot is read as an empty host, so with port 5660 its name becomes ":5660".
    const char* host = (*hostnames)[i] != nullptr ? (*hostnames)[i] : "";
    char hostPort[kHostPortBuf];
    // snprintf cuts the text to the buffer and still terminates it. A host of 63 or more
    // characters therefore loses its port here, while the hosts array gets the full name.
    std::snprintf(hostPort, sizeof hostPort, "%s:%u", host, static_cast<unsigned>(ports[i]));
    jstring nameStr = NewString(env, hostPort);
    if (nameStr == nullptr) {
      VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create host string %s",
                  hostPort);
    } else {
      env->SetObjectArrayElement(names, static_cast<jsize>(i), nameStr);
    }
    jstring hostStr = NewString(env, host);
    if (hostStr == nullptr) {
      VELK_GTRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create host string %s",
                  host);
    } else {
      env->SetObjectArrayElement(hosts, static_cast<jsize>(i), hostStr);
    }
    VELK_GTRACE(JniCommon, Debug,
                "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = "
                "%llu, Host# %lld",
                hostPort, host, U(offset), U(len), static_cast<long long>(i));
    // Released on each pass so that a long replica list does not pile up local references; the
    // arrays keep their own references to the strings.
    DeleteLocal(env, nameStr);
    DeleteLocal(env, hostStr);
    // Must stay after the last use of host, which points into this buffer. Nulling the slot keeps
    // the guard from freeing it a second time.
    if (freeHostname) {
      std::free((*hostnames)[i]);
      (*hostnames)[i] = nullptr;
    }
  }

  jobject loc = env->NewObject(cls, ctor, names, hosts, masterStr, static_cast<jlong>(offset),
                               static_cast<jlong>(len), static_cast<jint>(fid.cid()),
                               static_cast<jint>(fid.cinum()), static_cast<jint>(fid.uniq()),
                               static_cast<jlong>(nDiskBlocks));
  if (loc != nullptr) {
    VELK_GTRACE(JniCommon, Debug,
                "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu "
                "len = %llu",
                U(n), U(offset), U(len));
  }
  DeleteLocal(env, names);
  DeleteLocal(env, hosts);
  DeleteLocal(env, masterStr);
  return loc;
}

jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used) {
  jclass cls = FsStatusClass();
  if (cls == nullptr) return nullptr;
  VELK_GTRACE(JniCommon, Debug, " -- Enter createJNIFsStatus -- ");
  jmethodID ctor = CtorOnce(env, &g_fsStatusCtor, cls, kFsStatusSig);
  if (ctor == nullptr) {
    VELK_GTRACE(JniCommon, Err, "Could not find JNIFsStatus constructor");
    std::fputs("Could not find JNIFsStatus constructor", stderr);
    return nullptr;
  }
  const auto cap = static_cast<jlong>(capacity);
  const auto use = static_cast<jlong>(used);
  // The subtraction is signed, so a used value above the capacity gives a negative remainder: 100
  // and 120 give -20.
  jobject o = env->NewObject(cls, ctor, cap, use, cap - use);
  VELK_GTRACE(JniCommon, Debug, " -- Exit createJNIFsStatus -- ");
  return o;
}

const char* CompressionName(int type) {
  // The index is the compressor type, so the order matters. The bound below and the loop in
  // CompressionIdOf both repeat the count of four and must change with the table.
  static constexpr const char* kNames[] = {"default", "lzf", "lz4", "zlib"};
  if (type < 0 || type >= 4) return "unknown";
  return kNames[type];
}

jstring GetCompressionName(JNIEnv* env, int type) { return NewString(env, CompressionName(type)); }

int CompressionIdOf(const char* name, uint8_t* type) {
  *type = 0;
  if (name == nullptr) return -1;
  for (int t = 0; t < 4; ++t) {
    // Eight characters cover the longest name, "default", and its terminating zero, so the match
    // is exact: "lz4x" and "defaults" both fail. A longer name in the table would need a larger
    // limit.
    if (std::strncmp(name, CompressionName(t), 8) == 0) {
      *type = static_cast<uint8_t>(t);
      return 0;
    }
  }
  VELK_GTRACE(JniCommon, Err, "get compressorType failed, invalid compression type");
  return -1;
}

int GetCompressionId(JNIEnv* env, jstring name, uint8_t* type) {
  *type = 0;
  // Holds the characters of the Java string for the length of this call; the result is a plain
  // number, so nothing refers to them afterwards.
  Utf chars(env, name);
  if (!chars) {
    VELK_GTRACE(JniCommon, Err, "GetCompressionId failed, could not get name from java string ");
    return -1;
  }
  return CompressionIdOf(chars.get(), type);
}

int createFidFromStr(const char* text, FidMsg* fid) {
  uint32_t v[3] = {0, 0, 0};
  const char* p = text;
  bool ok = p != nullptr;
  for (int i = 0; ok && i < 3; ++i) {
    // The dot is required only between numbers. For "1.2" this step reads the terminating zero and
    // moves p past it, which is harmless only because ok is then false and p is not read again.
    if (i > 0) ok = *p++ == '.';
    ok = ok && ParseU32(&p, &v[i]);
  }
  if (!ok || *p != '\0') {
    VELK_GTRACE(JniCommon, Err, "Could not parse fid %s", text != nullptr ? text : "(null)");
    return EINVAL;
  }
  // Set only after the whole text has parsed: "2049.16.131" gives cid 2049, cinum 16 and uniq 131.
  fid->set_cid(v[0]);
  fid->set_cinum(v[1]);
  fid->set_uniq(v[2]);
  return 0;
}

}  // namespace velk::fs::jni
