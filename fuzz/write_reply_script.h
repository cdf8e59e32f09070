// The fixed write of the write_reply fuzz target, which the seed capture
// (tests/client/write_ops_itest.cc) runs against the test cluster: an inode
// for the file primary made from flags (bit 2: chunk size 64 KiB instead of
// 256 KiB, bit 3: set-id mode bits, bit 4: compressible zeros), a buffered
// write of len bytes at off from two caller vectors of exactly their size,
// and the close that sends and waits for it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "client/inode.h"
#include "client/vel_client.h"

namespace velk::fs::fuzzwrite {

struct Outcome {
  int wrote = 0;
  int closed = 0;
  bool callerBytesKept = true;  // the caller's vectors hold what they held
};

inline Outcome WriteAndClose(VelClient* client, InodeTab* itab, const FidMsg& primary,
                             uint8_t flags, uint64_t off, int len) {
  VelClntFileAttr fa;
  fa.fileType = FTRegular;
  fa.fileSize = off / 2;
  fa.chunkSize = (flags & 4) ? 65536 : 262144;
  fa.mode = (flags & 8) ? 06644 : 0644;
  fa.canCompress = (flags & 16) != 0;
  fa.name = "/f";
  FidMsg fid = primary;
  Inode* inode = itab->CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
  const size_t first = static_cast<size_t>(len) / 3;
  std::vector<uint8_t> a(first), b(static_cast<size_t>(len) - first);
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < b.size(); i++) b[i] = (flags & 16) ? 0 : static_cast<uint8_t>(i * 13);
  const std::vector<uint8_t> a0 = a, b0 = b;
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  Outcome o;
  o.wrote = client->WriteBuffered(inode, off, len, 2, iov, false, (flags & 16) != 0, 0, false);
  o.closed = client->Close(inode);
  o.callerBytesKept = a == a0 && b == b0;
  return o;
}

}  // namespace velk::fs::fuzzwrite
