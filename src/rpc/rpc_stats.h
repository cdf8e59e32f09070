// Counting in the rpc group of the process's statistics record. The counters
// are bumped from several threads (the RPC thread, callers of local calls and
// of Poke), so each increment is a relaxed atomic add on the record's field.
#ifndef VELK_RPC_RPC_STATS_H_
#define VELK_RPC_RPC_STATS_H_

#include <atomic>
#include <cstdint>

#include "common/stats.h"

namespace velk::fs {

inline void CountRpc(uint64_t RpcStats::*counter, uint64_t n = 1) {
  std::atomic_ref<uint64_t>(serverStats->rpc.*counter).fetch_add(n, std::memory_order_relaxed);
}

inline uint64_t RpcCounter(uint64_t RpcStats::*counter) {
  return std::atomic_ref<uint64_t>(serverStats->rpc.*counter).load(std::memory_order_relaxed);
}

}  // namespace velk::fs

#endif  // VELK_RPC_RPC_STATS_H_
