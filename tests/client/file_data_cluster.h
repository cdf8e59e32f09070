// Helpers of the file-data tests against the test cluster: files made through
// the client, data written to the file server with plain write requests (the
// server checks every block checksum), and reads through VelClient::ReadRPC
// with the caller's buffer cut at 8 KiB file-offset boundaries.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "common/block_checksum.h"
#include "proto/fileserver.pb.h"
#include "rpc/client.h"

namespace velk::fs::testing {

constexpr uint32_t kBlk = 8192;

// Random bytes; `words` gives text that every coder shrinks.
inline std::string RandomData(size_t n, uint32_t seed, bool words) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "velk ", "chunk ", "block "};
  std::mt19937 g(seed);
  std::string s;
  s.reserve(n + 8);
  while (s.size() < n) {
    if (words) {
      s += kWords[g() % 6];
    } else {
      s += static_cast<char>(g());
    }
  }
  s.resize(n);
  return s;
}

// The binding of one server (plain or secure).
inline RpcBinding* BindServer(uint32_t ip, uint16_t port, const char* cluster, bool secure) {
  static uint32_t ips[16];
  static int n = 0;
  uint32_t* slot = &ips[n++ % 16];
  *slot = ip;
  rpc::Peer p;
  p.ips = slot;
  p.numIps = 1;
  p.port = port;
  p.clusterName = cluster;
  p.secure = secure;
  p.keyType = CldbKey;
  return rpc::GetBinding(p);
}

// Writes data at fid offset `off` of fid with plain write requests of at most
// 64 KiB each (never crossing a 64 KiB boundary); true when all succeeded.
inline bool WriteToFid(RpcBinding* fs, const FidMsg& fid, uint64_t off, const std::string& data) {
  for (uint64_t pos = 0; pos < data.size();) {
    const uint64_t fo = off + pos;
    const uint64_t n = std::min<uint64_t>(65536 - fo % 65536, data.size() - pos);
    WriteFileRequest w;
    *w.mutable_fid() = fid;
    w.set_offset(fo);
    w.set_count(static_cast<uint32_t>(n));
    w.set_isremote(true);
    w.mutable_creds()->set_uid(getuid());
    w.mutable_creds()->add_gids(getgid());
    for (uint64_t at = 0; at < n;) {
      const uint64_t k = std::min<uint64_t>(kBlk - (fo + at) % kBlk, n - at);
      auto* bi = w.add_blockinfo();
      bi->set_length(static_cast<uint32_t>(k));
      bi->set_crc(BlockChecksum(data.data() + pos + at, k, (fo + at) % 4));
      at += k;
    }
    iovec v{const_cast<char*>(data.data() + pos), n};
    rpc::CallArgs a;
    a.reqData = &v;
    a.reqDataLen = 1;
    WriteFileResponse r;
    if (rpc::Call(fs, 28, FileWriteProc, w, &r, a) != 0 || r.status() != 0) return false;
    pos += n;
  }
  return true;
}

// Writes data at file offset `off` of the file, along its layout: the first
// 64 KiB in the primary fid, beyond that in the chunk fids (allocated through
// the client). True when all succeeded.
inline bool WriteToFile(VelClient* c, RpcBinding* fs, Inode* in, uint64_t off,
                        const std::string& data) {
  const uint64_t chunkSize = in->ChunkSize();
  for (uint64_t pos = 0; pos < data.size();) {
    const uint64_t cur = off + pos;
    FidMsg fid = in->primaryFid();
    uint64_t fidOff = cur, room = data.size() - pos;
    if (chunkSize != 0 && cur >= 65536) {
      if (c->AllocateFid(in, cur / chunkSize, &fid) != 0) return false;
      fidOff = cur % chunkSize;
      room = std::min(room, chunkSize - fidOff);
    } else if (chunkSize != 0) {
      room = std::min(room, 65536 - cur);
    }
    if (!WriteToFid(fs, fid, fidOff, data.substr(pos, room))) return false;
    pos += room;
  }
  return true;
}

