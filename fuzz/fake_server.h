// The scripted server of the reply fuzz targets that drive a VelClient (file
// and table calls): it is the client's sender and container routes, and
// answers every call, in call order, with the next reply of the input, placed
// as the RPC layer places it (the message parsed into the caller's reply, the
// data through the caller's reply-data callback; data beyond the chosen
// buffers fail the call). Its caches are the client's metadata caches.
//
// Reply format: u16 message length, message, u16 data length, data. A message
// length of 0xffff stands for a call that timed out, 0xfffe for a procedure
// the server does not know. When the replies run out, or after 64 calls,
// every call is answered with status (field 1) ENOENT, which ends every loop.
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "client/client_caches.h"
#include "client/fid_map.h"
#include "client/inode.h"
#include "client/path_cache.h"
#include "client/retry.h"
#include "client/vel_client.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/trace.h"
#include "proto/common.pb.h"
#include "security/security_log.h"

namespace velk::fs::fuzzserver {

inline FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

// Once per process: a manual clock (every back-off sleep returns at once) and
// traces of fatal errors only (every refused reply traces; the traces would
// set the pace). Then per input: the clock's sleeps forgotten.
inline void StartInput() {
  static ManualClock* clock = [] {
    auto* c = new ManualClock();
    SetClock(c);
    for (ModuleInfoRow& m : ModuleInfo) m.level.store(TraceLevel::Fatal);
    security_logLevel = -1;
    return c;
  }();
  clock->ClearSleeps();
}

// A result a caller may see: 0, or an error of the server range either sign.
inline bool InServerRange(int rc) { return rc >= -kMaxServerStatus && rc <= kMaxServerStatus; }

// Places a reply's data as the RPC layer does: through the caller's reply-data
// callback, into the buffers it chooses. Data for a call that expects none, or
// beyond the chosen buffers, fails the call with EPROTO.
inline int PlaceReplyData(const rpc::CallArgs& args, const uint8_t* d, size_t k) {
  if (k == 0) return 0;
  if (args.setup == nullptr) return EPROTO;
  int niov = 0;
  iovec* v = nullptr;
  args.setup(args.setupArg, static_cast<int>(k), &niov, &v);
  size_t at = 0;
  for (int i = 0; i < niov && at < k; i++) {
    const size_t c = v[i].iov_len < k - at ? v[i].iov_len : k - at;
    std::memcpy(v[i].iov_base, d + at, c);
    at += c;
  }
  return at < k ? EPROTO : 0;
}

class Server final : public FsSender, public ContainerRoutes {
 public:
  // Sees every call answered with a reply the call took whole: its message
  // parsed and its data placed (under the server's lock). A reply whose data
  // fail the call is not seen: for the caller it never came.
  using Observer =
      std::function<void(uint16_t proc, const google::protobuf::MessageLite& req,
                         const google::protobuf::MessageLite& resp, const rpc::CallArgs& args)>;
  Server(const uint8_t* p, size_t n, Observer observer = nullptr)
      : p_(p), n_(n), observer_(std::move(observer)) {}

  int Send(RpcBinding*, uint16_t, uint16_t proc, const google::protobuf::MessageLite& req,
           google::protobuf::MessageLite* out, const rpc::CallArgs& args) override {
    std::lock_guard<std::mutex> g(mu_);
    if (++sends_ > 64 || n_ < 2) {
      static const uint8_t kEnoent[] = {0x08, ENOENT};
      return out->ParseFromArray(kEnoent, sizeof kEnoent) ? 0 : EPROTO;
    }
    const size_t mlen = U16();
    if (mlen == 0xffff) return ETIMEDOUT;
    if (mlen == 0xfffe) return ENOSYS;
    size_t k = mlen < n_ ? mlen : n_;
    const bool parsed = out->ParsePartialFromArray(p_, static_cast<int>(k)) && out->IsInitialized();
    p_ += k;
    n_ -= k;
    const size_t dlen = U16();
    k = dlen < n_ ? dlen : n_;
    const uint8_t* d = p_;
    p_ += k;
    n_ -= k;
    if (!parsed) return EPROTO;
    const int placed = PlaceReplyData(args, d, k);
    if (placed == 0 && observer_) observer_(proc, req, *out, args);
    return placed;
  }

