// A bulk load fed with import replies from the input (fake_server.h): rows
// gather into spills of an in-memory table with three tablets (partitioned
// in an incremental load), and every import request goes through the table
// call loop to the scripted server, whose statuses (per segment of a full
// load, per bucket of an incremental one) make the loader finish, retry,
// refresh the tablet, rewrite or split the spill, or fail. A load that reports
// success must have had every row's key inside a spill range the server
// accepted; every range the server accepted lies in the tablet (and in an
// incremental load the partition) its request named; the result is 0 or an
// error of the server range.
//
// Input: u8 flags (bits 0-5: rows / 4, bit 6: incremental load), then the
// import replies in call order.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/vel_client.h"
#include "fake_server.h"
#include "proto/dbserver.pb.h"
#include "table/bulk_loader.h"
#include "table/db_rpc.h"

using namespace velk::fs;

namespace {

constexpr uint16_t kImportSegmentsProc = 106;

struct Discard final : SpillFile {
  int Write(const SpillWriteRegion&) override { return 0; }
  int Flush() override { return 0; }
  int Close() override { return 0; }
};

// Tablets split at k000040 and k000080; asked for partitions (an incremental
// load asks), the middle one has two and the others one each.
class FuzzTable final : public BulkLoadTable {
 public:
  FuzzTable(VelClient* clnt, bool incremental) : clnt_(clnt), incremental_(incremental) {
    fid_ = fuzzserver::Fid(2049, 300, 7);
  }
  const FidMsg& fid() const override { return fid_; }
  const char* name() const override { return "/t"; }
  int GetTableAttr(TableAttr* attr) override {
    attr->set_bulkload(!incremental_);
    return 0;
  }
  int GetSchema(std::vector<int>* ids, uint64_t* version) override {
    *ids = {1};
    *version = 3;
    return 0;
  }
  bool FindFamily(int id, SchemaFamily* out) override {
    if (id != 1) return false;
    out->set_id(1);
    out->set_name("f");
    return true;
  }
  int GetTabletEntry(const StringRef& key, bool withPartitions, TabletEntry* out) override {
    static const char* const kSplits[] = {"", "k000040", "k000080", ""};
    int t = 0;
    while (t < 2 && StringRef(kSplits[t + 1]).cmp(key) <= 0) t++;
    std::lock_guard<std::mutex> g(mu_);
    TabletDesc d;
    *d.mutable_fid() = fuzzserver::Fid(2050 + t, 10, generation_[t]);
    d.set_startkey(kSplits[t]);
    d.set_endkey(kSplits[t + 1]);
    out->set_fields(d);
    if (withPartitions) {
      // The partitions' upper bounds; the middle tablet splits at k000060.
      out->setNumPartitions(t == 1 ? 2 : 1);
      if (t == 1) out->addPartitionStartKeys("k000060");
      out->addPartitionStartKeys(kSplits[t + 1]);
    }
    return 0;
  }
  void InvalidateTabletEntry(const TabletEntry& copy) override {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t t = copy.fid().cid() - 2050;
    if (t < 3) generation_[t]++;
  }
  void AddCredentials(CredentialsMsg* c) override { c->set_uid(1000); }
  int CreateSpillFile(uint32_t cid, bool, const CredentialsMsg&, FidMsg* out) override {
    std::lock_guard<std::mutex> g(mu_);
    *out = fuzzserver::Fid(cid, nextInum_++, 1);
    return 0;
  }
  int OpenSpillFile(const FidMsg&, std::unique_ptr<SpillFile>* out) override {
    *out = std::make_unique<Discard>();
    return 0;
  }
  int ImportSegments(const FidMsg& tablet, ImportSegmentRequest* req,
                     ImportSegmentResponse* resp) override {
    return SendSegmentImportRequest(clnt_, tablet, req, resp);
  }
  int ImportBucket(const FidMsg& tablet, ImportBucketRequest* req,
                   ImportBucketResponse* resp) override {
    return SendBucketImportRequest(clnt_, tablet, req, resp);
  }

