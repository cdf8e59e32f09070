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
//   16, 17   a table "t" made in the directory 2049.40.3, whole (TableCreate)
//            or split at "g" and "p" (TableCreate, a TabletCraft per split
//            key, each after the tablet the reply before it gave, DirConnect)
//   18, 19   a bulk loader's look at a table it knows by fid: its attributes
//            (GetTableSchema) and its families (ColumnFamilyScan)
//   20       the families of a table the client has open (ColumnFamilyScan:
//            those with attributes, else the bare list),
//            then a row's Increment, whose refusal for a family is told in
//            the family's name as that scan gave it
// Every result is 0 or an error of the server range, and 0 only when the last
// call's reply said 0 (a split refused as "region too small" excepted), with
// what that reply gave; every request names its table or tablet and carries
// the caller's credentials; a row call ends at once on a reply that names
// another tablet (ESTALE) or a key outside it (ERANGE); a looked-up tablet
// and its partitions are those the replies gave, a tablet range that holds
// keys.
//
// Input: u8 operation, then the replies in call order.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "proto/dbserver.pb.h"
#include "table/bulk_load_table.h"
#include "table/db_rpc.h"
#include "table/table_admin.h"
#include "table/table_open.h"
#include "table/table_state.h"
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

bool Same(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// The calls of the log from `at` with one procedure, a call repeated with
// the same request (a retry) counted once: the last try of each.
std::vector<const Call*> Distinct(const std::vector<Call>& log, uint16_t proc) {
  std::vector<const Call*> out;
  for (const Call& c : log) {
    if (c.proc != proc) continue;
    if (!out.empty() && out.back()->req->SerializeAsString() == c.req->SerializeAsString()) {
      out.back() = &c;
    } else {
      out.push_back(&c);
    }
  }
  return out;
}

// The families of a table as a scan reply gives them: those with their
// attributes (cfAttrList), else the bare list (sfList).
std::vector<SchemaFamily> Families(const ColumnFamilyScanResponse& r, bool withAttrs) {
  std::vector<SchemaFamily> out;
  if (withAttrs && r.cfattrlist_size() > 0) {
    for (const ColumnFamilyAttr& a : r.cfattrlist()) out.push_back(a.schfamily());
  } else {
    out.assign(r.sflist().begin(), r.sflist().end());
  }
  return out;
}

// Ids once each, in order.
std::vector<int> Unique(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<int> FamilyIds(const ColumnFamilyScanResponse& r, bool withAttrs) {
  std::vector<int> ids;
  for (const SchemaFamily& f : Families(r, withAttrs)) ids.push_back(static_cast<int>(f.id()));
  return Unique(ids);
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
  const int op = data[0] % 21;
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
  const FidMsg dir = Fid(2049, 40, 3);
  const FidMsg& target = op == 16 || op == 17                ? dir
                         : op <= 2 || (op >= 11 && op <= 15) ? tablet
                                                             : table;
  FidMsg made;  // the table a create made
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
    case 16: {
      rc = CreateTableRPC(&client, "t", &dir, nullptr, 0755, nullptr, nullptr, &made);
      if (rc == 0) {
        Check(log.back().proc == TableCreateProc);
        const auto& q = static_cast<const TableCreateRequest&>(*log.back().req);
        Check(q.name() == "t" && Same(q.parent(), dir));
        Check(Same(made, log.back().Resp<TableCreateResponse>().child()));
      }
      break;
    }
    case 17: {
      const StringRef keys[] = {StringRef("g", 1), StringRef("p", 1)};
      rc = CreatePreSplitTableRPC(&client, "t", &dir, nullptr, 0755, nullptr, nullptr, keys, 2,
                                  &made);
      const std::vector<const Call*> creates = Distinct(log, TableCreateProc);
      const std::vector<const Call*> crafts = Distinct(log, TabletCraftProc);
      const std::vector<const Call*> connects = Distinct(log, DirConnectProc);
      Check(creates.size() <= 1 && crafts.size() <= 2 && connects.size() <= 1);
      if (!creates.empty()) {
        const auto& q = static_cast<const TableCreateRequest&>(*creates[0]->req);
        Check(Same(q.parent(), dir) && q.skipdirconnect() && q.endkeyforinitialtablet() == "g");
      }
      // Each tablet after the one the reply before it gave, on the table made.
      uint32_t prev = creates.empty() ? 0 : creates[0]->Resp<TableCreateResponse>().tablet().cid();
      const FidMsg child =
          creates.empty() ? FidMsg() : creates[0]->Resp<TableCreateResponse>().child();
      for (size_t i = 0; i < crafts.size(); i++) {
        const auto& q = static_cast<const TabletCraftRequest&>(*crafts[i]->req);
        Check(Same(q.table(), child) && q.prevcid() == prev);
        Check(q.startkey() == (i == 0 ? "g" : "p") && q.has_endkey() == (i == 0));
        if (i == 0) Check(q.endkey() == "p");
        prev = crafts[i]->Resp<TabletCraftResponse>().tablet().cid();
      }
      if (!connects.empty()) {
        const auto& q = static_cast<const DirConnectRequest&>(*connects[0]->req);
        Check(crafts.size() == 2 && Same(q.parent(), dir) && Same(q.child(), child) &&
              q.name() == "t");
      }
      if (rc == 0) Check(connects.size() == 1 && Same(made, child));
      break;
    }
    case 18: {
      ClientBulkLoadTable t(&client, table, "/t");
      TableAttr attr;
      rc = t.GetTableAttr(&attr);
      if (rc == 0) {
        Check(log.back().proc == GetTableSchemaProc);
        Check(SameBytes(attr, log.back().Resp<GetTableSchemaResponse>().attr()));
      }
      break;
    }
    case 19: {
      ClientBulkLoadTable t(&client, table, "/t");
      std::vector<int> ids;
      uint64_t version = 0;
      rc = t.GetSchema(&ids, &version);
      if (rc == 0) {
        Check(log.back().proc == ColumnFamilyScanProc);
        const auto& r = log.back().Resp<ColumnFamilyScanResponse>();
        Check(ids == FamilyIds(r, false) && version == r.version());
        // Each family as the reply gave it (the last of an id given twice).
        for (int id : ids) {
          SchemaFamily f, want;
          for (const SchemaFamily& g : r.sflist()) {
            if (static_cast<int>(g.id()) == id) want = g;
          }
          Check(t.FindFamily(id, &f) && SameBytes(f, want));
        }
        SchemaFamily none;
        Check(!t.FindFamily(ids.empty() ? 1 : ids.back() + 1, &none));
      }
      break;
    }
    case 20: {
      VelClntFileAttr fa;
      fa.fileType = FTKvstore;
      fa.name = "/t";
      FidMsg tf = table;
      Inode* in = caches.itab.CreateOrUpdate(&tf, &fa, nullptr, true, false, false);
      InodeBulkLoadTable t(&client, in);
      std::vector<int> ids;
      uint64_t version = 0;
      rc = t.GetSchema(&ids, &version);
      const ColumnFamilyScanResponse* scan = nullptr;
      if (rc == 0) {
        Check(log.back().proc == ColumnFamilyScanProc);
        scan = &log.back().Resp<ColumnFamilyScanResponse>();
        Check(Unique(ids) == FamilyIds(*scan, true) && version == scan->version());
      }
      IncrementRequest req;
      req.set_key("row1");
      req.add_amount(5);
      IncrementResponse resp;
      const size_t before = log.size();
      const int inc = DBIncrementRPC(&client, in, tablet, &req, &resp);
      Check(fuzzserver::InServerRange(inc));
      if (inc != 0 && log.size() > before) {
        const auto& r = log.back().Resp<IncrementResponse>();
        const AccessResponse* access = r.has_accessresp() ? &r.accessresp() : nullptr;
        char* text = ErrorString(in, "u", inc, access);
        const std::string got = text;
        std::free(text);
        if (access != nullptr) {
          // "family=<name>:<qualifier>": a name the scan gave that id, or
          // none; the text is a C string, so it ends at a NUL byte.
          const char* action = access->action() == AccessResponse_Action_WRITE    ? "WRITE"
                               : access->action() == AccessResponse_Action_APPEND ? "APPEND"
                               : access->action() == AccessResponse_Action_READ   ? "READ"
                                                                                  : "";
          auto text = [&](const std::string& name) {
            std::string t = std::string("Permission denied(13), action=") + action +
                            ", user=u, family=" + name + ":" + access->qualifier();
            return t.substr(0, t.find('\0'));
          };
          std::vector<std::string> names;
          if (scan != nullptr) {
            for (const SchemaFamily& g : Families(*scan, true)) {
              if (static_cast<int>(g.id()) == access->family()) names.push_back(g.name());
            }
          }
          if (names.empty()) names.push_back("");
          bool matched = false;
          for (const std::string& n : names) matched = matched || got == text(n);
          Check(matched);
        }
      }
      rc = inc;
      caches.itab.Release(in);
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
                          : c.proc == TabletCraftProc
                              ? static_cast<const TabletCraftRequest&>(*c.req).table()
                          : op == 20 && c.proc == IncrementProc ? tablet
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
