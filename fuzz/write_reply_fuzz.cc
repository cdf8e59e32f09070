// The write path of the file client fed with file-server replies from the
// input (fake_server.h): a buffered write of the caller's bytes and the close
// that sends it, through the client's chunk fid lookups (GetFidMap), chunk
// allocations (AllocateFid, with the container's servers) and write replies
// (FileWriteMC, FileWrite, their attributes). The caller's bytes sit in
// buffers of exactly their size and must come back unchanged; the write
// returns the length asked or an error, never more, and no error outside the
// server range.
//
// Input: u8 flags (bits 0-1: offset in 64 KiB units, bit 2: chunk size 64 KiB
// instead of 256 KiB, bit 3: set-id mode bits, bit 4: compressible zeros),
// u16 offset, u16 length, then the replies in call order.
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"

using namespace velk::fs;
using fuzzserver::InServerRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint64_t off = (data[1] | (data[2] << 8)) + (flags & 3) * uint64_t{65536};
  int len = data[3] | (data[4] << 8);
  if (len == 0) len = 1;
  fuzzserver::Server fs(data + 5, size - 5);
  fuzzserver::Caches caches;
  VelClient client(nullptr);
  client.Attach(&fs, &caches, &fs, 2049, nullptr, false);
  VelClntFileAttr fa;
  fa.fileType = FTRegular;
  fa.fileSize = off / 2;
  fa.chunkSize = (flags & 4) ? 65536 : 262144;
  fa.mode = (flags & 8) ? 06644 : 0644;
  fa.name = "/f";
  FidMsg primary = fuzzserver::Fid(2049, 100, 1);
  Inode* inode = caches.itab.CreateOrUpdate(&primary, &fa, nullptr, true, false, false);
  // The caller's bytes, in two vectors of exactly their size.
  const size_t first = static_cast<size_t>(len) / 3;
  std::vector<uint8_t> a(first), b(static_cast<size_t>(len) - first);
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < b.size(); i++) b[i] = (flags & 16) ? 0 : static_cast<uint8_t>(i * 13);
  const std::vector<uint8_t> a0 = a, b0 = b;
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  const int wrote =
      client.WriteBuffered(inode, off, len, 2, iov, false, (flags & 16) != 0, 0, false);
  if ((wrote >= 0 && wrote != len) || (wrote < 0 && !InServerRange(wrote))) __builtin_trap();
  const int closed = client.Close(inode);
  if (closed > 0 || !InServerRange(closed)) __builtin_trap();
  if (a != a0 || b != b0) __builtin_trap();
  return 0;
}
