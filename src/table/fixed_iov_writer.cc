/*
 * Spreads appended bytes over equal-size heap buffers: CopyIn handles a piece that fits the
 * current buffer, and the slow path here tops that buffer up and opens further ones.
 */
#include "table/fixed_iov_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velk::fs {

void FixedIOVWriter::Init(size_t allocSz) {
  ReleaseMem();
  allocSz_ = allocSz;
}

void FixedIOVWriter::CopyInSlow(const void* src, size_t len) {
  const char* s = static_cast<const char*>(src);
  while (len > 0) {
    if (curVec_ == nullptr || curVec_->iov_len == allocSz_) {
      curIdx_++;
      if (curIdx_ == maxNVecs_) {
        iovec* grown = new iovec[2 * static_cast<size_t>(maxNVecs_)];
        memcpy(grown, vecs_, sizeof(iovec) * static_cast<size_t>(maxNVecs_));
        if (vecs_ != inlineVecs_) delete[] vecs_;
        vecs_ = grown;
        maxNVecs_ *= 2;
      }
      // Taken only after a possible growth, which would leave an earlier pointer in the old array.
      curVec_ = &vecs_[curIdx_];
      curVec_->iov_base = ::operator new(allocSz_);
      curVec_->iov_len = 0;
    }
    // With 8-byte buffers, 5 bytes used and 6 to write, 3 go here and 3 into the next buffer.
    size_t room = allocSz_ - curVec_->iov_len;
    size_t n = len < room ? len : room;
    memcpy(static_cast<char*>(curVec_->iov_base) + curVec_->iov_len, s, n);
    curVec_->iov_len += n;
    s += n;
    len -= n;
  }
}

void FixedIOVWriter::ReleaseMem() {
  for (int i = 0; i <= curIdx_; i++) ::operator delete(vecs_[i].iov_base);
  if (vecs_ != inlineVecs_) delete[] vecs_;
  vecs_ = inlineVecs_;
  maxNVecs_ = kNumInlineVecs;
  curIdx_ = -1;
  curVec_ = nullptr;
}

}  // namespace velk::fs
