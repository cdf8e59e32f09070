/*
 * Plays a table server in memory: tables are lists of tablets that split the key space, and each
 * tablet holds its rows as encoded bytes by family id. A call comes in through Arrived, which has
 * the data of a put read early, and goes on through RequestArrived and the control's fault rules
 * to the handler of its procedure. Control commands change the same tables and switches that the
 * handlers read, so both sides work under mu_. The fids of tables and tablets come from the file
 * service. Handlers and commands are registered in the constructor, before Export makes the
 * program reachable.
 */
#include "db_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "fs_blocks.h"
#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// Reads a fid written as three numbers with dots, such as "7.8.9". *f is left untouched when fewer
// than three are found.
bool ParseFidText(const std::string& s, FidMsg* f) {
  uint32_t a = 0, b = 0, c = 0;
  if (std::sscanf(s.c_str(), "%u.%u.%u", &a, &b, &c) != 3) return false;
  f->set_cid(a);
  f->set_cinum(b);
  f->set_uniq(c);
  return true;
}

std::string FidText(const Fid& f) {
  return std::to_string(f.cid) + "." + std::to_string(f.cinum) + "." + std::to_string(f.uniq);
}

// Lets a control line name the empty key, which is written as a lone "-".
std::string KeyArg(const std::string& w) { return w == "-" ? std::string() : w; }

// Writes the lowest n bytes of v, lowest first: 300 in two bytes is 2C 01. Higher bytes are
// dropped, so the caller must choose n wide enough.
void PutLe(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One column "c" with one binary value at version 1, written from the stream
// format: map token, column token, a last-value binary token.
std::string OneCellStream(const std::string& value) {
  std::string s;
  s.push_back(static_cast<char>(0x84));
  PutLe(&s, 1, 2);
  s.push_back('c');
  // The token depends on how many bytes the length needs: one below 256, two below 65536, else
  // four. A 300-byte value therefore takes the second form, and a 70000-byte value the third with
  // the length 70 11 01 00.
  if (value.size() < 256) {
    s.push_back(static_cast<char>(0x90));
    PutLe(&s, 1, 8);
    PutLe(&s, value.size(), 1);
  } else if (value.size() < 65536) {
    s.push_back(static_cast<char>(0x91));
    PutLe(&s, 1, 8);
    PutLe(&s, value.size(), 2);
  } else {
    s.push_back(static_cast<char>(0x92));
    PutLe(&s, 1, 8);
    PutLe(&s, value.size(), 4);
  }
  return s + value;
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes into the
// digits.
std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

}  // namespace

DbService::DbService(const Options& o, FsService* fs, Control* processControl)
    : RpcProgram(kDbProgram), opt_(o), fs_(fs) {
  AddCommands(processControl);
  AddPutCommands();
  AddAtomicCommands();
  AddGetCommands();
  AddHandlers();
}

// Set by RequestArrived around the serving of a call and read by Put on the same thread. It points
// at a local variable there, so it must not be kept beyond the call.
thread_local const PutData* t_putData = nullptr;

// Replaces the dispatch function after the program is exported, so that arriving calls pass
// through Arrived first.
void DbService::Export() {
  RpcThr::ExportProgram(this);
  dispatchFunc_.store(Arrived);
}

// Sends a put that has data to the early reader and hands other calls straight to the normal
// dispatch. As a static function it has no object of its own and finds the service through the
// call's program.
void DbService::Arrived(RpcBinding* b, RpcCallContext* ctx) {
  if (ctx->procedureId == PutProc && ctx->dataLen > 0) {
    static_cast<DbService*>(ctx->program)->early_.Read(b, ctx, Bytes(ctx->dataLen));
    return;
  }
  RpcThr::Dispatch(b, ctx);
}

void DbService::RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                               void* msg) {
  // Taken before anything answers the call: once answered, its context may
  // serve the next call.
  PutData data;
  data.present = early_.Take(ctx, &data.bytes, &data.err);
  // A secure server turns away calls without valid credentials here, ahead of Serve, so they use
  // up no fault rule and do not show in the counters.
  if (opt_.secure && !ctx->validCreds) {
    RpcThr::RejectCall(b, ctx);
    return;
  }
  t_putData = &data;
  control_.Serve(b, ctx, proc, len, msg,
                 [this](uint16_t p, const std::string& req, RpcBinding* bb, RpcCallContext* c) {
                   return handlers_(p, req, bb, c);
                 });
  // The variable it points to ends with this function, and the thread goes on to serve other
  // calls.
  t_putData = nullptr;
}

