// The Java page objects (com.velk.fs.jni.Page) as the file data natives see
// them: one 8 KiB page of a file, its valid byte range and the direct buffer
// over the page's native memory. The field ids are looked up in the class of
// the first page seen and kept for the life of the process.
#ifndef VELK_JNI_PAGE_NATIVES_H_
#define VELK_JNI_PAGE_NATIVES_H_

#include <jni.h>

#include <cstdint>

namespace velk::fs::jni {

constexpr int kJniPageSize = 8192;

// The fields of one page, read once per call.
struct PageView {
  int64_t pageId = 0;
  int32_t validStart = 0;
  int32_t validLen = 0;
  uint8_t* base = nullptr;  // the page's buffer
  int64_t capacity = 0;     // bytes of the buffer

  // File offset of the first valid byte.
  uint64_t DataOffset() const {
    return static_cast<uint64_t>(pageId) * kJniPageSize + static_cast<uint64_t>(validStart);
  }
  uint8_t* Data() const { return base + validStart; }
  // Whether the valid bytes run to the end of the page.
  bool EndsAtPageEnd() const { return validLen > 0 && validStart + validLen == kJniPageSize; }
};

// Reads a page's fields into *out: true for a page the natives may hand to
// the file client, that is a direct buffer holding validStart + validLen
// bytes (both not negative, at most one page) and a page number whose file
// offset fits. False for anything else (a null page, missing fields, a page
// without memory), with any Java error cleared and the reason traced.
bool ReadPage(JNIEnv* env, jobject page, PageView* out);

// Whether next continues the run that prev ends: it is the following page of
// the file, valid from its first byte, and prev is valid to its last. A run
// is therefore one stretch of file bytes whose scatter list is cut at page
// boundaries, as the read and write paths expect.
inline bool ContinuesRun(const PageView& prev, const PageView& next) {
  return prev.EndsAtPageEnd() && next.validStart == 0 && next.pageId == prev.pageId + 1;
}

}  // namespace velk::fs::jni

#endif  // VELK_JNI_PAGE_NATIVES_H_
