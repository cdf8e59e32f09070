// The table server of the test cluster (program 35), served beside the file
// server on its address and port, over an in-memory model: tables (made in the
// file server's model as FTKvstore/FSTKvTable inodes) with their column
// families, schema version and attributes; each table's tablets (fids in the
// table's container, ordered ranges [start, end), end empty for the last) with
// partition split keys; and each tablet's rows: key -> family id -> the
// family's cell stream as the client sent it.
//
// Served: 1 put, 2 scan, 3 get, 4 increment, 5 check-and-put, 6 append, 7
// tablet stat, 17 schema refresh, 20 table create, 21 tablet lookup (numfids:
// several), 22 table schema, 23 attribute modify, 30/31/32 column family
// create/modify/delete, 33 column family scan, 101 split, 102 tablet craft,
// 103 compact, 104 merge, 106 segment import,
// 107 partition splits, 108 bucket import (imports: spill_import.cc).
// Statuses: 2 no such row or family, 7 family exists (create), 22 bad request,
// 34 key outside the tablet, 116 unknown (stale) tablet or table.
//
// Scan replies hold whole rows up to the request's bufSz (at least one row);
// nextKey is the first row left out, or the tablet's end key when the range
// goes on past the tablet; absent at the end of the range. Get and scan reply
// data are sealed (AES-256-GCM envelope, fresh key in getKey/scanKey) when the
// table is wire-secure and the connection secure, or when "encrypt on".
//
// Control commands, after "db" (the table server's own rules and counters
// follow "db" too: "db fault 21 status 19 times 2", "db counters"):
//   db row TABLE KEY FAMID VALUE   stores a row whose family FAMID holds one
//                                  column "c" with VALUE (version 1)
//   db fill TABLE N                rows "row00000".."row<N-1>", value "v<i>" x 40
//   db split TABLE KEY             splits the tablet holding KEY at KEY
//   db merge TABLE KEY             merges the tablet holding KEY with the next
//   db partitions TABLE KEY K1,K2  partition split keys of the tablet of KEY
//   db encrypt on|off              seal get and scan data on any connection
//   db baddata on|off              one byte more reply data than the rows say
//   db bufsz                       "OK <bufSz of each scan so far>,..."
//   db oldschema on|off            scan, increment, check-and-put and append
//                                  replies say the request's schema version is
//                                  old
//   db crafts                      "OK <start>:<end or ->:<prevCid> ..." of the
//                                  tablet crafts so far (then forgotten)
//   db tablets TABLE               "OK <fid>:<start>:<end> ..."
//   db rows TABLE                  "OK <key>=<fam>:<hex stream>;... ..."
// Increment (4), check-and-put (5) and append (6), db_atomic.cc: counters and
// values by table, key, family id and column; replies carry a timestamp above
// 2^32. A check-and-put with a column holds when that value is stored (or, with
// no value, none is); without a column when the row (or its family) has
// nothing. Its put must match putCrc (22 otherwise). Commands:
//   db cell TABLE KEY FAMID COLUMN VALUE   stores a value to check or append to
//   db cellvalue TABLE KEY FAMID COLUMN    "OK <value or counter>"
//   db cellstatus COLUMN STATUS    increments of COLUMN answer STATUS (0: clear)
//   db appendshort on|off          appends return no new values
// Put (procedure 1, db_put.cc): every row is checked against its CompressedRow
// (lengths, XOR-32 checksum; 22 when wrong) and stored when its status is 0
// (34 for a key outside the tablet, 116 for an unknown tablet); the payload is
// opened first when the request carries putKey. Commands:
//   db putscript S [S ...]         statuses of the next put replies, one S per
//                                  reply: "0,11,11,0,34" (row by row, rows
//                                  beyond the list 0), "11" (every row), or
//                                  "short" (one status fewer than rows)
//   db putstats TABLE              "OK rows=<stored> sum=<sum of FNV-1a of
//                                  key|payload of stored rows> puts=<requests>
//                                  bad=<rows that failed the checks>
//                                  sealed=<requests with putKey>"
//   db putlog                      "OK <rows>:<data bytes>:<key>,<key>... ..."
//                                  one per put request (last 256)
//   db putack on|off               answer 0 for every row at once, storing and
//                                  checking nothing (benchmarks)
//   db putreset                    clears scripts, counters, the log and putack
//   db importfault STATUS [KEY|-] [split|renew]   the next spill imported
//                                  (segment or bucket) answers STATUS, with
//                                  KEY as its split key; split: the tablet is
//                                  split at KEY first; renew: the tablet gets
//                                  a new fid first. STATUS 0 passes the spill
//                                  to the normal checks. Queued in order, but
//                                  a split goes to the spill whose keys hold
//                                  KEY (above its first key) whenever it comes;
//                                  while a split heads the queue, the faults
//                                  behind it wait.
//   db importfault clear           forgets the queued import faults
//   db imports                     "OK segments=<n> buckets=<n> rows=<n>
//                                  first=<n> refused=<n> error=<last refusal>"
// Imports read the spill file from the file server's store: 116 for an unknown
// tablet, 95 (segments) for a table without the bulk-load attribute, 34 for a
// first key outside the tablet, 77 with the tablet's (or the partition's) end
// as split key for a last key beyond it, 22 for a file that does not parse.
// TABLE is a fid cid.cinum.uniq; KEY a text, "-" for the empty key.
//
// Get (procedure 3, scripts in db_get.cc). Commands:
//   db getscript S [S ...]         row statuses of the next get replies, one S
//                                  per reply: "0,0,27,27,0" (row by row; 0 and
//                                  rows beyond the list are answered as usual);
//                                  a scripted row carries no data; -1 answers
//                                  the row with an offset 1 MiB past the data
//   db getlog                      "OK <tablet fid>:<rows>:<key>,<key>... ..."
//                                  one per get request since the last getlog
//   db cells TABLE KEY FAMID HEX   stores HEX as the cell stream of family
//                                  FAMID of the row KEY
//
// Administration: creating a column family under a name that exists answers
// 17 (not 7), in a table that has its 64 families 7; split (101) cuts the
// tablet at its middle row (22 with regionTooSmall for fewer than two rows);
// merge (104) joins the tablet with the next one under a new fid (22 for the
// last tablet).
#ifndef VELK_TESTING_CLUSTER_DB_SERVICE_H_
#define VELK_TESTING_CLUSTER_DB_SERVICE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control.h"
#include "early_data.h"
#include "fs_model.h"
#include "fs_service.h"
#include "proto/dbserver.pb.h"
#include "rpc/server.h"
#include "spill_file_reader.h"

