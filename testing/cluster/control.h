// Control of one server of the test cluster: the fault rules a test scripts,
// the call counters it reads, the last request and reply of each procedure, and
// the serving frame every handler runs in (count, apply the first matching
// rule, parse, handle, reply).
//
// Control lines (one per line on the server's standard input; each answered
// with one line, "OK ..." or "ERR <why>"):
//   fault PROC ACTION [ARG] [skip N] [times N]
//       PROC: a procedure number or "*". ACTIONs:
//         status N  answer status N without doing anything
//         delay MS  wait MS milliseconds, then serve the call as usual
//         drop      serve the call, but send no reply
//         close     close the connection instead of answering
//         lose      serve the call, then close the connection unanswered
//         reject    reject the call (the caller sees ENOSYS)
//         nodata    serve the call, answer its message without the data
//       skip N lets the first N matching calls through; times N fires N
//       times (default: every matching call). The first rule that matches fires.
//   clear [PROC]     removes the rules (of one procedure)
//   counters         "OK calls=<n> in=<bytes> out=<bytes> <proc>=<n> ..."
//   reset            zeroes the counters and forgets the captured messages
//   last PROC        "OK req=<hex> reply=<hex>": the last request and reply
//                    message of the procedure
//   ping             "OK"
// Server kinds add their own commands (see cldb_service.h, fs_service.h).
#ifndef VELK_TESTING_CLUSTER_CONTROL_H_
#define VELK_TESTING_CLUSTER_CONTROL_H_

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "rpc/rpcthr.h"

namespace velk::testcluster {

// What a handler answers: a message with data after it; no message rejects the
// call.
struct Reply {
  std::unique_ptr<google::protobuf::MessageLite> msg;
  std::string data;  // bytes that follow the message
  // Or the bytes that follow the message as pieces of memory that `keep`
  // holds until the reply has gone (stored bytes sent without a copy).
  std::vector<iovec> pieces;
  std::vector<std::shared_ptr<const void>> keep;
  bool none = false;  // the handler answered (or released) the call itself
  // Only when served on the RPC thread: the call needs a dispatch thread; the
  // handler has changed nothing.
  bool defer = false;
};

// A request message parsed from its bytes; null when they do not parse.
template <typename T>
std::unique_ptr<T> Parse(const std::string& req) {
  auto m = std::make_unique<T>();
  if (!m->ParseFromString(req)) return nullptr;
  return m;
}

// A reply of type T that carries only a status.
template <typename T>
Reply Status(int status) {
  Reply r;
  auto m = std::make_unique<T>();
  m->set_status(status);
  r.msg = std::move(m);
  return r;
}

// What a typed handler may use besides its request: the call and the reply
// being made (data after the message, or an answer of its own in msg).
struct Call {
  velk::fs::RpcBinding* binding;
  velk::fs::RpcCallContext* ctx;
  Reply& reply;
};

// "Parse the request, look up, answer" for one procedure: parses req as Req
// (a request that does not parse is rejected), calls fill(q, resp) or
// fill(q, resp, call) with a new Resp and answers that, unless fill set a
// reply of its own. A fill that returns bool rejects the call with false.
template <typename Req, typename Resp, typename F>
Reply Typed(const std::string& req, velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx,
            F&& fill) {
  Reply r;
  auto q = Parse<Req>(req);
  if (!q) return r;
  auto resp = std::make_unique<Resp>();
  [[maybe_unused]] Call call{b, ctx, r};
  auto run = [&] {
    if constexpr (std::is_invocable_v<F&, const Req&, Resp*, Call&>) {
      return fill(static_cast<const Req&>(*q), resp.get(), call);
    } else {
      return fill(static_cast<const Req&>(*q), resp.get());
    }
  };
  if constexpr (std::is_same_v<decltype(run()), bool>) {
    if (!run()) return Reply();
  } else {
    run();
  }
  if (!r.msg && !r.none) r.msg = std::move(resp);
  return r;
}

// The handlers of a program by procedure; a procedure without one is
// rejected. Filled before the program serves, read-only after.
class Handlers {
 public:
  using Fn = std::function<Reply(const std::string& req, velk::fs::RpcBinding*,
                                 velk::fs::RpcCallContext*)>;
  void Add(uint16_t proc, Fn fn) { fns_[proc] = std::move(fn); }
  // A typed handler (see Typed).
  template <typename Req, typename Resp, typename F>
  void On(uint16_t proc, F fill) {
    Add(proc, [fill = std::move(fill)](const std::string& req, velk::fs::RpcBinding* b,
                                       velk::fs::RpcCallContext* ctx) mutable {
      return Typed<Req, Resp>(req, b, ctx, fill);
    });
  }
  Reply operator()(uint16_t proc, const std::string& req, velk::fs::RpcBinding* b,
                   velk::fs::RpcCallContext* ctx) const {
    auto it = fns_.find(proc);
    return it == fns_.end() ? Reply() : it->second(req, b, ctx);
  }

 private:
  std::map<uint16_t, Fn> fns_;
};

class Control {
 public:
  using Handler = std::function<Reply(uint16_t proc, const std::string& req, velk::fs::RpcBinding*,
                                      velk::fs::RpcCallContext*)>;
  using Command = std::function<std::string(const std::vector<std::string>& words)>;

  // Serves one call through the rules and counters; the handler parses the
  // request and builds the reply, which is sent without waiting for it to go.
  // Runs on the program's dispatch threads.
  void Serve(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc, uint32_t len,
             void* msg, const Handler& handler);
  // Serves one call on the RPC thread when no rule names its procedure and
  // the handler does not defer it: true when served. False leaves the call
  // untouched (not counted) for Serve on a dispatch thread.
  bool ServeInline(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc,
                   uint32_t len, void* msg, const Handler& handler);
  // Answers one control line.
  std::string Execute(const std::string& line);
  void AddCommand(const std::string& name, Command c) { commands_[name] = std::move(c); }
  // Reads control lines from standard input until it closes.
  void RunStdin();

 private:
  enum class Action { Status, Delay, Drop, Close, Reject, Lose, NoData };
  struct Rule {
    int proc = -1;  // -1: any
    Action action = Action::Status;
    int arg = 0;
    int skip = 0;
    int times = -1;
  };
  // The rule that fires for this call, if any (and consumes it).
  bool Match(uint16_t proc, Rule* out);
  void Count(uint16_t proc, uint32_t len, uint32_t dataLen, const std::string& req);
  // Sends the handler's answer (or rejects the call when it has none).
  void Answer(velk::fs::RpcBinding* b, velk::fs::RpcCallContext* ctx, uint16_t proc, Reply rep);

  std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<int, uint64_t> calls_;
  uint64_t total_ = 0, bytesIn_ = 0, bytesOut_ = 0;
  std::map<int, std::pair<std::string, std::string>> last_;
  std::map<std::string, Command> commands_;
};

std::string Hex(const std::string& s);
std::vector<std::string> Words(const std::string& line);

}  // namespace velk::testcluster

#endif  // VELK_TESTING_CLUSTER_CONTROL_H_
