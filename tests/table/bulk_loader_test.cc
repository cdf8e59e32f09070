// The bulk loader over an in-memory table: the sizes of each mode and queue
// size, the settings' range, the producer and worker rules, and every import
// status with its retry, refresh, rewrite or split. Each imported spill file
// is read back by the independent reader (tests/table/spill_reader.py) and
// must hold exactly the rows the loader was given for that range.
#include "table/bulk_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "table/table_testutil.h"
#include "testutil/protoc.h"

namespace velk::fs {
namespace {

using testing::CellStream;
using testing::Hex;

// The dots keep different fids apart: cinum 1 with uniq 23 and cinum 12 with uniq 3 would
// otherwise give the same text. The result is the key of both files_ and entries_.
std::string FidKey(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

// The rows given to the loader: key -> "id:hex id:hex".
using RowSet = std::map<std::string, std::string>;

// The content and history of one spill file. It lives in MemTable's files_, not in the open
// handle, so it can still be read after the loader has closed the file.
struct MemFile {
  std::string bytes;
  bool closed = false;
  FileSubType subtype = FSTInval;
  int writes = 0;
  bool misaligned = false;
};

// Stands in for the table service: it hands out tablets and spill files, replies to imports from a
// queue of scripted faults and records what it accepted. mu_ guards the private state, since the
// loader's workers call in from their own threads. Tests set the plain public knobs before the
// load that reads them.
class MemTable final : public BulkLoadTable {
 public:
  // Covers the keys from start up to but not including end; an empty end means no upper bound.
  struct Tablet {
    FidMsg fid;
    std::string start, end;
    std::vector<std::string> partitions;
  };
  // One scripted status for the next segment (or bucket) imported.
  struct Fault {
    // A default Fault means success, so a test queues an empty one to let a segment through before
    // the one it wants to hit.
    int status = 0;
    bool hasKey = false;
    std::string splitKey;
    std::function<void()> action;  // run before the reply, under no lock
  };
  struct Imported {
    FidMsg tablet;
    FidMsg file;
    std::string startKey, endKey;
    bool first = false;
    int64_t blocks = 0;
  };

  MemTable() {
    fid_.set_cid(2049);
    fid_.set_cinum(100);
    fid_.set_uniq(1);
    // Family 2 is the compressed one, which is why ImportedRows passes "--compressed 2" to the
    // reader.
    for (int id : {1, 2}) {
      SchemaFamily f;
      f.set_id(id);
      f.set_name("f" + std::to_string(id));
      if (id == 2) f.set_compression(FCT_LZ4);
      fams_[id] = f;
    }
  }

  // Tablets split at the given keys.
  void SetTablets(const std::vector<std::string>& splits) {
    std::lock_guard<std::mutex> g(mu_);
    tablets_.clear();
    std::string start;
    // Runs once more than there are splits, as n split keys make n + 1 tablets. With k000300 and
    // k000700 the ranges are [empty, k000300), [k000300, k000700) and [k000700, no end).
    for (size_t i = 0; i <= splits.size(); i++) {
      Tablet t;
      t.fid = NewFid();
      t.start = start;
      t.end = i < splits.size() ? splits[i] : std::string();
      start = t.end;
      tablets_.push_back(t);
    }
  }
  void SetPartitions(size_t tablet, const std::vector<std::string>& p) {
    std::lock_guard<std::mutex> g(mu_);
    tablets_[tablet].partitions = p;
  }
  // The tablet of key gets a new fid (as after a merge).
  void Renew(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    // The range stays and only the fid changes, so Accept rejects a later import that still names
    // the old fid.
    TabletOf(key)->fid = NewFid();
  }
  // Splits the tablet of key at key.
  void Split(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < tablets_.size(); i++) {
      Tablet& t = tablets_[i];
      // The start must be strictly below key, so a split at an existing boundary changes nothing
      // and never makes an empty tablet.
      if (t.start < key && (t.end.empty() || key < t.end)) {
        Tablet r = t;
        // The right part is the new tablet; the left part keeps its fid. Both keep the same
        // partition list.
        r.fid = NewFid();
        r.start = key;
        t.end = key;
        // The insert may move the vector's elements, so t must not be used after it; the return
        // right below ensures that.
        tablets_.insert(tablets_.begin() + static_cast<long>(i) + 1, r);
        return;
      }
    }
  }
  void AddFault(Fault f) {
    std::lock_guard<std::mutex> g(mu_);
    // Faults are used up in the order added, one for each segment or bucket that arrives,
    // whichever tablet it is for.
    faults_.push_back(std::move(f));
  }

  // BulkLoadTable
  const FidMsg& fid() const override { return fid_; }
  const char* name() const override { return "/t"; }
  int GetTableAttr(TableAttr* attr) override {
    if (attrError != 0) return attrError;
    attr->set_bulkload(bulkLoad);
    return 0;
  }
  int GetSchema(std::vector<int>* ids, uint64_t* version) override {
    ids->clear();
    // The map is ordered, so the ids come out ascending. The version set below is the one
    // ImportSegments expects back in each request.
    for (const auto& [id, f] : fams_) ids->push_back(id);
    *version = 7;
    return 0;
  }
  bool FindFamily(int id, SchemaFamily* out) override {
    auto it = fams_.find(id);
    if (it == fams_.end()) return false;
    *out = it->second;
    return true;
  }
  // Answers from the current tablets_ each time, so a lookup after Renew or Split sees the new
  // state. Partition keys are filled in only on request.
  int GetTabletEntry(const StringRef& key, bool withPartitions, TabletEntry* out) override {
    std::lock_guard<std::mutex> g(mu_);
    lookups++;
    const Tablet* t = TabletOf(key.ToString());
    if (t == nullptr) return ENOENT;
    TabletDesc d;
    *d.mutable_fid() = t->fid;
    d.set_startkey(t->start);
    d.set_endkey(t->end);
    out->set_fields(d);
    if (withPartitions) {
      out->setNumPartitions(static_cast<int>(t->partitions.size()));
      for (const auto& p : t->partitions) out->addPartitionStartKeys(p);
    }
    return 0;
  }
  void InvalidateTabletEntry(const TabletEntry&) override { invalidations++; }
  void AddCredentials(CredentialsMsg* c) override {
    // CreateSpillFile refuses any other uid with EPERM and ImportSegments checks it too, so a
    // request without these credentials shows up in the test.
    c->set_uid(1000);
    c->add_gids(1000);
  }
  int CreateSpillFile(uint32_t cid, bool sortedBucket, const CredentialsMsg& creds,
                      FidMsg* out) override {
    // Called before mu_ is taken, so a gate that blocks the worker leaves the table usable.
    // SavedErrorWakesAWaitingProducer looks up tablets while the worker is held here and would
    // deadlock otherwise.
    if (createGate) createGate();
    std::lock_guard<std::mutex> g(mu_);
    if (creds.uid() != 1000) return EPERM;
    if (createError != 0) return createError;
    *out = NewFid();
    out->set_cid(cid);
    // This creates the file's record, so NumFiles counts each file made, including those that are
    // never imported.
    files_[FidKey(*out)].subtype = sortedBucket ? FSTRegSortedBucket : FSTRegSpill;
    return 0;
  }
  int OpenSpillFile(const FidMsg& f, std::unique_ptr<SpillFile>* out) override;
  int ImportSegments(const FidMsg& tablet, ImportSegmentRequest* req,
                     ImportSegmentResponse* resp) override {
    // One fault is drawn per segment under the lock, the actions run without it, and the reply is
    // built under it again. The actions call Renew or Split, which lock mu_ themselves, and a
    // std::mutex cannot be locked twice by one thread.
    std::vector<Fault> fs;
    {
      std::lock_guard<std::mutex> g(mu_);
      segmentCalls.push_back(req->segments_size());
      EXPECT_EQ(req->schemaversion(), 7u);
      EXPECT_EQ(req->creds().uid(), 1000u);
      for (int i = 0; i < req->segments_size(); i++) fs.push_back(NextFault());
    }
    for (auto& f : fs) {
      if (f.action) f.action();
    }
    std::lock_guard<std::mutex> g(mu_);
    resp->set_status(callStatus);
    // The last dropStatuses segments get no status in the reply and are not accepted, though their
    // faults have been used up.
    int listed = req->segments_size() - dropStatuses;
    for (int i = 0; i < listed; i++) {
      const ImportSegment& s = req->segments(i);
      ImportSegmentStatus* st = resp->add_segments();
      st->set_status(fs[i].status);
      if (fs[i].hasKey) st->set_splitkey(fs[i].splitKey);
      // A file counts as imported only if both its own status and that of the whole call are 0, so
      // a nonzero callStatus leaves imported empty.
      if (fs[i].status == 0 && callStatus == 0) {
        Accept(tablet, s.smentry().fid(), s.startkey(), s.endkey(), s.isfirstsegment(),
               s.numlogicalblocks());
        // Kept so that ImportedRows can give the reader the entry the loader sent along with the
        // file itself.
        entries_[FidKey(s.smentry().fid())] = s.smentry().SerializeAsString();
      }
    }
    return callStatus;
  }
  int ImportBucket(const FidMsg& tablet, ImportBucketRequest* req,
                   ImportBucketResponse* resp) override {
    Fault f;
    {
      std::lock_guard<std::mutex> g(mu_);
      bucketCalls++;
      f = NextFault();
    }
    if (f.action) f.action();
    std::lock_guard<std::mutex> g(mu_);
    resp->set_status(f.status);
    if (f.hasKey) resp->set_splitkey(f.splitKey);
    if (f.status == 0) {
      // Buckets carry no first-segment mark, so false is recorded and FirstMarks counts segments
      // only.
      Accept(tablet, req->bucketfid(), req->startkey(), req->endkey(), false,
             req->numlogicalblocks());
    }
    return f.status;
  }

  // What was imported, with the rows each file holds by the independent reader.
  RowSet ImportedRows(std::string* problems) {
    // Faults found on the way are appended to problems rather than asserted here; callers expect
    // it to stay empty and then compare the rows.
    RowSet rows;
    std::lock_guard<std::mutex> g(mu_);
    for (const Imported& im : imported) {
      const MemFile& f = files_[FidKey(im.file)];
      if (!f.closed) *problems += "file imported before it was closed; ";
      if (f.misaligned) *problems += "a write not on a 64 KiB boundary; ";
      char path[] = "/tmp/bulkloader_spillXXXXXX";
      int fd = mkstemp(path);
      // A file skipped here leaves its rows out of the result, so the comparison with the wanted
      // rows fails.
      if (fd < 0) continue;
      (void)!write(fd, f.bytes.data(), f.bytes.size());
      close(fd);
      std::string entryPath;
      // Only files imported as segments have an entry; sorted buckets are read without one.
      auto e = entries_.find(FidKey(im.file));
      if (e != entries_.end()) {
        entryPath = std::string(path) + ".entry";
        std::ofstream(entryPath, std::ios::binary) << e->second;
      }
      const char* py = std::getenv("VELK_PYTHON");
      std::string cmd = std::string(py ? py : "python3") + " '" + testutil::SourceDir() +
                        "/tests/table/spill_reader.py' '" + path + "'";
      if (!entryPath.empty()) cmd += " --entry '" + entryPath + "'";
      // The reader's error text is merged into its output, so a failing exit below can report the
      // reason in problems.
      cmd += " --compressed 2 2>&1";
      FILE* p = popen(cmd.c_str(), "r");
      std::string out;
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (pclose(p) != 0) *problems += "reader: " + out + "; ";
      unlink(path);
      if (!entryPath.empty()) unlink(entryPath.c_str());
      std::istringstream ls(out);
      std::string line;
      std::string lastKey;
      while (std::getline(ls, line)) {
        if (line.rfind("entry ", 0) == 0) continue;
        std::string key = line.substr(0, line.find(' '));
        // A line with only a key has no space, and substr would throw for a position beyond the
        // end, hence the size check.
        std::string rest = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        // The map spans all the imported files, so a row that reached the table twice, say after a
        // retry or a split, is caught even when the two files differ.
        if (rows.count(key)) *problems += "row imported twice: " + key + "; ";
        rows[key] = rest;
        lastKey = key;
      }
      // endKey is inclusive: it must equal the last row the file holds. Keys are compared in hex,
      // the form the reader prints.
      if (!lastKey.empty() && lastKey != Hex(im.endKey)) *problems += "endKey differs; ";
    }
    return rows;
  }
  int FirstMarks() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& im : imported) n += im.first ? 1 : 0;
    return n;
  }
  size_t NumFiles() {
    std::lock_guard<std::mutex> g(mu_);
    return files_.size();
  }
  FileSubType SubtypeOf(const FidMsg& f) {
    std::lock_guard<std::mutex> g(mu_);
    return files_[FidKey(f)].subtype;
  }
  FidMsg TabletFidOf(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    return TabletOf(key)->fid;
  }

