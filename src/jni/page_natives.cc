// The natives of com.velk.fs.jni.Page and the page fields the file data
// natives read. A page's memory is one 8 KiB page of the process's
// shared-memory pool or of its heap page list; the natives remember which
// pages they handed out, so that a page goes back to the pool it came from and
// memory they never handed out is never taken into a pool.
#include "jni/page_natives.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "client/page_pool.h"
#include "client/shmem.h"
#include "com_velk_fs_jni_Page.h"
#include "jni/jni_common.h"
#include "jni/jni_util.h"

namespace velk::fs::jni {

namespace {

constexpr uint16_t kFile = FileId::JniPage;

struct PageFieldIds {
  jfieldID pageId;
  jfieldID validStart;
  jfieldID validLen;
  jfieldID isCompressed;
  jfieldID bbuf;
};
PageFieldIds g_pageIds;
std::atomic<bool> g_pageIdsKnown{false};

// The page class's field ids, looked up in the object's class on first use;
// null (error cleared, traced) when the class lacks one of them.
const PageFieldIds* PageIds(JNIEnv* env, jobject page) {
  if (g_pageIdsKnown.load(std::memory_order_acquire)) return &g_pageIds;
  std::lock_guard<std::mutex> g(ClientInitMutex());
  if (g_pageIdsKnown.load(std::memory_order_acquire)) return &g_pageIds;
  jclass c = env->GetObjectClass(page);
  if (c == nullptr) {
    ClearPending(env);
    return nullptr;
  }
  PageFieldIds ids{};
  bool ok = (ids.pageId = env->GetFieldID(c, "pageId", "J")) != nullptr &&
            (ids.validStart = env->GetFieldID(c, "validStart", "I")) != nullptr &&
            (ids.validLen = env->GetFieldID(c, "validLen", "I")) != nullptr &&
            (ids.isCompressed = env->GetFieldID(c, "isCompressed", "Z")) != nullptr &&
            (ids.bbuf = env->GetFieldID(c, "bbuf", "Ljava/nio/ByteBuffer;")) != nullptr;
  if (ClearPending(env)) ok = false;
  env->DeleteLocalRef(c);
  if (!ok) {
    VELK_GTRACE(JniCommon, Err, "Could not find the fields of the Page class");
    return nullptr;
  }
  g_pageIds = ids;
  g_pageIdsKnown.store(true, std::memory_order_release);
  return &g_pageIds;
}

// Pages handed out by allocateByteBuf: address -> from the shared-memory pool.
std::mutex g_pagesMu;
std::unordered_map<void*, bool>& HandedOut() {
  static auto* pages = new std::unordered_map<void*, bool>();  // lives with the process
  return *pages;
}

}  // namespace

bool ReadPage(JNIEnv* env, jobject page, PageView* out) {
  if (page == nullptr) return false;
  const PageFieldIds* ids = PageIds(env, page);
  if (ids == nullptr) return false;
  out->pageId = env->GetLongField(page, ids->pageId);
  out->validStart = env->GetIntField(page, ids->validStart);
  out->validLen = env->GetIntField(page, ids->validLen);
  jobject buf = env->GetObjectField(page, ids->bbuf);
  out->base = nullptr;
  out->capacity = 0;
  if (buf != nullptr) {
    out->base = static_cast<uint8_t*>(env->GetDirectBufferAddress(buf));
    out->capacity = env->GetDirectBufferCapacity(buf);
    env->DeleteLocalRef(buf);
  }
  ClearPending(env);
  constexpr int64_t kMaxPageId = std::numeric_limits<int64_t>::max() / kJniPageSize - 1;
  const int64_t room = out->capacity < kJniPageSize ? out->capacity : kJniPageSize;
  if (out->base == nullptr || out->pageId < 0 || out->pageId > kMaxPageId || out->validStart < 0 ||
      out->validLen < 0 || static_cast<int64_t>(out->validStart) + out->validLen > room) {
    VELK_GTRACE(JniCommon, Err,
                "Page %lld not usable: buffer %p capacity %lld, validStart %lld validLen %lld",
                static_cast<long long>(out->pageId), static_cast<void*>(out->base),
                static_cast<long long>(out->capacity), static_cast<long long>(out->validStart),
                static_cast<long long>(out->validLen));
    return false;
  }
  return true;
}

}  // namespace velk::fs::jni

