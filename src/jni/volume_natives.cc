// Volume, block, snapshot and container natives of com.velk.fs.jni.VelkClient:
// the block locations of a byte range of a file, volume links and mounts, the path of a fid,
// key-value scans by path, snapshots and CLDB container lookups. Each runs on the calling Java
// thread and blocks in the file client's requests.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "common/errors.h"
#include "common/trace.h"
#include "jni/file_natives.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "proto/cldb.pb.h"
#include "proto/fileserver.pb.h"

using namespace velk::fs;
using namespace velk::fs::jni;

namespace {

constexpr uint16_t kFile = FileId::JniVolume;

// The container id of a parent fid that names no container; getPathFromFid then uses the object's
// own.
constexpr uint32_t CidInval = 0xFFFFFFFF;

// These two widen trace arguments so that they match the %lld and %llu conversions on any
// platform.
long long LL(int v) { return static_cast<long long>(v); }
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The first 64 KiB of a file may live in its primary fid; chunks hold the rest.
constexpr uint64_t kPrimaryBytes = 65536;

// The replicas of one fid as GetFidMap hands them over (malloc'd host names
// and master, freed here unless a builder took them).
struct ChunkHosts {
  // The two lists run in parallel: ports[i] belongs to hosts[i].
  std::vector<char*> hosts;
  std::vector<uint16_t> ports;
  const char* master = nullptr;
  uint16_t masterPort = 0;
  ChunkHosts() = default;
  // A copy would hold the same pointers, and the two destructors would free them twice.
  ChunkHosts(const ChunkHosts&) = delete;
  ChunkHosts& operator=(const ChunkHosts&) = delete;
  ~ChunkHosts() {
    // Whatever is still in the list is freed here, so a builder that takes host names must remove
    // or null them in the vector. free accepts null, which also covers a fid without a master.
    for (char* h : hosts) std::free(h);
    std::free(const_cast<char*>(master));
  }
};

// The file getBlockInfo opened, closed at the end of the call.
struct OpenedFile {
  // The client has to outlive this object and the inode must not be null, because the destructor
  // uses both without a test.
  VelClient* client;
  Inode* inode;
  OpenedFile(VelClient* c, Inode* i) : client(c), inode(i) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() { client->Close(inode); }
};

// "host:port" (at most 63 characters), or empty when there is no host.
std::string HostPort(const char* host, uint16_t port) {
  // Callers test for the empty text and pass a null master on to the location builder.
  if (host == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s:%d", host, static_cast<int>(port));
  return buf;
}

// Heap text of a trail path for FillErrorAndTrailPath, which frees it.
char* TrailCopy(const std::string& trail) {
  // The copy comes from strdup because its new owner releases it separately; the string's own
  // buffer could not be handed over.
  return trail.empty() ? nullptr : strdup(trail.c_str());
}

// Which fid's path getPathFromFid asks for: the object itself, its parent, or
// none (an object that has no path of its own that can be asked).
enum class PathOf { Self, Parent, None };

// Table of which objects can be asked for a path. A regular file with sub-type FSTInval answers
// for itself, while one with FSTRegBucket is reached through its parent; likewise FSTKvTable gives
// Self and FSTKvTablet gives Parent. A type or sub-type not listed gives None, so a new one needs
// a case here before getPathFromFid can return a path for it.
PathOf ChoosePathFid(FileType type, FileSubType sub) {
  switch (type) {
    case FTDirectory:
    case FTFidmap:
    case FTDevice:
    case FTOverflow:
      return PathOf::Self;
    case FTFilelet:
      return PathOf::Parent;
    case FTRegular:
      if (sub == FSTInval) return PathOf::Self;
      if (sub == FSTRegBucket || sub == FSTRegSpill || sub == FSTRegSortedBucket) {
        return PathOf::Parent;
      }
      return PathOf::None;
    case FTKvstore:
      if (sub == FSTKvTable) return PathOf::Self;
      if (sub == FSTKvTabletMap || sub == FSTKvSchema || sub == FSTKvTablet || sub == FSTKvSegMap ||
          sub == FSTKvSpillMap) {
        return PathOf::Parent;
      }
      return PathOf::None;
    default:
      return PathOf::None;
  }
}

// Java has no unsigned int, so the three parts arrive signed and the casts restore their bits: -1
// becomes 4294967295, which as a cid equals CidInval.
FidMsg MakeFid(jint cid, jint cinum, jint uniq) {
  FidMsg f;
  f.set_cid(static_cast<uint32_t>(cid));
  f.set_cinum(static_cast<uint32_t>(cinum));
  f.set_uniq(static_cast<uint32_t>(uniq));
  return f;
}

// A KvStoreKey bound of scanKV: absent (null or empty array: that side is
// open), parsed, or bad.
enum class Bound { Open, Given, Bad };

Bound ParseBound(JNIEnv* env, jbyteArray a, KvStoreKey* key) {
  // The null test must come first, since GetArrayLength needs a real array.
  if (a == nullptr || env->GetArrayLength(a) == 0) return Bound::Open;
  Bytes b(env, a);
  if (!b) return Bound::Bad;
  // Parsing may have filled part of the key before it failed, so after Bad the key must not be
  // used.
  return key->ParseFromArray(b.get(), b.size()) ? Bound::Given : Bound::Bad;
}

}  // namespace

extern "C" {

// Returns one location per chunk of the byte range that begins at start and is len long. The
// number of chunks is settled first and fixes the array's length; then a cursor walks the range
// and asks GetFidMap who holds each piece. Chunks without a place of their own borrow the replicas
// of the primary fid. Null stands for an empty answer as well as for a failure, and a walk that
// breaks off returns the array partly filled, with the error in errorValue.
JNIEXPORT jobjectArray JNICALL Java_com_velk_fs_jni_VelkClient_getBlockInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jlong start, jlong len,
    jboolean usePrimaryFid, jboolean needDiskBlocks, jobject errorValue) {
  return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
    Utf p(env, path);
    if (!p) {
      VELK_GTRACE(JniCommon, Err, "getBlockInfo failed, could not get name for path");
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug,
                "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld", p.get(),
                static_cast<long long>(start), static_cast<long long>(len),
                static_cast<long long>(usePrimaryFid));
    // Negative values have to be stopped here: the unsigned casts below would turn -1 into
    // 18446744073709551615 and the range would make no sense.
    if (p.get()[0] == '\0' || start < 0 || len < 0) {
      VELK_GTRACE(JniCommon, Err,
                  "getBlockInfo failed for file %s, start %lld, len %lld: invalid argument",
                  p.get(), static_cast<long long>(start), static_cast<long long>(len));
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    VelClient* c = ClientOf(clntPtr);
    int err = 0;
    std::string trail;
    Inode* inode = c->Open(p.get(), &err, false, &trail, NO_ACCESS_CHECK);
    if (inode == nullptr) {
      if (err == kErrCrossCluster) {
        VELK_GTRACE(JniCommon, Debug, "getBlockInfo failed, Could not open file %s", p.get());
      } else {
        VELK_GTRACE(JniCommon, Err, "getBlockInfo failed, Could not open file %s", p.get());
      }
      return nullptr;
    }
    // Made as soon as the open has succeeded, so that each return below closes the inode.
    OpenedFile opened(c, inode);
    ChunkHosts primary;
    // A copy taken once, so that size, type and chunk size stay consistent through the walk even
    // if the inode changes meanwhile.
    const VelClntFileAttr attr = inode->Attrs();
    const uint64_t ustart = static_cast<uint64_t>(start);
    const uint64_t ulen = static_cast<uint64_t>(len);
    // Chunks of at most 64 KiB switch this on whatever the caller asked for, and so does a chunk
    // size of 0.
    const bool usePrimary = attr.chunkSize <= kPrimaryBytes || usePrimaryFid;
    // These defaults serve objects that are not regular files: with one location and a size of 0,
    // whole below becomes true and the single location takes the full range.
    uint64_t fsize = 0;
    uint64_t n = 1;
    if (attr.fileType == FTRegular) {
      fsize = attr.fileSize;
      // An empty file has something to show only in the primary fid, and a start past the end has
      // nothing at all. A start exactly at the end passes this test and is left to NumChunks.
      if ((!usePrimary && fsize == 0) || fsize < ustart) return nullptr;
      // 0 for a start at the end of a non-empty file: nothing lies there.
      n = inode->NumChunks(ustart, ulen, usePrimary);
      if (n == 0) return nullptr;
    }

    // Where the file's first bytes live: the replicas of holes too.
    FidMsg primaryFid;
    // Asked for offset 0 whatever start is, and before the loop, because any chunk of the walk may
    // turn out to have no location. A failure here ends the call before an array exists.
    err = c->GetFidMap(inode, 0, &primary.hosts, &primary.ports, &primary.master,
                       &primary.masterPort, &primaryFid);
    if (err != 0) {
      VELK_GTRACE(JniCommon, Err, "getBlockInfo failed for file %s, could not get primary's fidmap",
                  p.get());
      // The sign is dropped because the error can come back negative, while errorValue gets a
      // positive code.
      FillErrorAndTrailPath(env, err < 0 ? -err : err, errorValue, nullptr, nullptr);
      return nullptr;
    }
    const std::string primaryMaster = HostPort(primary.master, primary.masterPort);
    VELK_GTRACE(JniCommon, Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", p.get(), U(n),
                U(fsize));
    jclass cls = BlockLocationClass();
    jobjectArray array = nullptr;
    // A Java array length is a signed 32-bit number, so a larger count cannot be represented and
    // takes the same way out as a failed allocation. The elements start as null.
    if (cls != nullptr && n <= static_cast<uint64_t>(INT32_MAX)) {
      array = env->NewObjectArray(static_cast<jsize>(n), cls, nullptr);
      if (array == nullptr) ClearPending(env);
    }
    if (array == nullptr) {
      VELK_GTRACE(JniCommon, Err,
                  "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
                  "JNIBlockLocation object array",
                  p.get(), U(n), U(fsize));
      return nullptr;
    }

    // A file that fits in its first 64 KiB is not divided: the location takes all that remains of
    // the request, which is not cut to the file's size. Including a chunk size of 0 here also
    // keeps the remainder operations below from dividing by zero.
    const bool whole = fsize <= kPrimaryBytes || attr.chunkSize == 0;
    const uint64_t chunkSize = attr.chunkSize;
    uint64_t cur = ustart;
    uint64_t remaining = ulen;
    // Take chunks of 262144 bytes, start 0 and len 300000 in a file at least that long. With the
    // primary fid in use the steps are 65536, then 196608 up to the chunk boundary, then the
    // remaining 37856. Without it the first step is the full 262144 and the second 37856.
    for (uint64_t i = 0; i < n; i++) {
      uint64_t reqOff = cur;
      uint64_t toWrite = remaining;
      uint64_t chunkRemaining = remaining;
      if (!whole) {
        if (cur >= kPrimaryBytes) {
          // The distance to the next chunk boundary, so only the first piece can begin inside a
          // chunk. Boundaries are counted from offset 0 of the file and not from the end of the
          // primary's 64 KiB.
          chunkRemaining = chunkSize - cur % chunkSize;
        } else if (usePrimary) {
          chunkRemaining = kPrimaryBytes - cur;
        } else {
          // An offset below 64 KiB would ask for the primary fid, so the request moves to the
          // first byte a chunk can hold. The location still reports cur, so Java sees the range it
          // asked for.
          reqOff = kPrimaryBytes;
          chunkRemaining = chunkSize - cur % chunkSize;
        }
        // The last piece ends where the request ends. Since toWrite is never more than remaining,
        // the unsigned subtraction at the bottom of the loop cannot wrap.
        toWrite = std::min(chunkRemaining, remaining);
      }
      VELK_GTRACE(
          JniCommon, Debug,
          "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite "
          "%llu, chunkSize %llu, chunkRemaining %llu",
          p.get(), static_cast<long long>(i), U(cur), U(reqOff), U(remaining), U(toWrite),
          U(chunkSize), U(chunkRemaining));
      // Lives for one turn of the loop, so host names nobody took are freed before the next fid is
      // asked for.
      ChunkHosts chunk;
      FidMsg chunkFid;
      err = c->GetFidMap(inode, reqOff, &chunk.hosts, &chunk.ports, &chunk.master,
                         &chunk.masterPort, &chunkFid);
      if (err != 0) {
        // The array goes back as far as it was filled.
        VELK_GTRACE(JniCommon, Err, "getBlockInfo failed for file %s, could not get fidmap",
                    p.get());
        // err keeps its value, so the call below the loop reports it beside the array. Elements
        // from i on stay null, and Java has to expect them.
        break;
      }
      jobject loc;
      // Both tests are needed: a cid of 0 means that no chunk is stored at this offset, and the
      // trace below reads the first host and port, which an empty list does not have.
      if (!chunk.hosts.empty() && chunkFid.cid() != 0) {
        VELK_GTRACE(JniCommon, Debug,
                    "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", p.get(),
                    chunk.hosts[0], static_cast<long long>(chunk.ports[0]),
                    static_cast<long long>(i), U(cur));
        const std::string master = HostPort(chunk.master, chunk.masterPort);
        uint64_t diskBlocks = 0;
        if (needDiskBlocks) {
          // From 64 KiB on the data belongs to a chunk with attributes of its own, which cost a
          // further request per chunk and are fetched only when the caller wants them. Below that
          // the data lies in the primary fid, whose block count is already in attr.
          if (reqOff >= kPrimaryBytes) {
            VelClntFileAttr ca;
            // A failure here is only traced. It goes into a separate rc and not into err, so the
            // location is still built, with 0 disk blocks, and the walk goes on.
            int rc = c->GetAttr(chunkFid, &ca, nullptr);
            if (rc == 0) {
              diskBlocks = ca.nblocks;
            } else {
              VELK_GTRACE(JniCommon, Err,
                          "getBlockInfo: failed for file %s, Error %s( %lld), Could not get "
                          "attributes for fid at offset%llu",
                          p.get(), STRERROR(rc), LL(rc), U(reqOff));
            }
          } else {
            diskBlocks = attr.nblocks;
          }
        }
        loc = createJNIBlockLocation(env, &chunk.hosts, chunk.ports,
                                     master.empty() ? nullptr : master.c_str(), cur, toWrite,
                                     chunkFid, diskBlocks, true);
      } else {
        VELK_GTRACE(JniCommon, Debug,
                    "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting "
                    "to pfid's",
                    p.get(), static_cast<long long>(i), U(cur));
        // The same primary lists serve each further chunk without a location, which is why they
        // live outside the loop. Offset and length are still those of the missing chunk, and its
        // disk blocks count as 0.
        loc = createJNIBlockLocation(env, &primary.hosts, primary.ports,
                                     primaryMaster.empty() ? nullptr : primaryMaster.c_str(), cur,
                                     toWrite, chunkFid, 0, false);
      }
      // With an exception pending the array could not be filled any further, so it is dropped and
      // errorValue stays untouched.
      if (env->ExceptionCheck()) return nullptr;  // the constructor's exception, for Java
      if (loc != nullptr) {
        env->SetObjectArrayElement(array, static_cast<jsize>(i), loc);
        // The array holds its own reference. Without this delete the loop would pile up a local
        // reference per chunk, and a long file could exhaust the room for them.
        env->DeleteLocalRef(loc);
      }
      remaining -= toWrite;
      cur += toWrite;
    }
    VELK_GTRACE(JniCommon, Debug, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
                p.get(), static_cast<long long>(start), static_cast<long long>(len),
                static_cast<long long>(usePrimaryFid));
    FillErrorAndTrailPath(env, err < 0 ? -err : err, errorValue, TrailCopy(trail), nullptr);
    return array;
  });
}