// Expects mu_ to be held. Null means the fid names no table here, which the handlers answer with
// ESTALE.
DbService::Table* DbService::FindTable(const FidMsg& f) {
  auto it = tables_.find(Fid::From(f));
  return it == tables_.end() ? nullptr : &it->second;
}

// Requests name a tablet by its fid alone, so the tablets of each table are searched, and the
// table comes back through *table. When nothing matches, *table is not touched. The pointer into
// the tablet list goes stale once tablets are added or removed.
DbService::Tablet* DbService::FindTablet(const FidMsg& f, Table** table) {
  const Fid want = Fid::From(f);
  for (auto& [fid, t] : tables_) {
    for (auto& tb : t.tablets) {
      if (tb.fid == want) {
        *table = &t;
        return &tb;
      }
    }
  }
  return nullptr;
}

// Compares addresses, so t must point into tables_, as the results of FindTable and FindTablet do.
// Another pointer gives an empty Fid.
Fid DbService::TableFid(const Table* t) const {
  for (const auto& [fid, tt] : tables_) {
    if (&tt == t) return fid;
  }
  return Fid{};
}

// Null when no tablet holds the key, which can happen when the last tablet has an end key.
DbService::Tablet* DbService::TabletOf(Table* t, const std::string& key) {
  for (auto& tb : t->tablets) {
    if (tb.Holds(key)) return &tb;
  }
  return nullptr;
}

// Encrypts reply data in place when "encrypt on" is set, or when the connection is secure and the
// file service marks the table so. The key is new for each reply. With sealing off or no data it
// returns true and leaves key unset, so callers test has_key() to learn whether the data was
// sealed. False means that sealing failed.
bool DbService::Seal(const Fid& table, RpcCallContext* ctx, std::string* data, Key* key) {
  const bool seal = encrypt_ || (ctx->isSecure && fs_->WireSecure(table));
  if (!seal || data->empty()) return true;
  std::string k = RandomKey(), sealed;
  if (!SealEnvelope(k, *data, &sealed)) return false;
  *data = std::move(sealed);
  key->set_key(k);
  return true;
}

Reply DbService::Create(const std::string& req) {
  auto q = Parse<TableCreateRequest>(req);
  if (!q) return Reply();
  Fid child;
  // Table and first tablet are made in the file service before anything is entered here, so an
  // error from it goes back as the status and leaves tables_ unchanged.
  int err =
      fs_->MakeTable(q->parent(), q->name(), q->sattr(), q->creds(), !q->skipdirconnect(), &child);
  if (err != 0) return Status<TableCreateResponse>(err);
  Fid tabletFid;
  if ((err = fs_->MakeTablet(child.cid, &tabletFid)) != 0) {
    return Status<TableCreateResponse>(err);
  }
  std::lock_guard<std::mutex> g(mu_);
  Table& t = tables_[child];
  t.attr = q->tattr();
  t.aces = q->tableaces();
  SchemaFamily def;
  // A new table starts with one family, id 1, so rows can be stored without creating a family
  // first; "fill" writes to this id.
  def.set_id(1);
  def.set_name("default");
  def.set_maxversions(1);
  t.families.push_back(def);
  Tablet tb;
  tb.fid = tabletFid;
  // Without an end key tb.end stays empty, which stands for the end of the key space.
  if (q->has_endkeyforinitialtablet()) tb.end = q->endkeyforinitialtablet();
  t.tablets.push_back(tb);
  auto m = std::make_unique<TableCreateResponse>();
  m->set_status(0);
  child.To(m->mutable_child());
  tabletFid.To(m->mutable_tablet());
  Reply r;
  r.msg = std::move(m);
  return r;
}