  // Read through GetTableAttr at Init: true selects the full load with segments, false the
  // incremental load with sorted buckets.
  bool bulkLoad = true;
  int attrError = 0;
  int createError = 0;
  int closeError = 0;  // the result of the next spill file close, once
  int callStatus = 0;
  int dropStatuses = 0;
  std::function<void()> createGate;
  // Atomic because tests read it without mu_ while workers may be looking up tablets.
  std::atomic<int> lookups{0};
  std::atomic<int> invalidations{0};
  int bucketCalls = 0;
  // One element per ImportSegments call, holding its number of segments, so {2, 1} is a call with
  // two and then a call with one.
  std::vector<int> segmentCalls;
  std::vector<Imported> imported;

 private:
  friend class MemSpillFile;
  // The caller holds mu_. The counter grows with each call, so no cinum repeats; uniq uses the
  // value after the increment, so the first fid has cinum 1000 and uniq 1001 * 7 = 7007.
  FidMsg NewFid() {
    FidMsg f;
    f.set_cid(2049);
    f.set_cinum(nextCinum_++);
    f.set_uniq(nextCinum_ * 7);
    return f;
  }
  // The caller holds mu_, and the pointer is good only until tablets_ changes. Keys compare as
  // byte strings, so k000300 itself belongs to the tablet that starts there.
  Tablet* TabletOf(const std::string& key) {
    for (auto& t : tablets_) {
      if (t.start <= key && (t.end.empty() || key < t.end)) return &t;
    }
    return nullptr;
  }
  Fault NextFault() {
    if (faults_.empty()) return Fault();
    Fault f = faults_.front();
    faults_.pop_front();
    return f;
  }
  void Accept(const FidMsg& tablet, const FidMsg& file, const std::string& start,
              const std::string& end, bool first, int64_t blocks) {
    // The caller holds mu_. The tablet is looked up by the start key as it is now, so a spill sent
    // with a fid from before a Renew fails the check.
    Tablet* t = TabletOf(start);
    EXPECT_TRUE(t != nullptr && t->fid.cinum() == tablet.cinum()) << "spill sent to another tablet";
    // The spill's end is inclusive and the tablet's is not, so they may not be equal: a tablet
    // ending at k000300 takes a spill ending at k000299.
    EXPECT_TRUE(t != nullptr && (t->end.empty() || end < t->end)) << "spill beyond its tablet";
    imported.push_back({tablet, file, start, end, first, blocks});
  }

