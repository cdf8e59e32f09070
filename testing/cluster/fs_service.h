// The file server of the test cluster (program 28).
#ifndef VELK_TESTING_CLUSTER_FS_SERVICE_H_
#define VELK_TESTING_CLUSTER_FS_SERVICE_H_

#include "control.h"
#include "layout.h"
#include "rpc/server.h"

namespace velk::testcluster {

class FsService : public velk::fs::RpcProgram {
 public:
  FsService(const Options& o, const Layout& l, Control* c, int index);
  void RequestArrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc,
                      uint32_t len, void* msg) override;

 private:
  Reply Handle(uint16_t proc, const std::string& req, velk::fs::RpcBinding* b,
               velk::fs::RpcCallContext* ctx);
  const Options& opt_;
  const Layout& layout_;
  Control* control_;
  int index_;
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_FS_SERVICE_H_
