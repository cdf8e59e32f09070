// The reply-data functions of table gets and scans fed with reply messages
// from the input: they choose the buffers into which the RPC layer reads a
// reply's data, from the rows the message announces. The data are then
// written into the chosen buffers as the RPC layer would (bounded by the
// sanitizer), and a reply whose data are not what its rows say must be marked
// bad. Input: u8 kind (bit 0: scan), u24 length of the data that follow the
// message on the wire, then the message (GetResponse or ScanResponse).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/arena.h"
#include "common/trace.h"
#include "proto/dbserver.pb.h"
#include "table/db_rpc.h"

using namespace velk::fs;

namespace {

// As the RPC layer: the data fill the chosen buffers in order; what does not
// fit is discarded.
void Place(int dataLen, int niov, iovec* iov) {
  size_t left = static_cast<size_t>(dataLen);
  for (int i = 0; i < niov && left > 0; i++) {
    const size_t k = iov[i].iov_len < left ? iov[i].iov_len : left;
    std::memset(iov[i].iov_base, 0xa5, k);
    left -= k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    ModuleInfo[Module::Client].level.store(TraceLevel::Fatal);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  const bool scan = (data[0] & 1) != 0;
  const int dataLen = static_cast<int>(data[1] | (data[2] << 8) | (data[3] << 16));
  data += 4;
  size -= 4;
  int niov = 0;
  iovec* iov = nullptr;
  if (scan) {
    ScanResponse resp;
    if (!resp.ParsePartialFromArray(data, static_cast<int>(size)) || !resp.IsInitialized())
      return 0;
    size_t bufSize = 4096;
    char* buf = static_cast<char*>(std::malloc(bufSize));
    SetupScanIovArg a;
    a.scanResp = &resp;
    a.scanBuffer = &buf;
    a.scanBufferSize = &bufSize;
    SetupScanIovCB(&a, dataLen, &niov, &iov);
    Place(dataLen, niov, iov);
    if (!a.bad && (a.iov.iov_len != static_cast<size_t>(dataLen) || bufSize < a.iov.iov_len)) {
      __builtin_trap();
    }
    std::free(buf);
  } else {
    GetResponse resp;
    if (!resp.ParsePartialFromArray(data, static_cast<int>(size)) || !resp.IsInitialized())
      return 0;
    Arena arena;
    iovec out{nullptr, 0};
    SetupGetIovArg a;
    a.getResp = &resp;
    a.allocator = &arena;
    a.iov = &out;
    SetupGetIovCB(&a, dataLen, &niov, &iov);
    Place(dataLen, niov, iov);
    if (!a.bad && out.iov_len != static_cast<size_t>(dataLen)) __builtin_trap();
  }
  return 0;
}