Reply DbService::Scan(const std::string& req, RpcCallContext* ctx) {
  auto q = Parse<ScanRequest>(req);
  if (!q) return Reply();
  std::lock_guard<std::mutex> g(mu_);
  // Noted before the tablet is looked up, so "bufsz" also reports scans that fail.
  bufSizes_.push_back(q->bufsz());
  Table* t = nullptr;
  Tablet* tb = FindTablet(q->tablet(), &t);
  if (tb == nullptr) return Status<ScanResponse>(ESTALE);
  if (!tb->Holds(q->startkey())) return Status<ScanResponse>(ERANGE);
  auto m = std::make_unique<ScanResponse>();
  m->set_status(0);
  std::string data;
  const std::string& endKey = q->endkey();
  bool done = true;
  std::string next;
  for (auto it = tb->rows.lower_bound(q->startkey()); it != tb->rows.end(); ++it) {
    // The end key is not part of the scan, and an empty one means no limit.
    if (!endKey.empty() && it->first >= endKey) break;
    size_t rowBytes = it->first.size();
    for (const auto& [id, s] : it->second) rowBytes += s.size();
    // The first row goes out even when it is larger than the buffer, or the scan would never get
    // past it. With bufsz 100 and rows of 60 bytes the second would make 120, so the reply holds
    // one row and names the second as the next key.
    if (m->rows_size() > 0 && data.size() + rowBytes > q->bufsz()) {
      done = false;
      next = it->first;
      break;
    }
    ScanRow* row = m->add_rows();
    row->set_keylength(static_cast<uint32_t>(it->first.size()));
    data += it->first;
    for (const auto& [id, s] : it->second) {
      FamilyValueIndex* v = row->add_values();
      v->set_id(id);
      v->set_length(static_cast<uint32_t>(s.size()));
      data += s;
    }
  }
  // The tablet is used up but the scan reaches further, so the caller is sent to the key where the
  // next tablet starts. If the tablet ends at "m", a scan up to "t" gets "m" as next key, while a
  // scan up to "k" is finished and gets none.
  if (done && !tb->end.empty() && (endKey.empty() || tb->end < endKey)) {
    done = false;
    next = tb->end;
  }
  if (!done) m->set_nextkey(next);
  if (oldSchema_) m->set_schemaversionold(true);
  if (q->has_filter()) *m->mutable_filter() = q->filter();
  // Adds a byte that no row accounts for. It is added before sealing, so the mismatch shows up
  // after the data is opened as well.
  if (badData_) data.push_back('x');
  Key key;
  if (!Seal(TableFid(t), ctx, &data, &key)) return Status<ScanResponse>(EIO);
  if (key.has_key()) *m->mutable_scankey() = key;
  // Must come after Seal, because this is the size of the sealed bytes and not of the plain ones.
  if (m->has_scankey()) m->set_encryptedlength(static_cast<uint32_t>(data.size()));
  Reply r;
  r.msg = std::move(m);
  r.data = std::move(data);
  return r;
}

Reply DbService::Get(const std::string& req, RpcCallContext* ctx) {
  auto q = Parse<GetRequest>(req);
  if (!q) return Reply();
  std::lock_guard<std::mutex> g(mu_);
  // Logged ahead of the tablet lookup, so the log shows what callers sent even when the fid is
  // stale.
  LogGet(*q);
  Table* t = nullptr;
  Tablet* tb = FindTablet(q->tablet(), &t);
  if (tb == nullptr) return Status<GetResponse>(ESTALE);
  const std::vector<int> script = TakeGetScript();
  auto m = std::make_unique<GetResponse>();
  m->set_status(0);
  std::string data;
  for (const auto& k : q->keys()) {
    GetResponse_Row* row = m->add_rows();
    const size_t i = static_cast<size_t>(m->rows_size() - 1);
    // A positive number takes the place of the row's real answer, and the row carries no data. 0,
    // or no entry for this row, gives the real answer.
    if (i < script.size() && script[i] > 0) {
      row->set_row_status(script[i]);
      continue;
    }
    if (!tb->Holds(k.key())) {
      row->set_row_status(ERANGE);
      continue;
    }
    auto it = tb->rows.find(k.key());
    if (it == tb->rows.end()) {
      row->set_row_status(ENOENT);
      continue;
    }
    row->set_row_status(0);
    // Scripted -1: the row's offset points past the reply's data.
    const uint32_t lie = i < script.size() && script[i] == -1 ? 1u << 20 : 0;
    // Offsets count from the start of the plain data. Rows of 10 and 20 bytes start at 0 and 10,
    // and a third row at 30; a scripted -1 adds 1048576 to that.
    row->set_offset(static_cast<uint32_t>(data.size()) + lie);
    // Unlike in a scan reply, the key is not in the data, since the rows come in the order of the
    // requested keys.
    for (const auto& [id, s] : it->second) {
      FamilyValueIndex* v = row->add_values();
      v->set_id(id);
      v->set_length(static_cast<uint32_t>(s.size()));
      data += s;
    }
  }
  if (badData_) data.push_back('x');
  Key key;
  if (!Seal(TableFid(t), ctx, &data, &key)) return Status<GetResponse>(EIO);
  if (key.has_key()) *m->mutable_getkey() = key;
  if (m->has_getkey()) m->set_encryptedlength(static_cast<uint32_t>(data.size()));
  Reply r;
  r.msg = std::move(m);
  r.data = std::move(data);
  return r;
}

