// The put path of a table fed with table-server replies from the input
// (fake_server.h): the rows of put_status_script.h put into buffers and
// flushed, over scripted tablet
// lookups and put replies, whose per-row statuses decide what is stored, sent
// again, re-routed or failed (seeds for a moved tablet, rows out of range, to
// retry and refused: seeds/make_seeds.py). A row a reply stored is never sent
// again; a flush that reports success must have had every row answered
// "stored" by some reply; its result is 0 or an error of the server range.
//
// Input: u8 flags (as the script says), then the replies in call order.
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "proto/dbserver.pb.h"
#include "put_status_script.h"
#include "table/cell_row_source.h"
#include "table/put_path.h"
#include "table/table_state.h"

using namespace velk::fs;

namespace {

constexpr uint16_t kPutProc = 1;

// The keys of the rows of a put request whose status in a reply that lists
// them all is 0. A row once stored is never sent again.
void Stored(const google::protobuf::MessageLite& req, const google::protobuf::MessageLite& resp,
            const rpc::CallArgs& args, std::set<std::string>* keys) {
  const auto& put = static_cast<const PutRequest&>(req);
  const auto& r = static_cast<const PutResponse&>(resp);
  std::string payload;
  for (int i = 0; i < args.reqDataLen; i++) {
    payload.append(static_cast<const char*>(args.reqData[i].iov_base), args.reqData[i].iov_len);
  }
  const bool listed = r.status() == 0 && r.row_status_size() == put.compressedrows_size();
  std::vector<std::string> fresh;
  size_t at = 0;
  for (int i = 0; i < put.compressedrows_size(); i++) {
    const CompressedRow& cr = put.compressedrows(i);
    if (at + cr.payloadlength() > payload.size() || cr.compressedkeylength() > cr.payloadlength()) {
      __builtin_trap();  // a request whose rows are not its data
    }
    const std::string key = payload.substr(at, cr.compressedkeylength());
    if (keys->count(key) != 0) __builtin_trap();  // sent again after it was stored
    if (listed && r.row_status(i) == 0) fresh.push_back(key);
    at += cr.payloadlength();
  }
  if (at != payload.size()) __builtin_trap();
  keys->insert(fresh.begin(), fresh.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::set<std::string> stored;
  fuzzserver::Server fs(data + 1, size - 1,
                        [&](uint16_t proc, const google::protobuf::MessageLite& req,
                            const google::protobuf::MessageLite& resp, const rpc::CallArgs& args) {
                          if (proc == kPutProc) Stored(req, resp, args, &stored);
                        });
  fuzzserver::Caches caches;
  CellRowSource source;
  {
    VelClient client(nullptr);
    fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
    VelClntFileAttr fa;
    fa.fileType = FTKvstore;
    fa.name = "/t";
    FidMsg fid = fuzzserver::Fid(2049, 300, 7);
    Inode* table = caches.itab.CreateOrUpdate(&fid, &fa, nullptr, true, false, false);
    const fuzzput::Outcome o = fuzzput::PutAndFlush(&client, table, &source, flags);
    if (!fuzzserver::InServerRange(o.flushed)) __builtin_trap();
    if (o.flushed == 0 && o.put == (flags & 31) + 1) {
      for (const std::string& k : o.keys) {
        if (stored.count(k) == 0) __builtin_trap();
      }
    }
    caches.itab.Release(table);
  }
  return 0;
}
