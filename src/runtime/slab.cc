/*
 * Fills in the common part of a slab and pushes it onto the list of its dispatch queue.
 */
#include "runtime/slab.h"

#include <cstdio>

namespace velk::fs {

BaseSlab* BaseSlab::slabHead_[GlobalDispatch::CpuQ_Max];

BaseSlab::BaseSlab(int objSize, const char* name)
    : maxFreeCount_(kDefaultMaxFreeSize / objSize),
      qid_(static_cast<int>(g_Dispatch.MyCpuQid())),
      objSize_(objSize) {
  std::snprintf(objName_, sizeof objName_, "%s", name);
  // An out-of-range id falls back to queue 0.
  if (qid_ < 0 || qid_ >= GlobalDispatch::CpuQ_Max) qid_ = 0;
  next_ = slabHead_[qid_];
  slabHead_[qid_] = this;
}

}  // namespace velk::fs