template <typename Req, typename Resp, typename F>
void DbService::OnLocked(uint16_t proc, F fill) {
  // Holds mu_ for the whole of fill, so fill may use the tables freely but must not lock mu_
  // itself: a std::mutex cannot be taken twice by one thread.
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* m) {
    std::lock_guard<std::mutex> g(mu_);
    fill(q, m);
  });
}

template <typename Req, typename Resp, typename F>
void DbService::OnTablet(uint16_t proc, F fill) {
  // Looks up the tablet under the lock and passes it on even when it is null, so each fill has to
  // answer a stale fid itself. The Call argument lets a fill put a complete reply in place of m.
  handlers_.On<Req, Resp>(proc, [this, fill = std::move(fill)](const Req& q, Resp* m, Call& call) {
    std::lock_guard<std::mutex> g(mu_);
    Table* t = nullptr;
    Tablet* tb = FindTablet(q.tablet(), &t);
    fill(t, tb, m, call);
  });
}

void DbService::AddHandlers() {
  // Put, Scan, Get and Create parse their requests and take mu_ on their own, so they are added
  // directly and not through OnLocked.
  handlers_.Add(PutProc, [this](const std::string& req, RpcBinding* b, RpcCallContext* c) {
    return Put(req, b, c);
  });
  handlers_.Add(ScanProc, [this](const std::string& req, RpcBinding*, RpcCallContext* c) {
    return Scan(req, c);
  });
  handlers_.Add(GetProc, [this](const std::string& req, RpcBinding*, RpcCallContext* c) {
    return Get(req, c);
  });
  handlers_.Add(TableCreateProc, [this](const std::string& req, RpcBinding*, RpcCallContext*) {
    return Create(req);
  });
  handlers_.Add(ImportSegmentProc, [this](const std::string& req, RpcBinding*, RpcCallContext*) {
    return ImportSegments(req);
  });
  handlers_.Add(ImportBucketProc, [this](const std::string& req, RpcBinding*, RpcCallContext*) {
    return ImportBucket(req);
  });
  AddAtomicHandlers();

  OnLocked<TabletLookupRequest, TabletLookupResponse>(
      TabletLookupProc, [this](const auto& q, auto* m) {
        Table* t = FindTable(q.table());
        if (t == nullptr) return m->set_status(ESTALE);
        m->set_status(0);
        m->set_version(t->version);
        m->set_numtotaltablets(static_cast<uint32_t>(t->tablets.size()));
        // Asks for at least one descriptor, also when the request says 0 or nothing.
        uint32_t want = q.has_numfids() ? std::max<uint32_t>(1, q.numfids()) : 1;
        bool on = false;
        for (const auto& tb : t->tablets) {
          // Skips to the tablet that holds the key, then takes the ones after it until enough are
          // listed. With three tablets, the key in the second and 5 wanted, the reply lists two.
          // This counts on the tablets being in key order.
          if (!on && !tb.Holds(q.key())) continue;
          on = true;
          if (static_cast<uint32_t>(m->desc_size()) >= want) break;
          TabletDesc* d = m->add_desc();
          tb.fid.To(d->mutable_fid());
          d->set_startkey(tb.start);
          d->set_endkey(tb.end);
        }
      });
  OnTablet<GetPartitionSplitsRequest, GetPartitionSplitsResponse>(
      GetPartitionSplitsProc, [](Table*, Tablet* tb, auto* m, Call&) {
        if (tb == nullptr) return m->set_status(ESTALE);
        m->set_status(0);
        for (const auto& k : tb->partitions) m->add_startkeys(k);
      });
  OnLocked<TabletCraftRequest, TabletCraftResponse>(
      TabletCraftProc, [this](const auto& q, auto* m) {
        Table* t = FindTable(q.table());
        if (t == nullptr) return m->set_status(ESTALE);
        // A crafted tablet continues the table's key space at its last tablet.
        Tablet& last = t->tablets.back();
        // The new tablet must start exactly where the last one ends, so that neither a gap nor an
        // overlap arises. If the last one ends at "m", a craft from "m" to "t" is accepted and one
        // from "n" is refused. An open last tablet leaves no room for another.
        if (last.end.empty() || last.end != q.startkey() ||
            (q.has_endkey() && q.endkey() <= q.startkey())) {
          return m->set_status(EINVAL);
        }
        Tablet tb;
        // Comes after the checks, so a refused request makes no tablet in the file service.
        if (fs_->MakeTablet(Fid::From(q.table()).cid, &tb.fid) != 0) return m->set_status(EIO);
        tb.start = q.startkey();
        tb.end = q.has_endkey() ? q.endkey() : std::string();
        // This may move the tablets in memory, so the reference last must not be used from here
        // on.
        t->tablets.push_back(tb);
        RecordCraft(q);
        m->set_status(0);
        tb.fid.To(m->mutable_tablet());
      });
  OnLocked<ColumnFamilyScanRequest, ColumnFamilyScanResponse>(
      ColumnFamilyScanProc, [this](const auto& q, auto* m) {
        Table* t = FindTable(q.table());
        if (t == nullptr) return m->set_status(ESTALE);
        m->set_status(0);
        m->set_version(t->version);
        for (const auto& f : t->families) *m->add_sflist() = f;
        if (q.wantaces()) {
          for (const auto& f : t->families) *m->add_cfattrlist()->mutable_schfamily() = f;
        }
      });
  OnLocked<GetTableSchemaRequest, GetTableSchemaResponse>(GetTableSchemaProc,
                                                          [this](const auto& q, auto* m) {
                                                            Table* t = FindTable(q.table());
                                                            if (t == nullptr)
                                                              return m->set_status(ESTALE);
                                                            m->set_status(0);
                                                            m->set_version(t->version);
                                                            for (const auto& f : t->families)
                                                              *m->add_sflist() = f;
                                                            *m->mutable_attr() = t->attr;
                                                            if (q.wantaces())
                                                              *m->mutable_tableaces() = t->aces;
                                                          });
  OnLocked<AttrModifyRequest, AttrModifyResponse>(AttrModifyProc, [this](const auto& q, auto* m) {
    Table* t = FindTable(q.table());
    if (t == nullptr) return m->set_status(ESTALE);
    t->attr = q.attr();
    // The access rules are replaced only when the request brings new ones, while the attributes
    // are replaced in either case.
    if (q.has_tableaces()) t->aces = q.tableaces();
    m->set_status(0);
    m->set_vn(++t->version);
  });
  OnLocked<ColumnFamilyCreateRequest, ColumnFamilyCreateResponse>(
      ColumnFamilyCreateProc, [this](const auto& q, auto* m) {
        Table* t = FindTable(q.table());
        if (t == nullptr) return m->set_status(ESTALE);
        const std::string& name = q.schfamily().name();
        if (name.empty()) return m->set_status(EINVAL);
        int32_t id = 0;
        // Finds the highest id in use while looking for a duplicate name: with families 1 and 3
        // the new one gets 4. The duplicate check comes before the size limit, so a known name
        // gets EEXIST even when the table is full.
        for (const auto& f : t->families) {
          if (f.name() == name) return m->set_status(EEXIST);
          id = std::max(id, f.id());
        }
        if (t->families.size() >= kMaxFamilies) return m->set_status(E2BIG);
        SchemaFamily f = q.schfamily();
        // Overwrites an id sent by the caller, since stored rows are keyed by the id given here.
        f.set_id(id + 1);
        t->families.push_back(f);
        t->version++;
        m->set_status(0);
      });
  OnLocked<ColumnFamilyModifyRequest, ColumnFamilyModifyResponse>(
      ColumnFamilyModifyProc, [this](const auto& q, auto* m) {
        m->set_status(ChangeFamily(q.table(), q.cfname(), &q.schfamily()));
      });
  OnLocked<ColumnFamilyDeleteRequest, ColumnFamilyDeleteResponse>(
      ColumnFamilyDeleteProc, [this](const auto& q, auto* m) {
        m->set_status(ChangeFamily(q.table(), q.cfname(), nullptr));
      });
  // Split and merge build their own reply, which takes the place of m. They run under the lock
  // that OnTablet holds.
  OnTablet<TabletSplitRequest, TabletSplitResponse>(
      TabletSplitProc,
      [this](Table* t, Tablet* tb, auto*, Call& call) { call.reply = SplitProc(t, tb); });
  OnTablet<TabletMergeRequest, TabletMergeResponse>(
      TabletMergeProc,
      [this](Table* t, Tablet* tb, auto*, Call& call) { call.reply = MergeProc(t, tb); });
  // There is nothing to compact in memory, so the call just checks that the tablet's fid is
  // current.
  OnTablet<TabletCompactRequest, TabletCompactResponse>(
      TabletCompactProc,
      [](Table*, Tablet* tb, auto* m, Call&) { m->set_status(tb == nullptr ? ESTALE : 0); });
  OnTablet<TabletStatRequest, TabletStatResponse>(
      TabletStatProc, [](Table*, Tablet* tb, auto* m, Call&) {
        m->set_status(tb == nullptr ? ESTALE : 0);
        if (tb != nullptr) m->mutable_usage()->set_numrows(static_cast<int64_t>(tb->rows.size()));
      });
  OnTablet<SchemaRefreshRequest, SchemaRefreshResponse>(
      SchemaRefreshProc,
      [](Table*, Tablet* tb, auto* m, Call&) { m->set_status(tb == nullptr ? ESTALE : 0); });
}

