// The fixed puts of the put_status fuzz target, which the seed capture
// (tests/table/db_rpc_itest.cc) runs against the test cluster: rows
// (flags bits 0-4: how many, less one; bit 5: a second family) with distinct
// keys across the key space, put into the table's buffers and flushed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "client/inode.h"
#include "client/vel_client.h"
#include "table/cell_row_source.h"
#include "table/put_path.h"
#include "table/table_state.h"

namespace velk::fs::fuzzput {

struct Outcome {
  int put = 0;      // rows the put path took
  int flushed = 0;  // the flush's result
  std::set<std::string> keys;
};

inline Outcome PutAndFlush(VelClient* client, Inode* table, PutRowSource* source, uint8_t flags) {
  Outcome o;
  TablePuts* puts = TablePutsOf(client, table, source);
  if (puts == nullptr) {
    o.flushed = -1;
    return o;
  }
  const int nrows = (flags & 31) + 1;
  for (int i = 0; i < nrows; i++) {
    char key[16];
    std::snprintf(key, sizeof key, "row%05d", (i * 331) % 1000);
    CellRow cells;
    cells.families.push_back({1, {{"c", 5, std::string(1 + i % 5, 'v')}}});
    if (flags & 32) cells.families.push_back({2, {{"d", 6, "w"}}});
    RowInfo row = CellRowSource::NewRow(key, cells);
    if (puts->PutRow(client, &row, cells.EncodedSize(key), nullptr, nullptr) != 0) break;
    o.keys.insert(key);
    o.put++;
  }
  o.flushed = puts->FlushPutBuffers(client);
  return o;
}

}  // namespace velk::fs::fuzzput
