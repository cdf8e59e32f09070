/*
 * Orders keys by their bytes and shortens index keys in place, leaving a key as it is when no
 * single raised byte will do.
 */
#include "table/spill/ldb_comparator.h"

#include <cstdint>

namespace velk::fs {

int Compare(const StringRef& a, const StringRef& b) { return a.cmp(b); }

void FindShortestSeparator(std::string* start, const StringRef& limit) {
  size_t minLen = start->size() < limit.size() ? start->size() : limit.size();
  size_t diff = 0;
  while (diff < minLen && (*start)[diff] == limit.data()[diff]) diff++;
  if (diff >= minLen) return;  // one is a prefix of the other
  uint8_t b = static_cast<uint8_t>((*start)[diff]);
  // "abcde" before "abzz" becomes "abd"; "abc" before "abd" stays, because raising c would reach
  // the limit.
  if (b < 0xff && b + 1 < static_cast<uint8_t>(limit.data()[diff])) {
    (*start)[diff] = static_cast<char>(b + 1);
    start->resize(diff + 1);
  }
}

void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); i++) {
    uint8_t b = static_cast<uint8_t>((*key)[i]);
    // "ab" becomes "b"; leading 0xff bytes are kept, and a key of only 0xff bytes is unchanged.
    if (b != 0xff) {
      (*key)[i] = static_cast<char>(b + 1);
      key->resize(i + 1);
      return;
    }
  }
}

}  // namespace velk::fs
