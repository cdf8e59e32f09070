// IOVHandler: offset-addressed access to an existing scatter list (which it
// does not own): seek, copy in, copy out, and the description of a byte range
// as a new scatter list. A cursor makes consecutive calls over adjacent ranges
// continue without a walk from the start. The caller guarantees that offset +
// byteCount stays within totalLen and that the list holds totalLen bytes.
#ifndef VELK_TABLE_IOV_HANDLER_H_
#define VELK_TABLE_IOV_HANDLER_H_

#include <sys/uio.h>

#include <cstdint>

namespace velk::fs {

class IOVHandler {
 public:
  void Init(iovec* iov, int niov, int totalLen);
  void SeekToOffset(int offset);
  void CopyIn(const void* src, int byteCount, int offset);
  void CopyOut(void* dst, int byteCount, int offset);
  // Appends the pieces of [offset, offset + byteCount) to in_iov and counts them
  // in *retniov; 0, or 7 (E2BIG) when in_iov has fewer than the needed entries.
  int Map(int offset, int byteCount, iovec* in_iov, int in_niov, int* retniov);

  int curOff() const { return curOff_; }
  int curIdx() const { return curIdx_; }
  int curoffInIov() const { return curoffInIov_; }

 private:
  // Moves the cursor forward by n bytes within the current entry.
  void Advance(int n);
  // Passes over used-up and empty entries.
  void SkipEmpty();

  iovec* iov_ = nullptr;
  int niov_ = 0;
  int totalLen_ = 0;
  int curOff_ = 0;
  int curIdx_ = 0;
  int curoffInIov_ = 0;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_IOV_HANDLER_H_
