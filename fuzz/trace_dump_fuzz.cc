// The offline dump of a saved trace buffer over arbitrary bytes. Input: three
// little-endian u32 offsets (current, prev, lastEntry), a u16 buffer length, the
// buffer, then format texts one per line; format row i has the key i, so an
// entry whose format word is a small number finds its text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/trace.h"

using velk::fs::GTraceSingleThread;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::freopen("/dev/null", "w", stdout);
  (void)sink;
  if (size < 14) return 0;
  uint32_t off[3];
  std::memcpy(off, data, 12);
  uint16_t blen;
  std::memcpy(&blen, data + 12, 2);
  data += 14;
  size -= 14;
  if (blen == 0 || blen > size) return 0;
  std::vector<uint8_t> buf(data, data + blen);
  std::vector<GTraceSingleThread::Fmt> table;
  const uint8_t* p = data + blen;
  const uint8_t* end = data + size;
  while (p < end && table.size() < 64) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', size_t(end - p)));
    if (nl == nullptr) nl = end;
    GTraceSingleThread::Fmt f{};
    f.key = table.size();
    size_t n = size_t(nl - p) < sizeof f.val - 1 ? size_t(nl - p) : sizeof f.val - 1;
    std::memcpy(f.val, p, n);
    table.push_back(f);
    p = nl + (nl < end ? 1 : 0);
  }
  GTraceSingleThread t;
  if (t.SetBufferFromMemory(buf.data(), blen, off[0], 0, off[1], off[2]) != 0) return 0;
  t.DumpWithFormats(table.data(), uint32_t(table.size()));
  char out[2048];
  t.Print(out, sizeof out);
  return 0;
}