// Creates the link as an entry of its parent directory, which has to exist. Returns 0, the code of
// the step that failed, or -1 when an argument cannot be read or the link has no slash.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_createVolLink(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jstring volLink, jboolean writeable,
    jboolean hidden, jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf vname(env, volName);
    if (!vname) {
      VELK_GTRACE(JniCommon, Err, "createVolLink failed, could not extract volume name");
      return -1;
    }
    Utf link(env, volLink);
    if (!link) {
      VELK_GTRACE(JniCommon, Err, "createVolLink failed for volume %s, could not extract volLink",
                  vname.get());
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI createVolLink -- volume %s, volLink %s",
                vname.get(), link.get());
    // For /a/b/link this points at the last slash: the text before it is looked up as the parent,
    // and end + 1, link, names the new entry. The pointer leads into the characters of link, which
    // must live until the last use.
    const char* end = std::strrchr(link.get(), '/');
    if (end == nullptr) {
      VELK_GTRACE(JniCommon, Err, "createVolLink failed for volume %s, Invalid path", link.get());
      return -1;
    }
    VelClient* c = ClientOf(clntPtr);
    // The user is set before the first request goes out, and a failure here ends the call without
    // one.
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) return rc;
    FidMsg parentFid;
    rc = c->LookupFid(link.get(), end, nullptr, &parentFid, true, nullptr, nullptr, nullptr);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Debug, "createVolLink: LookupFid failed for %s, error = %lld",
                  link.get(), LL(rc));
      return rc;
    }
    rc = c->createVolLink(vname.get(), parentFid, end + 1, writeable, hidden);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "createVolLink failed for link %s, error %s(%lld)", link.get(),
                  STRERROR(rc), LL(rc));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI createVolLink  -- volume %s ", vname.get());
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_deleteVolLink(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring volLink,
                                                                     jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf link(env, volLink);
    if (!link) {
      VELK_GTRACE(JniCommon, Err, "deleteVolLink failed, could not extract volume name");
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI deleteVolLink -- volLink %s", link.get());
    VelClient* c = ClientOf(clntPtr);
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) return rc;
    const char* end = std::strrchr(link.get(), '/');
    FidMsg parentFid;
    // The || keeps the look-up from running without a slash. In that case rc is still 0 from
    // SetThreadUser, which is why the trace picks EINVAL itself; Java gets -1 either way.
    if (end == nullptr || (rc = c->LookupFid(link.get(), end, nullptr, &parentFid, true, nullptr,
                                             nullptr, nullptr)) != 0) {
      VELK_GTRACE(JniCommon, Debug, "deleteLink: LookupFid failed for %s, error = %lld", link.get(),
                  LL(end == nullptr ? EINVAL : rc));
      return -1;
    }
    // Only the parent's fid and the entry's name are needed: the link itself is not looked up, so
    // a missing one shows as the result of this call.
    rc = c->deleteVolLink(parentFid, end + 1);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "deleteVolLink failed for volumeLink %s, error %lld", link.get(),
                  LL(rc));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI deleteVolLink  -- volLink %s", link.get());
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_mountVolume(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring vName,
                                                                   jstring mName, jstring user,
                                                                   jobject userInfo, jint mode) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf vol(env, vName);
    if (!vol) {
      VELK_GTRACE(JniCommon, Err, "volume mount failed, could not get volume name");
      return -1;
    }
    Utf mnt(env, mName);
    if (!mnt) {
      VELK_GTRACE(JniCommon, Err, "mount failed for volume %s, could not get mount point name",
                  vol.get());
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI mountVolume -- %s", vol.get());
    VelClient* c = ClientOf(clntPtr);
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) return rc;
    Utf uname(env, user);
    // A null user is accepted. A name that was given but cannot be read must not pass for an
    // absent one, so it ends the call.
    if (user != nullptr && !uname) return -1;
    const char* end = std::strrchr(mnt.get(), '/');
    if (end == nullptr) {
      VELK_GTRACE(JniCommon, Err, "mount failed for volume %s, Invalid path %s", vol.get(),
                  mnt.get());
      return -1;
    }
    FidMsg parentFid;
    // Resolves the directory that will hold the mount point, with the user's name passed along.
    // For /proj/vol1 this is /proj, and the mount below adds the entry vol1.
    rc = c->LookupFid(mnt.get(), end, nullptr, &parentFid, true, nullptr, nullptr, uname.get());
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Debug, "mountVolume: LookupFid failed for %s, error = %lld", mnt.get(),
                  LL(rc));
      return rc;
    }
    // Takes the mount point twice, as an entry of the parent and as the full path. The cast leaves
    // the bits of mode unchanged.
    rc = c->MountVolume(parentFid, end + 1, mnt.get(), vol.get(), uname.get(),
                        static_cast<uint32_t>(mode));
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, ": Could not mount volume %s at %s, error = %lld", vol.get(),
                  mnt.get(), LL(rc));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI mountVolume -- %s", vol.get());
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_unmountVolume(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring vName,
                                                                     jstring mName, jstring user,
                                                                     jint pCid, jint pCinum,
                                                                     jint pUniq, jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf vol(env, vName);
    if (!vol) {
      VELK_GTRACE(JniCommon, Err, "unmount volume failed, could not get volume name");
      return -1;
    }
    VelClient* c = ClientOf(clntPtr);
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) return rc;
    Utf mnt(env, mName);
    if (!mnt) {
      VELK_GTRACE(JniCommon, Err, "unmount volume failed, could not get mount point name");
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI unmountVolume -- %s (path %s)", vol.get(),
                mnt.get());
    Utf uname(env, user);
    if (user != nullptr && !uname) return -1;
    // Java supplies the parent directory's fid, so unlike mountVolume this makes no path look-up
    // and mName serves only for the entry's name and the traces.
    const FidMsg parentFid = MakeFid(pCid, pCinum, pUniq);
    // The mount point's entry in the directory the host names.
    const char* slash = std::strrchr(mnt.get(), '/');
    // For /proj/vol1 the entry is vol1. The test for empty text keeps the + 1 from stepping past
    // the terminating zero.
    const char* entry = slash != nullptr ? slash + 1 : (mnt.get()[0] != '\0' ? mnt.get() + 1 : "");
    rc = c->UnmountVolume(parentFid, entry, vol.get(), uname.get());
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err,
                  "unmount volume failed, could not unmount volume at %serror %s(%lld)", mnt.get(),
                  STRERROR(rc), LL(rc));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI unmountVolume -- %s", vol.get());
    return rc;
  });
}

