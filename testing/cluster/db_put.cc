// The table server's put procedure: rows decoded from the request's data and
// checked against their CompressedRow with this file's own checksum, stored
// per tablet, answered row by row (scripted statuses first).
#include <google/protobuf/arena.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "db_service.h"
#include "fs_blocks.h"
#include "rpc/rpcthr.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// Byte b at position p of the row adds b << 8 * (p mod 4); all XORed.
uint32_t RowChecksum(std::string_view s, size_t from, size_t len) {
  // Positions count from the start of the row and not of the data, so a row's checksum does not
  // depend on where it lies. For "abcde" the fifth byte falls on the lowest place again:
  // 0x64636261 ^ 0x65 = 0x64636204.
  uint32_t crc = 0;
  for (size_t i = 0; i < len; i++) {
    crc ^= static_cast<uint32_t>(static_cast<unsigned char>(s[from + i])) << (8 * (i % 4));
  }
  return crc;
}

uint64_t Fnv1a(std::string_view s, size_t from, size_t len) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<unsigned char>(s[from + i]);
    h *= 1099511628211ULL;
  }
  return h;
}

// Empty pieces in the middle are kept, but a separator at the end adds none: "0,,3" gives three
// pieces and "0," gives one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string w;
  while (std::getline(ss, w, sep)) out.push_back(w);
  return out;
}

}  // namespace

Reply DbService::Put(const std::string& req, RpcBinding* b, RpcCallContext* ctx) {
  // The data were read on the RPC thread when the request arrived (t_putData);
  // else they are read first, as the connection's next call waits for them,
  // into the thread's buffer, reused from call to call.
  thread_local std::string own;
  // A view and not a copy: it points into the early-read bytes, into own or, for a sealed put,
  // into plain. Each of these outlives the call, so the view stays good to the end.
  std::string_view data;
  if (t_putData != nullptr && t_putData->present) {
    // The early read failed, so there is nothing to decode; the caller gets EIO as it does when
    // the read below fails.
    if (t_putData->err != 0) return Status<PutResponse>(EIO);
    data = std::string_view(t_putData->bytes.data(), t_putData->bytes.size());
  } else {
    own.resize(static_cast<size_t>(ctx->dataLen));
    if (ctx->dataLen > 0) {
      iovec iov{own.data(), own.size()};
      if (RpcThr::GetData(b, ctx, 1, &iov) != 0) return Status<PutResponse>(EIO);
    }
    data = own;
  }
  // The rows' index entries are parsed into an arena whose first block is the
  // thread's, kept from call to call: no heap work per row.
  thread_local std::vector<char> block(size_t{1} << 18);
  google::protobuf::ArenaOptions ao;
  ao.initial_block = block.data();
  ao.initial_block_size = block.size();
  google::protobuf::Arena arena(ao);
  // The arena owns the message, so it must not be deleted by hand. It goes when the arena does, at
  // the end of this call, before the thread's block is used again.
  auto* q = google::protobuf::Arena::CreateMessage<PutRequest>(&arena);
  if (!q->ParseFromString(req)) return Reply();
  // A sealed put brings its key along. The length in the request must match the bytes received,
  // and from here on data means the opened text, which the row lengths and checksums refer to.
  if (q->has_putkey()) {
    thread_local std::string plain;
    if (q->encryptedlength() != data.size() ||
        !OpenEnvelope(q->putkey().key(), std::string(data), &plain)) {
      return Status<PutResponse>(EINVAL);
    }
    data = plain;
  }
  // Taken only now, so that reading, parsing and opening the data of several puts can run side by
  // side.
  std::lock_guard<std::mutex> g(mu_);
  Table* t = nullptr;
  Tablet* tb = FindTablet(q->tablet(), &t);
  if (tb == nullptr) return Status<PutResponse>(ESTALE);
  // With "putack on" the put is acknowledged with a 0 for each row, without looking at the rows.
  // Nothing is stored, counted or logged, and a waiting script is not used up.
  if (putAckOnly_) {
    auto m = std::make_unique<PutResponse>();
    m->set_status(0);
    m->mutable_row_status()->Resize(q->compressedrows_size(), 0);
    Reply r;
    r.msg = std::move(m);
    return r;
  }
  const Fid tableFid = TableFid(t);
  // Kept by table and not by tablet, so the figures carry on after a split or merge.
  PutStats& st = putStats_[tableFid];
  st.puts++;
  if (q->has_putkey()) st.sealed++;
  std::vector<std::string> script;
  // One script serves one put. It is taken after the tablet is found, so a put answered ESTALE
  // leaves it for the next.
  if (!putScript_.empty()) {
    script = putScript_.front();
    putScript_.erase(putScript_.begin());
  }
  const int n = q->compressedrows_size();
  auto m = std::make_unique<PutResponse>();
  m->set_status(0);
  std::string logKeys;
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    const CompressedRow& cr = q->compressedrows(i);
    const size_t len = cr.payloadlength();
    const size_t klen = cr.compressedkeylength();
    int status = 0;
    std::string key;
    // Both lengths come from the request, so they are checked before anything is cut from the
    // data.
    if (at + len > data.size() || klen > len) {
      status = EINVAL;
    } else {
      key = std::string(data.substr(at, klen));
      uint64_t fams = 0;
      for (const auto& f : cr.families()) fams += f.length();
      // Key and family values must fill the row exactly, and a delete may carry no values. With a
      // 3-byte key and families of 4 and 5 bytes the row must be 12 bytes long.
      if (klen + fams != len || (cr.isdelete() && fams != 0) ||
          RowChecksum(data, at, len) != cr.crc()) {
        status = EINVAL;
      }
    }
    // Counted before the range check and the script, so "bad" covers just rows that are malformed
    // or fail their checksum.
    if (status != 0) st.bad++;
    if (status == 0 && !tb->Holds(key)) status = ERANGE;
    // A script changes only rows that passed the checks. A single entry applies to the whole put;
    // a longer one goes row by row, and rows past its end get 0: "0,5" on three rows answers 0, 5,
    // 0.
    if (status == 0 && !script.empty() && script[0] != "short") {
      const std::string& s = script.size() == 1 ? script[0]
                             : static_cast<size_t>(i) < script.size()
                                 ? script[static_cast<size_t>(i)]
                                 : std::string("0");
      status = std::atoi(s.c_str());
    }
    // Under "short" the rows are answered with 0 but not stored.
    if (status == 0 && !(script.size() == 1 && script[0] == "short")) {
      Row& row = tb->rows[key];
      if (cr.isdelete()) row.clear();
      // Values follow the key in the order of the families, so f starts behind the key and moves
      // on by each length.
      size_t f = at + klen;
      for (const auto& fam : cr.families()) {
        row[fam.id()] = std::string(data.substr(f, fam.length()));
        f += fam.length();
      }
      st.rows++;
      // The row hashes are added up, so the sum does not depend on the order in which rows arrive.
      st.sum += Fnv1a(data, at, len);
    }
    // Just the first 64 keys are logged, to keep an entry short. A row whose lengths did not fit
    // has an empty key here.
    if (i < 64) logKeys += (i > 0 ? "," : "") + key;
    m->add_row_status(status);
    // Moves on past a refused row too, so that the next row is read from its own start. A row that
    // runs past the data has no usable end, so the position stays.
    if (at + len <= data.size()) at += len;
  }
  // The reply then has one status fewer than the put has rows, which lets a test see how its
  // caller takes a short answer.
  if (script.size() == 1 && script[0] == "short" && n > 0) {
    m->mutable_row_status()->RemoveLast();
  }
  putLog_.push_back(std::to_string(n) + ":" + std::to_string(data.size()) + ":" + logKeys);
  // The oldest entry goes first, so the log holds the last 256 puts at most.
  if (putLog_.size() > 256) putLog_.erase(putLog_.begin());
  Reply r;
  r.msg = std::move(m);
  return r;
}

