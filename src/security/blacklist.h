// The user blacklist: per user id, the time (milliseconds since the epoch) from
// which that user's external tickets are refused. A chained hash table of 1023
// buckets. It has no lock: every read and write happens on dispatch queue 1.
#ifndef VELK_SECURITY_BLACKLIST_H_
#define VELK_SECURITY_BLACKLIST_H_

#include <cstdint>
#include <memory>

namespace velk::fs {

struct BlacklistedAeEntry {
  uint32_t id;
  uint64_t blacklistTime;
  std::unique_ptr<BlacklistedAeEntry> next;
};

class AeHashTable {
 public:
  static constexpr uint32_t NumOfBuckets = 1023;

  AeHashTable();
  ~AeHashTable();
  AeHashTable(const AeHashTable&) = delete;
  AeHashTable& operator=(const AeHashTable&) = delete;

  static uint32_t HashId(uint32_t id) { return id % NumOfBuckets; }

  // The entry of id in the chain of bucket, or null.
  BlacklistedAeEntry* AeLookup(uint32_t id, uint32_t bucket) const;
  // Adds id, or raises its time to blacklistTime when that is later (a time is
  // never lowered).
  void AddOrModify(uint32_t id, uint64_t blacklistTime);
  // The id's time, 0 when it has none.
  uint64_t GetBlacklistTime(uint32_t id) const;
  // Unlinks and frees the id's entry, if any.
  void Remove(uint32_t id);

 private:
  std::unique_ptr<std::unique_ptr<BlacklistedAeEntry>[]> table_;
};

}  // namespace velk::fs

#endif  // VELK_SECURITY_BLACKLIST_H_