  // Every container has one server, whose binding stands for the container.
  RpcBinding* GetBinding(uint32_t cid, bool, int* serverId) override {
    *serverId = 1;
    return cid == 0 ? nullptr : reinterpret_cast<RpcBinding*>(uintptr_t{cid} << 12);
  }
  void RemoveServer(uint32_t, RpcBinding*, bool, int) override {}
  void RemoveEntryForCid(uint32_t) override {}
  int ReportNodeFailure(uint32_t, RpcBinding*, int) override { return 0; }
  int NumFileServers(uint32_t) override { return 1; }
  bool IsHardMount() override { return false; }
  uint64_t PeerOf(RpcBinding*) override { return 0; }

 private:
  size_t U16() {
    if (n_ < 2) {
      n_ = 0;
      return 0;
    }
    const size_t v = p_[0] | (size_t{p_[1]} << 8);
    p_ += 2;
    n_ -= 2;
    return v;
  }

  std::mutex mu_;
  const uint8_t* p_;
  size_t n_;
  int sends_ = 0;
  Observer observer_;
};

// The client's metadata caches as a client's own behave: the path cache, the
// inode table and the client's chunk fid map (a truncation drops the file's
// cached chunk fids). Only the volume lookups are scripted: the volumes a
// volume link may name, with their root containers.
class Caches final : public ClientCaches {
 public:
  Caches() { paths.Init(&itab, false); }
  bool GetFidFromCache(const std::string& path, FidMsg* fid) override {
    return paths.GetFidFromCache(path.c_str(), fid);
  }
  void CreateFidCacheEntry(const std::string& path, const FidMsg& fid) override {
    paths.CreateFidCacheEntry(path.c_str(), &fid);
  }
  bool DeleteFidCacheEntry(const std::string& path, FidMsg* fid) override {
    return paths.DeleteFidCacheEntry(path.c_str(), fid);
  }
  bool FillFattrFromInodeCache(const FidMsg& fid, VelClntFileAttr* fattr) override {
    return itab.FillFattrFromInodeCache(&fid, fattr);
  }
  void UpdateInodeFromAttr(const FidMsg& fid, const AttrMsg& attr) override {
    itab.CreateOrUpdate(&fid, nullptr, &attr, false, true, false);
  }
  void UpdateInodeFromFattr(const FidMsg& fid, const VelClntFileAttr& fattr) override {
    itab.CreateOrUpdate(&fid, &fattr, nullptr, false, true, false);
  }
  void InvalidateInode(const FidMsg& fid) override { itab.Invalidate(&fid, true); }
  void ClearChunkFids(const FidMsg& fid) override {
    if (fidmap != nullptr) fidmap->ClearAllEntriesForFid(&fid);
  }
  InodeTab* Inodes() override { return &itab; }
  int GetCidForVolume(const std::string& name, int, uint32_t* cid, const FidMsg*) override {
    auto it = volumes.find(name);
    if (it == volumes.end()) return ENOENT;
    *cid = it->second;
    return 0;
  }
  int64_t ExpireCidCacheInSecs() override { return 0; }
  InodeTab itab;
  FidCache paths;
  Fidmap* fidmap = nullptr;  // the attached client's
  std::map<std::string, uint32_t> volumes;
};

// Wires a client that was never initialised to routes, caches and sender, with
// an empty container cache of its own (an allocation reply may add servers;
// a target whose calls never reach it goes without: it is the most of an
// input's cost); the caches drop chunk fids from the client's map.
inline void AttachClient(VelClient* c, ContainerRoutes* routes, Caches* caches, FsSender* sender,
                         uint32_t rootCid, bool withCidCache = true) {
  caches->fidmap = &c->fidmap();
  c->Attach(routes, caches, sender, rootCid, nullptr, false);
  if (withCidCache) c->cidCache().CreateCache(c, false);
}

}  // namespace velk::fs::fuzzserver
