// Request data read on the RPC thread as soon as the request has arrived: the
// connection reads on while a dispatch thread is woken for the call, and the
// handler finds the data in memory, taken by the call's context.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "fs_blocks.h"
#include "rpc/server.h"

namespace velk::testcluster {

class EarlyData {
 public:
  // Reads ctx's data (ctx->dataLen bytes) into buffer, then dispatches the
  // call. Runs on the RPC thread.
  void Read(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, Bytes buffer);
  // Moves the data read for ctx into *data, with the read's error; false when
  // none were read. Taken before anything answers the call: once answered,
  // its context may serve the next call.
  bool Take(velk::fs::RpcCallContext* ctx, Bytes* data, int* err);

 private:
  static void StartRead(void* arg, int err);
  static void Done(void* arg, int err);

  std::mutex mu_;
  // Data read for calls not yet dispatched, with the read's error.
  std::map<velk::fs::RpcCallContext*, std::pair<Bytes, int>> arrived_;  // under mu_
};

}  // namespace velk::testcluster
