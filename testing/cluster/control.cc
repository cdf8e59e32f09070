#include "control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "proto/cldb.pb.h"

using velk::fs::RpcBinding;
using velk::fs::RpcCallContext;
using velk::fs::RpcThr;

namespace velk::testcluster {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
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

void Control::Serve(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len, void* msg,
                    const Handler& handler) {
  std::string req(static_cast<const char*>(msg), len);
  {
    std::lock_guard<std::mutex> g(mu_);
    calls_[proc]++;
    total_++;
    bytesIn_ += len + ctx->dataLen;
    last_[proc].first = req;
  }
  Rule r;
  bool fire = Match(proc, &r);
  if (fire && r.action == Action::Delay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r.arg));
    fire = false;
  }
  if (fire) {
    switch (r.action) {
      case Action::Status: {
        velk::fs::cldb::SnapshotRemoveResponse s;  // field 1 is every reply's status
        s.set_status(r.arg);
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
  if (rep.none) return;
  if (fire && (r.action == Action::Drop || r.action == Action::Lose)) {
    if (r.action == Action::Lose && ctx->sock >= 0) shutdown(ctx->sock, SHUT_RDWR);
    RpcThr::ReleaseRequest(b, ctx);
    return;
  }
  if (!rep.msg) {
    RpcThr::RejectCall(b, ctx);
    return;
  }
  std::string out = rep.msg->SerializeAsString();
  {
    std::lock_guard<std::mutex> g(mu_);
    bytesOut_ += out.size() + rep.data.size();
    last_[proc].second = out;
  }
  iovec iov{const_cast<char*>(rep.data.data()), rep.data.size()};
  RpcThr::SendReply(b, ctx, rep.msg.get(), rep.data.empty() ? 0 : 1,
                    rep.data.empty() ? nullptr : &iov);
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
  auto it = commands_.find(cmd);
  if (it != commands_.end()) return it->second(w);
  return "ERR unknown command " + cmd;
}

void Control::RunStdin() {
  std::string line;
  char c;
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