 private:
  VelClient* clnt_;
  bool incremental_;
  FidMsg fid_;
  std::mutex mu_;
  uint32_t generation_[3] = {1, 1, 1};
  uint32_t nextInum_ = 1000;
};

// The key ranges [start, end] the server accepted.
using Accepted = std::vector<std::pair<std::string, std::string>>;

// An accepted range lies in one tablet, the one its request named, and in an
// incremental load in one partition of it.
void CheckRange(const FidMsg& tablet, const std::string& s, const std::string& e,
                bool incremental) {
  if (e < s) __builtin_trap();
  const int t = s < "k000040" ? 0 : (s < "k000080" ? 1 : 2);
  if (tablet.cid() != 2050u + t) __builtin_trap();
  for (const char* b : {"k000040", "k000060", "k000080"}) {
    if ((incremental || b[5] != '6') && s < b && b <= e) __builtin_trap();
  }
}

void Note(uint16_t proc, const google::protobuf::MessageLite& req,
          const google::protobuf::MessageLite& resp, Accepted* ok) {
  if (proc == kImportSegmentsProc) {
    const auto& q = static_cast<const ImportSegmentRequest&>(req);
    const auto& r = static_cast<const ImportSegmentResponse&>(resp);
    if (r.status() != 0) return;
    for (int i = 0; i < q.segments_size() && i < r.segments_size(); i++) {
      if (r.segments(i).status() == 0) {
        CheckRange(q.tablet(), q.segments(i).startkey(), q.segments(i).endkey(), false);
        ok->push_back({q.segments(i).startkey(), q.segments(i).endkey()});
      }
    }
  } else {
    const auto& q = static_cast<const ImportBucketRequest&>(req);
    const auto& r = static_cast<const ImportBucketResponse&>(resp);
    if (r.status() == 0) {
      CheckRange(q.tablet(), q.startkey(), q.endkey(), true);
      ok->push_back({q.startkey(), q.endkey()});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzserver::StartInput();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const int nrows = 4 * ((flags & 63) + 1);
  const bool incremental = (flags & 64) != 0;
  Accepted accepted;
  fuzzserver::Server fs(data + 1, size - 1,
                        [&](uint16_t proc, const google::protobuf::MessageLite& req,
                            const google::protobuf::MessageLite& resp,
                            const rpc::CallArgs&) { Note(proc, req, resp, &accepted); });
  fuzzserver::Caches caches;
  VelClient client(nullptr);
  fuzzserver::AttachClient(&client, &fs, &caches, &fs, 2049);
  FuzzTable table(&client, incremental);
  // One family of one cell: column "c", version 1, a value of 6 bytes.
  static const char kCells[] =
      "\x84\x01\x00"
      "c"
      "\x90\x01\x01\x01\x01\x01\x01\x01\x01\x06"
      "valuev";
  std::vector<std::string> keys;
  {
    BulkLoader bl;
    int rc = bl.Init(&table);
    if (rc == 0) {
      for (int i = 0; i < nrows && rc == 0; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "k%06d", i * 120 / nrows);
        if (!keys.empty() && keys.back() == key) continue;
        keys.push_back(key);
        BulkLoadRow row;
        row.key = StringRef(keys.back());
        row.nFam = 1;
        row.famInfos[0].id = 1;
        row.famInfos[0].data = StringRef(kCells, sizeof kCells - 1);
        row.famInfos[0].len = static_cast<int>(sizeof kCells - 1);
        row.famInfos[0].timeRange = {1, 1};
        rc = bl.AppendRow(&row);
      }
      const uint32_t done = bl.FinishBulkLoad();
      if (done > static_cast<uint32_t>(kMaxServerStatus)) __builtin_trap();
      if (rc == 0 && done == 0) {
        for (const std::string& k : keys) {
          bool in = false;
          for (const auto& [s, e] : accepted) in = in || (s <= k && k <= e);
          if (!in) __builtin_trap();
        }
      }
    }
    bl.ReleaseMem();
  }
  return 0;
}
