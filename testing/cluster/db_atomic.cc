// The table server's one-row atomic procedures: increment (4), check-and-put
// (5) and append (6). Counters and appended or checked values are kept by
// table, row key, family id and column name beside the rows; a check-and-put's
// put is checked against its checksum (this file's own XOR over the key and
// then the payload) and stored like a put's row when its condition holds.
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "db_service.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// Byte b at position p of the key-then-payload string adds b << 8 * (p mod 4).
uint32_t KeyPayloadChecksum(const std::string& key, const std::string& payload) {
  // The position p runs on across the border between the two strings, so the result is the same as
  // for one joined string. Key "ab" with payload "c" gives 0x61 ^ 0x6200 ^ 0x630000 = 0x636261.
  uint32_t crc = 0;
  size_t p = 0;
  for (const std::string* s : {&key, &payload}) {
    for (unsigned char c : *s) crc ^= static_cast<uint32_t>(c) << (8 * (p++ % 4));
  }
  return crc;
}

}  // namespace

// Finds the tablet an atomic call names and checks the key against it. A fid that matches no
// tablet gives ESTALE, a key outside the tablet gives ERANGE, and in both cases the result is null
// with the reason in *status. Expects mu_ to be held.
DbService::Tablet* DbService::AtomicTablet(const FidMsg& tablet, const std::string& key, Table** t,
                                           int* status) {
  Tablet* tb = FindTablet(tablet, t);
  *status = tb == nullptr ? ESTALE : !tb->Holds(key) ? ERANGE : 0;
  return *status == 0 ? tb : nullptr;
}

template <typename Req, typename Resp, typename F>
void DbService::OnAtomic(uint16_t proc, F fill) {
  // Wraps fill so that it runs under mu_ with a tablet already known to hold the key. A failed
  // lookup is answered with its status and fill does not run. The pointers handed to fill are good
  // only while the lock is held.
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* m) {
    std::lock_guard<std::mutex> g(mu_);
    Table* t = nullptr;
    int status = 0;
    Tablet* tb = AtomicTablet(q.tablet(), q.key(), &t, &status);
    if (tb == nullptr) return m->set_status(status);
    fill(q, t, tb, m);
  });
}

void DbService::AddAtomicHandlers() {
  OnAtomic<IncrementRequest, IncrementResponse>(
      IncrementProc, [this](const auto& q, Table* t, Tablet*, auto* m) {
        const Fid table = TableFid(t);
        m->set_status(0);
        if (oldSchema_) m->set_schemaversionold(true);
        // Increment and append draw their timestamps from this one counter, so a later call gets a
        // higher stamp than an earlier one, whatever the clock says.
        m->set_timestamp(static_cast<int64_t>(++atomicStamp_));
        // i numbers the columns across all families, since the amounts come as one flat list. With
        // two columns in the first family and one in the second, the amounts 0 and 1 go to the
        // first family and 2 to the second.
        int i = 0;
        for (const Qualifier& ql : q.constraint().qualifiers()) {
          for (const std::string& col : ql.qualifiers()) {
            IncrementResponse::Cell* c = m->add_cells();
            // The lookup creates a missing counter at 0, so the first increment by 5 answers 5.
            int64_t& v = counters_[CellKey{table, q.key(), ql.family(), col}];
            // A status scripted with "cellstatus" leaves this counter as it is. The cell still
            // reports the current value and still uses up its amount, so the columns after it stay
            // paired with theirs.
            auto fail = cellStatus_.find(col);
            if (fail != cellStatus_.end()) {
              c->set_status(fail->second);
            } else {
              if (i < q.amount_size()) v += q.amount(i);
              c->set_status(0);
            }
            c->set_newvalue(v);
            i++;
          }
        }
        // The request must carry one amount per column. Clear drops the cells and the timestamp
        // built so far, so the answer holds nothing but EINVAL.
        if (i != q.amount_size()) {
          m->Clear();
          m->set_status(EINVAL);
        }
      });

  OnAtomic<CheckAndPutRequest, CheckAndPutResponse>(CheckAndPutProc, [this](const auto& q, Table* t,
                                                                            Tablet* tb, auto* m) {
    const Fid table = TableFid(t);
    const std::string& key = q.key();
    // The put must be what its checksum and family lengths say.
    uint64_t fams = 0;
    for (const auto& f : q.putfamilies()) fams += f.length();
    const std::string& data = q.putdata();
    // For a delete the checksum covers the key alone, and neither data nor family lengths may be
    // given. For a put the family lengths must add up to the size of the data, which the slicing
    // further down relies on.
    if (q.putcrc() != KeyPayloadChecksum(key, q.putisdelete() ? std::string() : data) ||
        (q.putisdelete() ? !data.empty() || fams != 0 : fams != data.size())) {
      return m->set_status(EINVAL);
    }
    bool holds;
    if (q.has_qualifier()) {
      auto it = cells_.find(CellKey{table, key, q.family(), q.qualifier()});
      // With a value in the request the cell must exist and be equal to it; without one the cell
      // must be absent. The test looks at cells_ alone, not at the stored rows.
      holds = q.has_value() ? it != cells_.end() && it->second == q.value() : it == cells_.end();
    } else {
      // No column named: the condition is that the row (or its family) is absent.
      holds = true;
      // A row can live in cells_, in the tablet's rows or in both, so both places are searched.
      // When the request names a family, data in other families does not count against the
      // condition.
      for (const auto& [ck, v] : cells_) {
        if (ck.table == table && ck.key == key && (!q.has_family() || ck.family == q.family())) {
          holds = false;
        }
      }
      auto row = tb->rows.find(key);
      if (row != tb->rows.end() && (!q.has_family() || row->second.count(q.family()) != 0)) {
        holds = false;
      }
    }
    m->set_status(0);
    if (oldSchema_) m->set_schemaversionold(true);
    // A condition that does not hold is no error: the status stays 0 and this flag tells the
    // caller that nothing was written.
    m->set_executedput(holds);
    if (holds) {
      if (q.putisdelete()) {
        tb->rows.erase(key);
        // The delete covers the row's separately kept cells too, or a later check would still find
        // their values. Taking the iterator that erase returns keeps the loop valid after a
        // removal.
        for (auto it = cells_.begin(); it != cells_.end();) {
          it = it->first.table == table && it->first.key == key ? cells_.erase(it) : std::next(it);
        }
      } else {
        // Families the put does not name keep their stored bytes.
        Row& row = tb->rows[key];
        size_t at = 0;
        for (const auto& f : q.putfamilies()) {
          // The values lie back to back in request order. Lengths 3 and 5 take bytes 0 to 2 for
          // the first family and 3 to 7 for the second.
          row[f.id()] = data.substr(at, f.length());
          at += f.length();
        }
      }
    }
  });

  OnAtomic<AppendRequest, AppendResponse>(
      AppendProc, [this](const auto& q, Table* t, Tablet*, auto* m) {
        const Fid table = TableFid(t);
        m->set_status(0);
        if (oldSchema_) m->set_schemaversionold(true);
        m->set_timestamp(static_cast<int64_t>(++atomicStamp_));
        int i = 0;
        for (const Qualifier& ql : q.constraint().qualifiers()) {
          for (const std::string& col : ql.qualifiers()) {
            // Checked before the value is read, because i must stay below values_size() for
            // q.values(i).
            if (i >= q.values_size()) {
              m->Clear();
              return m->set_status(EINVAL);
            }
            std::string& v = cells_[CellKey{table, q.key(), ql.family(), col}];
            // A missing cell starts out empty, so appending "ab" and then "c" leaves "abc".
            v += q.values(i++);
            // The answer carries the whole value after the append, not just the added piece. With
            // "appendshort on" the values are left out although the caller asked for them, while
            // the append itself is done.
            if (q.needresults() && !appendShort_) m->add_newvalues(v);
          }
        }
        if (i != q.values_size()) {
          m->Clear();
          m->set_status(EINVAL);
        }
      });
}

