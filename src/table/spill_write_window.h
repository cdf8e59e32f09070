// How much of a spill file's buffered writes may stay unacknowledged.
//
// The spill stays in memory until its import, so the file client's copies of
// its blocks are memory on top of it. A write that leaves more than
// kWindowBytes, or more than kWindowWrites writes, unacknowledged waits until
// no more than half of that window is left: enough to keep the flushers busy,
// far below a spill.
#ifndef VELK_TABLE_SPILL_WRITE_WINDOW_H_
#define VELK_TABLE_SPILL_WRITE_WINDOW_H_

#include <algorithm>
#include <cstdint>

namespace velk::fs {

class SpillWriteWindow {
 public:
  // Regions are handed to the file client in pieces of at most this (a
  // multiple of the 64 KiB cluster, so the clusters and requests are the same).
  static constexpr uint32_t kPieceBytes = 2 << 20;
  static constexpr uint64_t kWindowBytes = 8 << 20;
  static constexpr uint32_t kWindowWrites = 32;

  // After a buffered write of [start, end): true when every buffer that
  // starts below *waitTo (never 0, the file client's "all of them") is to be
  // written before the next write.
  bool AfterWrite(uint64_t start, uint64_t end, uint64_t* waitTo) {
    starts_[nwrites_++ % kWindowWrites] = start;
    lowestOut_ = std::min(lowestOut_, start);
    if (end <= waitedTo_ + kWindowBytes && nwrites_ < waitedWrites_ + kWindowWrites) return false;
    // Down to half the window: half its bytes, and half its writes once there
    // are that many.
    uint64_t target = end > kWindowBytes / 2 ? end - kWindowBytes / 2 : 0;
    if (nwrites_ >= kWindowWrites / 2) {
      waitedWrites_ = nwrites_ - kWindowWrites / 2;
      target = std::max(target, starts_[waitedWrites_ % kWindowWrites]);
    }
    waitedTo_ = std::max(waitedTo_, target);
    // Nothing handed over since the last wait starts below it.
    if (target <= lowestOut_) return false;
    lowestOut_ = target;
    *waitTo = target;
    return true;
  }

 private:
  uint64_t waitedTo_ = 0;  // every buffer that starts below it was waited for
  uint64_t nwrites_ = 0;
  uint64_t waitedWrites_ = 0;  // the writes before this one were waited for
  // No write started below it since the last wait (the lowest start of those
  // not yet waited for, or less).
  uint64_t lowestOut_ = UINT64_MAX;
  uint64_t starts_[kWindowWrites] = {};
};

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_WRITE_WINDOW_H_
