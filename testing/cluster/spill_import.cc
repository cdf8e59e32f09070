// The test table server's bulk imports: segment imports (spill files of a full
// load) and bucket imports (sorted buckets of an incremental load), read from
// the file server's store with the server's own spill file reader.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "db_service.h"
#include "spill_file_reader.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

constexpr uint32_t kLocalCid = 0xffffffff;
constexpr int kSplitNeeded = 77;

std::string KeyWord(const std::string& w) { return w == "-" ? std::string() : w; }

}  // namespace

bool DbService::SplitTabletAt(Table* t, const std::string& key) {
  auto it = std::find_if(t->tablets.begin(), t->tablets.end(),
                         [&](const Tablet& tb) { return tb.Holds(key); });
  if (it == t->tablets.end() || it->start == key) return false;
  Tablet right;
  if (fs_->MakeTablet(it->fid.cid, &right.fid) != 0) return false;
  right.start = key;
  right.end = it->end;
  it->end = key;
  // Partition split keys above the new bound go with the upper half.
  auto p = std::upper_bound(it->partitions.begin(), it->partitions.end(), key);
  right.partitions.assign(p, it->partitions.end());
  it->partitions.erase(std::lower_bound(it->partitions.begin(), it->partitions.end(), key),
                       it->partitions.end());
  auto from = it->rows.lower_bound(key);
  right.rows.insert(from, it->rows.end());
  it->rows.erase(from, it->rows.end());
  const auto at = (it - t->tablets.begin()) + 1;
  t->tablets.insert(t->tablets.begin() + at, std::move(right));
  return true;
}

int DbService::ImportFile(Table* t, const Fid& tabletFid, const FidMsg& file, bool bucket,
                          const std::string& startKey, const std::string& endKey, int64_t blocks,
                          std::string* splitKey, bool* hasSplitKey) {
  *hasSplitKey = false;
  auto refuse = [this](int status, const std::string& why) {
    importCounts_.refused++;
    importCounts_.lastError = why;
    return status;
  };
  // A scripted split is meant for the import whose rows hold its key (imports
  // run concurrently, so the order they arrive in is no guide); any other
  // fault is taken by the next import, in the order scripted.
  auto pick = std::find_if(importFaults_.begin(), importFaults_.end(), [&](const ImportFault& f) {
    return f.action == "split" && f.hasKey && startKey < f.splitKey && f.splitKey <= endKey;
  });
  if (pick == importFaults_.end() && !importFaults_.empty() &&
      importFaults_.front().action != "split") {
    pick = importFaults_.begin();
  }
  if (pick != importFaults_.end()) {
    ImportFault f = *pick;
    importFaults_.erase(pick);
    if (f.action == "split" && f.hasKey) SplitTabletAt(t, f.splitKey);
    if (f.action == "renew") {
      for (auto& tb : t->tablets) {
        if (tb.fid == tabletFid) fs_->MakeTablet(tb.fid.cid, &tb.fid);
      }
    }
    if (f.status != 0) {
      *hasSplitKey = f.hasKey;
      *splitKey = f.splitKey;
      return refuse(f.status, "injected " + std::to_string(f.status));
    }
  }
  Tablet* tb = nullptr;
  for (auto& x : t->tablets) {
    if (x.fid == tabletFid) tb = &x;
  }
  if (tb == nullptr) return refuse(ESTALE, "stale tablet");
  if (!tb->Holds(startKey)) return refuse(ERANGE, "first key outside the tablet");
  std::string upper = tb->end;
  if (bucket) {
    // A bucket holds one partition: its upper bound is the next split key.
    for (const auto& p : tb->partitions) {
      if (startKey < p && (upper.empty() || p < upper)) upper = p;
    }
  }
  if (!upper.empty() && endKey >= upper) {
    *hasSplitKey = true;
    *splitKey = upper;
    return refuse(kSplitNeeded, "last key beyond the tablet or partition");
  }
  Fid f = Fid::From(file);
  if (f.cid == kLocalCid) f.cid = tabletFid.cid;
  std::string bytes;
  FileSubType subtype = FSTInval;
  if (int err = fs_->ReadWholeFile(f, &bytes, &subtype); err != 0) {
    return refuse(EINVAL, "spill file unreadable: " + std::to_string(err));
  }
  if (subtype != (bucket ? FSTRegSortedBucket : FSTRegSpill)) {
    return refuse(EINVAL, "spill file of subtype " + std::to_string(subtype));
  }
  std::vector<SpillFileRow> rows;
  SpillMapEntry entry;
  std::string why;
  if (!ReadSpillFile(bytes, &rows, &entry, &why)) return refuse(EINVAL, "bad spill file: " + why);
  if (rows.empty() || rows.front().key != startKey || rows.back().key != endKey || blocks <= 0) {
    return refuse(EINVAL, "request keys or blocks do not match the file");
  }
  if (bucket != (entry.fid().cid() == kLocalCid)) {
    return refuse(EINVAL, "spill map entry fid of the wrong kind");
  }
  // The rows come in key order: each is placed next to the one before.
  auto hint = tb->rows.lower_bound(rows.front().key);
  for (auto& r : rows) {
    while (hint != tb->rows.end() && hint->first < r.key) ++hint;
    if (hint != tb->rows.end() && hint->first == r.key) {
      hint->second = std::move(r.values);
      ++hint;
    } else {
      tb->rows.emplace_hint(hint, std::move(r.key), std::move(r.values));
    }
  }
  importCounts_.rows += rows.size();
  return 0;
}