void DbService::AddAtomicCommands() {
  // Sets a cell directly, so that a test can prepare what check-and-put compares and append
  // extends. The table is written as three numbers with dots between them, and it is not looked
  // up.
  control_.AddCommand("cell", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 6) return "ERR cell TABLE KEY FAMID COLUMN VALUE";
    uint32_t a = 0, b = 0, c = 0;
    if (std::sscanf(w[1].c_str(), "%u.%u.%u", &a, &b, &c) != 3) return "ERR bad table";
    std::lock_guard<std::mutex> g(mu_);
    cells_[CellKey{Fid{a, b, c}, w[2], std::atoi(w[3].c_str()), w[4]}] = w[5];
    return "OK";
  });
  control_.AddCommand("cellvalue", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 5) return "ERR cellvalue TABLE KEY FAMID COLUMN";
    uint32_t a = 0, b = 0, c = 0;
    if (std::sscanf(w[1].c_str(), "%u.%u.%u", &a, &b, &c) != 3) return "ERR bad table";
    std::lock_guard<std::mutex> g(mu_);
    const CellKey k{Fid{a, b, c}, w[2], std::atoi(w[3].c_str()), w[4]};
    // Uses find and not [], so that asking for a cell does not create it, which would change the
    // outcome of a later "must be absent" check. An appended or set value wins over a counter with
    // the same key.
    auto it = cells_.find(k);
    if (it != cells_.end()) return "OK " + it->second;
    auto n = counters_.find(k);
    return n != counters_.end() ? "OK " + std::to_string(n->second) : "ERR none";
  });
  control_.AddCommand("cellstatus", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR cellstatus COLUMN STATUS";
    std::lock_guard<std::mutex> g(mu_);
    const int s = std::atoi(w[2].c_str());
    // Status 0 removes the script for the column. atoi gives 0 for a word that is no number, so
    // such a word removes it too.
    if (s == 0) {
      cellStatus_.erase(w[1]);
    } else {
      cellStatus_[w[1]] = s;
    }
    return "OK";
  });
  control_.AddCommand("appendshort", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR appendshort on|off";
    std::lock_guard<std::mutex> g(mu_);
    appendShort_ = w[1] == "on";
    return "OK";
  });
}

// The order must take in the four fields, since two keys that compare equal share one map entry.
// Comparing table and key first keeps the cells of one row next to each other.
bool DbService::CellKey::operator<(const CellKey& o) const {
  return std::tie(table, key, family, column) < std::tie(o.table, o.key, o.family, o.column);
}

}  // namespace velk::testcluster
