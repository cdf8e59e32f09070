// The single calls of the table client fed with table-server replies from the
// input (fake_server.h): one operation, chosen by the first byte, over the
// table 2049.300.7 and its tablet 2050.10.3:
//   0, 1, 2  a row's Increment, CheckAndPut and Append
//   3        a batch of tablets from a key (GetTablets)
//   4        the tablet that holds a key, with its partition splits, as an
//            incremental bulk load looks it up (TabletLookup, GetPartitionSplits)
//   5..15    the table's administration: column families made, changed,
//            removed and listed, the table's attributes changed and read, a
//            schema refresh, a tablet split (a region too small to split
//            taken as done), packed, merged and its statistics
// Every result is 0 or an error of the server range, and 0 only when the last
// call's reply said 0 (a split refused as "region too small" excepted), with
// what that reply gave; every request names its table or tablet and carries
// the caller's credentials; a row call ends at once on a reply that names
// another tablet (ESTALE) or a key outside it (ERANGE); a looked-up tablet
// and its partitions are those the replies gave, a tablet range that holds
// keys.
//
// Input: u8 operation, then the replies in call order.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "proto/dbserver.pb.h"
#include "table/db_rpc.h"
#include "table/table_admin.h"
#include "table/tablet_entry.h"

using namespace velk::fs;
using fuzzserver::Fid;