void DbService::AddPutCommands() {
  control_.AddCommand("putscript", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() < 2) return "ERR putscript S [S ...]";
    std::lock_guard<std::mutex> g(mu_);
    // Each word is the script of one later put. After "putscript 0,5 short 7" the first put is
    // answered row by row, the second lacks its last status, and the third gets 7 for its rows.
    for (size_t i = 1; i < w.size(); i++) putScript_.push_back(Split(w[i], ','));
    return "OK";
  });
  control_.AddCommand("putstats", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2) return "ERR putstats TABLE";
    uint32_t a = 0, b = 0, c = 0;
    if (std::sscanf(w[1].c_str(), "%u.%u.%u", &a, &b, &c) != 3) return "ERR bad table";
    std::lock_guard<std::mutex> g(mu_);
    // A table without puts gets a fresh entry here, so the answer shows zeros and not an error.
    const PutStats& s = putStats_[Fid{a, b, c}];
    return "OK rows=" + std::to_string(s.rows) + " sum=" + std::to_string(s.sum) +
           " puts=" + std::to_string(s.puts) + " bad=" + std::to_string(s.bad) +
           " sealed=" + std::to_string(s.sealed);
  });
  // Unlike "getlog", reading does not empty this log; "putreset" does.
  control_.AddCommand("putlog", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = "OK";
    for (const auto& e : putLog_) out += " " + e;
    return out;
  });
  control_.AddCommand("putack", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR putack on|off";
    std::lock_guard<std::mutex> g(mu_);
    putAckOnly_ = w[1] == "on";
    return "OK";
  });
  control_.AddCommand("putreset", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    putStats_.clear();
    putScript_.clear();
    putLog_.clear();
    putAckOnly_ = false;
    return "OK";
  });
}

}  // namespace velk::testcluster
