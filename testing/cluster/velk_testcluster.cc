// velk-testcluster (test code): a CLDB over our own RPC server, in its own
// process, listening on 127.0.0.2. It answers procedures 190 (server key) and
// 192 (server ticket) of program 2345 from keys it makes for the test, and in
// secure mode serves only authenticated, encrypted calls.
//
// Usage: velk-testcluster --home DIR [--cluster NAME] [--secure]
//          [--key-status LIST] [--renewal SECS] [--blacklist UID] [--no-key]
//   --home DIR     installation directory: conf/velk-clusters.conf, the key files
//                  conf/cldb.key and conf/velkserver.key (made when missing, else
//                  used, so several CLDB processes share keys), the server ticket
//                  file conf/velkserverticket and the user ticket files under
//                  tickets/ (valid, expired, bad, external) are written there.
//   --key-status   the answers to procedure 190 in turn, comma separated: a
//                  status number, or "err" for an RPC error (a reject); after the
//                  list, 0 (the key).
//   --renewal      session-key renewal time in seconds.
//   --blacklist    blacklists that user id from now on.
//   --no-key       a status-0 answer without the server key.
// Prints "PORT <n>" once listening, and "CALLS <n>" on standard error for each
// answered call; exits when its standard input closes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "proto/cldb.pb.h"
#include "rpc/rpcthr.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"
#include "rpc/trace_program.h"
#include "security/key_store.h"
#include "security/security.h"

using namespace velk::fs;

namespace {

constexpr uint32_t kCldbProgram = 2345;
constexpr uint32_t kExternalUid = 4242;

struct Options {
  std::string home;
  std::string cluster = "velk.test";
  bool secure = false;
  std::vector<std::string> keyStatus;
  int renewal = 0;
  long blacklist = -1;
  bool noKey = false;
};
Options g_opt;
std::mutex g_mtx;
size_t g_next = 0;
Key g_serverKey;
Key g_cldbKey;

std::string Encode(const google::protobuf::MessageLite& m) {
  std::string raw;
  m.SerializeToString(&raw);
  std::vector<char> out(
      static_cast<size_t>(Security::GetEncodedLengthForKeyFileData(static_cast<int>(raw.size()))) +
      8);
  int n = 0;
  if (Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(raw.data()),
                                              static_cast<int>(raw.size()), out.data(),
                                              static_cast<int>(out.size()), &n) != 0) {
    std::fprintf(stderr, "encode failed\n");
    std::exit(2);
  }
  return std::string(out.data(), static_cast<size_t>(n));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  chmod(path.c_str(), 0600);
}

// The key of the file, made and written when the file is missing.
void LoadOrMakeKey(const std::string& path, int keyType, Key* key) {
  Security* s = Security::GetSecurityInstance();
  if (access(path.c_str(), R_OK) != 0) {
    Security::GenerateRandomKey(key);
    WriteFile(path, Encode(*key) + "\n");
  }
  if (s->SetKeyFile(keyType, path.c_str()) != 0 || s->GetKey(keyType, key) != 0) {
    std::fprintf(stderr, "cannot load key file %s\n", path.c_str());
    std::exit(2);
  }
}

std::string TicketLine(const Key& key, uint32_t uid, uint64_t expiry, uint64_t created,
                       bool external) {
  TicketAndKey tk;
  uint32_t gid = static_cast<uint32_t>(getgid());
  const std::string& k = key.key();
  if (Security::GenerateTicketAndKeyUsingServerKey(
          CldbKey, reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()),
          "testuser", 8, uid, &gid, 1, expiry, created, 0, external, &tk) != 0) {
    std::fprintf(stderr, "ticket failed\n");
    std::exit(2);
  }
  return g_opt.cluster + " " + Encode(tk) + "\n";
}

void WriteTickets() {
  const uint64_t now = Security::NowSec();
  const uint32_t uid = static_cast<uint32_t>(getuid());
  const std::string valid = TicketLine(g_cldbKey, uid, Security::MAX_EXPIRY_TIME, now, false);
  WriteFile(g_opt.home + "/conf/velkserverticket", valid);
  mkdir((g_opt.home + "/tickets").c_str(), 0700);
  WriteFile(g_opt.home + "/tickets/valid", valid);
  WriteFile(g_opt.home + "/tickets/expired",
            TicketLine(g_cldbKey, uid, now - 10, now - 100, false));
  Key other;
  Security::GenerateRandomKey(&other);
  WriteFile(g_opt.home + "/tickets/bad",
            TicketLine(other, uid, Security::MAX_EXPIRY_TIME, now, false));
  WriteFile(g_opt.home + "/tickets/external",
            TicketLine(g_cldbKey, kExternalUid, Security::MAX_EXPIRY_TIME, now - 100, true));
}

// A reply in flight: the message lives until the reply has been sent.
template <typename Resp>
struct PendingReply {
  Resp resp;
  RpcWorkArea wa;
  static void Sent(void* arg, int) {
    auto* p = static_cast<PendingReply*>(arg);
    Wipe(&p->resp);
    delete p;
  }
  static void Wipe(cldb::GetServerKeyResponse* r) { WipeKey(r->mutable_serverkey()); }
  static void Wipe(cldb::GetServerTicketResponse* r) {
    WipeTicketAndKey(r->mutable_serverticket());
  }
  void Send(RpcBinding* b, RpcCallContext* ctx) {
    b->SendReply(ctx, &resp, -1, nullptr, 0, nullptr, Sent, this, &wa);
  }
};