namespace velk::testcluster {

constexpr uint32_t kDbProgram = 35;

// The data of a put request, read on the RPC thread when the request arrived;
// set for the dispatch thread that serves the call.
struct PutData {
  bool present = false;
  Bytes bytes;
  int err = 0;
};
extern thread_local const PutData* t_putData;

class DbService : public velk::fs::RpcProgram {
 public:
  DbService(const Options& o, FsService* fs, Control* processControl);
  // Exports the program with its own receive step: on the RPC thread, a put's
  // data are read as soon as its request has arrived, so that the connection
  // reads on while a dispatch thread is woken for the call.
  void Export();
  void RequestArrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc,
                      uint32_t len, void* msg) override;

 private:
  static void Arrived(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx);
  EarlyData early_;  // put data read on the RPC thread

  using Row = std::map<int32_t, std::string>;  // family id -> cell stream
  // A tablet's rows, key -> Row, with the map's interface. An imported spill
  // file joins as it is, its rows located in its stored blocks (the checks of
  // the import all done), and its rows are copied into the map, in import
  // order, the first time anything reads or changes the rows: an import
  // costs a walk of the file's key index, as when a server adopts the file
  // (the copy walks it once more).
  // Guarded by mu_, as the tablet.
  class TabletRows {
   public:
    using Map = std::map<std::string, Row>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;
    TabletRows() = default;
    TabletRows(const TabletRows& o) : map_(o.Settled()) {}
    TabletRows& operator=(const TabletRows& o) {
      if (this != &o) {
        map_ = o.Settled();
        pending_.clear();
      }
      return *this;
    }
    TabletRows(TabletRows&&) = default;
    TabletRows& operator=(TabletRows&&) = default;

