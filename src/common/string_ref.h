// StringRef: a non-owning view of a byte string (pointer and length), ordered
// as unsigned bytes with the shorter of two equal prefixes first. It owns its
// bytes only after a heap CopyMem, which ReleaseMem frees again.
#ifndef VELK_COMMON_STRING_REF_H_
#define VELK_COMMON_STRING_REF_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/arena.h"

namespace velk::fs {

class StringRef {
 public:
  StringRef() = default;
  StringRef(const char* data, size_t size) : data_(data), size_(size) {}
  // A NUL-terminated string; null gives the empty reference.
  StringRef(const char* s) : data_(s), size_(s == nullptr ? 0 : strlen(s)) {}  // NOLINT
  StringRef(const std::string& s) : data_(s.data()), size_(s.size()) {}        // NOLINT

  void SetData(const char* data, size_t size) {
    data_ = data;
    size_ = size;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string ToString() const { return size_ == 0 ? std::string() : std::string(data_, size_); }

  // < 0, 0, > 0: unsigned bytes over the common prefix, then the shorter first.
  int cmp(const StringRef& other) const {
    size_t n = size_ < other.size_ ? size_ : other.size_;
    if (n > 0) {
      int r = memcmp(data_, other.data_, n);
      if (r != 0) return r;
    }
    if (size_ == other.size_) return 0;
    return size_ < other.size_ ? -1 : 1;
  }
  bool equals(const StringRef& other) const {
    return size_ == other.size_ && (size_ == 0 || memcmp(data_, other.data_, size_) == 0);
  }
  static bool KeyCmp(const StringRef& a, const StringRef& b) { return a.cmp(b) < 0; }

  // Points this reference at a copy of src's bytes in `arena` (on the heap when
  // arena is null; free that with ReleaseMem). An empty source takes no memory.
  // False, with this reference left empty, when no memory was available.
  bool CopyMem(const StringRef& src, Arena* arena) {
    if (arena == nullptr) return CopyMem(src);
    if (src.size_ == 0) {
      SetData(nullptr, 0);
      return true;
    }
    char* p = arena->Allocate(src.size_);
    if (p == nullptr) {
      SetData(nullptr, 0);
      return false;
    }
    memcpy(p, src.data_, src.size_);
    SetData(p, src.size_);
    return true;
  }
  bool CopyMem(const StringRef& src) {
    if (src.size_ == 0) {
      SetData(nullptr, 0);
      return true;
    }
    char* p = static_cast<char*>(malloc(src.size_));
    if (p == nullptr) {
      SetData(nullptr, 0);
      return false;
    }
    memcpy(p, src.data_, src.size_);
    SetData(p, src.size_);
    return true;
  }
  // Frees the bytes of a heap CopyMem and leaves this reference empty.
  void ReleaseMem() {
    free(const_cast<char*>(data_));
    SetData(nullptr, 0);
  }

  // Whether this key lies in [start, end); an empty start or end is unbounded.
  bool InRange(const StringRef& start, const StringRef& end) const {
    return (start.empty() || cmp(start) >= 0) && (end.empty() || cmp(end) < 0);
  }
  // Whether the range [start1, end1) lies wholly inside [start2, end2), with the
  // same rule for empty bounds.
  static bool IsSubRange(const StringRef& start1, const StringRef& end1, const StringRef& start2,
                         const StringRef& end2) {
    bool startInside = start2.empty() || (!start1.empty() && start1.cmp(start2) >= 0);
    bool endInside = end2.empty() || (!end1.empty() && end1.cmp(end2) <= 0);
    return startInside && endInside;
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_STRING_REF_H_
