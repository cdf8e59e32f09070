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

int DbService::ImportTarget(Table* t, const Fid& tabletFid, bool bucket,
                            const std::string& startKey, const std::string& endKey,
                            std::string* splitKey, bool* hasSplitKey, Tablet** out,
                            std::string* why) {
  Tablet* tb = nullptr;
  for (auto& x : t->tablets) {
    if (x.fid == tabletFid) tb = &x;
  }
  if (tb == nullptr) return *why = "stale tablet", ESTALE;
  if (!tb->Holds(startKey)) return *why = "first key outside the tablet", ERANGE;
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
    return *why = "last key beyond the tablet or partition", kSplitNeeded;
  }
  *out = tb;
  return 0;
}

// Three steps: the faults and the tablet checks under mu_; reading the file's
// header, key index and entry from the file server's stored blocks and
// checking them without mu_; then, under mu_ again, the tablet checks once
// more (the tablet may have changed meanwhile) and the tablet adopts the
// file's rows (TabletRows). The model lock is never held while a file is read.
int DbService::ImportFile(const Fid& tableFid, const Fid& tabletFid, const FidMsg& file,
                          bool bucket, const std::string& startKey, const std::string& endKey,
                          int64_t blocks, std::string* splitKey, bool* hasSplitKey) {
  *hasSplitKey = false;
  // Called with mu_ held.
  auto refuse = [this](int status, const std::string& why) {
    importCounts_.refused++;
    importCounts_.lastError = why;
    return status;
  };
  std::unique_lock<std::mutex> g(mu_);
  auto tit = tables_.find(tableFid);
  if (tit == tables_.end()) return refuse(ESTALE, "stale table");
  Table* t = &tit->second;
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
  std::string why;
  if (int s =
          ImportTarget(t, tabletFid, bucket, startKey, endKey, splitKey, hasSplitKey, &tb, &why);
      s != 0) {
    return refuse(s, why);
  }
  g.unlock();

  Fid f = Fid::From(file);
  if (f.cid == kLocalCid) f.cid = tabletFid.cid;
  std::vector<BlockRef> stored;
  uint64_t size = 0;
  FileSubType subtype = FSTInval;
  std::shared_ptr<const StoredFile> sf;
  uint64_t rows = 0;
  int status = 0;
  if (int err = fs_->FileBlocks(f, &stored, &size, &subtype); err != 0) {
    status = EINVAL;
    why = "spill file unreadable: " + std::to_string(err);
  } else if (subtype != (bucket ? FSTRegSortedBucket : FSTRegSpill)) {
    status = EINVAL;
    why = "spill file of subtype " + std::to_string(subtype);
  } else {
    sf = std::make_shared<const StoredFile>(std::move(stored), size);
    SpillMapEntry entry;
    std::string first, last;
    auto count = [&](const std::string& key, const std::vector<SpillFileValue>&) {
      if (rows++ == 0) first = key;
      last = key;
    };
    if (!WalkSpillFile(*sf, &entry, &why, count)) {
      status = EINVAL;
      why = "bad spill file: " + why;
    } else if (rows == 0 || first != startKey || last != endKey || blocks <= 0) {
      status = EINVAL;
      why = "request keys or blocks do not match the file";
    } else if (bucket != (entry.fid().cid() == kLocalCid)) {
      status = EINVAL;
      why = "spill map entry fid of the wrong kind";
    }
  }

  g.lock();
  if (status != 0) return refuse(status, why);
  tit = tables_.find(tableFid);
  if (tit == tables_.end()) return refuse(ESTALE, "stale table");
  if (int s = ImportTarget(&tit->second, tabletFid, bucket, startKey, endKey, splitKey, hasSplitKey,
                           &tb, &why);
      s != 0) {
    return refuse(s, why);
  }
  importCounts_.rows += rows;
  tb->rows.Adopt(std::move(sf), startKey);
  return 0;
}

void DbService::TabletRows::Adopt(std::shared_ptr<const StoredFile> file,
                                  const std::string& firstKey) {
  pending_.push_back({std::move(file), firstKey});
}

void DbService::TabletRows::Settle() const {
  std::vector<Adopted> pending;
  pending.swap(pending_);
  for (const Adopted& a : pending) {
    // The rows come in key order: each is placed next to the one before. The
    // file passed the walk when it was imported, and its blocks never change.
    auto hint = map_.lower_bound(a.firstKey);
    velk::fs::SpillMapEntry entry;
    std::string why;
    (void)WalkSpillFile(*a.file, &entry, &why,
                        [&](const std::string& key, const std::vector<SpillFileValue>& values) {
                          while (hint != map_.end() && hint->first < key) ++hint;
                          if (hint != map_.end() && hint->first == key) {
                            hint->second = RowValues(*a.file, values);
                            ++hint;
                          } else {
                            map_.emplace_hint(hint, key, RowValues(*a.file, values));
                          }
                        });
  }
}

Reply DbService::ImportSegments(const std::string& req) {
  auto q = Parse<ImportSegmentRequest>(req);
  if (!q) return Reply();
  Fid tableFid;
  Fid tabletFid;
  {
    std::lock_guard<std::mutex> g(mu_);
    Table* t = nullptr;
    Tablet* tb = FindTablet(q->tablet(), &t);
    if (tb == nullptr) return Status<ImportSegmentResponse>(ESTALE);
    if (!t->attr.bulkload()) return Status<ImportSegmentResponse>(EOPNOTSUPP);
    tableFid = TableFid(t);
    tabletFid = tb->fid;
  }
  auto m = std::make_unique<ImportSegmentResponse>();
  m->set_status(0);
  for (const ImportSegment& seg : q->segments()) {
    std::string key;
    bool hasKey = false;
    int s = ImportFile(tableFid, tabletFid, seg.smentry().fid(), false, seg.startkey(),
                       seg.endkey(), seg.numlogicalblocks(), &key, &hasKey);
    ImportSegmentStatus* st = m->add_segments();
    st->set_status(s);
    if (hasKey) st->set_splitkey(key);
    if (s == 0) {
      std::lock_guard<std::mutex> g(mu_);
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
  Fid tableFid;
  Fid tabletFid;
  {
    std::lock_guard<std::mutex> g(mu_);
    Table* t = nullptr;
    Tablet* tb = FindTablet(q->tablet(), &t);
    if (tb == nullptr) return Status<ImportBucketResponse>(ESTALE);
    tableFid = TableFid(t);
    tabletFid = tb->fid;
  }
  std::string key;
  bool hasKey = false;
  int s = ImportFile(tableFid, tabletFid, q->bucketfid(), true, q->startkey(), q->endkey(),
                     q->numlogicalblocks(), &key, &hasKey);
  if (s == 0) {
    std::lock_guard<std::mutex> g(mu_);
    importCounts_.buckets++;
  }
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
