// The write path of the file client fed with file-server replies from the
// input (fake_server.h): the buffered write and close of write_reply_script.h,
// through the client's chunk fid lookups (GetFidMap), chunk allocations
// (AllocateFid, with the container's servers) and write replies (FileWriteMC,
// FileWrite, their attributes). The caller's bytes sit in buffers of exactly
// their size and must come back unchanged; the write returns the length asked
// or an error, never more, and no error outside the server range.
//
// Input: u8 flags (bits 0-1: offset in 64 KiB units, bits 2-4 as the script
// says), u16 offset, u16 length, then the replies in call order.
#include <cstdint>

#include "client/vel_client.h"
#include "fake_server.h"
#include "write_reply_script.h"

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
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
  const fuzzwrite::Outcome o = fuzzwrite::WriteAndClose(
      &client, &caches.itab, fuzzserver::Fid(2049, 100, 1), flags, off, len);
  if ((o.wrote >= 0 && o.wrote != len) || (o.wrote < 0 && !InServerRange(o.wrote))) {
    __builtin_trap();
  }
  if (o.closed > 0 || !InServerRange(o.closed)) __builtin_trap();
  if (!o.callerBytesKept) __builtin_trap();
  return 0;
}
