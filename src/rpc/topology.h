// Network topology: how far a server's topology path ("/dc/rack/node") is from
// the client's, and nearest-first ordering of replicas and mirrors, with equally
// near ones shuffled to spread the load. Static functions, any thread.
#ifndef VELK_RPC_TOPOLOGY_H_
#define VELK_RPC_TOPOLOGY_H_

#include <cstdint>

namespace velk::fs {
namespace cldb {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace cldb

class Topology {
 public:
  static constexpr int kUnknown = 1000;  // no usable path
  static constexpr int kDropMirror = 1001;

  static int GetDistance(const char* from, int fromLen, const char* to, int toLen);
  // Sorts both arrays by distance and shuffles the indexes of the nearest group
  // with a generator of its own seeded from the time in seconds.
  static void SortAndShuffle(int n, int* distance, int* index);
  static void SortActiveServers(cldb::ContainerInfo* ci, const char* clientPath, int len);
  static void SortMirrorContainers(cldb::ContainerRootLookupResponse* resp, const char* clientPath,
                                   int len);
  // Test seam: the time (seconds) that seeds the shuffle; null restores time().
  static void SetTimeForTest(int64_t (*now)());
};

}  // namespace velk::fs

#endif  // VELK_RPC_TOPOLOGY_H_
