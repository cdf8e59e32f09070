// A model of concurrent writes of one file for tests that check reads against
// what had returned before they began. Every 4-byte word a write stores is its
// stamp (the number of the write, counted from 1 as writes begin; 0 is the
// file's initial content). A clock ticks when a write begins and when it
// returns. A word read is stale when the write that stored it had returned
// before another write of the word began that had returned too, before the
// read began; at rest (everything returned) that is any later write of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velk::testutil {

class WriteModel {
 public:
  explicit WriteModel(size_t words) : lastReturnedStart_(words, 0) {}

  // The stamp of a write that begins now.
  uint32_t Begin() {
    std::lock_guard<std::mutex> g(m_);
    startedAt_.push_back(++clock_);
    returnedAt_.push_back(0);
    return static_cast<uint32_t>(startedAt_.size() - 1);
  }
  // The write `stamp` of words [first, first + n) has returned.
  void Returned(uint32_t stamp, size_t first, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    returnedAt_[stamp] = ++clock_;
    for (size_t w = first; w < first + n; w++) {
      lastReturnedStart_[w] = std::max(lastReturnedStart_[w], startedAt_[stamp]);
    }
  }
  // Taken when a read of words [first, first + n) begins.
  std::vector<uint64_t> Before(size_t first, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    return {lastReturnedStart_.begin() + static_cast<ptrdiff_t>(first),
            lastReturnedStart_.begin() + static_cast<ptrdiff_t>(first + n)};
  }
  // The stale words of `bytes`, read at word `first` by a read that began
  // with `before` (Before's result).
  uint64_t Stale(const std::string& bytes, const std::vector<uint64_t>& before) {
    std::lock_guard<std::mutex> g(m_);
    uint64_t stale = 0;
    for (size_t w = 0; w < before.size() && 4 * w + 4 <= bytes.size(); w++) {
      uint32_t stamp;
      std::memcpy(&stamp, bytes.data() + 4 * w, 4);
      if (StaleLocked(stamp, before[w])) stale++;
    }
    return stale;
  }
  // The stale words of the whole file once every write has returned.
  uint64_t StaleAtRest(const std::string& bytes) {
    return Stale(bytes, Before(0, lastReturnedStart_.size()));
  }

  // Data of n words stamped `stamp`.
  static std::string Stamped(uint32_t stamp, size_t words) {
    std::string s(4 * words, '\0');
    for (size_t i = 0; i < words; i++) std::memcpy(&s[4 * i], &stamp, 4);
    return s;
  }

 private:
  bool StaleLocked(uint32_t stamp, uint64_t mustBeAfter) const {
    if (stamp >= returnedAt_.size()) return true;  // no such write: torn or foreign bytes
    if (stamp == 0) return mustBeAfter != 0;
    return returnedAt_[stamp] != 0 && returnedAt_[stamp] < mustBeAfter;
  }

  std::mutex m_;
  uint64_t clock_ = 0;
  std::vector<uint64_t> startedAt_{0};   // by stamp
  std::vector<uint64_t> returnedAt_{0};  // 0: not yet
  // Per word: the latest beginning of a write of it that has returned.
  std::vector<uint64_t> lastReturnedStart_;
};

}  // namespace velk::testutil