// Works in three steps: fetch the object's attributes, let ChoosePathFid pick the fid that has a
// path, and ask for that fid's mount path. There is no error argument, so a failure shows in Java
// only as null and its reason only in the trace.
JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_getPathFromFid(JNIEnv* env, jobject,
                                                                         jlong clntPtr,
                                                                         jstring user, jint pCid,
                                                                         jint pCinum, jint pUniq,
                                                                         jobject userInfo) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld", LL(pCid),
                LL(pCinum), LL(pUniq));
    VelClient* c = ClientOf(clntPtr);
    if (SetThreadUser(env, c, userInfo) != 0) return nullptr;
    Utf uname(env, user);
    if (user != nullptr && !uname) return nullptr;
    const FidMsg fid = MakeFid(pCid, pCinum, pUniq);
    VelClntFileAttr attr;
    int rc = c->GetAttr(fid, &attr, nullptr);
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s",
                  VELK_FID_ARGS(fid), STRERROR(rc));
      return nullptr;
    }
    FidMsg chosen = fid;
    switch (ChoosePathFid(attr.fileType, attr.filesubType)) {
      case PathOf::Self:
        break;
      case PathOf::Parent:
        chosen = attr.parentFid;
        // A parent without a container id lies in the container of the object itself. For fid
        // 2049.16.7 with parent 4294967295.32.9 the path is asked for 2049.32.9.
        if (chosen.cid() == CidInval) chosen.set_cid(fid.cid());
        break;
      case PathOf::None:
        VELK_GTRACE(JniCommon, Err,
                    "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld "
                    ",filesubType %lld",
                    VELK_FID_ARGS(fid), LL(attr.fileType), LL(attr.filesubType));
        return nullptr;
    }
    // The text is heap memory handed to the caller and has to be released with free. The pointer
    // holds it until NewString has made the Java string; a null path gives a null result.
    std::unique_ptr<char, decltype(&std::free)> path(c->GetMountPath(chosen, uname.get()),
                                                     &std::free);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld", LL(pCid),
                LL(pCinum), LL(pUniq));
    return path != nullptr ? NewString(env, path.get()) : nullptr;
  });
}

