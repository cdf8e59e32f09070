// The file data natives of com.velk.fs.jni.VelkClient: reads and writes over
// runs of Java pages (the file client reads into, and writes from, the pages'
// direct buffers: no copy in between), flush, advice and close of an open
// file, an open file's attributes, and the cluster's ZooKeeper connect string.
//
// Pages are checked before any of them is used: a page without memory, or
// whose valid range does not lie in its buffer, fails the call before a byte
// moves. A run is a stretch of adjacent file bytes cut at page boundaries, at
// most 64 pages for a read and 16 for a write; its scatter list lives on the
// stack.
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/fid_map.h"
#include "client/inode.h"
#include "client/vel_client.h"
#include "com_velk_fs_jni_VelkClient.h"
#include "jni/file_natives.h"
#include "jni/file_status.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"
#include "jni/page_natives.h"
#include "jni/read_streams.h"
#include "proto/fileserver.pb.h"

namespace velk::fs::jni {

namespace {

constexpr uint16_t kFile = FileId::JniFileData;
// What readRPC answers for a failed read.
constexpr jint kReadFailed = 0x7fffffff;
// The two run limits size the iovec arrays on the stack as well as bounding RunFrom. The array and
// the max argument must use the same constant, or RunFrom would write past the end.
constexpr int kMaxReadRun = 64;
constexpr int kMaxWriteRun = 16;
// The largest total a read reports, so that neither it nor its complement is
// taken for the failure value.
constexpr int64_t kMaxReadTotal = INT_MAX - 1;

// Field ids of one class, looked up together in the class of the first object
// seen (under ClientInitMutex) and kept for the life of the process.
template <int N>
class FieldGroup {
 public:
  struct Field {
    const char* name;
    const char* sig;
  };
  // The table's size is part of the type, so a group declared with the wrong count does not
  // quietly lose a field. The constexpr constructor lets the global groups be set up without
  // depending on the start-up order of other globals.
  explicit constexpr FieldGroup(const Field (&fields)[N]) {
    for (int i = 0; i < N; i++) fields_[i] = fields[i];
  }

  // The ids, or null (error cleared, traced) when the object's class lacks one.
  const jfieldID* Get(JNIEnv* env, jobject obj, const char* what) {
    // The usual path takes no lock. The acquire load pairs with the release store at the end, so a
    // thread that sees true also sees the ids written before it.
    if (known_.load(std::memory_order_acquire)) return ids_;
    std::lock_guard<std::mutex> g(ClientInitMutex());
    // Another thread may have finished the lookup while this one waited for the mutex, so the flag
    // is checked again before the ids are written.
    if (known_.load(std::memory_order_acquire)) return ids_;
    jclass c = env->GetObjectClass(obj);
    if (c == nullptr) {
      ClearPending(env);
      return nullptr;
    }
    bool ok = true;
    // The loop stops at the first missing field, since a failed GetFieldID leaves an exception
    // pending and further lookups must not be made with one.
    for (int i = 0; ok && i < N; i++) {
      ids_[i] = env->GetFieldID(c, fields_[i].name, fields_[i].sig);
      ok = ids_[i] != nullptr && !ClearPending(env);
    }
    ClearPending(env);
    env->DeleteLocalRef(c);
    // known_ stays false after a failure, so ids found so far are not given out and the next call
    // starts the lookup again from the first field.
    if (!ok) {
      VELK_GTRACE(JniCommon, Err, "Could not find the fields of the %s class", what);
      return nullptr;
    }
    // This has to be the last step. Set any earlier, it would let a thread on the lock-free path
    // read ids that are not yet filled in.
    known_.store(true, std::memory_order_release);
    return ids_;
  }

