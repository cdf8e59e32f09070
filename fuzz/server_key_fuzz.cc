// Server key and server ticket retrieval fed with CLDB replies from the input:
// one exchange for the server key (its blacklist, the key, the server ticket
// made from it and installed) and one for a ticket of another cluster, over a
// channel of three CLDBs that answers each request with the next reply of the
// input. Each exchange must end exactly once, with 0 or an error of the
// server range, and hand the blacklist no more entries than the reply held.
//
// Input: replies in call order, each u16 length and the reply message
// (GetServerKeyResponse or GetServerTicketResponse); 0xffff stands for a call
// that timed out. When the replies run out the CLDBs refuse connections.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "common/trace.h"
#include "proto/cldb.pb.h"
#include "security/security_log.h"
#include "security/server_key_fetch.h"

using namespace velk::fs;

namespace {

class FuzzChannel final : public CldbChannel {
 public:
  FuzzChannel(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  int NumCldbs() const override { return 3; }
  void Address(int index, uint32_t* ip, uint16_t* port) const override {
    *ip = 0x7f000002 + static_cast<uint32_t>(index);
    *port = 7222;
  }
  void Send(int index, uint16_t proc, const google::protobuf::MessageLite*,
            google::protobuf::MessageLite* resp, Done done, void* arg) override {
    if (index < 0 || index >= NumCldbs()) __builtin_trap();
    if (proc != ServerKeyRetriever::GetServerKeyProc &&
        proc != ServerKeyRetriever::GetServerTicketProc) {
      __builtin_trap();
    }
    lastReply_ = resp;
    if (++calls_ > 64 || n_ < 2) {
      done(arg, ECONNREFUSED);
      return;
    }
    const size_t len = p_[0] | (size_t{p_[1]} << 8);
    p_ += 2;
    n_ -= 2;
    if (len == 0xffff) {
      done(arg, ETIMEDOUT);
      return;
    }
    const size_t k = len < n_ ? len : n_;
    const bool ok = resp->ParseFromArray(p_, static_cast<int>(k));
    p_ += k;
    n_ -= k;
    done(arg, ok ? 0 : EPROTO);
  }
  void After(int ms, Done fn, void* arg) override {
    if (ms < 0) __builtin_trap();
    fn(arg, 0);
  }
  void Post(Done fn, void* arg) override { fn(arg, 0); }
  void Blacklist(const uint32_t*, const uint64_t*, int n) override {
    const auto* r = dynamic_cast<const cldb::GetServerKeyResponse*>(lastReply_);
    if (n < 0 || r == nullptr || n > r->blacklistedaes_size()) __builtin_trap();
  }
  void Finish(Done cb, void* cbarg, int status) override { cb(cbarg, status); }

 private:
  const uint8_t* p_;
  size_t n_;
  int calls_ = 0;
  const google::protobuf::MessageLite* lastReply_ = nullptr;
};

struct Outcome {
  int calls = 0;
  int status = 0;
  static void Cb(void* arg, int status) {
    auto* o = static_cast<Outcome*>(arg);
    o->calls++;
    o->status = status;
  }
};

void Check(const Outcome& o) {
  if (o.calls != 1 || o.status < 0 || o.status > kMaxServerStatus) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    for (ModuleInfoRow& m : ModuleInfo) m.level.store(TraceLevel::Fatal);
    security_logLevel = -1;  // every refused reply prints a line
    // A configuration whose default cluster is the one asked for: an
    // installed server key also goes into the key store.
    static char home[] = "/tmp/velk-fuzz-serverkey-XXXXXX";
    if (mkdtemp(home) == nullptr) return false;
    const std::string conf = std::string(home) + "/conf";
    mkdir(conf.c_str(), 0700);
    std::ofstream(conf + "/velk-clusters.conf") << "velk.fuzz secure=true 127.0.0.2:7222\n";
    setenv("VELK_HOME", home, 1);
    std::atexit([] { std::filesystem::remove_all(home); });
    return true;
  }();
  (void)quiet;
  FuzzChannel channel(data, size);
  {
    Outcome o;
    ServerKeyRetriever::Exchange x;
    x.channel = &channel;
    x.clusterName = "velk.fuzz";
    x.creds.set_uid(1000);
    x.creds.add_gids(1000);
    x.cb = Outcome::Cb;
    x.cbarg = &o;
    ServerKeyRetriever::GetAndInstallServerKeyAndTicket(&x);
    Check(o);
  }
  {
    Outcome o;
    ServerKeyRetriever::Exchange x;
    x.channel = &channel;
    x.clusterName = "velk.other";
    x.keyType = CldbKey;
    x.creds.set_uid(1000);
    x.cb = Outcome::Cb;
    x.cbarg = &o;
    ServerKeyRetriever::GetAndInstallTicket(&x);
    Check(o);
  }
  return 0;
}
