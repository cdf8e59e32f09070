// FixedIOVWriter: an append-only writer into a growing list of equal-size heap
// buffers, handed out as a scatter list (vecs(), NVecsUsed()) without copying.
// Every buffer but the last is full. The first 32 entries live inside the
// writer; past that the entry array moves to the heap and doubles as needed.
// Init before use; ReleaseMem frees everything (Init again before reuse). The
// destructor releases what is left. One thread at a time.
#ifndef VELK_TABLE_FIXED_IOV_WRITER_H_
#define VELK_TABLE_FIXED_IOV_WRITER_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk::fs {

class FixedIOVWriter {
 public:
  static constexpr int kNumInlineVecs = 32;

  FixedIOVWriter() = default;
  ~FixedIOVWriter() { ReleaseMem(); }
  FixedIOVWriter(const FixedIOVWriter&) = delete;
  FixedIOVWriter& operator=(const FixedIOVWriter&) = delete;

  void Init(size_t allocSz);
  void CopyIn(const void* src, size_t len) {
    if (curVec_ != nullptr && len <= allocSz_ - curVec_->iov_len) {
      memcpy(static_cast<char*>(curVec_->iov_base) + curVec_->iov_len, src, len);
      curVec_->iov_len += len;
      return;
    }
    CopyInSlow(src, len);
  }
  size_t CurrentOffset() const {
    return curIdx_ < 0 ? 0 : static_cast<size_t>(curIdx_) * allocSz_ + curVec_->iov_len;
  }
  iovec* vecs() const { return vecs_; }
  int NVecsUsed() const { return curIdx_ + 1; }
  size_t allocSz() const { return allocSz_; }
  void ReleaseMem();

 private:
  void CopyInSlow(const void* src, size_t len);

  size_t allocSz_ = 0;
  iovec inlineVecs_[kNumInlineVecs] = {};
  iovec* vecs_ = inlineVecs_;
  int maxNVecs_ = kNumInlineVecs;
  int curIdx_ = -1;
  iovec* curVec_ = nullptr;
};

}  // namespace velk::fs

#endif  // VELK_TABLE_FIXED_IOV_WRITER_H_