namespace {

struct Call {
  uint16_t proc;
  std::unique_ptr<google::protobuf::MessageLite> req, resp;
  template <typename T>
  const T& Resp() const {
    return static_cast<const T&>(*resp);
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

bool SameBytes(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

// The status field (1) of a reply, as the call loop reads it.
int StatusOf(const Call& c) {
  const std::string b = c.resp->SerializeAsString();
  int32_t st = 0;
  // Field 1 varint comes first in every reply of these calls.
  if (b.size() < 2 || static_cast<uint8_t>(b[0]) != 0x08) return 0;
  uint64_t v = 0;
  for (size_t i = 1, shift = 0; i < b.size() && shift < 64; i++, shift += 7) {
    v |= uint64_t{static_cast<uint8_t>(b[i]) & 0x7fu} << shift;
    if ((static_cast<uint8_t>(b[i]) & 0x80) == 0) break;
  }
  st = static_cast<int32_t>(static_cast<uint32_t>(v));
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const int op = data[0] % 16;
  std::vector<Call> log;
  fuzzserver::Server fs(data + 1, size - 1,
                        [&log](uint16_t proc, const google::protobuf::MessageLite& req,
                               const google::protobuf::MessageLite& resp, const rpc::CallArgs&) {
                          Call c{proc, std::unique_ptr<google::protobuf::MessageLite>(req.New()),
                                 std::unique_ptr<google::protobuf::MessageLite>(resp.New())};
                          c.req->CheckTypeAndMergeFrom(req);
                          c.resp->CheckTypeAndMergeFrom(resp);
                          log.push_back(std::move(c));
                        });
  fuzzserver::Caches caches;
  VelClient client(nullptr);
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
  const FidMsg table = Fid(2049, 300, 7), tablet = Fid(2050, 10, 3);
  const FidMsg& target = op <= 2 || op >= 11 ? tablet : table;
  int rc = 0;
  bool tooSmallTaken = false;  // a split refused as too small, taken as done
  switch (op) {
    case 0: {
      IncrementRequest req;
      req.set_key("row1");
      req.add_amount(5);
      IncrementResponse resp;
      rc = DBIncrementRPC(&client, nullptr, tablet, &req, &resp);
      if (rc == 0) Check(SameBytes(resp, *log.back().resp));
      break;
    }
    case 1: {
      CheckAndPutRequest req;
      req.set_key("row1");
      req.set_family(1);
      req.set_qualifier("q");
      req.set_value("v");
      CheckAndPutResponse resp;
      rc = DBCheckAndPutRPC(&client, nullptr, tablet, &req, &resp);
      if (rc == 0) Check(SameBytes(resp, *log.back().resp));
      break;
    }
    case 2: {
      AppendRequest req;
      req.set_key("row1");
      req.add_values("v");
      AppendResponse resp;
      rc = DBAppendRPC(&client, nullptr, tablet, &req, &resp);
      if (rc == 0) Check(SameBytes(resp, *log.back().resp));
      break;
    }
    case 3: {
      TabletLookupResponse resp;
      rc = GetTabletsRPC(&client, table, StringRef("k"), 8, &resp);
      if (rc == 0) {
        Check(SameBytes(resp, *log.back().resp));
        const auto& q = static_cast<const TabletLookupRequest&>(*log.back().req);
        Check(q.key() == "k" && q.numfids() == 8);
      }
      break;
    }
    case 4: {
      TabletEntry te;
      rc = LookupTabletRPC(&client, table, StringRef("k5"), &te, true);
      if (rc == 0) {
        // A lookup, then the splits of the tablet it gave, asked of that tablet.
        Check(log.size() >= 2 && log.back().proc == GetPartitionSplitsProc);
        const Call* look = nullptr;
        for (const Call& c : log) {
          if (c.proc == TabletLookupProc) look = &c;
        }
        Check(look != nullptr);
        const TabletDesc& d = look->Resp<TabletLookupResponse>().desc(0);
        Check(SameBytes(te.fid(), d.fid()));
        Check(te.startKey().cmp(StringRef(d.startkey())) == 0 &&
              te.endKey().cmp(StringRef(d.endkey())) == 0);
        Check(d.endkey().empty() || d.startkey() < d.endkey());
        const auto& sq = static_cast<const GetPartitionSplitsRequest&>(*log.back().req);
        Check(SameBytes(sq.tablet(), d.fid()));
        const auto& sr = log.back().Resp<GetPartitionSplitsResponse>();
        Check(te.getPartitionStartKeysIdx() == sr.startkeys_size());
        for (int i = 0; i < sr.startkeys_size(); i++) {
          Check(te.getPartitionStartKeys()[i].cmp(StringRef(sr.startkeys(i))) == 0);
        }
      }
      break;
    }
    case 5:
    case 6: {
      ColumnFamilyAttr attr;
      attr.mutable_schfamily()->set_id(2);
      rc = op == 5 ? CreateColumnFamily(&client, &table, "cf", &attr)
                   : ModifyColumnFamily(&client, &table, "cf", &attr);
      break;
    }
    case 7:
      rc = DeleteColumnFamily(&client, &table, "cf");
      break;
    case 8: {
      ColumnFamilyScanResponse resp;
      rc = ListColumnFamily(&client, &table, true, &resp);
      if (rc == 0) {
        // Families given only in the older list come back in the newer one.
        const auto& r = log.back().Resp<ColumnFamilyScanResponse>();
        Check(resp.cfattrlist_size() ==
              (r.cfattrlist_size() > 0 ? r.cfattrlist_size() : r.sflist_size()));
      }
      break;
    }
    case 9: {
      TableAttr attr;
      attr.set_bulkload(true);
      uint64_t vn = 0;
      rc = ModifyTableAttr(&client, &table, &attr, nullptr, &vn);
      if (rc == 0) Check(vn == log.back().Resp<AttrModifyResponse>().vn());
      break;
    }
    case 10: {
      GetTableSchemaResponse resp;
      rc = GetTableAttr(&client, &table, &resp);
      if (rc == 0) Check(SameBytes(resp, *log.back().resp));
      break;
    }
    case 11:
      rc = SchemaRefresh(&client, &tablet, 9);
      break;
    case 12:
      rc = SplitTableRegion(&client, &tablet, true);
      if (rc == 0 && !log.empty()) {
        const auto& r = log.back().Resp<TabletSplitResponse>();
        tooSmallTaken = r.status() == EINVAL && r.regiontoosmall();
      }
      break;
    case 13:
      rc = PackTableRegion(&client, &tablet, 1);
      break;
    case 14:
      rc = MergeTableRegion(&client, &tablet);
      break;
    case 15: {
      TabletStatResponse resp;
      rc = TabletStat(&client, &tablet, &resp);
      if (rc == 0) Check(SameBytes(resp, *log.back().resp));
      break;
    }
    default:
      break;
  }
  Check(fuzzserver::InServerRange(rc));
  // Every request names its table or tablet and carries credentials (field
  // creds of each request: found as the serialized credentials).
  CredentialsMsg creds;
  client.AddCredentials(&creds);
  for (const Call& c : log) {
    const std::string q = c.req->SerializeAsString();
    const FidMsg& named = c.proc == GetPartitionSplitsProc
                              ? static_cast<const GetPartitionSplitsRequest&>(*c.req).tablet()
                              : target;
    Check(Contains(q, named.SerializeAsString()) && Contains(q, creds.SerializeAsString()));
  }
  if (rc == 0) {
    Check(!log.empty());
    Check(StatusOf(log.back()) == 0 || tooSmallTaken);
  }
  if (op <= 2) {
    // A reply naming another tablet or a key outside it ends the call at once.
    for (size_t i = 0; i < log.size(); i++) {
      const int st = StatusOf(log[i]);
      if (st == ESTALE || st == ERANGE) Check(i + 1 == log.size() && rc == st);
    }
  }
  return 0;
}