// Returns the found entries as the serialized bytes of a KvList, for Java to parse. errorValue is
// set on the paths that return from here, with 0 for success.
JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_scanKV(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring path,
                                                                    jbyteArray start,
                                                                    jbyteArray end, jint maxkeys,
                                                                    jobject errorValue) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Utf p(env, path);
    if (!p) {
      VELK_GTRACE(JniCommon, Err, "scankv failed: Could not get name");
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    if (p.get()[0] == '\0') {
      VELK_GTRACE(JniCommon, Err, "scankv failed, invalid path");
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI scankv -- %s", p.get());
    FidMsg fid;
    // A name that spells a fid needs no path look-up. It is also left out of the retry, since no
    // cached path stands behind it that could be dropped.
    const bool byFid = getFidFromName(p.get(), p.size(), &fid);
    KvStoreKey startKey, endKey;
    // Both bounds are parsed before either is judged; when both are bad the trace names the start
    // key.
    const Bound sb = ParseBound(env, start, &startKey);
    const Bound eb = ParseBound(env, end, &endKey);
    if (sb == Bound::Bad || eb == Bound::Bad) {
      // A bound that is not a key would scan some other range.
      VELK_GTRACE(JniCommon, Err, "scankv failed for kvstore %s, bad %s key", p.get(),
                  sb == Bound::Bad ? "start" : "end");
      FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
      return nullptr;
    }
    VelClient* c = ClientOf(clntPtr);
    std::string trail;
    jbyteArray out = nullptr;
    int rc = 0;
    // Runs at most twice: retried is set before the only continue, and the other ways through the
    // body end in a break.
    for (bool retried = false;;) {
      if (!byFid) {
        rc = c->LookupFid(p.get(), nullptr, &trail, &fid, true, nullptr, nullptr, nullptr);
        if (rc != 0) {
          VELK_GTRACE(JniCommon, Debug, "scankv: LookupFid rpc failed for dir %s, error = %lld",
                      p.get(), LL(rc));
          break;
        }
      }
      KvList list;
      // A null key leaves that side of the range open, so with neither bound given the scan is
      // limited only by maxkeys.
      rc = c->ScanKV(&fid, p.get(), sb == Bound::Given ? &startKey : nullptr,
                     eb == Bound::Given ? &endKey : nullptr, maxkeys, &list);
      if (rc == 0) {
        std::string bytes;
        // out is assigned inside the condition, and only if serializing worked. When either step
        // fails it stays null and the result becomes ENOMEM, so Java does not mistake the null for
        // an empty store.
        if (!list.SerializeToString(&bytes) ||
            (out = NewBytes(env, bytes.data(), bytes.size())) == nullptr) {
          rc = ENOMEM;
        }
        break;
      }
      // A path whose cached fid went stale is walked once more.
      if ((rc == ENOENT || rc == ESTALE) && !retried && !byFid) {
        retried = true;
        // Without this the second look-up could be answered from the cache with the same stale
        // fid.
        c->DeletePathFromCache(p.get());
        continue;
      }
      VELK_GTRACE(JniCommon, Err, "scanKv failed for kvstore %s, error = %s(%lld)", p.get(),
                  STRERROR(rc), LL(rc));
      break;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI kvscan -- %s", p.get());
    // Success and the failures of the loop meet here, so the trail of the last look-up reaches
    // Java in both cases. The sign is dropped because codes may be negative.
    FillErrorAndTrailPath(env, rc < 0 ? -rc : rc, errorValue, TrailCopy(trail), nullptr);
    return out;
  });
}

