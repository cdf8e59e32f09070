// Bytewise key order of the key index, and the shortening of index keys: a
// separator between two blocks and a short successor after the last block.
#ifndef VELK_TABLE_SPILL_LDB_COMPARATOR_H_
#define VELK_TABLE_SPILL_LDB_COMPARATOR_H_

#include <string>

#include "common/string_ref.h"

namespace velk::fs {

// < 0, 0, > 0: unsigned bytes over the common length, then the shorter first.
int Compare(const StringRef& a, const StringRef& b);
// Shortens *start to a key in [*start, limit) when one differing byte allows.
void FindShortestSeparator(std::string* start, const StringRef& limit);
// Shortens *key to a short key not below it.
void FindShortSuccessor(std::string* key);

}  // namespace velk::fs

#endif  // VELK_TABLE_SPILL_LDB_COMPARATOR_H_
