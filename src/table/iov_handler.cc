/*
 * Copies between flat memory and a byte range of a scatter list, or describes such a range as a
 * list of its own without copying. All calls share one cursor, so an access that continues where
 * the last one ended needs no search, while any other offset walks the list from its start. A
 * range that runs past the list is cut off at its end.
 */
#include "table/iov_handler.h"

#include <cerrno>
#include <cstring>

namespace velk::fs {

void IOVHandler::Init(iovec* iov, int niov, int totalLen) {
  iov_ = iov;
  niov_ = niov;
  totalLen_ = totalLen;
  curOff_ = 0;
  curIdx_ = 0;
  curoffInIov_ = 0;
}

// Leaves the cursor on an entry with bytes left, or at niov_. The copy loops depend on this: a
// step of zero bytes would not bring them forward.
void IOVHandler::SkipEmpty() {
  while (curIdx_ < niov_ && static_cast<size_t>(curoffInIov_) >= iov_[curIdx_].iov_len) {
    curIdx_++;
    curoffInIov_ = 0;
  }
}

void IOVHandler::SeekToOffset(int offset) {
  curOff_ = 0;
  curIdx_ = 0;
  curoffInIov_ = 0;
  int left = offset;
  // With entries of 4 and 8 bytes, offset 6 stops at entry 1 with left at 2.
  while (curIdx_ < niov_ && left >= static_cast<int>(iov_[curIdx_].iov_len)) {
    left -= static_cast<int>(iov_[curIdx_].iov_len);
    curIdx_++;
  }
  curoffInIov_ = left;
  curOff_ = offset;
  SkipEmpty();
}

void IOVHandler::Advance(int n) {
  curOff_ += n;
  curoffInIov_ += n;
  SkipEmpty();
}

void IOVHandler::CopyIn(const void* src, int byteCount, int offset) {
  if (byteCount <= 0) return;
  if (offset != curOff_) SeekToOffset(offset);
  const char* s = static_cast<const char*>(src);
  while (byteCount > 0 && curIdx_ < niov_) {
    int inIov = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = byteCount < inIov ? byteCount : inIov;
    memcpy(static_cast<char*>(iov_[curIdx_].iov_base) + curoffInIov_, s, static_cast<size_t>(n));
    s += n;
    byteCount -= n;
    Advance(n);
  }
}

void IOVHandler::CopyOut(void* dst, int byteCount, int offset) {
  if (byteCount <= 0) return;
  if (offset != curOff_) SeekToOffset(offset);
  char* d = static_cast<char*>(dst);
  while (byteCount > 0 && curIdx_ < niov_) {
    int inIov = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = byteCount < inIov ? byteCount : inIov;
    memcpy(d, static_cast<const char*>(iov_[curIdx_].iov_base) + curoffInIov_,
           static_cast<size_t>(n));
    d += n;
    byteCount -= n;
    Advance(n);
  }
}

int IOVHandler::Map(int offset, int byteCount, iovec* in_iov, int in_niov, int* retniov) {
  *retniov = 0;
  if (byteCount <= 0) return 0;
  if (offset != curOff_) SeekToOffset(offset);
  while (byteCount > 0 && curIdx_ < niov_) {
    // Tested only while bytes remain, so an exact fit returns 0. On E2BIG the entries already
    // filled stay counted in *retniov.
    if (*retniov >= in_niov) return E2BIG;
    int inIov = static_cast<int>(iov_[curIdx_].iov_len) - curoffInIov_;
    int n = byteCount < inIov ? byteCount : inIov;
    in_iov[*retniov].iov_base = static_cast<char*>(iov_[curIdx_].iov_base) + curoffInIov_;
    in_iov[*retniov].iov_len = static_cast<size_t>(n);
    (*retniov)++;
    byteCount -= n;
    Advance(n);
  }
  return 0;
}

}  // namespace velk::fs
