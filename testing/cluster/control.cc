/*
 * Puts scripted faults, counters and a line-based command interface around the handlers of the
 * test servers. A call enters through Serve or ServeInline, runs its handler unless a fault ends
 * it first, and normally leaves through Answer. RunStdin feeds lines to Execute, which changes the
 * same rules and counters. mu_ guards these and the last messages, and is free while a handler or
 * a registered command runs.
 */
#include "control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "proto/cldb.pb.h"
#include "runtime/dispatch.h"

using velk::fs::RpcBinding;
using velk::fs::RpcCallContext;
using velk::fs::RpcThr;

namespace velk::testcluster {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Unsigned, so that bytes from 0x80 up still give table indexes of 0 to 15: 0xa7 becomes "a7".
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::stringstream ss(line);
  std::string x;
  while (ss >> x) w.push_back(x);
  return w;
}

// The oldest rule that applies wins. A rule still skipping counts this call and lets later rules
// have it. With skip 1 and times 2, the first call passes, the next two fire and the rule is
// erased; a times that is not positive never runs out.
bool Control::Match(uint16_t proc, Rule* out) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->proc != -1 && it->proc != proc) continue;
    if (it->skip > 0) {
      it->skip--;
      continue;
    }
    *out = *it;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return true;
  }
  return false;
}

namespace {

// A reply on its way: what it sends lives until the send has completed.
struct Outgoing {
  Reply rep;
  std::vector<iovec> iov;
  velk::fs::RpcWorkArea wa;
};

// The send's result is ignored: the reply's memory is released whether it succeeded or not.
void ReplyGone(void* arg, int) { delete static_cast<Outgoing*>(arg); }

}  // namespace

void Control::Count(uint16_t proc, uint32_t len, uint32_t dataLen, const std::string& req) {
  std::lock_guard<std::mutex> g(mu_);
  calls_[proc]++;
  total_++;
  bytesIn_ += len + dataLen;
  // The reply half is stored later, in Answer, so until then "last" pairs this request with an
  // older reply.
  last_[proc].first = req;
}

void Control::Answer(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, Reply rep) {
  if (!rep.msg) {
    // Rejecting takes a different call on the RPC queue than on other threads.
    if (velk::fs::g_Dispatch.MyCpuQid() == velk::fs::GlobalDispatch::CpuQ_Rpc) {
      b->RejectCall(ctx);
    } else {
      RpcThr::RejectCall(b, ctx);
    }
    return;
  }
  auto* out = new Outgoing;
  out->rep = std::move(rep);
  // The buffers below must point into the moved reply, which lives as long as out, and not into
  // the parameter, which ends with this function.
  Reply& r = out->rep;
  size_t dataBytes = r.data.size();
  // The reply's own data wins; pieces are used only when it is empty.
  if (!r.data.empty()) {
    out->iov.push_back({r.data.data(), r.data.size()});
  } else {
    out->iov = r.pieces;
    dataBytes = 0;
    for (const iovec& v : out->iov) dataBytes += v.iov_len;
  }
  std::string bytes = r.msg->SerializeAsString();
  {
    std::lock_guard<std::mutex> g(mu_);
    bytesOut_ += bytes.size() + dataBytes;
    last_[proc].second = std::move(bytes);
  }
  // From here out belongs to the send, which ends in ReplyGone, so nothing may touch it
  // afterwards.
  b->SendReply(ctx, r.msg.get(), -1, nullptr, static_cast<int>(out->iov.size()),
               out->iov.empty() ? nullptr : out->iov.data(), ReplyGone, out, &out->wa);
}

void Control::Serve(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len, void* msg,
                    const Handler& handler) {
  std::string req(static_cast<const char*>(msg), len);
  Count(proc, len, ctx->dataLen, req);
  Rule r;
  bool fire = Match(proc, &r);
  if (fire && r.action == Action::Delay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r.arg));
    // After the wait the call goes on as if no rule had matched.
    fire = false;
  }
  // Status, close and reject end the call before the handler runs. The other actions need the
  // handler's result and are applied after it.
  if (fire) {
    switch (r.action) {
      case Action::Status: {
        velk::fs::cldb::SnapshotRemoveResponse s;  // field 1 is every reply's status
        s.set_status(r.arg);
        // Bypasses Answer, so neither the outgoing byte count nor the reply shown by "last"
        // changes.
        RpcThr::SendReply(b, ctx, &s, 0, nullptr);
        return;
      }
      case Action::Close:
        if (ctx->sock >= 0) shutdown(ctx->sock, SHUT_RDWR);
        RpcThr::ReleaseRequest(b, ctx);
        return;
      case Action::Reject:
        RpcThr::RejectCall(b, ctx);
        return;
      default:
        break;
    }
  }
  Reply rep = handler(proc, req, b, ctx);
  // Tested before drop and lose, which would otherwise release a request whose handler asked for
  // no answer.
  if (rep.none) return;
  if (fire && r.action == Action::NoData) {
    rep.data.clear();
    rep.pieces.clear();
  }
  // The handler has already run, so its effects stay and only the answer is missing; with close,
  // the work is not done at all.
  if (fire && (r.action == Action::Drop || r.action == Action::Lose)) {
    if (r.action == Action::Lose && ctx->sock >= 0) shutdown(ctx->sock, SHUT_RDWR);
    RpcThr::ReleaseRequest(b, ctx);
    return;
  }
  Answer(b, ctx, proc, std::move(rep));
}