Reply DbService::ImportSegments(const std::string& req) {
  auto q = Parse<ImportSegmentRequest>(req);
  if (!q) return Reply();
  std::lock_guard<std::mutex> g(mu_);
  Table* t = nullptr;
  Tablet* tb = FindTablet(q->tablet(), &t);
  if (tb == nullptr) return Status<ImportSegmentResponse>(ESTALE);
  if (!t->attr.bulkload()) return Status<ImportSegmentResponse>(EOPNOTSUPP);
  const Fid tabletFid = tb->fid;
  auto m = std::make_unique<ImportSegmentResponse>();
  m->set_status(0);
  for (const ImportSegment& seg : q->segments()) {
    std::string key;
    bool hasKey = false;
    int s = ImportFile(t, tabletFid, seg.smentry().fid(), false, seg.startkey(), seg.endkey(),
                       seg.numlogicalblocks(), &key, &hasKey);
    ImportSegmentStatus* st = m->add_segments();
    st->set_status(s);
    if (hasKey) st->set_splitkey(key);
    if (s == 0) {
      importCounts_.segments++;
      if (seg.isfirstsegment()) importCounts_.first++;
    }
  }
  Reply r;
  r.msg = std::move(m);
  return r;
}

Reply DbService::ImportBucket(const std::string& req) {
  auto q = Parse<ImportBucketRequest>(req);
  if (!q) return Reply();
  std::lock_guard<std::mutex> g(mu_);
  Table* t = nullptr;
  Tablet* tb = FindTablet(q->tablet(), &t);
  if (tb == nullptr) return Status<ImportBucketResponse>(ESTALE);
  std::string key;
  bool hasKey = false;
  int s = ImportFile(t, tb->fid, q->bucketfid(), true, q->startkey(), q->endkey(),
                     q->numlogicalblocks(), &key, &hasKey);
  if (s == 0) importCounts_.buckets++;
  auto m = std::make_unique<ImportBucketResponse>();
  m->set_status(s);
  if (hasKey) m->set_splitkey(key);
  Reply r;
  r.msg = std::move(m);
  return r;
}

void DbService::AddImportCommands() {
  control_.AddCommand("importfault", [this](const std::vector<std::string>& w) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    if (w.size() == 2 && w[1] == "clear") {
      importFaults_.clear();
      return "OK";
    }
    if (w.size() < 2 || w.size() > 4) return "ERR importfault STATUS [KEY|-] [split|renew]";
    ImportFault f;
    f.status = std::atoi(w[1].c_str());
    if (w.size() >= 3 && w[2] != "-") {
      f.hasKey = true;
      f.splitKey = KeyWord(w[2]);
    }
    if (w.size() == 4) {
      if (w[3] != "split" && w[3] != "renew") return "ERR action split|renew";
      f.action = w[3];
    }
    importFaults_.push_back(f);
    return "OK";
  });
  control_.AddCommand("imports", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    const ImportCounts& c = importCounts_;
    return "OK segments=" + std::to_string(c.segments) + " buckets=" + std::to_string(c.buckets) +
           " rows=" + std::to_string(c.rows) + " first=" + std::to_string(c.first) +
           " refused=" + std::to_string(c.refused) + " error=" + c.lastError;
  });
}

}  // namespace velk::testcluster