 private:
  Field fields_[N] = {};
  jfieldID ids_[N] = {};
  std::atomic<bool> known_{false};
};

// These constants index the id array, so their order must match the table below entry for entry. A
// swap between two fields of the same type would go unnoticed and exchange their values.
enum { kIaCid, kIaCinum, kIaUniq, kIaFileSize, kIaChunkSize, kIaCompress, kIaFilePtr };
FieldGroup<7> g_inodeAttrFields({{"cid", "I"},
                                 {"cinum", "I"},
                                 {"uniq", "I"},
                                 {"filesize", "J"},
                                 {"chunksize", "J"},
                                 {"compress", "Z"},
                                 {"filePtr", "J"}});

// Same rule as above: the position in this list is the position in the table that follows.
enum { kSfCid, kSfCinum, kSfUniq, kSfOffset };
FieldGroup<4> g_secondaryFidFields({{"cid", "I"}, {"cinum", "I"}, {"uniq", "I"}, {"offset", "J"}});

// A regular file that is still live.
bool UsableFile(Inode* inode) {
  // The order matters: a null inode must not be asked anything, and the attributes are consulted
  // only once the inode is known to be valid.
  return inode != nullptr && inode->IsValid() && inode->Attrs().fileType == FTRegular;
}

// The pages of the array, up to the first null element when stopAtNull (else a
// null element fails); false when a page cannot be used.
bool ReadPages(JNIEnv* env, jobjectArray arr, bool stopAtNull, std::vector<PageView>* out) {
  const jsize n = env->GetArrayLength(arr);
  out->reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; i++) {
    jobject p = env->GetObjectArrayElement(arr, i);
    if (p == nullptr) {
      ClearPending(env);
      // A read may be given an array that is only partly filled, and the pages before the gap are
      // used. A write passes false, because silently dropping the pages after a gap would lose
      // data.
      if (stopAtNull) return true;
      VELK_GTRACE(JniCommon, Err, "Page %lld of the array is null", static_cast<long long>(i));
      return false;
    }
    PageView v;
    const bool ok = ReadPage(env, p, &v);
    // The reference is dropped in each round, whether the page was usable or not. Otherwise a long
    // array would pile up local references until the native method returns.
    env->DeleteLocalRef(p);
    if (!ok) return false;
    out->push_back(v);
  }
  return true;
}

// The run that starts at pages[i]: its scatter list in iov (at most max
// entries), the number of pages in it, and its bytes in *bytes.
int RunFrom(const std::vector<PageView>& pages, size_t i, int max, iovec* iov, uint64_t* bytes) {
  int k = 0;
  uint64_t len = 0;
  for (size_t j = i; j < pages.size() && k < max; j++, k++) {
    // The first page is always taken, so with i inside the list the result is at least 1 and the
    // callers' loops move forward. For example, if pages 0 to 2 are adjacent and page 3 is not, a
    // call at 0 gives 3 and the next call starts at 3.
    if (k > 0 && !ContinuesRun(pages[j - 1], pages[j])) break;
    iov[k].iov_base = pages[j].Data();
    iov[k].iov_len = static_cast<size_t>(pages[j].validLen);
    len += static_cast<uint64_t>(pages[j].validLen);
  }
  *bytes = len;
  return k;
}

void ReadSecondaryFid(JNIEnv* env, jobject obj, SecondaryFid* rec) {
  const jfieldID* f = g_secondaryFidFields.Get(env, obj, "secondary fid");
  // When the fields cannot be found, rec keeps the values it came with and the read goes on
  // without the hint from Java.
  if (f == nullptr) return;
  rec->cid = static_cast<uint32_t>(env->GetIntField(obj, f[kSfCid]));
  rec->cinum = static_cast<uint32_t>(env->GetIntField(obj, f[kSfCinum]));
  rec->uniq = static_cast<uint32_t>(env->GetIntField(obj, f[kSfUniq]));
  // The Java field called offset carries the chunk index, here and in WriteSecondaryFid. The two
  // methods must keep using it in the same sense, as the value makes a round trip through Java
  // between reads.
  rec->chunkIdx = static_cast<uint64_t>(env->GetLongField(obj, f[kSfOffset]));
}

void WriteSecondaryFid(JNIEnv* env, jobject obj, const SecondaryFid& rec) {
  const jfieldID* f = g_secondaryFidFields.Get(env, obj, "secondary fid");
  if (f == nullptr) return;
  env->SetLongField(obj, f[kSfOffset], static_cast<jlong>(rec.chunkIdx));
  env->SetIntField(obj, f[kSfCid], static_cast<jint>(rec.cid));
  env->SetIntField(obj, f[kSfCinum], static_cast<jint>(rec.cinum));
  env->SetIntField(obj, f[kSfUniq], static_cast<jint>(rec.uniq));
}

}  // namespace