  std::mutex mu_;
  FidMsg fid_;
  std::map<int, SchemaFamily> fams_;
  std::vector<Tablet> tablets_;
  std::deque<Fault> faults_;
  std::map<std::string, MemFile> files_;
  std::map<std::string, std::string> entries_;
  uint32_t nextCinum_ = 1000;
};

// A handle on one record in files_, found by key on each call. It must not outlive the table.
class MemSpillFile final : public SpillFile {
 public:
  MemSpillFile(MemTable* t, const std::string& key) : t_(t), key_(key) {}
  int Write(const SpillWriteRegion& r) override {
    std::lock_guard<std::mutex> g(t_->mu_);
    MemFile& f = t_->files_[key_];
    if (r.offset % 65536 != 0) f.misaligned = true;
    f.writes++;
    // Grows the file with zeros to the end of the region and never shrinks it, so regions may
    // arrive in any order and gaps read as zeros.
    if (f.bytes.size() < r.offset + r.len) f.bytes.resize(r.offset + r.len, '\0');
    uint64_t off = r.offset;
    for (uint32_t i = 0; i < r.numIov; i++) {
      // Old and new lengths are equal, so the bytes are overwritten in place and nothing behind
      // them moves.
      f.bytes.replace(off, r.iovs[i].iov_len, static_cast<const char*>(r.iovs[i].iov_base),
                      r.iovs[i].iov_len);
      off += r.iovs[i].iov_len;
    }
    return 0;
  }
  int Flush() override { return 0; }
  int Close() override {
    std::lock_guard<std::mutex> g(t_->mu_);
    t_->files_[key_].closed = true;
    // Gives the scripted error to one close and resets it, so later closes succeed. The file is
    // marked closed either way.
    return std::exchange(t_->closeError, 0);
  }