    // Adds the rows of an imported spill file, which passed WalkSpillFile,
    // with its first key; they replace earlier rows of the same keys.
    void Adopt(std::shared_ptr<const StoredFile> file, const std::string& firstKey);

    iterator begin() { return Settled().begin(); }
    iterator end() { return Settled().end(); }
    const_iterator begin() const { return Settled().begin(); }
    const_iterator end() const { return Settled().end(); }
    iterator find(const std::string& k) { return Settled().find(k); }
    iterator lower_bound(const std::string& k) { return Settled().lower_bound(k); }
    size_t size() const { return Settled().size(); }
    Row& operator[](const std::string& k) { return Settled()[k]; }
    size_t erase(const std::string& k) { return Settled().erase(k); }
    iterator erase(iterator a, iterator b) { return Settled().erase(a, b); }
    template <typename It>
    void insert(It a, It b) {
      Settled().insert(a, b);
    }

   private:
    struct Adopted {
      std::shared_ptr<const StoredFile> file;
      std::string firstKey;
    };
    Map& Settled() const {
      if (!pending_.empty()) Settle();
      return map_;
    }
    void Settle() const;
    mutable Map map_;
    mutable std::vector<Adopted> pending_;
  };
  struct Tablet {
    Fid fid;
    std::string start, end;  // end empty: unbounded
    std::vector<std::string> partitions;
    TabletRows rows;
    bool Holds(const std::string& k) const { return start <= k && (end.empty() || k < end); }
  };
  struct Table {
    uint64_t version = 1;
    std::vector<velk::fs::SchemaFamily> families;
    velk::fs::TableAttr attr;
    velk::fs::TableAces aces;
    std::vector<Tablet> tablets;  // by start key
  };

  // The handlers by procedure (the atomic ones: db_atomic.cc).
  void AddHandlers();
  void AddAtomicHandlers();
  // A handler that runs under mu_.
  template <typename Req, typename Resp, typename F>
  void OnLocked(uint16_t proc, F fill);
  // A handler of a request naming a tablet, run under mu_ as
  // fill(table, tablet, resp, call); both null for an unknown tablet.
  template <typename Req, typename Resp, typename F>
  void OnTablet(uint16_t proc, F fill);
  // Modifies the named family (deletes it when modified is null); its status
  // (caller holds mu_).
  int ChangeFamily(const velk::fs::FidMsg& table, const std::string& name,
                   const velk::fs::SchemaFamily* modified);
  void AddCommands(Control* processControl);
  // Every caller holds mu_.
  Table* FindTable(const velk::fs::FidMsg& f);
  // The table and tablet of a tablet fid, or null.
  Tablet* FindTablet(const velk::fs::FidMsg& f, Table** table);
  Tablet* TabletOf(Table* t, const std::string& key);
  Fid TableFid(const Table* t) const;
  // Seals reply data when the table or the switch asks for it; false on failure.
  bool Seal(const Fid& table, velk::fs::RpcCallContext* ctx, std::string* data, velk::fs::Key* key);
  Reply Create(const std::string& req);
  Reply Scan(const std::string& req, velk::fs::RpcCallContext* ctx);
  Reply Get(const std::string& req, velk::fs::RpcCallContext* ctx);
  // Tablet administration (callers hold mu_).
  bool SplitAt(Table* t, const std::string& key, Fid* right);
  bool MergeAt(Table* t, const std::string& key);
  Reply SplitProc(Table* t, Tablet* tb);
  Reply MergeProc(Table* t, Tablet* tb);
  void RecordCraft(const velk::fs::TabletCraftRequest& q);
  static constexpr size_t kMaxFamilies = 64;

