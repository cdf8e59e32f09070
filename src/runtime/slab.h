// Work-area slabs: typed free lists owned by the thread of one dispatch queue
// (no lock), keeping at most about 1 MiB of free objects per type and handing
// the rest back to the heap. Objects link through their own `next` member.
#ifndef VELK_RUNTIME_SLAB_H_
#define VELK_RUNTIME_SLAB_H_

#include <cstdint>
#include <cstring>

#include "runtime/assert.h"
#include "runtime/dispatch.h"

namespace velk::fs {

class BaseSlab {
 public:
  static constexpr int kDefaultMaxFreeSize = 1048576;
  static constexpr int kMaxSlabNameLen = 80;
  BaseSlab(int objSize, const char* name);
  virtual ~BaseSlab() = default;
  virtual void Shrink() = 0;
  virtual void FillThreadInfos() {}

  int ActiveCount() const { return activeCount_; }
  int AvailCount() const { return availCount_; }
  int MaxFreeCount() const { return maxFreeCount_; }
  const char* Name() const { return objName_; }

  static BaseSlab* slabHead_[GlobalDispatch::CpuQ_Max];

 protected:
  BaseSlab* next_ = nullptr;
  int maxFreeCount_;
  int activeCount_ = 0;
  int availCount_ = 0;
  int qid_;
  bool isArrayAlloc_ = false;
  int objSize_;
  char objName_[kMaxSlabNameLen + 1];
};

template <class Obj>
class Slab : public BaseSlab {
 public:
  explicit Slab(const char* name) : BaseSlab(static_cast<int>(sizeof(Obj)), name) {}
  ~Slab() override { Shrink(); }

  Obj* Allocate() {
    Obj* o = availp_;
    if (o != nullptr) {
      availp_ = o->next;
      o->next = nullptr;
      availCount_--;
    } else {
      o = new Obj();
    }
    activeCount_++;
    return o;
  }

  void Free(Obj* o) {
    VELK_ASSERT(activeCount_ > 0, "fs/server/common/slab");
    activeCount_--;
    if (availCount_ < maxFreeCount_) {
      o->next = availp_;
      availp_ = o;
      availCount_++;
    } else {
      delete o;
    }
  }

  void Shrink() override {
    while (availp_ != nullptr) {
      Obj* o = availp_;
      availp_ = o->next;
      delete o;
      availCount_--;
    }
  }

 private:
  Obj* availp_ = nullptr;
};

// A buffer for encrypting frames; 2048 bytes from the slab, larger ones outside.
struct ScratchSpace {
  static constexpr int SlabBufSize = 2048;
  ScratchSpace* next = nullptr;
  uint8_t* buf = nullptr;
  int sz = 0;
  ~ScratchSpace() { delete[] buf; }
};

}  // namespace velk::fs

#endif  // VELK_RUNTIME_SLAB_H_