 private:
  MemTable* t_;
  std::string key_;
};

int MemTable::OpenSpillFile(const FidMsg& f, std::unique_ptr<SpillFile>* out) {
  *out = std::make_unique<MemSpillFile>(this, FidKey(f));
  return 0;
}

// Rows "k%06d" with family 1 (a time range) and, every other row, family 2.
struct RowMaker {
  // The strings are members so that the bytes behind the row's StringRefs stay alive after Make
  // returns. The next Make replaces them, so a returned row is good only until then.
  std::string key;
  std::string v1, v2;
  BulkLoadRow row;
  const BulkLoadRow* Make(const std::string& k, size_t size1, size_t size2) {
    key = k;
    // The fill letter depends on the key's length: the seven characters of k000005 give 'h'.
    v1 = CellStream(size1, static_cast<char>('a' + k.size() % 26));
    v2 = size2 ? CellStream(size2, 'z') : std::string();
    row = BulkLoadRow();
    row.key = StringRef(key);
    row.nFam = size2 ? 2 : 1;
    row.famInfos[0].id = 1;
    row.famInfos[0].data = StringRef(v1);
    row.famInfos[0].len = static_cast<int>(v1.size());
    row.famInfos[0].timeRange = {10, 20};
    if (size2) {
      row.famInfos[1].id = 2;
      row.famInfos[1].data = StringRef(v2);
      row.famInfos[1].len = static_cast<int>(v2.size());
    }
    return &row;
  }
  std::string Expect() const {
    // Must match the text the reader prints after a row's key, since ImportedRows compares the two
    // as strings.
    std::string s = "1:" + Hex(v1);
    if (!v2.empty()) s += " 2:" + Hex(v2);
    return s;
  }
};

std::string Key(int i) {
  char b[16];
  // The zero padding makes byte order equal number order up to 999999; without it k10 would sort
  // before k9 and the loader would refuse the row.
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}

// Appends n rows and records them; 0 or the first error AppendRow gave.
int Load(BulkLoader* bl, int from, int n, size_t size1, RowSet* want) {
  RowMaker m;
  for (int i = from; i < from + n; i++) {
    int rc = bl->AppendRow(m.Make(Key(i), size1, i % 2 ? 100 : 0));
    // Returns before the row is recorded, so want never holds a row that AppendRow refused.
    if (rc != 0) return rc;
    (*want)[Hex(m.key)] = m.Expect();
  }
  return 0;
}