  // The put procedure (db_put.cc).
  struct PutStats {
    uint64_t rows = 0;
    uint64_t sum = 0;
    uint64_t puts = 0;
    uint64_t bad = 0;
    uint64_t sealed = 0;  // requests whose payload came sealed
  };
  Reply Put(const std::string& req, velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx);
  void AddPutCommands();
  void AddGetCommands();
  // The row statuses scripted for the next get reply (empty: none), and the
  // log line of a get request (callers hold mu_).
  std::vector<int> TakeGetScript();
  void LogGet(const velk::fs::GetRequest& q);
  std::vector<std::vector<int>> getScript_;          // guarded by mu_
  std::vector<std::string> getLog_;                  // guarded by mu_
  std::map<Fid, PutStats> putStats_;                 // by table, guarded by mu_
  std::vector<std::vector<std::string>> putScript_;  // guarded by mu_
  std::vector<std::string> putLog_;                  // guarded by mu_
  bool putAckOnly_ = false;                          // guarded by mu_
  // ---- bulk imports (spill_import.cc) ----
  struct ImportFault {
    int status = 0;
    bool hasKey = false;
    std::string splitKey;
    std::string action;  // "split" (at splitKey), "renew" (new tablet fid) or empty
  };
  struct ImportCounts {
    uint64_t segments = 0, buckets = 0, rows = 0, first = 0, refused = 0;
    std::string lastError;
  };
  Reply ImportSegments(const std::string& req);
  Reply ImportBucket(const std::string& req);
  // Imports one spill file into the tablet tabletFid of the table; its
  // status. Called without mu_ (it takes mu_ itself, but not while it reads
  // and parses the file).
  int ImportFile(const Fid& tableFid, const Fid& tabletFid, const velk::fs::FidMsg& file,
                 bool bucket, const std::string& startKey, const std::string& endKey,
                 int64_t blocks, std::string* splitKey, bool* hasSplitKey);
  // The tablet tabletFid of t when it takes the keys [startKey, endKey] of an
  // import; else its status (116, 34, or 77 with *splitKey) and *why (caller
  // holds mu_).
  int ImportTarget(Table* t, const Fid& tabletFid, bool bucket, const std::string& startKey,
                   const std::string& endKey, std::string* splitKey, bool* hasSplitKey,
                   Tablet** out, std::string* why);
  bool SplitTabletAt(Table* t, const std::string& key);
  void AddImportCommands();
  std::vector<ImportFault> importFaults_;
  ImportCounts importCounts_;
  // ---- one-row atomic procedures (db_atomic.cc) ----
  struct CellKey {
    Fid table;
    std::string key;
    int32_t family = 0;
    std::string column;
    bool operator<(const CellKey& o) const;
  };
  // The tablet of key (caller holds mu_); null with *status 116 or 34.
  Tablet* AtomicTablet(const velk::fs::FidMsg& tablet, const std::string& key, Table** t,
                       int* status);
  // A handler of a one-row request (its tablet and key), run under mu_ as
  // fill(q, table, tablet, resp) once the tablet holds the key.
  template <typename Req, typename Resp, typename F>
  void OnAtomic(uint16_t proc, F fill);
  void AddAtomicCommands();
  std::map<CellKey, int64_t> counters_;      // guarded by mu_
  std::map<CellKey, std::string> cells_;     // guarded by mu_
  std::map<std::string, int> cellStatus_;    // guarded by mu_
  bool appendShort_ = false;                 // guarded by mu_
  uint64_t atomicStamp_ = 0x123456789ab000;  // guarded by mu_

  const Options& opt_;
  FsService* fs_;
  Control control_;
  std::mutex mu_;
  std::map<Fid, Table> tables_;
  bool encrypt_ = false;
  bool badData_ = false;
  std::vector<uint32_t> bufSizes_;
  std::vector<std::string> crafts_;
  bool oldSchema_ = false;
  Handlers handlers_;
};

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_DB_SERVICE_H_