bool Control::ServeInline(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                          void* msg, const Handler& handler) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Even a rule that is still skipping turns the call away, with its counts untouched, because
    // only Serve applies rules and a delay would block this thread.
    for (const Rule& r : rules_) {
      if (r.proc == -1 || r.proc == proc) return false;
    }
  }
  std::string req(static_cast<const char*>(msg), len);
  Reply rep = handler(proc, req, b, ctx);
  // Tested before Count, so a deferred call that then goes to Serve is counted once. Its handler
  // runs again there.
  if (rep.defer) return false;
  Count(proc, len, ctx->dataLen, req);
  if (rep.none) return true;
  Answer(b, ctx, proc, std::move(rep));
  return true;
}

std::string Control::Execute(const std::string& line) {
  auto w = Words(line);
  if (w.empty()) return "ERR empty";
  const std::string& cmd = w[0];
  if (cmd == "ping") return "OK";
  if (cmd == "fault") {
    if (w.size() < 3) return "ERR fault PROC ACTION [ARG] [skip N] [times N]";
    Rule r;
    r.proc = w[1] == "*" ? -1 : std::atoi(w[1].c_str());
    size_t i = 3;
    const std::string& a = w[2];
    if (a == "status" || a == "delay") {
      if (w.size() < 4) return "ERR " + a + " needs a value";
      r.action = a == "status" ? Action::Status : Action::Delay;
      r.arg = std::atoi(w[3].c_str());
      i = 4;
    } else if (a == "drop") {
      r.action = Action::Drop;
    } else if (a == "close") {
      r.action = Action::Close;
    } else if (a == "lose") {
      r.action = Action::Lose;
    } else if (a == "reject") {
      r.action = Action::Reject;
    } else if (a == "nodata") {
      r.action = Action::NoData;
    } else {
      return "ERR unknown action " + a;
    }
    for (; i + 1 < w.size(); i += 2) {
      if (w[i] == "skip") {
        r.skip = std::atoi(w[i + 1].c_str());
      } else if (w[i] == "times") {
        r.times = std::atoi(w[i + 1].c_str());
      } else {
        return "ERR unknown option " + w[i];
      }
    }
    // Options come in pairs, so a leftover word is an error: "fault 8 drop skip" stops at word 3
    // of 4. The rule is added only once the whole line has been accepted.
    if (i != w.size()) return "ERR trailing " + w[i];
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(r);
    return "OK";
  }
  if (cmd == "clear") {
    std::lock_guard<std::mutex> g(mu_);
    if (w.size() < 2) {
      rules_.clear();
    } else {
      // "clear *" removes only the rules that were set with *; rules for single procedures stay.
      int p = w[1] == "*" ? -1 : std::atoi(w[1].c_str());
      std::erase_if(rules_, [p](const Rule& r) { return r.proc == p; });
    }
    return "OK";
  }
  if (cmd == "counters") {
    std::lock_guard<std::mutex> g(mu_);
    std::string s = "OK calls=" + std::to_string(total_) + " in=" + std::to_string(bytesIn_) +
                    " out=" + std::to_string(bytesOut_);
    for (const auto& [p, n] : calls_) s += " " + std::to_string(p) + "=" + std::to_string(n);
    return s;
  }
  if (cmd == "reset") {
    std::lock_guard<std::mutex> g(mu_);
    // The fault rules and the last messages survive a reset.
    calls_.clear();
    total_ = bytesIn_ = bytesOut_ = 0;
    return "OK";
  }
  if (cmd == "last") {
    if (w.size() != 2) return "ERR last PROC";
    std::lock_guard<std::mutex> g(mu_);
    auto it = last_.find(std::atoi(w[1].c_str()));
    if (it == last_.end()) return "ERR no call";
    return "OK req=" + Hex(it->second.first) + " reply=" + Hex(it->second.second);
  }
  // Looked up last, so a registered command cannot replace a built-in one.
  auto it = commands_.find(cmd);
  if (it != commands_.end()) return it->second(w);
  return "ERR unknown command " + cmd;
}

void Control::RunStdin() {
  std::string line;
  char c;
  // Ends at end of input or on a read error; a final line without a newline is not executed.
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::string answer = Execute(line);
    answer += '\n';
    if (write(1, answer.data(), answer.size()) < 0) break;
    line.clear();
  }
}

}  // namespace velk::testcluster