class BulkLoaderTest : public ::testing::Test {
 protected:
  // The default layout has three tablets, so keys 0 to 999 split into 300, 400 and 300 rows.
  void SetUp() override { t_.SetTablets({"k000300", "k000700"}); }
  void Check(const RowSet& want) {
    std::string problems;
    RowSet got = t_.ImportedRows(&problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  MemTable t_;
};

TEST(BulkLoadSizes, ModesAndQueueSizes) {
  // In the incremental cases the list length is the queue size divided by 64 MiB, rounded down and
  // at least 1: 192 MiB gives 3, 96 MiB gives 1, and 63 MiB gives 0, raised to 1. The full cases
  // keep a length of 64 and differ only in workers.
  struct Case {
    bool incr;
    uint64_t q;
    BulkLoadSizes want;
  } cases[] = {
      {false, 128u << 20, {2097152, 16, 64, 1}},
      {false, 0, {2097152, 16, 64, 8}},
      {true, 128u << 20, {33554432, 1, 2, 2}},
      {true, 96u << 20, {33554432, 1, 1, 1}},
      {true, 192u << 20, {33554432, 1, 3, 3}},
      {true, 0, {33554432, 1, 1, 1}},
      {true, 63u << 20, {33554432, 1, 1, 1}},
      // The thread table holds 32 workers; the list keeps its length.
      {true, 4095ull << 20, {33554432, 1, 63, 32}},
      {true, (2048ull + 64) << 20, {33554432, 1, 33, 32}},
  };
  for (const Case& c : cases) {
    BulkLoadSizes s = BulkLoadSizesFor(c.incr, static_cast<uint32_t>(c.q));
    SCOPED_TRACE(std::to_string(c.incr) + " q=" + std::to_string(c.q));
    EXPECT_EQ(s.flushSize, c.want.flushSize);
    EXPECT_EQ(s.numSpillsToLoad, c.want.numSpillsToLoad);
    EXPECT_EQ(s.maxFlushPendingListSize, c.want.maxFlushPendingListSize);
    EXPECT_EQ(s.numWorkerThreads, c.want.numWorkerThreads);
  }
}

TEST(BulkLoadSizes, SettingsShiftIn64BitsAndRefuseWhatDoesNotFit) {
  ASSERT_EQ(BulkLoadQueueSize(), kBulkLoadDefaultQueueSize);
  EXPECT_EQ(SetBulkLoadSettings(4096, 0), EINVAL);  // 4 GiB wraps to 0 in 32 bits
  EXPECT_EQ(BulkLoadQueueSize(), kBulkLoadDefaultQueueSize);
  EXPECT_EQ(SetBulkLoadSettings(int64_t{1} << 40, 0), EINVAL);
  EXPECT_EQ(BulkLoadQueueSize(), kBulkLoadDefaultQueueSize);
  // The largest value accepted: 4095 MiB is just below the 4 GiB where 32 bits end.
  EXPECT_EQ(SetBulkLoadSettings(4095, 1), 0);
  EXPECT_EQ(BulkLoadQueueSize(), 4095u << 20);
  EXPECT_EQ(BulkLoadFlags(), 1u);
  EXPECT_EQ(SetBulkLoadSettings(0, -3), 0);  // 0 or less keeps the values
  EXPECT_EQ(BulkLoadQueueSize(), 4095u << 20);
  // The settings outlive this test, so the queue size goes back to the default that the other
  // tests count on.
  EXPECT_EQ(SetBulkLoadSettings(128, 0), 0);
  EXPECT_EQ(BulkLoadQueueSize(), kBulkLoadDefaultQueueSize);
}

TEST_F(BulkLoaderTest, InitReadsTheModeOnceAndRefusesASecondInit) {
  BulkLoader full;
  ASSERT_EQ(full.Init(&t_), 0);
  EXPECT_FALSE(full.isIncrBulkLoad());
  EXPECT_EQ(full.sizes().numWorkerThreads, 1u);
  EXPECT_EQ(full.Init(&t_), EINVAL);
  EXPECT_EQ(full.FinishBulkLoad(), 0u);

  t_.bulkLoad = false;
  BulkLoader incr;
  ASSERT_EQ(incr.Init(&t_), 0);
  EXPECT_TRUE(incr.isIncrBulkLoad());
  // The default 128 MiB queue gives two workers in incremental mode.
  EXPECT_EQ(incr.sizes().numWorkerThreads, 2u);
  EXPECT_EQ(incr.FinishBulkLoad(), 0u);

  t_.attrError = EIO;  // the attribute read's error is not passed on
  BulkLoader bad;
  EXPECT_EQ(bad.Init(&t_), EINVAL);
}

TEST_F(BulkLoaderTest, FailedWorkerStartJoinsTheStartedOnes) {
  t_.bulkLoad = false;
  ASSERT_EQ(SetBulkLoadSettings(192, 0), 0);  // 3 workers
  // Static so that the lambda can use it without a capture. It keeps its value between runs of the
  // test, hence the reset below.
  static std::atomic<int> started{0};
  started = 0;
  auto starter = [](pthread_t* tid, void* (*fn)(void*), void* arg) -> int {
    // fetch_add returns the count before the call, so the third start is the one that fails, with
    // two workers already running.
    if (started.fetch_add(1) == 2) return EAGAIN;
    return pthread_create(tid, nullptr, fn, arg);
  };
  {
    BulkLoader bl(starter);
    EXPECT_EQ(bl.Init(&t_), EAGAIN);
    EXPECT_EQ(bl.GetSavedError(), static_cast<uint32_t>(EAGAIN));
  }  // the two workers are joined: nothing runs on a destroyed loader
  EXPECT_EQ(started.load(), 3);
  ASSERT_EQ(SetBulkLoadSettings(128, 0), 0);
}

TEST_F(BulkLoaderTest, ZeroRowLoad) {
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 0u);
  EXPECT_EQ(t_.NumFiles(), 0u);
  EXPECT_TRUE(t_.segmentCalls.empty());
}

TEST_F(BulkLoaderTest, FullLoadOneSpillPerTabletAndFirstMarkOnce) {
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  ASSERT_EQ(Load(&bl, 0, 1000, 60, &want), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 0u);
  Check(want);
  // 1000 rows of this size stay far below the 2 MiB flush size, so only the boundaries at k000300
  // and k000700 cut the load.
  EXPECT_EQ(t_.imported.size(), 3u);  // a new spill at each tablet boundary
  EXPECT_EQ(t_.FirstMarks(), 1);
  EXPECT_TRUE(t_.imported[0].first);
  for (const auto& im : t_.imported) {
    EXPECT_EQ(t_.SubtypeOf(im.file), FSTRegSpill);
    EXPECT_GT(im.blocks, 0);
  }
}

TEST_F(BulkLoaderTest, FullSpillIsHandedOverWhenTheNextRowArrives) {
  t_.SetTablets({});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  // Rows of 60000 bytes: a spill passes 2 MiB with its 35th row.
  ASSERT_EQ(Load(&bl, 0, 80, 60000, &want), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 0u);
  Check(want);
  // The 80 rows fall into 0 to 34, 35 to 69 and 70 to 79. The last spill is not full and is handed
  // over by FinishBulkLoad.
  ASSERT_EQ(t_.imported.size(), 3u);
  EXPECT_EQ(t_.imported[0].endKey, Key(34));
  EXPECT_EQ(t_.imported[1].startKey, Key(35));
  EXPECT_EQ(t_.imported[1].endKey, Key(69));
  // Only the sum is checked: how many spills share a call depends on how far the worker has got.
  int segments = 0;
  for (int n : t_.segmentCalls) segments += n;
  EXPECT_EQ(segments, 3);
}

TEST_F(BulkLoaderTest, BadRowsFailTheLoadWith22) {
  struct Case {
    const char* name;
    std::function<void(BulkLoadRow*)> spoil;
    std::string key;
  } cases[] = {
      {"equal key", nullptr, Key(5)},
      {"prefix of the previous key", nullptr, Key(5).substr(0, 5)},
      {"smaller key", nullptr, Key(1)},
      {"family outside the schema", [](BulkLoadRow* r) { r->famInfos[0].id = 9; }, Key(6)},
      {"65 families", [](BulkLoadRow* r) { r->nFam = 65; }, Key(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable t;
    t.SetTablets({});
    BulkLoader bl;
    ASSERT_EQ(bl.Init(&t), 0);
    RowSet want;
    ASSERT_EQ(Load(&bl, 0, 6, 60, &want), 0);
    RowMaker m;
    const BulkLoadRow* r = m.Make(c.key, 60, 0);
    // r points at m.row, so spoiling that row also changes what AppendRow is given.
    if (c.spoil) c.spoil(&m.row);
    EXPECT_EQ(bl.AppendRow(r), EINVAL);
    EXPECT_EQ(bl.AppendRow(m.Make(Key(100), 60, 0)), 0);  // dropped
    EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(EINVAL));
  }
}

TEST_F(BulkLoaderTest, IncrementalLoadOneBucketPerPartition) {
  t_.bulkLoad = false;
  t_.SetPartitions(0, {"k000100", "k000200"});
  t_.SetPartitions(1, {"k000500"});
  t_.SetPartitions(2, {"k000800", "k000900"});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  ASSERT_EQ(Load(&bl, 0, 1000, 60, &want), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 0u);
  Check(want);
  // A tablet with n partition start keys has n + 1 partitions, so the three tablets give 3 + 2 + 3
  // buckets.
  EXPECT_EQ(t_.bucketCalls, 8);
  ASSERT_EQ(t_.imported.size(), 8u);
  for (const auto& im : t_.imported) EXPECT_EQ(t_.SubtypeOf(im.file), FSTRegSortedBucket);
}

TEST_F(BulkLoaderTest, IncrementalLoadNeedsPartitions) {
  t_.bulkLoad = false;
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  // The default tablets have no partition keys, and an incremental load cannot place a row without
  // them, so the error comes from AppendRow itself.
  EXPECT_EQ(Load(&bl, 0, 10, 60, &want), EINVAL);
  EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(EINVAL));
}

// Statuses of single segments: the load's result, and the rows that end up imported.
TEST_F(BulkLoaderTest, SegmentStatuses) {
  struct Case {
    const char* name;
    int status;
    bool hasKey;
    std::string splitKey;
    enum Action { kNone, kRenew, kSplit } action;
    uint32_t result;
    // Three tablets need three files. A plain retry reuses its file, a rewrite adds one for 4, and
    // a split adds two for 5. A split key outside the spill's range, k000300 to k000699, cannot
    // divide it, so the whole spill is rewritten.
    size_t files;  // spill files written in all, when the load succeeds
  } cases[] = {
      {"34 refreshes and retries", 34, false, "", Case::kNone, 0, 3},
      {"116 on an unchanged tablet fails", 116, false, "", Case::kNone, 116, 3},
      {"116 on a changed tablet retries", 116, false, "", Case::kRenew, 0, 3},
      {"77 without a key rewrites", 77, false, "", Case::kNone, 0, 4},
      {"77 with a key splits", 77, true, "k000450", Case::kSplit, 0, 5},
      {"77 with a key below the spill", 77, true, "k000001", Case::kNone, 0, 4},
      {"77 with a key above the spill", 77, true, "k000900", Case::kNone, 0, 4},
      {"95 fails", 95, false, "", Case::kNone, 95, 3},
      {"other statuses fail", 5, false, "", Case::kNone, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable t;
    t.SetTablets({"k000300", "k000700"});
    // The status hits the second segment (the middle tablet's spill).
    t.AddFault({});
    MemTable::Fault f;
    f.status = c.status;
    f.hasKey = c.hasKey;
    f.splitKey = c.splitKey;
    // The action runs before the reply is sent, so the tablet has already changed when the loader
    // sees the status and looks it up again.
    if (c.action == Case::kRenew) f.action = [&t] { t.Renew("k000300"); };
    if (c.action == Case::kSplit) f.action = [&t, k = c.splitKey] { t.Split(k); };
    t.AddFault(f);
    BulkLoader bl;
    ASSERT_EQ(bl.Init(&t), 0);
    RowSet want;
    ASSERT_EQ(Load(&bl, 0, 1000, 60, &want), 0);
    EXPECT_EQ(bl.FinishBulkLoad(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(t.NumFiles(), c.files);
      std::string problems;
      RowSet got = t.ImportedRows(&problems);
      EXPECT_EQ(problems, "");
      EXPECT_TRUE(got == want) << got.size() << " rows of " << want.size();
      EXPECT_EQ(t.FirstMarks(), 1);
    }
  }
}

// Spills of tablets A, A, B, A in one list: three calls, A with two segments.
TEST_F(BulkLoaderTest, ImportBatchesConsecutiveSpillsOfOneTablet) {
  t_.SetTablets({"k000500"});
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  SpillList list;
  RowSet want;
  RowMaker m;
  int next = 0;
  for (const char* which : {"a", "a", "b", "a"}) {
    // The bases come out as 0, 10, 520 and 30, and the tablets split at k000500, so only the third
    // spill lies in the second tablet.
    int base = which[0] == 'a' ? next : 500 + next;
    TabletEntry te;
    ASSERT_EQ(t_.GetTabletEntry(StringRef(Key(base)), false, &te), 0);
    // Handed to the list below, so the test does not delete it.
    auto* s = new BulkLoadSpill(&bl, &te, StringRef(Key(base)));
    for (int i = base; i < base + 10; i++) {
      s->AppendRow(m.Make(Key(i), 60, 0));
      want[Hex(m.key)] = m.Expect();
    }
    next += 10;
    ASSERT_EQ(s->WriteToFile(), 0);
    list.Append(s);
  }
  // A reply that marks the first of the A segments 34 re-imports it alone, after a refresh.
  t_.AddFault({34, false, "", nullptr});
  // Taken after the test's own lookups above, so the difference counts only those made by the
  // import.
  const int lookups = t_.lookups;
  bl.ImportSpillsFromList(&list);
  EXPECT_EQ(list.Count(), 0u);
  // Four spills plus one retry make five segments. The last spill goes alone although it is for
  // the first tablet, because the spill of the other tablet lies between.
  EXPECT_EQ(t_.segmentCalls, (std::vector<int>{2, 1, 1, 1}));
  EXPECT_GE(t_.lookups - lookups, 1);
  EXPECT_EQ(bl.GetSavedError(), 0u);
  EXPECT_EQ(bl.TotalStats().numRetries, 1u);
  EXPECT_EQ(bl.FinishBulkLoad(), 0u);
  Check(want);
}

TEST_F(BulkLoaderTest, FewerStatusesThanSegmentsFailTheLoad) {
  t_.SetTablets({});
  t_.dropStatuses = 1;
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  ASSERT_EQ(Load(&bl, 0, 80, 60000, &want), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(EIO));
}

TEST_F(BulkLoaderTest, CallStatus116FailsTheLoad) {
  // The status is set on the call while the segments' own statuses stay 0, so this covers the
  // error of the call as a whole.
  t_.callStatus = 116;
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowSet want;
  ASSERT_EQ(Load(&bl, 0, 10, 60, &want), 0);
  EXPECT_EQ(bl.FinishBulkLoad(), 116u);
}

// A spill file that cannot be created, or one whose close fails (made by the
// worker once the next spill is written, or by the import's flush), fails the
// load. The worker starts once the rows are handed over, so it writes a batch.
TEST_F(BulkLoaderTest, SpillFileErrorsFailTheLoad) {
  static std::atomic<bool> go{false};
  auto gated = [](pthread_t* tid, void* (*fn)(void*), void* arg) -> int {
    // pthread_create passes a single pointer, so the real function and its argument travel
    // together. The struct is on the heap because the starter may return before the thread reads
    // it; the thread frees it.
    struct Start {
      void* (*fn)(void*);
      void* arg;
    };
    return pthread_create(
        tid, nullptr,
        [](void* p) -> void* {
          std::unique_ptr<Start> s(static_cast<Start*>(p));
          while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return s->fn(s->arg);
        },
        new Start{fn, arg});
  };
  // Exactly one of the two is nonzero in each case, so their sum below is the error expected.
  struct Case {
    int createError, closeError;
  } cases[] = {{ENOSPC, 0}, {0, EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.createError != 0 ? "create" : "close");
    t_.createError = c.createError;
    t_.closeError = c.closeError;
    // Must be cleared before the loader starts its worker, as the previous case left it true.
    go = false;
    BulkLoader bl(gated);
    ASSERT_EQ(bl.Init(&t_), 0);
    RowSet want;
    // About 20 MB of rows make some ten spills, well below the 64 the pending list holds, so the
    // producer does not block while the worker is held.
    ASSERT_EQ(Load(&bl, 0, 1000, 20000, &want), 0);
    go = true;
    EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(c.createError + c.closeError));
  }
}

// A producer that waits for room in the full flush-pending list is woken by a
// saved error; its spill is freed, not queued.
TEST_F(BulkLoaderTest, SavedErrorWakesAWaitingProducer) {
  t_.SetTablets({});
  // Declared before the loader and so destroyed after it, as the worker uses them by reference
  // through the gate.
  std::mutex mu;
  std::condition_variable cv;
  bool inCreate = false, release = false;
  t_.createGate = [&] {
    std::unique_lock<std::mutex> l(mu);
    inCreate = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  BulkLoader bl;
  ASSERT_EQ(bl.Init(&t_), 0);
  RowMaker m;
  // Makes a spill of one row for the loader to take over. It uses the shared m, so the main thread
  // must not call it while the producer thread runs.
  auto spillOf = [&](int i) {
    TabletEntry te;
    EXPECT_EQ(t_.GetTabletEntry(StringRef(Key(i)), false, &te), 0);
    auto* s = new BulkLoadSpill(&bl, &te, StringRef(Key(i)));
    s->AppendRow(m.Make(Key(i), 60, 0));
    return s;
  };
  bl.AppendToFlushPendingList(spillOf(0));
  {
    std::unique_lock<std::mutex> l(mu);
    // Without this wait, spill 0 might still be in the list, and the 64 spills below would block
    // the main thread instead of just filling it.
    cv.wait(l, [&] { return inCreate; });  // the worker holds spill 0
  }
  for (int i = 1; i <= 64; i++) bl.AppendToFlushPendingList(spillOf(i));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    bl.AppendToFlushPendingList(spillOf(65));
    returned = true;
  });
  // Gives the producer time to reach the full list. A slow start cannot fail the check, since
  // returned is still false then.
  usleep(20000);
  EXPECT_FALSE(returned.load());  // the list is full
  bl.UpdateSavedError(EIO);
  // The worker is still held in the gate and can make no room, so this join ends only because the
  // saved error woke the producer.
  producer.join();
  EXPECT_TRUE(returned.load());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(bl.FinishBulkLoad(), static_cast<uint32_t>(EIO));
  // Once the error is saved nothing is imported, not even spill 0, whose file creation goes on
  // after the release.
  EXPECT_TRUE(t_.segmentCalls.empty());
}

}  // namespace
}  // namespace velk::fs
