// The table server's get scripts: row statuses a test sets for the next get
// replies, the log of get requests, and rows stored from raw cell streams.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "db_service.h"

using namespace velk::fs;

namespace velk::testcluster {

namespace {

// Returns -1 for a character that is no hex digit, which FromHex turns into a failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the high half first: "8f" gives 8 * 16 + 15 = 143. An odd length fails
// at once. After a bad digit *out may hold the bytes decoded before it, so callers should use it
// only on true.
bool FromHex(const std::string& h, std::string* out) {
  if (h.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = HexDigit(h[i]), b = HexDigit(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

}  // namespace

// Takes the script for one get reply, oldest first; an empty result means the rows are answered as
// stored. Get calls this after it has found the tablet, so a stale call uses up no script. Expects
// mu_ to be held.
std::vector<int> DbService::TakeGetScript() {
  if (getScript_.empty()) return {};
  std::vector<int> s = std::move(getScript_.front());
  getScript_.erase(getScript_.begin());
  return s;
}

// One entry is "tablet fid:number of keys:keys", for example "7.8.9:2:a,b". Get logs before it
// looks up the tablet, so calls answered ESTALE are in the log as well.
void DbService::LogGet(const GetRequest& q) {
  std::string e = std::to_string(q.tablet().cid()) + "." + std::to_string(q.tablet().cinum()) +
                  "." + std::to_string(q.tablet().uniq()) + ":" + std::to_string(q.keys_size()) +
                  ":";
  for (int i = 0; i < q.keys_size(); i++) e += (i ? "," : "") + q.keys(i).key();
  getLog_.push_back(std::move(e));
}

void DbService::AddGetCommands() {
  // Each word scripts one later reply, with one number per row. "getscript 0,5 -1" answers the
  // second row of the next get with status 5, and gives the first row of the get after that a
  // wrong offset.
  control_.AddCommand("getscript", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() < 2) return "ERR getscript S [S ...]";
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 1; i < w.size(); i++) {
      std::vector<int> reply;
      std::stringstream ss(w[i]);
      std::string s;
      while (std::getline(ss, s, ',')) reply.push_back(std::atoi(s.c_str()));
      getScript_.push_back(std::move(reply));
    }
    return "OK";
  });
  control_.AddCommand("getlog", [this](const std::vector<std::string>&) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = "OK";
    for (const auto& e : getLog_) out += " " + e;
    // Reading empties the log, so the next "getlog" shows just the calls made in between.
    getLog_.clear();
    return out;
  });
  control_.AddCommand("cells", [this](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 5) return "ERR cells TABLE KEY FAMID HEX";
    FidMsg f;
    uint32_t a = 0, b = 0, c = 0;
    if (std::sscanf(w[1].c_str(), "%u.%u.%u", &a, &b, &c) != 3) return "ERR bad table";
    f.set_cid(a);
    f.set_cinum(b);
    f.set_uniq(c);
    std::string stream;
    if (!FromHex(w[4], &stream)) return "ERR bad hex";
    std::lock_guard<std::mutex> g(mu_);
    Table* t = FindTable(f);
    if (t == nullptr) return "ERR no table " + w[1];
    const std::string key = w[2] == "-" ? std::string() : w[2];
    Tablet* tb = TabletOf(t, key);
    if (tb == nullptr) return "ERR no tablet";
    // The bytes are stored as given, without a check of the stream, so a test can store streams
    // that "row" would not build. Other families of the row stay as they are.
    tb->rows[key][std::atoi(w[3].c_str())] = stream;
    return "OK";
  });
}

}  // namespace velk::testcluster
