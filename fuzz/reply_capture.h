// Seeds for the reply fuzz targets that drive a VelClient (fake_server.h),
// captured from a real server: CapturingSender sends through the RPC layer
// and keeps every reply, message and data, in the scripted server's format,
// so that a capture test can run a target's script against the test cluster
// and write what came back as a seed (WriteSeed, seed_file.h).
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/retry.h"
#include "seed_file.h"

namespace velk::fs::fuzzserver {

class CapturingSender final : public FsSender {
 public:
  int Send(RpcBinding* b, uint16_t program, uint16_t procedure,
           const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
           const rpc::CallArgs& args) override {
    Setup s{args.setup, args.setupArg};
    rpc::CallArgs a = args;
    if (a.setup != nullptr) {
      a.setup = Capture;
      a.setupArg = &s;
    }
    const int rc = DefaultSender().Send(b, program, procedure, req, resp, a);
    std::string data;
    for (int i = 0; i < s.niov && static_cast<int>(data.size()) < s.len; i++) {
      const size_t k = std::min<size_t>(s.iov[i].iov_len, static_cast<size_t>(s.len) - data.size());
      data.append(static_cast<const char*>(s.iov[i].iov_base), k);
    }
    std::lock_guard<std::mutex> g(mu_);
    calls_++;
    if (rc == ETIMEDOUT || rc == ENOSYS) {
      U16(rc == ETIMEDOUT ? 0xffff : 0xfffe);
    } else if (rc == 0) {
      const std::string msg = resp->SerializeAsString();
      U16(msg.size());
      replies_ += msg;
      U16(data.size());
      replies_ += data;
    }
    return rc;
  }
  // The calls sent so far.
  int Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The replies so far, in call order.
  std::string Replies() {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }

 private:
  struct Setup {
    rpc::DataSetupFn fn;
    void* arg;
    int len = 0;
    int niov = 0;
    iovec* iov = nullptr;
  };
  static void Capture(void* a, int len, int* niov, iovec** iov) {
    auto* s = static_cast<Setup*>(a);
    s->fn(s->arg, len, niov, iov);
    s->len = len;
    s->niov = *niov;
    s->iov = *iov;
  }
  void U16(size_t v) {
    replies_.push_back(static_cast<char>(v & 0xff));
    replies_.push_back(static_cast<char>((v >> 8) & 0xff));
  }

  std::mutex mu_;
  int calls_ = 0;
  std::string replies_;
};

}  // namespace velk::fs::fuzzserver
