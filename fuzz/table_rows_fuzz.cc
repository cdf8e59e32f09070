// A table's rows read back through the get call and the scanner, fed with
// table-server replies from the input (fake_server.h): the reads of
// table_rows_script.h over tablet lookups, get replies, scan replies and
// their data (plain or sealed) batch after batch, and the schema refresh a
// reply may ask for; each scanned row is then decoded as the natives decode
// it for Java. Every row handed out must lie in the data that arrived (each
// byte is read, so a row outside its buffer is a sanitizer report), hold the
// family lengths it announces, and decode into offsets inside the row; a
// get's data must be exactly what its found rows announce; Next never returns
// more rows than asked, nor rows with an error.
//
// Input: u8 flags (as the script says), then the replies in call order.
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "jni/table_objects.h"
#include "table_rows_script.h"

using namespace velk::fs;

namespace {

volatile uint8_t g_sink;

void Touch(const char* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x = static_cast<uint8_t>(x ^ p[i]);
  g_sink = x;
}

bool Inside(const std::vector<uint32_t>& off, const std::vector<uint32_t>& len, size_t total) {
  for (size_t i = 0; i < off.size(); i++) {
    if (uint64_t{off[i]} + len[i] > total) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  fuzzserver::Server fs(data + 1, size - 1);
  fuzzserver::Caches caches;
  VelClient client(nullptr);
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
  VelClntFileAttr fa;
  fa.fileType = FTKvstore;
  fa.name = "/t";
  FidMsg fid = fuzzserver::Fid(2049, 300, 7);
  Inode* table = caches.itab.CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
  RowColDecoder dec;
  dec.Init(jni::ParsedRowCallbacks());
  jni::ParsedRow prow;
  fuzzrows::Hooks h;
  h.got = [](const GetResponse& resp, const iovec& iov) {
    uint64_t announced = 0;
    for (const auto& r : resp.rows()) {
      if (r.row_status() != 0) continue;
      for (const auto& v : r.values()) announced += v.length();
    }
    if (iov.iov_base == nullptr ? announced != 0 : iov.iov_len != announced) __builtin_trap();
    Touch(static_cast<const char*>(iov.iov_base), iov.iov_len);
  };
  h.next = [](int rc, int asked, int returned) {
    if (returned < 0 || returned > asked || (rc != 0 && returned != 0)) __builtin_trap();
  };
  h.row = [&](const ScannedRow& r) {
    const size_t total = r.keyLength + r.rowLength;
    Touch(r.data, total);
    size_t sum = 0;
    for (int f = 0; f < r.families; f++) sum += static_cast<size_t>(r.fLengths[f]);
    if (sum != r.rowLength) __builtin_trap();
    std::vector<int> cols(static_cast<size_t>(r.families));
    if (!jni::DecodeReplyRow(&dec, r.data, r.keyLength, r.fLengths, r.families, &prow,
                             cols.data())) {
      return;
    }
    if (!Inside(prow.coff, prow.clen, total) || !Inside(prow.valoff, prow.vallen, total)) {
      __builtin_trap();
    }
  };
  fuzzrows::Read(&client, table, flags, h);
  prow.Clear(nullptr);
  caches.itab.Release(table);
  return 0;
}
