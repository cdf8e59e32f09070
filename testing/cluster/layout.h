// The test cluster's fixed layout, computed alike in every process of the
// cluster from the same options: the volumes, their containers, which file
// server holds each container, and the addresses of every server.
//
// Volume i (0 is "velk.cluster.root", mounted at "/"; the others are mounted at
// "/<name>" in the root volume, or where "--volume NAME:PATH" says: PATH is
// "<mount path of an earlier volume>/<entry>", or "-" for a volume that is not
// mounted) has volume id i + 1, a name container
// 2049 + 8 * i and data containers 2049 + 8 * i + 1 .. + kDataContainers. The
// whole volume lives on file server i % numFs. A snapshot s (1..2047) of a
// container c is container c | s << kSnapShift, held by the same server.
#ifndef VELK_TESTING_CLUSTER_LAYOUT_H_
#define VELK_TESTING_CLUSTER_LAYOUT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "proto/cldb.pb.h"
#include "proto/common.pb.h"

namespace velk::testcluster {

constexpr uint32_t kCldbProgram = 2345;
constexpr uint32_t kFsProgram = 28;
constexpr uint32_t kFirstCid = 2049;
constexpr uint32_t kCidsPerVolume = 8;
constexpr uint32_t kDataContainers = 3;
constexpr uint32_t kSnapShift = 20;
constexpr uint32_t kRootCinum = 16;
constexpr uint32_t kRootUniq = 2;
// Uniquifiers a file server's container gives out in one life of the server.
constexpr uint32_t kUniqsPerLife = 1u << 22;
// Mount point of volume i in the root volume's name container.
constexpr uint32_t kMountCinumBase = 256;
constexpr uint32_t kTestIp = 0x7F000002;   // 127.0.0.2
constexpr uint32_t kLocalIp = 0x7F000001;  // 127.0.0.1
constexpr const char* kRootVolume = "velk.cluster.root";
constexpr const char* kZkConnect = "127.0.0.2:5181";

struct Options {
  std::string home;
  std::string cluster = "velk.test";
  bool secure = false;
  int numCldbs = 3;
  int numFs = 1;
  bool localFs = false;              // file servers on 127.0.0.1
  std::vector<std::string> volumes;  // volumes besides the root volume
  uint64_t maxBytes = 1ULL << 30;    // data the file servers hold at most
  int threads = 8;                   // dispatch threads per server
  // CLDB switches kept from the first form of the program.
  std::vector<std::string> keyStatus;
  int renewal = 0;
  long blacklist = -1;
  bool noKey = false;
  // Set by the parent for its children.
  std::string role;  // "", "cldb" or "fs"
  int index = 0;
  uint16_t port = 0;
  // How many times this server was started before (file servers give each
  // life its own range of uniquifiers, so a restarted server never hands out
  // a fid of its earlier life).
  uint32_t life = 0;
};

struct Volume {
  std::string name;
  int32_t volId = 0;
  uint32_t rootCid = 0;
  int fs = 0;
  std::string mountPath;  // "/" for the root volume, "" when not mounted
  int mountParent = -1;   // index of the volume holding the mount point, -1: none
};

class Layout {
 public:
  explicit Layout(const Options& o);
  const std::vector<Volume>& volumes() const { return volumes_; }
  // The volume of a container (snapshot containers included), or null.
  const Volume* VolumeOfCid(uint32_t cid) const;
  const Volume* VolumeByName(const std::string& name) const;
  const Volume* VolumeById(int32_t id) const;
  static uint32_t BaseCid(uint32_t cid) { return cid & ((1u << kSnapShift) - 1); }
  static uint32_t SnapOf(uint32_t cid) { return cid >> kSnapShift; }
  static bool IsNameContainer(uint32_t cid) {
    return (BaseCid(cid) - kFirstCid) % kCidsPerVolume == 0;
  }
  uint32_t ServerIp() const { return localFs_ ? kLocalIp : kTestIp; }
  // The servers' ports, known once every server listens (set by the parent).
  void SetPorts(const std::vector<uint16_t>& fs, const std::vector<uint16_t>& cldbs);
  int numFs() const { return numFs_; }
  // A file server's record (address, id, host name, topology).
  void FillServer(int fs, velk::fs::Server* s) const;
  void FillCldbs(velk::fs::cldb::ContainerRootLookupResponse* r) const;
  // Mount point fid of a mounted volume other than the root (in the name
  // container of the volume that holds it).
  velk::fs::FidMsg MountFid(const Volume& v) const;
  int VolumeIndex(const Volume& v) const { return static_cast<int>(&v - volumes_.data()); }

 private:
  std::vector<Volume> volumes_;
  mutable std::mutex mu_;
  std::vector<uint16_t> fsPorts_, cldbPorts_;
  int numFs_;
  bool localFs_;
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_LAYOUT_H_
