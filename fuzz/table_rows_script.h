// The fixed reads of the table_rows fuzz target, which the seed capture
// (tests/table/db_rpc_itest.cc) runs against the test cluster's table of rows
// row00000..row00999: with flags bit 4 a get of three keys first, then a scan
// from row00290 (flags bit 5: of that one key) read with Next, (flags bits
// 0-3) + 1 rows a call, for at most 12 calls. Every row handed out is passed
// to row(); the scan's results go to next().
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "client/inode.h"
#include "client/vel_client.h"
#include "common/arena.h"
#include "table/db_rpc.h"
#include "table/scanner.h"

namespace velk::fs::fuzzrows {

struct Hooks {
  // A get that succeeded: its reply and the data it left in iov.
  std::function<void(const GetResponse& resp, const iovec& iov)> got;
  // One Next: its result, the rows asked and the rows returned.
  std::function<void(int rc, int asked, int returned)> next;
  std::function<void(const ScannedRow& row)> row;
};

inline void Read(VelClient* client, Inode* table, uint8_t flags, const Hooks& h) {
  if (flags & 16) {
    TabletEntry te;
    if (LookupTabletRPC(client, table->primaryFid(), StringRef("row00310"), &te, false) == 0) {
      GetRequest req;
      for (const char* k : {"row00310", "row00311x", "row00312"}) req.add_keys()->set_key(k);
      GetResponse resp;
      Arena arena;
      iovec iov{nullptr, 0};
      if (DBGetRPC(client, table, te.fid(), &req, &resp, &iov, &arena) == 0) h.got(resp, iov);
    }
  }
  const int perNext = (flags & 15) + 1;
  const bool oneKey = (flags & 32) != 0;
  Scanner s;
  RowConstraint constraint;
  int rc = s.Init(client, table, "row00290", 8, oneKey ? "row00290" : "", oneKey ? 8 : 0,
                  constraint, false);
  std::vector<ScannedRow> rows(static_cast<size_t>(perNext));
  for (int call = 0; call < 12 && rc == 0; call++) {
    int got = -1;
    rc = s.Next(perNext, rows.data(), &got);
    h.next(rc, perNext, got);
    for (int i = 0; i < got && i < perNext; i++) h.row(rows[static_cast<size_t>(i)]);
    if (got == 0 && s.finished()) break;
  }
  s.Close();
}

}  // namespace velk::fs::fuzzrows
