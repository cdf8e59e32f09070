/*
 * Ranks replicas and mirrors by how many path levels separate them from the client, then rewrites
 * the protobuf lists in that order. Both list methods fill two parallel arrays, distance and
 * original position, and pass them to SortAndShuffle; the position array then tells which element
 * goes where. Entries without a topology get kUnknown and so land behind the near ones. The mirror
 * method also removes mirrors whose last success is too old.
 */
#include "rpc/topology.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "proto/cldb.pb.h"
#include "proto/common.pb.h"

namespace velk::fs {

namespace {
int64_t (*g_now)() = nullptr;

int CountSlashes(const char* p, int from, int to) {
  int n = 0;
  for (int i = from; i < to; i++) n += p[i] == '/';
  return n;
}
}  // namespace

void Topology::SetTimeForTest(int64_t (*now)()) { g_now = now; }

// Counts the slashes of from, starting at the last slash both paths share, which is the number of
// levels to climb. From /dc/r1/n1, the target /dc/r1/n2 gives 1, /dc/r2/n1 gives 2 and a path
// under another first name gives 3. Swapping the arguments can change the result when the depths
// differ.
int Topology::GetDistance(const char* from, int fromLen, const char* to, int toLen) {
  if (from == nullptr || to == nullptr || fromLen <= 0 || toLen <= 0 || from[0] != '/' ||
      to[0] != '/') {
    return kUnknown;
  }
  int i = 1;
  int c = 0;
  while (i < fromLen && i < toLen && from[i] == to[i]) {
    if (from[i] == '/') c = i;
    i++;
  }
  // A shared prefix counts as a whole name only at a path end or slash: from /dc/r1, the target
  // /dc/r1/n5 gives 0, while /dc/r10 leaves c at 3 and gives 1.
  if (i == fromLen) {
    if (fromLen == toLen || (toLen > fromLen && to[fromLen] == '/')) return 0;
  } else if (i == toLen && toLen < fromLen && from[toLen] == '/') {
    c = toLen;
  }
  if (c >= fromLen) return 0;
  return CountSlashes(from, c, fromLen);
}

void Topology::SortAndShuffle(int n, int* distance, int* index) {
  if (n < 2) return;
  for (int k = 0; k < n - 1; k++) {
    for (int j = k + 1; j < n; j++) {
      if (distance[j] < distance[k]) {
        int d = distance[j];
        distance[j] = distance[k];
        distance[k] = d;
        int x = index[j];
        index[j] = index[k];
        index[k] = x;
      }
    }
  }
  // If even the first entry has no usable distance, the order is left as sorted.
  if (distance[0] >= kUnknown) return;
  int t = 1;
  while (t < n && distance[t] == distance[0]) t++;
  if (t == 1) return;
  // The generator of srand48/lrand48, but private: the host's random state is
  // neither read nor reseeded.
  int64_t seed = g_now != nullptr ? g_now() : static_cast<int64_t>(time(nullptr));
  unsigned short xsubi[3] = {0x330E, static_cast<unsigned short>(seed & 0xFFFF),
                             static_cast<unsigned short>((seed >> 16) & 0xFFFF)};
  // Permutes index alone. The group's distances are equal, so distance[k] still describes
  // index[k], which SortMirrorContainers needs when it drops entries.
  for (int p = t - 1; p >= 0; p--) {
    int r = static_cast<int>(nrand48(xsubi) % t);
    if (r != p) {
      int x = index[p];
      index[p] = index[r];
      index[r] = x;
    }
  }
}

void Topology::SortActiveServers(cldb::ContainerInfo* ci, const char* clientPath, int len) {
  int n = ci->aservers_size();
  if (n < 2) return;
  std::vector<int> distance(n), index(n);
  for (int i = 0; i < n; i++) {
    index[i] = i;
    const Server& s = ci->aservers(i);
    distance[i] = s.has_topology() ? GetDistance(clientPath, len, s.topology().data(),
                                                 static_cast<int>(s.topology().size()))
                                   : kUnknown;
  }
  SortAndShuffle(n, distance.data(), index.data());
  // index holds old positions, so the servers are copied out before the list is cleared.
  std::vector<Server> copies;
  copies.reserve(n);
  for (int i = 0; i < n; i++) copies.push_back(ci->aservers(index[i]));
  ci->clear_aservers();
  for (auto& s : copies) *ci->add_aservers() = std::move(s);
}

void Topology::SortMirrorContainers(cldb::ContainerRootLookupResponse* resp, const char* clientPath,
                                    int len) {
  int n = resp->mirrorcontainers_size();
  // Containers and properties are paired by position; with unequal counts the pairing is unknown
  // and nothing is touched.
  if (n < 2 || n != resp->mirrorvolprops_size()) return;
  std::vector<int64_t> t(n);
  int64_t m = 0;
  for (int i = 0; i < n; i++) {
    const auto& vp = resp->mirrorvolprops(i);
    t[i] = vp.has_mirrorinfo() ? vp.mirrorinfo().lastsuccessfulmirrortime() : 0;
    if (t[i] > m) m = t[i];
  }
  const int64_t tolerance =
      static_cast<int64_t>(VelkClusterDefaults().mirrortimeskewtolerancesec()) * 1000;
  std::vector<int> distance(n), index(n);
  for (int i = 0; i < n; i++) {
    index[i] = i;
    const auto& vp = resp->mirrorvolprops(i);
    // Age is measured against the newest mirror, not the clock. With a tolerance of 10 s and a
    // newest time of 100000, 89999 is dropped and 90000 stays.
    if (t[i] < m - tolerance) {
      distance[i] = kDropMirror;
    } else if (vp.has_topology()) {
      const std::string& p = vp.topology().topologyrestricted();
      distance[i] = GetDistance(clientPath, len, p.data(), static_cast<int>(p.size()));
    } else {
      distance[i] = kUnknown;
    }
  }
  SortAndShuffle(n, distance.data(), index.data());
  std::vector<cldb::ContainerInfo> cs;
  std::vector<cldb::VolumeProperties> vs;
  for (int k = 0; k < n; k++) {
    if (distance[k] == kDropMirror) continue;
    cs.push_back(resp->mirrorcontainers(index[k]));
    vs.push_back(resp->mirrorvolprops(index[k]));
  }
  resp->clear_mirrorcontainers();
  resp->clear_mirrorvolprops();
  for (auto& c : cs) *resp->add_mirrorcontainers() = std::move(c);
  for (auto& v : vs) *resp->add_mirrorvolprops() = std::move(v);
}

}  // namespace velk::fs