// Changes the named family, or deletes it when modified is null. The result is the status for the
// reply, and the table's version goes up only on success. Expects mu_ to be held.
int DbService::ChangeFamily(const FidMsg& table, const std::string& name,
                            const SchemaFamily* modified) {
  Table* t = FindTable(table);
  if (t == nullptr) return ESTALE;
  auto it = std::find_if(t->families.begin(), t->families.end(),
                         [&](const SchemaFamily& f) { return f.name() == name; });
  if (it == t->families.end()) return ENOENT;
  if (modified == nullptr) {
    t->families.erase(it);
  } else {
    int32_t id = it->id();
    // Merging overwrites just the fields the request has set. It could overwrite the id as well,
    // so the old one is put back afterwards.
    it->MergeFrom(*modified);
    it->set_id(id);
  }
  t->version++;
  return 0;
}

// --- tablet administration: split, merge, crafted tablets ---

bool DbService::SplitAt(Table* t, const std::string& key, Fid* right) {
  auto it = std::find_if(t->tablets.begin(), t->tablets.end(),
                         [&](const Tablet& tb) { return tb.Holds(key); });
  // A split at the tablet's own start would leave an empty range on the left.
  if (it == t->tablets.end() || it->start == key) return false;
  Tablet r;
  // Done before the table is changed, so a failure leaves it whole.
  if (fs_->MakeTablet(it->fid.cid, &r.fid) != 0) return false;
  r.start = key;
  // The right half takes over the old end before the left one is cut. A tablet from "a" to "z"
  // split at "m" becomes "a" to "m", with the old fid, and "m" to "z", with the new one.
  r.end = it->end;
  it->end = key;
  auto from = it->rows.lower_bound(key);
  r.rows.insert(from, it->rows.end());
  // key may refer to a row key inside this very map, as it does when SplitProc calls, and that row
  // is removed here. So key must not be read after this line.
  it->rows.erase(from, it->rows.end());
  *right = r.fid;
  // The index first: inserting may move the tablets, and `it` with them.
  const size_t at = static_cast<size_t>(it - t->tablets.begin()) + 1;
  // Placed right behind the left half, which keeps the tablets in key order.
  t->tablets.insert(t->tablets.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
  return true;
}

bool DbService::MergeAt(Table* t, const std::string& key) {
  auto it = std::find_if(t->tablets.begin(), t->tablets.end(),
                         [&](const Tablet& tb) { return tb.Holds(key); });
  // Merging joins a tablet with its right neighbour, so the last one cannot be merged.
  if (it == t->tablets.end() || it + 1 == t->tablets.end()) return false;
  // The merged tablet gets a new fid: both old ones are stale.
  Tablet m;
  if (fs_->MakeTablet(it->fid.cid, &m.fid) != 0) return false;
  m.start = it->start;
  m.end = (it + 1)->end;
  m.rows = it->rows;
  m.rows.insert((it + 1)->rows.begin(), (it + 1)->rows.end());
  // erase returns the place where the pair stood, so the merged tablet goes in there and the key
  // order is kept.
  auto pos = t->tablets.erase(it, it + 2);
  t->tablets.insert(pos, std::move(m));
  return true;
}

// Split at the middle row; a tablet of fewer than two rows is too small.
Reply DbService::SplitProc(Table* t, Tablet* tb) {
  auto m = std::make_unique<TabletSplitResponse>();
  m->set_status(0);
  if (tb == nullptr) {
    m->set_status(ESTALE);
  } else if (tb->rows.size() < 2) {
    m->set_status(EINVAL);
    // Tells this refusal apart from other uses of EINVAL.
    m->set_regiontoosmall(true);
  } else {
    auto mid = tb->rows.begin();
    // Five rows split into two on the left and three on the right. With two rows or more the
    // middle is never the first row, so its key lies above the tablet's start and SplitAt does not
    // refuse it for that reason.
    std::advance(mid, static_cast<std::ptrdiff_t>(tb->rows.size() / 2));
    Fid right;
    if (!SplitAt(t, mid->first, &right)) m->set_status(EIO);
  }
  Reply r;
  r.msg = std::move(m);
  return r;
}

// Merge with the next tablet; the last tablet has none (EINVAL).
Reply DbService::MergeProc(Table* t, Tablet* tb) {
  if (tb == nullptr) return Status<TabletMergeResponse>(ESTALE);
  return Status<TabletMergeResponse>(MergeAt(t, tb->start) ? 0 : EINVAL);
}

void DbService::RecordCraft(const TabletCraftRequest& q) {
  // An entry reads "start:end:prevcid", with "-" for a missing end: "m:-:7" is an open tablet from
  // "m".
  std::string e = q.startkey() + ":" + (q.has_endkey() ? q.endkey() : std::string("-")) + ":" +
                  std::to_string(q.prevcid());
  crafts_.push_back(e);
}

void DbService::AddCommands(Control* processControl) {
  processControl->AddCommand("db", [this](const std::vector<std::string>& w) -> std::string {
    // Puts the words after "db" back together and runs them on this program's own control. So "db
    // fault 4 drop" sets a rule here and not in the control of the process.
    std::string rest;
    for (size_t i = 1; i < w.size(); i++) rest += (i > 1 ? " " : "") + w[i];
    return control_.Execute(rest);
  });
  AddImportCommands();
  // Takes no lock, so commands call it with mu_ held. The commands keep a copy of it, because this
  // local variable is gone by the time they run.
  auto tableOf = [this](const std::string& s) -> Table* {
    FidMsg f;
    if (!ParseFidText(s, &f)) return nullptr;
    return FindTable(f);
  };
  control_.AddCommand("row", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 5) return "ERR row TABLE KEY FAMID VALUE";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    const std::string key = KeyArg(w[2]);
    Tablet* tb = TabletOf(t, key);
    if (tb == nullptr) return "ERR no tablet";
    // Replaces what the family held with a single cell; other families of the row stay.
    tb->rows[key][std::atoi(w[3].c_str())] = OneCellStream(w[4]);
    return "OK";
  });
  control_.AddCommand("fill", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR fill TABLE N";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    const int n = std::atoi(w[2].c_str());
    for (int i = 0; i < n; i++) {
      char key[16];
      // The zeros make the byte order of the keys follow their numbers. The remainder keeps to
      // five digits, so number 100000 writes row00000 again.
      std::snprintf(key, sizeof key, "row%05d", i % 100000);
      std::string v;
      // Values grow with the digits of the number: row 7 holds "v7" 40 times, which is 80 bytes,
      // and row 12 holds 120 bytes.
      for (int j = 0; j < 40; j++) v += "v" + std::to_string(i);
      Tablet* tb = TabletOf(t, key);
      if (tb == nullptr) return "ERR no tablet";
      tb->rows[key][1] = OneCellStream(v);
    }
    return "OK";
  });
  control_.AddCommand("split", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR split TABLE KEY";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    Fid right;
    if (!SplitAt(t, KeyArg(w[2]), &right)) return "ERR no split at " + w[2];
    // Answers the fid of the new right half; the left half keeps the one it had.
    return "OK " + FidText(right);
  });
  control_.AddCommand("merge", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR merge TABLE KEY";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    if (!MergeAt(t, KeyArg(w[2]))) return "ERR nothing to merge";
    return "OK";
  });
  control_.AddCommand("partitions",
                      [this, tableOf](const std::vector<std::string>& w) -> std::string {
                        if (w.size() != 4) return "ERR partitions TABLE KEY K1,K2";
                        std::lock_guard<std::mutex> g(mu_);
                        Table* t = tableOf(w[1]);
                        if (t == nullptr) return "ERR no table " + w[1];
                        Tablet* tb = TabletOf(t, KeyArg(w[2]));
                        if (tb == nullptr) return "ERR no tablet";
                        // The new list replaces the old one. The list "-,g,p" gives the empty key,
                        // "g" and "p", which a partition-splits call then returns in this order.
                        tb->partitions.clear();
                        std::stringstream ss(w[3]);
                        std::string k;
                        while (std::getline(ss, k, ',')) tb->partitions.push_back(KeyArg(k));
                        return "OK";
                      });
  control_.AddCommand("encrypt", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR encrypt on|off";
    std::lock_guard<std::mutex> g(mu_);
    // A word other than "on" switches it off; "baddata" and "oldschema" read their word the same
    // way.
    encrypt_ = w[1] == "on";
    return "OK";
  });
  control_.AddCommand("baddata", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR baddata on|off";
    std::lock_guard<std::mutex> g(mu_);
    badData_ = w[1] == "on";
    return "OK";
  });
  control_.AddCommand("bufsz", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string o = "OK ";
    for (size_t i = 0; i < bufSizes_.size(); i++) {
      o += (i ? "," : "") + std::to_string(bufSizes_[i]);
    }
    // Emptied after reading, so the next "bufsz" lists just the scans since this one.
    bufSizes_.clear();
    return o;
  });
  control_.AddCommand("oldschema", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR oldschema on|off";
    std::lock_guard<std::mutex> g(mu_);
    // Makes scan and the three atomic procedures flag the caller's schema as old in replies that
    // succeed. The calls are otherwise served as usual.
    oldSchema_ = w[1] == "on";
    return "OK";
  });
  control_.AddCommand("crafts", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string o = "OK";
    for (const auto& c : crafts_) o += " " + c;
    crafts_.clear();
    return o;
  });
  control_.AddCommand("tablets", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR tablets TABLE";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    std::string o = "OK";
    // Each tablet shows as "fid:start:end" in key order, and an open side is left blank.
    for (const auto& tb : t->tablets) o += " " + FidText(tb.fid) + ":" + tb.start + ":" + tb.end;
    return o;
  });
  control_.AddCommand("rows", [this, tableOf](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR rows TABLE";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = tableOf(w[1]);
    if (t == nullptr) return "ERR no table " + w[1];
    std::string o = "OK";
    for (const auto& tb : t->tablets) {
      for (const auto& [k, row] : tb.rows) {
        o += " " + k + "=";
        // A row with two families reads "key=1:<hex>;2:<hex>;". Hex keeps the binary streams from
        // breaking the one-line answer.
        for (const auto& [id, s] : row) o += std::to_string(id) + ":" + HexOf(s) + ";";
      }
    }
    return o;
  });
}

}  // namespace velk::testcluster
