// The CLDB of the test cluster (program 2345): container locations (4, 5, 8),
// volume properties (17), snapshot removal (22), cluster information (61), the
// server key (190) and server tickets (192), answered from the layout.
//
// Control commands besides those of control.h:
//   notmaster on|off     every call of program 2345 is answered with status 30
//   servers CID I,J,...  the container's servers, master first (file server
//                        indexes); "servers CID -" restores the layout's
//   cldbips on|off       whether root lookups that ask for them carry the CLDB
//                        addresses (default on)
//   snapremoved          "OK <ids>": the snapshot ids removed so far
// Procedure 8 drops the failed server from the container's servers when
// another one remains, which then becomes the master; it answers 0 with the
// container's locations either way.
#ifndef VELK_TESTING_CLUSTER_CLDB_SERVICE_H_
#define VELK_TESTING_CLUSTER_CLDB_SERVICE_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control.h"
#include "layout.h"
#include "proto/security.pb.h"
#include "rpc/server.h"

namespace velk::testcluster {

class CldbService : public velk::fs::RpcProgram {
 public:
  CldbService(const Options& o, const Layout& l, Control* c, const velk::fs::Key& serverKey);
  void RequestArrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc,
                      uint32_t len, void* msg) override;

 private:
  void AddHandlers();
  bool NotMaster();
  // A handler whose reply carries only status 30 while notmaster is on.
  template <typename Req, typename Resp, typename F>
  void OnMaster(uint16_t proc, F fill);
  // False for a container outside the layout.
  bool FillContainer(uint32_t cid, velk::fs::cldb::ContainerInfo* ci);
  std::vector<int> ServersOf(uint32_t cid);

  const Options& opt_;
  const Layout& layout_;
  Control* control_;
  const velk::fs::Key& serverKey_;
  std::mutex mu_;
  bool notMaster_ = false;
  bool cldbIps_ = true;
  std::map<uint32_t, std::vector<int>> servers_;
  std::vector<int32_t> snapRemoved_;
  size_t nextKeyStatus_ = 0;
  Handlers handlers_;
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_CLDB_SERVICE_H_
