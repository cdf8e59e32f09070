/*
 * Moves a request's read to the RPC queue, stores the result under the call's context and only
 * then dispatches the call, so that Take need not wait. One heap-allocated Arrival carries the
 * state from Read through StartRead to Done, which frees it.
 */
#include "early_data.h"

#include <memory>

#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// A request whose data are being read on the RPC thread.
struct Arrival {
  EarlyData* owner = nullptr;
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
  Bytes data;
  iovec iov{};
  RpcWorkArea wa;
  GlobalDispatchWA post;
};

}  // namespace

void EarlyData::Read(RpcBinding* b, RpcCallContext* ctx, Bytes buffer) {
  auto* a = new Arrival;
  a->owner = this;
  a->binding = b;
  a->ctx = ctx;
  a->data = std::move(buffer);
  // Set after the move: for an empty buffer, data() points at a byte inside a->data itself.
  a->iov = {a->data.data(), a->data.size()};
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, StartRead, a, 0, 0, &a->post);
}

void EarlyData::StartRead(void* arg, int) {
  auto* a = static_cast<Arrival*>(arg);
  a->binding->GetData(a->ctx, 1, &a->iov, Done, a, &a->wa);
}

void EarlyData::Done(void* arg, int err) {
  std::unique_ptr<Arrival> a(static_cast<Arrival*>(arg));
  {
    std::lock_guard<std::mutex> g(a->owner->mu_);
    a->owner->arrived_[a->ctx] = {std::move(a->data), err};
  }
  // Comes after the store, as the handler may call Take at once.
  RpcThr::Dispatch(a->binding, a->ctx);
}

bool EarlyData::Take(RpcCallContext* ctx, Bytes* data, int* err) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = arrived_.find(ctx);
  if (it == arrived_.end()) return false;
  *data = std::move(it->second.first);
  *err = it->second.second;
  arrived_.erase(it);
  return true;
}

}  // namespace velk::testcluster