// Writes data at file offset `off` through the client's buffered writes, in
// pieces of 128 KiB cut at 8 KiB file-offset boundaries (as the C API does),
// then writes out and waits for the file's buffers. True when all succeeded.
inline bool WriteThrough(VelClient* c, Inode* in, uint64_t off, const std::string& data) {
  for (uint64_t pos = 0; pos < data.size();) {
    const uint64_t piece = std::min<uint64_t>(131072, data.size() - pos);
    std::vector<iovec> v;
    for (uint64_t at = off + pos; at < off + pos + piece;) {
      const uint64_t n = std::min<uint64_t>(kBlk - at % kBlk, off + pos + piece - at);
      v.push_back({const_cast<char*>(data.data()) + (at - off), n});
      at += n;
    }
    int rc = c->WriteBuffered(in, off + pos, static_cast<int>(piece), static_cast<int>(v.size()),
                              v.data(), false, false, 0, false);
    if (rc != static_cast<int>(piece)) return false;
    pos += piece;
  }
  return in->FlushBuffers(c->writeClient(), 0, true) == 0;
}

// The caller's buffer of a read, cut as the C API cuts it, with guard bytes.
struct ReadBuf {
  static constexpr size_t kGuard = 32;
  std::string mem;
  std::vector<iovec> iov;
  ReadBuf(uint64_t off, size_t len) : mem(len + 2 * kGuard, '\xA5') {
    char* p = mem.data() + kGuard;
    for (uint64_t at = off; at < off + len;) {
      const uint64_t n = std::min<uint64_t>(kBlk - at % kBlk, off + len - at);
      iov.push_back({p, n});
      p += n;
      at += n;
    }
  }
  std::string Bytes(size_t n) const { return mem.substr(kGuard, n); }
  bool GuardsIntact() const {
    return mem.compare(0, kGuard, std::string(kGuard, '\xA5')) == 0 &&
           mem.compare(mem.size() - kGuard, kGuard, std::string(kGuard, '\xA5')) == 0;
  }
};

struct ReadResult {
  int rc = 0;
  bool eof = false;
  uint64_t local = 0;
  std::string bytes;
};

inline ReadResult ReadRange(VelClient* c, Inode* inode, uint64_t off, uint32_t len) {
  ReadBuf buf(off, len);
  ReadResult r;
  SecondaryFid sfid;
  r.rc = c->ReadRPC(inode, off, len, off + len - 1, static_cast<int>(buf.iov.size()),
                    buf.iov.data(), &r.eof, &sfid, &r.local, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(buf.GuardsIntact());
  if (r.rc > 0) r.bytes = buf.Bytes(static_cast<size_t>(r.rc));
  return r;
}

// Makes /name in the cluster root with these attributes; its fid.
inline FidMsg MakeFile(VelClient* c, const std::string& name, uint64_t chunkSize, bool canCompress,
                       uint8_t compressorType, bool wireSecure) {
  FidMsg root;
  c->GetRootFid(&root);
  VelClntFileAttr fa;
  fa.mask = BitMask::ModeBit | BitMask::ChunkSizeBit;
  fa.mode = 0644;
  fa.chunkSize = chunkSize;
  int err = 0;
  VelClntFileAttr got;
  Inode* in = c->Create(root, name.c_str(), fa, "/", &err, &got, nullptr);
  EXPECT_EQ(err, 0) << name;
  if (in == nullptr) return FidMsg();
  const FidMsg fid = in->primaryFid();
  c->Close(in);
  VelClntFileAttr set;
  set.mask = BitMask::CompressBit | BitMask::CompressorTypeBit | BitMask::WireSecureBit;
  set.canCompress = canCompress;
  set.compressorType = compressorType;
  set.wireSecurityEnabled = wireSecure;
  EXPECT_EQ(c->SetAttr(fid, set), 0);
  return fid;
}

// Opens /name with fresh attributes from the server.
inline Inode* OpenFile(VelClient* c, const std::string& name, const FidMsg& fid, int* err) {
  c->itab().Invalidate(&fid, false);
  std::string trail;
  return c->Open(("/" + name).c_str(), err, true, &trail, READ_ACCESS_CHECK);
}

}  // namespace velk::fs::testing