// Exported on queue 1: its handlers never block, so they answer on the RPC
// thread.
class CldbProgram : public RpcProgram {
 public:
  CldbProgram() : RpcProgram(kCldbProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    if (g_opt.secure && !ctx->validCreds) {
      b->RejectCall(ctx);
      return;
    }
    if (proc == 190) {
      cldb::GetServerKeyRequest req;
      if (!req.ParsePartialFromArray(msg, static_cast<int>(len))) {
        b->RejectCall(ctx);
        return;
      }
      std::string answer = "0";
      {
        std::lock_guard<std::mutex> g(g_mtx);
        if (g_next < g_opt.keyStatus.size()) answer = g_opt.keyStatus[g_next++];
      }
      std::fprintf(stderr, "CALLS 190 %s\n", answer.c_str());
      if (answer == "err") {
        b->RejectCall(ctx);
        return;
      }
      auto* p = new PendingReply<cldb::GetServerKeyResponse>();
      cldb::GetServerKeyResponse& resp = p->resp;
      resp.set_status(std::atoi(answer.c_str()));
      if (resp.status() == 0 && !g_opt.noKey) {
        *resp.mutable_serverkey() = g_serverKey;
        *resp.mutable_creds() = req.creds();
        if (req.sendblacklistinfo()) {
          auto* e = resp.add_blacklistedaes();
          e->set_id(777);
          e->set_blacklisttime(1000);
        }
      }
      p->Send(b, ctx);
      return;
    }
    if (proc == 192) {
      cldb::GetServerTicketRequest req;
      if (!req.ParsePartialFromArray(msg, static_cast<int>(len))) {
        b->RejectCall(ctx);
        return;
      }
      auto* p = new PendingReply<cldb::GetServerTicketResponse>();
      p->resp.set_status(0);
      uint32_t gid = static_cast<uint32_t>(getgid());
      Security::GenerateTicketAndKeyUsingServerKey(
          req.keytype(), &g_serverKey, nullptr, 0, req.creds().uid(), &gid, 1,
          Security::MAX_EXPIRY_TIME, 0, false, p->resp.mutable_serverticket());
      std::fprintf(stderr, "CALLS 192 0\n");
      p->Send(b, ctx);
      return;
    }
    b->RejectCall(ctx);
  }
};

void BlacklistOnRpc(void*, int) {
  uint32_t id = static_cast<uint32_t>(g_opt.blacklist);
  uint64_t t = Security::NowSec() * 1000;
  Security::GetSecurityInstance()->UpdateBlacklistedAe(&id, &t, 1, false);
  std::fprintf(stderr, "BLACKLISTED %u\n", id);
}

GlobalDispatchWA g_blacklistWA;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--home") {
      g_opt.home = next();
    } else if (a == "--cluster") {
      g_opt.cluster = next();
    } else if (a == "--secure") {
      g_opt.secure = true;
    } else if (a == "--key-status") {
      std::stringstream ss(next());
      std::string item;
      while (std::getline(ss, item, ',')) g_opt.keyStatus.push_back(item);
    } else if (a == "--renewal") {
      g_opt.renewal = std::atoi(next().c_str());
    } else if (a == "--blacklist") {
      g_opt.blacklist = std::atol(next().c_str());
    } else if (a == "--no-key") {
      g_opt.noKey = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (g_opt.home.empty()) {
    std::fprintf(stderr, "--home is required\n");
    return 2;
  }
  mkdir((g_opt.home + "/conf").c_str(), 0700);
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption(g_opt.cluster.c_str(), "secure", g_opt.secure ? "true" : "false");
  const bool first = access((g_opt.home + "/conf/cldb.key").c_str(), R_OK) != 0;
  LoadOrMakeKey(g_opt.home + "/conf/cldb.key", CldbKey, &g_cldbKey);
  LoadOrMakeKey(g_opt.home + "/conf/velkserver.key", ServerKey, &g_serverKey);
  if (first) WriteTickets();
  if (g_opt.renewal > 0) SessionKeys::SetRenewalTimeSecs(g_opt.renewal);

  RpcServer::SetListenAddress(0x7F000002);
  int port = RpcThr::Initialize(0, g_opt.cluster.c_str(), 0);
  if (port <= 0) {
    std::fprintf(stderr, "listen failed: %d\n", port);
    return 1;
  }
  g_Server.load()->ExportProgram(new CldbProgram(), GlobalDispatch::CpuQ_Rpc);
  // The trace program every server endpoint offers, answered on the RPC thread.
  g_Server.load()->ExportProgram(new GTraceProgram(), GlobalDispatch::CpuQ_Rpc);
  if (g_opt.blacklist >= 0) {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, BlacklistOnRpc, nullptr, 0, 0, &g_blacklistWA);
  }
  if (first) {
    WriteFile(g_opt.home + "/conf/velk-clusters.conf",
              g_opt.cluster + (g_opt.secure ? " secure=true" : "") +
                  " 127.0.0.2:" + std::to_string(port) + "\n");
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  _exit(0);
}