bool FillInodeAttributes(JNIEnv* env, jobject attrs, Inode* inode) {
  const jfieldID* f = g_inodeAttrFields.Get(env, attrs, "InodeAttributes");
  // The only failure comes before the first field is set, so false means the object was left
  // unchanged.
  if (f == nullptr) return false;
  const VelClntFileAttr a = inode->Attrs();
  const FidMsg& fid = inode->primaryFid();
  bool canCompress = false;
  uint8_t compressorType = 0;
  inode->CompressionInfo(&canCompress, &compressorType);
  env->SetIntField(attrs, f[kIaCid], static_cast<jint>(fid.cid()));
  env->SetIntField(attrs, f[kIaCinum], static_cast<jint>(fid.cinum()));
  env->SetIntField(attrs, f[kIaUniq], static_cast<jint>(fid.uniq()));
  env->SetLongField(attrs, f[kIaFileSize], static_cast<jlong>(a.fileSize));
  env->SetLongField(attrs, f[kIaChunkSize], static_cast<jlong>(a.chunkSize));
  env->SetBooleanField(attrs, f[kIaCompress], static_cast<jboolean>(canCompress));
  // The handle is what later calls pass back as filePtr. Filling the object thus also hands the
  // open file to Java, which readRPC counts on when it decides whether to close a file it opened.
  env->SetLongField(attrs, f[kIaFilePtr], HandleOf(inode));
  return true;
}

}  // namespace velk::fs::jni

using namespace velk::fs;
using namespace velk::fs::jni;

