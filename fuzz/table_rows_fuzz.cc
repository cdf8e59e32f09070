// A table's rows read back through the scanner and the get call, fed with
// table-server replies from the input (fake_server.h): tablet lookups, scan
// replies and their data (plain or sealed) batch after batch, the schema
// refresh a reply may ask for, and get replies; each scanned row is then
// decoded as the natives decode it for Java. Every row handed out must lie in
// the data that arrived (each byte is read, so a row outside its buffer is a
// sanitizer report), decode into offsets inside the row, and a get's data
// must be exactly what its found rows announce.
//
// Input: u8 flags (bits 0-3: rows asked per Next, bit 4: a get first, bit 5:
// a scan of one key), then the replies in call order.
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "client/vel_client.h"
#include "common/arena.h"
#include "fake_server.h"
#include "jni/table_objects.h"
#include "table/db_rpc.h"
#include "table/scanner.h"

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

void Get(VelClient* client, Inode* table) {
  TabletEntry te;
  if (LookupTabletRPC(client, table->primaryFid(), StringRef("row1"), &te, false) != 0) return;
  GetRequest req;
  for (const char* k : {"row1", "row2", "row3"}) req.add_keys()->set_key(k);
  GetResponse resp;
  Arena arena;
  iovec iov{nullptr, 0};
  if (DBGetRPC(client, table, te.fid(), &req, &resp, &iov, &arena) != 0) return;
  uint64_t announced = 0;
  for (const auto& r : resp.rows()) {
    if (r.row_status() != 0) continue;
    for (const auto& v : r.values()) announced += v.length();
  }
  if (iov.iov_base == nullptr ? announced != 0 : iov.iov_len != announced) __builtin_trap();
  Touch(static_cast<const char*>(iov.iov_base), iov.iov_len);
}

void Scan(VelClient* client, Inode* table, int perNext, bool oneKey) {
  Scanner s;
  RowConstraint constraint;
  const char* stop = oneKey ? "row1" : "";
  int rc = s.Init(client, table, "row1", 4, stop, oneKey ? 4 : 0, constraint, false);
  RowColDecoder dec;
  dec.Init(jni::ParsedRowCallbacks());
  jni::ParsedRow prow;
  std::vector<ScannedRow> rows(static_cast<size_t>(perNext));
  for (int call = 0; call < 12 && rc == 0; call++) {
    int got = -1;
    rc = s.Next(perNext, rows.data(), &got);
    if (got < 0 || got > perNext || (rc != 0 && got != 0)) __builtin_trap();
    for (int i = 0; i < got; i++) {
      const ScannedRow& r = rows[static_cast<size_t>(i)];
      const size_t total = r.keyLength + r.rowLength;
      Touch(r.data, total);
      size_t sum = 0;
      for (int f = 0; f < r.families; f++) sum += static_cast<size_t>(r.fLengths[f]);
      if (sum != r.rowLength) __builtin_trap();
      std::vector<int> cols(static_cast<size_t>(r.families));
      if (!jni::DecodeReplyRow(&dec, r.data, r.keyLength, r.fLengths, r.families, &prow,
                               cols.data())) {
        continue;
      }
      if (!Inside(prow.coff, prow.clen, total) || !Inside(prow.valoff, prow.vallen, total)) {
        __builtin_trap();
      }
    }
    if (got == 0 && s.finished()) break;
  }
  prow.Clear(nullptr);
  s.Close();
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
  if (flags & 16) Get(&client, table);
  Scan(&client, table, (flags & 15) + 1, (flags & 32) != 0);
  caches.itab.Release(table);
  return 0;
}
