/*
 * Keeps one time per id in buckets whose chains are owned link by link through unique_ptr.
 * AeLookup serves both reads and updates. AddOrModify searches before it inserts, so an id has at
 * most one entry and Remove may stop at its first match.
 */
#include "security/blacklist.h"

namespace velk::fs {

AeHashTable::AeHashTable() : table_(new std::unique_ptr<BlacklistedAeEntry>[NumOfBuckets]) {}

AeHashTable::~AeHashTable() {
  // Free chains iteratively so that a long chain cannot exhaust the stack.
  for (uint32_t b = 0; b < NumOfBuckets; b++) {
    std::unique_ptr<BlacklistedAeEntry> e = std::move(table_[b]);
    while (e != nullptr) e = std::move(e->next);
  }
}

BlacklistedAeEntry* AeHashTable::AeLookup(uint32_t id, uint32_t bucket) const {
  if (bucket >= NumOfBuckets) return nullptr;
  for (BlacklistedAeEntry* e = table_[bucket].get(); e != nullptr; e = e->next.get()) {
    if (e->id == id) return e;
  }
  return nullptr;
}

void AeHashTable::AddOrModify(uint32_t id, uint64_t blacklistTime) {
  const uint32_t b = HashId(id);
  BlacklistedAeEntry* e = AeLookup(id, b);
  if (e != nullptr) {
    if (blacklistTime > e->blacklistTime) e->blacklistTime = blacklistTime;
    return;
  }
  auto fresh = std::make_unique<BlacklistedAeEntry>();
  fresh->id = id;
  fresh->blacklistTime = blacklistTime;
  // The old chain moves behind the new entry first; storing into the bucket before that would free
  // it.
  fresh->next = std::move(table_[b]);
  table_[b] = std::move(fresh);
}

uint64_t AeHashTable::GetBlacklistTime(uint32_t id) const {
  const BlacklistedAeEntry* e = AeLookup(id, HashId(id));
  return e != nullptr ? e->blacklistTime : 0;
}

void AeHashTable::Remove(uint32_t id) {
  // link addresses the owning pointer, bucket head or next, so the first entry unlinks like the
  // others.
  std::unique_ptr<BlacklistedAeEntry>* link = &table_[HashId(id)];
  while (*link != nullptr) {
    if ((*link)->id == id) {
      std::unique_ptr<BlacklistedAeEntry> gone = std::move(*link);
      *link = std::move(gone->next);
      return;
    }
    link = &(*link)->next;
  }
}

}  // namespace velk::fs