// Needs both names but looks nothing up: Java supplies the volume's id and its root container
// along with the name. Returns 0, the code of the failed step, or -1 for a string that cannot be
// read.
JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_createSnapshot(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jint volId, jint rootCid,
    jstring snapshot, jboolean mirrorSnapshot, jstring user, jobject userInfo) {
  return Guarded<jint>(-1, [&]() -> jint {
    Utf snap(env, snapshot);
    if (!snap) {
      VELK_GTRACE(JniCommon, Err, "create snapshot failed, could not get snapshot name");
      return -1;
    }
    Utf vol(env, volName);
    if (!vol) {
      VELK_GTRACE(JniCommon, Err, "create snapshot failed, could not get volume name");
      return -1;
    }
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI createSnapshot -- volume %s, snapshot %s",
                vol.get(), snap.get());
    VelClient* c = ClientOf(clntPtr);
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) return rc;
    Utf uname(env, user);
    if (user != nullptr && !uname) return -1;
    // The ids are unsigned on this side, and the casts keep the bits of values that Java shows as
    // negative.
    rc = c->createSnapshot(vol.get(), static_cast<uint32_t>(volId), static_cast<uint32_t>(rootCid),
                           snap.get(), mirrorSnapshot, uname.get());
    if (rc != 0) {
      VELK_GTRACE(JniCommon, Err, "create snapshot failed for snapshot %s error %s(%lld)",
                  snap.get(), STRERROR(rc), LL(rc));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI createSnapshot -- ");
    return rc;
  });
}