extern "C" {

JNIEXPORT jstring JNICALL Java_com_velk_fs_jni_VelkClient_getZkConnectString(JNIEnv* env, jclass,
                                                                             jlong clntPtr,
                                                                             jboolean cached) {
  return Guarded<jstring>(nullptr, [&]() -> jstring {
    VelClient* client = ClientOf(clntPtr);
    if (client == nullptr) return nullptr;
    if (!cached) {
      // If no fresh string can be had, the client's stored one stays as it is and is what the
      // caller gets. A fresh one is stored first and returned by way of the client, so both cases
      // share the code below.
      if (char* fresh = client->cidCache().getZkConnectString()) {
        client->SetZkConnectString(fresh);
        std::free(fresh);
      }
    }
    // A copy taken under the client's lock: another thread may replace it.
    const std::string zk = client->ZkConnectString();
    return zk.empty() ? nullptr : NewString(env, zk.c_str());
  });
}

JNIEXPORT jlong JNICALL Java_com_velk_fs_jni_VelkClient_getAttrs(JNIEnv* env, jclass, jlong,
                                                                 jlong filePtr, jobject inoAttr) {
  return Guarded<jlong>(-1, [&]() -> jlong {
    Inode* inode = InodeOf(filePtr);
    if (inode == nullptr) {
      VELK_GTRACE(JniCommon, Err, "getAttrs: null inode");
      return -1;
    }
    // The name is kept as a local copy, so the pointers given to the trace calls stay good for the
    // whole method.
    const std::string name = inode->Name();
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI getAttrs -- file %s", name.c_str());
    if (inoAttr == nullptr) {
      VELK_GTRACE(JniCommon, Err, "getAttrs: null attr for file %s", name.c_str());
      return -1;
    }
    if (!FillInodeAttributes(env, inoAttr, inode)) return -1;
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI getAttrs -- file %s", name.c_str());
    // Success answers with the file size, which is 0 for an empty file; that is why failures use
    // -1.
    return static_cast<jlong>(inode->FileSize());
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_readRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray,
    jlong intendReadTillOffset, jobject sFid, jstring pFidStr, jlongArray ipsArr, jstring file,
    jobject errorValue, jobject iattr) {
  return Guarded<jint>(kReadFailed, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Inode* inode = InodeOf(filePtr);
    const std::string name = inode != nullptr ? inode->Name() : std::string("(by name)");
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI readRPC -- file %s", name.c_str());
    // A null inode is accepted here, unlike in writeRPC: it asks for a read by name, and the file
    // is opened by the first run. A handle that is given must be a live regular file.
    if (client == nullptr || (inode != nullptr && !UsableFile(inode))) {
      VELK_GTRACE(JniCommon, Err, "JNI readRPC, invalid file %s", name.c_str());
      return kReadFailed;
    }
    if (pageArray == nullptr || env->GetArrayLength(pageArray) < 1) return 0;
    std::vector<PageView> pages;
    // Every page is checked before the first read, so one unusable page fails the call with no
    // buffer changed.
    if (!ReadPages(env, pageArray, true, &pages)) return kReadFailed;
    if (pages.empty()) return 0;  // a null first page

    FidMsg parentFid;
    bool haveParent = false;
    if (pFidStr != nullptr) {
      Utf text(env, pFidStr);
      if (!text || createFidFromStr(text.get(), &parentFid) != 0) return 0;
      haveParent = true;
    }
    Utf fileName(env, file);
    // The name matters only when there is no open file. A null name is let through, while one that
    // was given but cannot be read fails the call.
    if (inode == nullptr && file != nullptr && !fileName) return kReadFailed;
    // Without a parent fid the message still has its default cid of 0, and there is no container
    // to file the addresses under. An address array that cannot be read is passed over, since it
    // only feeds the cache.
    if (ipsArr != nullptr && parentFid.cid() != 0) {
      Longs ips(env, ipsArr);
      if (ips) {
        client->AddIpsToCache(parentFid.cid(), reinterpret_cast<const uint64_t*>(ips.get()),
                              ips.size());
      }
    }
    // One record serves the whole call: each run receives it and may change it, and the next run
    // starts from what the last one left.
    SecondaryFid rec;
    if (sFid != nullptr) ReadSecondaryFid(env, sFid, &rec);

    Inode* opened = nullptr;  // the file a read by name opened, with a reference for Java
    int64_t total = 0;
    bool atEof = false;
    iovec iov[kMaxReadRun];
    for (size_t i = 0; i < pages.size();) {
      uint64_t len = 0;
      const int k = RunFrom(pages, i, kMaxReadRun, iov, &len);
      const uint64_t start = pages[i].DataOffset();
      // A run that would push the total past the limit is not started, and the bytes read so far
      // are returned without the end-of-file mark, so the caller can go on from there. The same
      // test keeps len small enough for the 32-bit casts below.
      if (total + static_cast<int64_t>(len) > kMaxReadTotal) break;
      if (inode != nullptr && len > 0) {
        // Also a buffer open over the end of the run, as every read of the file does.
        inode->FlushBuffersForRead(client->writeClient(), start, start + len);
      }
      bool eof = false;
      uint64_t localBytes = 0;
      Inode* got = nullptr;
      const auto intend = static_cast<uint64_t>(intendReadTillOffset);
      // An open file is read through ReadRun. Only a read by name calls the client directly, with
      // the parent fid and file name, and gets the file it opened back in got.
      const int rc = inode != nullptr ? ReadRun(client, inode, start, static_cast<uint32_t>(len),
                                                intend, k, iov, &eof, &rec, &localBytes)
                                      : client->ReadRPC(inode, start, static_cast<uint32_t>(len),
                                                        intend, k, iov, &eof, &rec, &localBytes,
                                                        haveParent ? &parentFid : nullptr,
                                                        fileName.get(), 0, &got);
      // With inode set, the following runs take the open-file path instead of opening the file
      // again. The separate opened variable remembers that this call, not Java, is responsible for
      // the file until it is handed over.
      if (inode == nullptr && got != nullptr) inode = opened = got;
      if (rc < 0) {
        VELK_GTRACE(JniCommon, Err,
                    "JNI readRPC failed for file %s at offset %llu, length %llu, error %lld",
                    name.c_str(), static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(len), static_cast<long long>(rc));
        // A failure gives up the bytes of earlier runs too. Java learns no handle on this path, so
        // a file opened by this call has to be closed here; one that Java passed in is left open.
        if (opened != nullptr) client->Close(opened);
        return kReadFailed;
      }
      total += rc;
      // Fewer bytes than asked for are treated as the end of the file even if eof is not set.
      // Going on would leave a gap in the pages between this run and the next.
      if (eof || static_cast<uint64_t>(rc) < len) {
        atEof = true;
        break;
      }
      i += static_cast<size_t>(k);
    }

    // The record is written back only when no run failed, so after an error the Java object still
    // holds what it held before the call.
    if (sFid != nullptr) WriteSecondaryFid(env, sFid, rec);
    bool handedOut = false;
    if (inode != nullptr) {
      // Java can receive the handle in two places, the error value or the attributes object.
      // Either one is enough, and both are tried even when the first has worked.
      handedOut = SetErrorFilePtr(env, errorValue, HandleOf(inode));
      if (iattr != nullptr && FillInodeAttributes(env, iattr, inode)) handedOut = true;
    }
    // A file opened here that Java was not told of could never be closed.
    if (opened != nullptr && !handedOut) client->Close(opened);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI readRPC -- file %s, bytes %lld, eof %lld",
                name.c_str(), static_cast<long long>(total), static_cast<long long>(atEof));
    // A negative result means the end of the file was reached and is the bitwise complement of the
    // count: 100 bytes followed by the end give -101. The extra 1 is what lets zero bytes at the
    // end, -1, differ from a plain 0.
    return static_cast<jint>(atEof ? -total - 1 : total);
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_writeRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong flushToPos,
    jboolean flushToServer, jobject userInfo) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Inode* inode = InodeOf(filePtr);
    // A write needs a file that is already open; there is no writing by name as there is in
    // readRPC.
    if (client == nullptr || !UsableFile(inode)) {
      const FidMsg none;
      const FidMsg& fid = inode != nullptr ? inode->primaryFid() : none;
      VELK_GTRACE(JniCommon, Debug, "JNI writeRPC, Invalid inode: %llu.%llu.%llu",
                  VELK_FID_ARGS(fid));
      return -EINVAL;
    }
    const std::string name = inode->Name();
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI writeRPC -- file %s", name.c_str());
    const int user = SetThreadUser(env, client, userInfo);
    if (user != 0) return user;
    std::vector<PageView> pages;
    // All pages are checked before the first is written, so an unusable page in the middle does
    // not leave the earlier ones half applied.
    if (pageArray == nullptr || !ReadPages(env, pageArray, false, &pages)) {
      VELK_GTRACE(JniCommon, Err, "JNI writeRPC, unusable pages for file %s", name.c_str());
      return -EINVAL;
    }
    iovec iov[kMaxWriteRun];
    for (size_t i = 0; i < pages.size();) {
      uint64_t len = 0;
      const int k = RunFrom(pages, i, kMaxWriteRun, iov, &len);
      const int rc = client->WriteBuffered(inode, pages[i].DataOffset(), static_cast<int>(len), k,
                                           iov, false, false, 0, false);
      // Runs accepted before the failing one are not taken back, and the flush below is skipped.
      if (rc < 0) {
        VELK_GTRACE(JniCommon, Err, "JNI writeRPC failed for file %s at offset %llu, error %lld",
                    name.c_str(), static_cast<unsigned long long>(pages[i].DataOffset()),
                    static_cast<long long>(rc));
        return rc;
      }
      i += static_cast<size_t>(k);
    }
    // Without this flag the bytes may still sit in the client's buffers when the method returns,
    // and a later flushJniBuffers call pushes them out.
    if (flushToServer) {
      inode->FlushBuffers(client->writeClient(), static_cast<uint64_t>(flushToPos), true);
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI writeRPC -- file %s", name.c_str());
    // The answer is the write error held by the inode rather than the result of the last step.
    // Since it is read after the optional flush, an error the flush recorded there is returned by
    // this same call.
    return inode->WriteError();
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_flushJniBuffers(JNIEnv*, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jlong flushToPos) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Inode* inode = InodeOf(filePtr);
    // Only null handles are refused. Unlike writeRPC, this does not ask whether the file is still
    // live, so the inode's write error can be fetched either way.
    if (client == nullptr || inode == nullptr) return -EINVAL;
    const std::string name = inode->Name();
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI flushJniBuffers -- file %s", name.c_str());
    inode->FlushBuffers(client->writeClient(), static_cast<uint64_t>(flushToPos), true);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI flushJniBuffers -- file %s", name.c_str());
    return inode->WriteError();
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_adviseFile(JNIEnv*, jclass, jlong clntPtr,
                                                                  jlong filePtr, jint type,
                                                                  jlong offset, jlong count) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Inode* inode = InodeOf(filePtr);
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI adviseFile -- type %lld",
                static_cast<long long>(type));
    // Other kinds of advice are ignored with 0, since advice is optional. This comes before the
    // handle check, so an unknown type answers 0 even with null handles; type 0 is passed on as
    // ADVISE_FILE_DONTNEED.
    if (type != 0) return 0;
    if (client == nullptr || inode == nullptr) return -EINVAL;
    const int rc = client->AdviseFile(inode, ADVISE_FILE_DONTNEED, static_cast<uint64_t>(offset),
                                      static_cast<uint64_t>(count));
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI adviseFile -- rc %lld", static_cast<long long>(rc));
    return rc;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_VelkClient_closeFile(JNIEnv*, jclass, jlong clntPtr,
                                                                 jlong filePtr) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    VelClient* client = ClientOf(clntPtr);
    Inode* inode = InodeOf(filePtr);
    if (client == nullptr) return -EINVAL;
    // The name is copied before the close, because the inode may be gone when the exit trace
    // prints it. A null inode gets an empty name and is still passed to Close, whose answer is
    // returned.
    const std::string name = inode != nullptr ? inode->Name() : std::string();
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI closeFile -- file %s", name.c_str());
    // The read stream has to go before Close: once the inode is released, any piece still working
    // would be reading freed memory.
    if (inode != nullptr) DropReadStream(inode);  // its pieces read the inode
    const int rc = client->Close(inode);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI closeFile -- file %s, rc %lld", name.c_str(),
                static_cast<long long>(rc));
    GT.Dump(true);
    return rc;
  });
}

}  // extern "C"