using namespace velk::fs;
using namespace velk::fs::jni;

extern "C" {

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_Page_decompress(JNIEnv*, jobject) {
  // Pages hold plain bytes: the read path expands compressed blocks itself.
  VELK_GTRACE(JniCommon, Debug, "Page decompress: not supported");
  return -EOPNOTSUPP;
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                               jboolean inShm) {
  return Guarded<jint>(-EINVAL, [&]() -> jint {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI releaseMemory -- inShm %lld",
                static_cast<long long>(inShm));
    if (bbuf == nullptr) return 0;
    void* page = env->GetDirectBufferAddress(bbuf);
    ClearPending(env);
    bool fromShm = false;
    {
      std::lock_guard<std::mutex> g(g_pagesMu);
      auto it = page != nullptr ? HandedOut().find(page) : HandedOut().end();
      if (it == HandedOut().end()) {
        // Not a page of ours (or one given back already): taking it into a
        // pool would hand the same memory out twice.
        VELK_GTRACE(JniCommon, Err, "releaseMemory: buffer %p was not given by allocateByteBuf",
                    page);
        return -EINVAL;
      }
      fromShm = it->second;
      HandedOut().erase(it);
    }
    if (fromShm != static_cast<bool>(inShm)) {
      VELK_GTRACE(JniCommon, Err, "releaseMemory: page %p came from the %s pool, not the one named",
                  page, fromShm ? "shared-memory" : "heap");
    }
    if (fromShm) {
      shmem.FreePage(page);
    } else {
      FreeOnePage(static_cast<uint8_t*>(page));
    }
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI releaseMemory -- ");
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_velk_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject self,
                                                                 jint size, jboolean inShm) {
  return Guarded<jint>(-ENOMEM, [&]() -> jint {
    VELK_GTRACE(JniCommon, Debug, " -- Enter JNI allocateByteBuf -- size %lld inShm %lld",
                static_cast<long long>(size), static_cast<long long>(inShm));
    const PageFieldIds* ids = PageIds(env, self);
    if (ids == nullptr) return -EINVAL;
    jobject have = env->GetObjectField(self, ids->bbuf);
    if (have != nullptr) {
      env->DeleteLocalRef(have);
      return 0;
    }
    if (size < 0 || size > kJniPageSize) {
      VELK_GTRACE(JniCommon, Err, "allocateByteBuf: size %lld is not in 0..8192",
                  static_cast<long long>(size));
      return -EINVAL;
    }
    void* page = inShm ? shmem.AllocPage() : static_cast<void*>(AllocOnePage());
    if (page == nullptr) {
      // No pool, or no free page in it: no buffer rather than one over nothing.
      VELK_GTRACE(JniCommon, Err, "allocateByteBuf: no free shared-memory page");
      return -ENOMEM;
    }
    {
      std::lock_guard<std::mutex> g(g_pagesMu);
      HandedOut()[page] = inShm;
    }
    jobject buf = env->NewDirectByteBuffer(page, size);
    if (buf == nullptr) {
      ClearPending(env);
      {
        std::lock_guard<std::mutex> g(g_pagesMu);
        HandedOut().erase(page);
      }
      if (inShm) {
        shmem.FreePage(page);
      } else {
        FreeOnePage(static_cast<uint8_t*>(page));
      }
      VELK_GTRACE(JniCommon, Err, "allocateByteBuf: no direct buffer");
      return -ENOMEM;
    }
    env->SetObjectField(self, ids->bbuf, buf);
    env->DeleteLocalRef(buf);
    VELK_GTRACE(JniCommon, Debug, " -- Exit JNI allocateByteBuf -- page %p", page);
    return 0;
  });
}

}  // extern "C"