// Looks up a batch of containers in one request and returns the serialized response. A failure
// gives null with the code in errValue.
JNIEXPORT jbyteArray JNICALL Java_com_velk_fs_jni_VelkClient_getContainerInfo(
    JNIEnv* env, jobject, jlong clntPtr, jintArray cidArray, jobject errValue, jobject userInfo) {
  return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI getContainerInfo -- ");
    VelClient* c = ClientOf(clntPtr);
    int rc = SetThreadUser(env, c, userInfo);
    if (rc != 0) {
      FillErrorAndTrailPath(env, rc, errValue, nullptr, nullptr);
      return nullptr;
    }
    jbyteArray out = nullptr;
    Ints cids(env, cidArray);
    // An array that cannot be read does not return at once but sets rc, so that the common exit
    // below reports it.
    if (!cids) {
      VELK_GTRACE(JniCommon, Err, "getContainerInfo failed, could not get the cids");
      rc = EINVAL;
    } else {
      cldb::ContainerLookupResponse resp;
      // jint and uint32_t have the same width and differ only in sign, so the ids are read in
      // place without a copy. cids must therefore stay alive until the call has returned.
      rc = c->getContainerInfo(reinterpret_cast<const uint32_t*>(cids.get()),
                               static_cast<uint32_t>(cids.size()), &resp);
      if (rc == 0) {
        std::string bytes;
        // As in scanKV, a response that cannot be serialized or turned into a Java array becomes
        // ENOMEM with out still null.
        if (!resp.SerializeToString(&bytes) ||
            (out = NewBytes(env, bytes.data(), bytes.size())) == nullptr) {
          rc = ENOMEM;
        }
      } else {
        VELK_GTRACE(JniCommon, Err, "Failed to get the container info err %u",
                    static_cast<unsigned>(rc));
      }
    }
    // Unlike scanKV this leaves errValue alone on success, so it then keeps whatever Java put in
    // it before the call.
    if (rc != 0) FillErrorAndTrailPath(env, rc, errValue, nullptr, nullptr);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getContainerInfo -- ");
    return out;
  });
}

}  // extern "C"
