// RpcCldbChannel: server key and server ticket retrieval over RPC bindings, one
// per CLDB in the caller's order. Every step runs on dispatch queue 1; the
// final status goes to the queue of the thread that started the exchange (run
// on queue 1 for a thread without one). The RPC thread must be running.
#ifndef VELK_RPC_CLDB_CHANNEL_H_
#define VELK_RPC_CLDB_CHANNEL_H_

#include <vector>

#include "security/server_key_fetch.h"

namespace velk::fs {

class RpcBinding;

class RpcCldbChannel : public CldbChannel {
 public:
  static constexpr uint16_t CldbProgram = 2345;

  RpcCldbChannel(RpcBinding* const* bindings, int numOfBindings);
  int NumCldbs() const override { return static_cast<int>(bindings_.size()); }
  void Address(int index, uint32_t* ip, uint16_t* port) const override;
  void Send(int index, uint16_t proc, const google::protobuf::MessageLite* req,
            google::protobuf::MessageLite* resp, Done done, void* arg) override;
  void After(int ms, Done fn, void* arg) override;
  void Post(Done fn, void* arg) override;
  void Blacklist(const uint32_t* ids, const uint64_t* times, int n) override;
  void Finish(Done cb, void* cbarg, int status) override;

 private:
  std::vector<RpcBinding*> bindings_;
  unsigned srcQ_ = 0;
};

// The server key of a secure cluster from its CLDBs, waiting for the result
// (not on queue 1); 0 or an error number as in security/server_key_fetch.h.
int PopulateVelkServerKeyAwait(RpcBinding* const* bindings, int numOfBindings,
                               const char* clusterName);

}  // namespace velk::fs

#endif  // VELK_RPC_CLDB_CHANNEL_H_
