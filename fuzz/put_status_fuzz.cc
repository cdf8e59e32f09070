// The put path of a table fed with table-server replies from the input
// (fake_server.h): rows put into buffers and flushed, over scripted tablet
// lookups and put replies, whose per-row statuses decide what is stored, sent
// again, re-routed or failed. A flush that reports success must have had
// every row answered "stored" by some reply; its result is 0 or an error of
// the server range.
//
// Input: u8 flags (bits 0-4: rows, bit 5: two families per row), then the
// replies in call order.
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "proto/dbserver.pb.h"
#include "table/cell_row_source.h"
#include "table/put_path.h"
#include "table/table_state.h"

using namespace velk::fs;

namespace {

constexpr uint16_t kPutProc = 1;

// The keys of the rows of a put request whose status in its reply is 0.
void Stored(const google::protobuf::MessageLite& req, const google::protobuf::MessageLite& resp,
            const rpc::CallArgs& args, std::set<std::string>* keys) {
  const auto& put = static_cast<const PutRequest&>(req);
  const auto& r = static_cast<const PutResponse&>(resp);
  std::string payload;
  for (int i = 0; i < args.reqDataLen; i++) {
    payload.append(static_cast<const char*>(args.reqData[i].iov_base), args.reqData[i].iov_len);
  }
  size_t at = 0;
  for (int i = 0; i < put.compressedrows_size(); i++) {
    const CompressedRow& cr = put.compressedrows(i);
    if (at + cr.payloadlength() > payload.size() || cr.compressedkeylength() > cr.payloadlength()) {
      __builtin_trap();  // a request whose rows are not its data
    }
    if (i < r.row_status_size() && r.row_status(i) == 0) {
      keys->insert(payload.substr(at, cr.compressedkeylength()));
    }
    at += cr.payloadlength();
  }
  if (at != payload.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const int nrows = (flags & 31) + 1;
  std::set<std::string> stored;
  fuzzserver::Server fs(data + 1, size - 1,
                        [&](uint16_t proc, const google::protobuf::MessageLite& req,
                            const google::protobuf::MessageLite& resp, const rpc::CallArgs& args) {
                          if (proc == kPutProc) Stored(req, resp, args, &stored);
                        });
  fuzzserver::Caches caches;
  CellRowSource source;
  int flushed = 0;
  {
    VelClient client(nullptr);
    fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
    VelClntFileAttr fa;
    fa.fileType = FTKvstore;
    fa.name = "/t";
    FidMsg fid = fuzzserver::Fid(2049, 300, 7);
    Inode* table = caches.itab.CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
    TablePuts* puts = TablePutsOf(&client, table, &source);
    if (puts == nullptr) __builtin_trap();
    std::set<std::string> keys;
    int put = 0;
    for (int i = 0; i < nrows; i++) {
      char key[16];
      std::snprintf(key, sizeof key, "row%03d", (i * 7) % nrows);
      CellRow cells;
      cells.families.push_back({1, {{"c", 5, std::string(1 + i % 5, 'v')}}});
      if (flags & 32) cells.families.push_back({2, {{"d", 6, "w"}}});
      RowInfo row = CellRowSource::NewRow(key, cells);
      if (puts->PutRow(&client, &row, cells.EncodedSize(key), nullptr, nullptr) != 0) break;
      keys.insert(key);
      put++;
    }
    flushed = puts->FlushPutBuffers(&client);
    if (!fuzzserver::InServerRange(flushed)) __builtin_trap();
    if (flushed == 0 && put == nrows) {
      for (const std::string& k : keys) {
        if (stored.count(k) == 0) __builtin_trap();
      }
    }
    caches.itab.Release(table);
  }
  return 0;
}
