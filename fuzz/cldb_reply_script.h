// The fixed walk of the container cache that the cldb_reply fuzz target drives
// over replies from its input, and that the seed capture (tests/client/
// cid_cache_itest.cc) runs against the test cluster: Init from one CLDB, a
// volume name, a container for reading and for updating, its hosts, a batch
// lookup and the volume's mount point. The cache must never hand back a
// binding it did not make from a reply, whatever the replies say.
#pragma once

#include <cstdint>
#include <vector>

#include "client/cid_cache.h"

namespace velk::fs::fuzzwalk {

inline void WalkCache(CidCache* c, uint64_t cldb) {
  uint32_t root = 0;
  if (c->Init("velk.cluster.root", 1, &cldb, &root, nullptr, false) != 0) return;
  uint32_t vol = 0;
  c->GetCidForVolume("vol1", VolLinkAttrTypeWritable, &vol, nullptr, false, false);
  for (uint32_t cid : {root, vol}) {
    int serverId = 0;
    c->GetBinding(cid, false, &serverId);
    c->GetBinding(cid, true, &serverId);
    std::vector<uint64_t> ipPorts;
    c->GetIpPortsForCid(cid, &ipPorts);
    c->NumFileServers(cid);
  }
  const uint32_t both[2] = {root, vol};
  cldb::ContainerLookupResponse resp;
  c->getContainerInfo(both, 2, &resp);
  FidMsg mnt;
  bool isRoot = false;
  c->GetVolumeMountPoint(vol, &mnt, &isRoot);
}

}  // namespace velk::fs::fuzzwalk
