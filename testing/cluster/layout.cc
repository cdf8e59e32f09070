/*
 * Builds the table of volumes once, in the constructor, and answers lookups from it by arithmetic
 * on ids or by a scan of names. A volume's id, containers and server follow from its position in
 * the list, so processes given the same options agree without exchanging anything. The table does
 * not change afterwards and is read without a lock. The ports come later through SetPorts, so the
 * methods that copy them into replies take the mutex.
 */
#include "layout.h"

namespace velk::testcluster {

Layout::Layout(const Options& o) : numFs_(o.numFs), localFs_(o.localFs) {
  std::vector<std::string> names = {kRootVolume};
  names.insert(names.end(), o.volumes.begin(), o.volumes.end());
  for (size_t i = 0; i < names.size(); i++) {
    Volume v;
    v.name = names[i];
    std::string mount;
    if (size_t c = v.name.find(':'); c != std::string::npos) {
      mount = v.name.substr(c + 1);
      v.name.resize(c);
    }
    v.volId = static_cast<int32_t>(i + 1);
    // The third name (i = 2) gets id 3 and root container 2049 + 8 * 2 = 2065; with two file
    // servers it lands on server 0.
    v.rootCid = kFirstCid + kCidsPerVolume * static_cast<uint32_t>(i);
    v.fs = numFs_ > 0 ? static_cast<int>(i) % numFs_ : 0;
    if (i == 0) {
      v.mountPath = "/";
    } else if (mount != "-") {
      v.mountPath = mount.empty() ? "/" + v.name : mount;
      // The holder: the earlier volume mounted where the path's directory is.
      const std::string dir = v.mountPath.substr(0, v.mountPath.rfind('/'));
      v.mountParent = 0;
      // For "/a/b" the directory is "/a". Only volumes listed earlier can match, since later ones
      // are not in volumes_ yet.
      for (size_t j = 1; j < volumes_.size(); j++) {
        if (volumes_[j].mountPath == dir) v.mountParent = static_cast<int>(j);
      }
    }
    volumes_.push_back(v);
  }
}

// Container 2060 is 11 past the first, so i = 1 and j = 3, a data container of the second volume;
// 2061 gives j = 4 and belongs to none.
const Volume* Layout::VolumeOfCid(uint32_t cid) const {
  uint32_t base = BaseCid(cid);
  if (base < kFirstCid) return nullptr;
  uint32_t i = (base - kFirstCid) / kCidsPerVolume;
  uint32_t j = (base - kFirstCid) % kCidsPerVolume;
  if (i >= volumes_.size() || j > kDataContainers) return nullptr;
  return &volumes_[i];
}

const Volume* Layout::VolumeByName(const std::string& name) const {
  for (const auto& v : volumes_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const Volume* Layout::VolumeById(int32_t id) const {
  if (id < 1 || static_cast<size_t>(id) > volumes_.size()) return nullptr;
  return &volumes_[static_cast<size_t>(id - 1)];
}

void Layout::SetPorts(const std::vector<uint16_t>& fs, const std::vector<uint16_t>& cldbs) {
  std::lock_guard<std::mutex> g(mu_);
  fsPorts_ = fs;
  cldbPorts_ = cldbs;
}

void Layout::FillServer(int fs, velk::fs::Server* s) const {
  std::lock_guard<std::mutex> g(mu_);
  s->set_serverid(1000 + static_cast<uint64_t>(fs));
  s->set_hostname("fs" + std::to_string(fs));
  s->set_topology("/default-rack/fs" + std::to_string(fs));
  auto* ip = s->add_ips();
  ip->set_host(static_cast<int32_t>(ServerIp()));
  // The port is 0 until SetPorts has supplied one for this index.
  ip->set_port(static_cast<size_t>(fs) < fsPorts_.size() ? fsPorts_[static_cast<size_t>(fs)] : 0);
  ip->set_hostname("fs" + std::to_string(fs));
}

void Layout::FillCldbs(velk::fs::cldb::ContainerRootLookupResponse* r) const {
  std::lock_guard<std::mutex> g(mu_);
  for (uint16_t p : cldbPorts_) {
    auto* ipp = r->add_ipports();
    ipp->add_hosts(static_cast<int32_t>(kTestIp));
    ipp->set_port(p);
  }
}

velk::fs::FidMsg Layout::MountFid(const Volume& v) const {
  velk::fs::FidMsg f;
  f.set_cid(volumes_[static_cast<size_t>(v.mountParent < 0 ? 0 : v.mountParent)].rootCid);
  // v must be an element of volumes_, not a copy, because VolumeIndex subtracts addresses.
  f.set_cinum(kMountCinumBase + static_cast<uint32_t>(VolumeIndex(v)));
  f.set_uniq(1);
  return f;
}

}  // namespace velk::testcluster
