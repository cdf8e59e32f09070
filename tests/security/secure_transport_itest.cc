// The secure transport between two processes: this test process is the client,
// velk-testcluster the CLDB. Frames are recorded by a Python relay and opened
// there with python3-cryptography, independently of our envelope code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../fuzz/seed_file.h"
#include "proto/cldb.pb.h"
#include "proto/gtrace.pb.h"
#include "proto/rpcadminserver.pb.h"
#include "rpc/binding.h"
#include "rpc/cldb_channel.h"
#include "rpc/rpcthr.h"
#include "security/key_store.h"
#include "security/security.h"
#include "security/server_key_fetch.h"
#include "testutil/child_process.h"

using namespace velk::fs;
using velk::testutil::ChildProcess;

namespace {

// Drives real secure calls from this process to cluster child processes and checks what crosses
// the wire. A test picks a ticket file, starts a cluster or uses the shared one, and often puts a
// recording relay in between; calls go through a binding, and the recording is then decoded with
// the user key taken from the valid ticket. The home directory, its tickets and the Security
// instance are shared by the whole suite, so a ticket file loaded by one test stays loaded for the
// next. Each handshake and each call adds two frames, which is what the frame counts rest on.
constexpr uint32_t kTestIp = 0x7F000002;
const char* kCluster = "velk.test";

std::string g_home;

// A missing file gives an empty string rather than an error, which lets the replay test poll for
// the relay's events file before it exists.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: a signed byte of 0x80 or more would shift to a negative index into
  // the digit table. Byte 0xAB gives "ab".
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// Collects standard output only and drops the exit status. A command that fails simply yields
// little or no text, so callers have to check what they got, as the tests do with the number of
// frames.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A final newline adds no empty entry and empty input gives an empty vector, so the size equals
// the number of lines printed.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) v.push_back(l);
  return v;
}

bool Has(const std::string& line, const std::string& what) {
  return line.find(what) != std::string::npos;
}

std::unique_ptr<ChildProcess> StartCluster(std::vector<std::string> args,
                                           const std::string& log = "cluster.log") {
  auto p = std::make_unique<ChildProcess>();
  std::vector<std::string> argv = {VELK_TESTCLUSTER, "--home", g_home, "--secure"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_GT(p->Start(argv, g_home + "/" + log), 0);
  return p;
}

// The relay listens on its own port and forwards to the target port, writing its recordings into
// dir. A dup of 0 repeats no frame; another value is the number of the client frame to send twice.
std::unique_ptr<ChildProcess> StartRelay(int target, const std::string& dir, int dup = 0) {
  auto p = std::make_unique<ChildProcess>();
  mkdir(dir.c_str(), 0700);
  const char* py = std::getenv("VELK_PYTHON");
  EXPECT_GT(p->Start({py != nullptr ? py : "/usr/bin/python3", VELK_SECURE_RELAY_PY, "relay",
                      std::to_string(target), dir, std::to_string(dup)}),
            0);
  return p;
}

// The port is the relay's when the traffic is to be recorded and the cluster's own otherwise. The
// cluster name decides which ticket the call needs, which is how the refusal test provokes a
// missing one.
RpcBinding* BindingTo(int port, const char* cluster = kCluster) {
  uint32_t ip = kTestIp;
  return RpcBinding::GetBindingTo(1, &ip, static_cast<uint16_t>(port),
                                  RpcBinding::ListenPort.load(), 0, false, cluster, CldbKey, true,
                                  false);
}

// Returns the result of the RPC itself. The status inside the response is a separate value, so a
// caller that needs the key checks both; refusals such as 20020 come back here.
int CallServerKey(RpcBinding* b, cldb::GetServerKeyResponse* resp) {
  cldb::GetServerKeyRequest req;
  req.mutable_creds()->set_uid(static_cast<uint32_t>(getuid()));
  return RpcThr::SendRequest(b, 2345, 190, &req, 0, nullptr, resp, 0, nullptr, nullptr, nullptr);
}

// Changes the process-wide Security instance, so the choice outlasts the test that made it. The
// assertion ends only this helper when it fails, and the calling test runs on.
void UseTicketFile(const std::string& name) {
  ASSERT_EQ(
      Security::GetSecurityInstance()->SetTicketAndKeyFile((g_home + "/tickets/" + name).c_str()),
      0);
}

// Reads the file through a store of its own, so the key is that of the named file and not of
// whichever ticket was loaded last. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string UserKeyOf(const std::string& ticketFile) {
  TicketAndKeyStore store;
  EXPECT_EQ(store.SetTicketAndKeyFile(Security::GetSecurityInstance(), ticketFile.c_str()), 0);
  TicketAndKey tk;
  EXPECT_EQ(store.GetTicketAndKeyForCluster(CldbKey, kCluster, &tk), 0);
  return tk.userkey().key();
}

// Returns one line of text for each frame. The user key is all that is passed in, as the handshake
// reply opened with it carries the session key for the later frames. It is read from the valid
// ticket, so a recording made with another ticket would not open.
std::vector<std::string> Decode(const std::string& dir) {
  const char* py = std::getenv("VELK_PYTHON");
  std::string cmd = std::string(py != nullptr ? py : "/usr/bin/python3") + " " +
                    VELK_SECURE_RELAY_PY + " decode " + dir + " " +
                    Hex(UserKeyOf(g_home + "/tickets/valid"));
  return Lines(RunCapture(cmd));
}

class SecureTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velk-secure-XXXXXX";
    g_home = mkdtemp(tmpl);
    setenv("VELK_HOME", g_home.c_str(), 1);
    setenv("VELK_TICKETFILE_LOCATION", (g_home + "/tickets/valid").c_str(), 1);
    Security* s = Security::GetSecurityInstance();
    s->SetClusterOption(kCluster, "secure", "true");
    // Secure, but without a ticket in any of the files, which the first case of the refusal test
    // relies on.
    s->SetClusterOption("velk.none", "secure", "true");
    s->SetClusterOption("velk.plain", "secure", "false");
    RpcBinding::SetTimeoutSeconds(5);
    ASSERT_GT(RpcThr::Initialize(0, nullptr, 2), 0);
    // The first CLDB makes the keys, the ticket files and the configuration.
    first_ = StartCluster({}).release();
  }
  static void TearDownTestSuite() {
    // The child goes first, since its home directory is removed next.
    delete first_;
    first_ = nullptr;
    // Only a path that starts with the expected prefix is removed, so an empty or foreign g_home
    // never reaches rm.
    if (g_home.rfind("/tmp/velk-secure-", 0) == 0) RunCapture("rm -rf " + g_home);
  }
  // Static because the suite set-up and tear-down are static. The suite owns the process, and
  // tests that need special options or a log of their own start another cluster instead.
  static ChildProcess* first_;
};
ChildProcess* SecureTransport::first_ = nullptr;

TEST_F(SecureTransport, CallSucceedsAndEveryFrameIsEncrypted) {
  UseTicketFile("valid");
  const std::string dir = g_home + "/wire-ok";
  auto relay = StartRelay(first_->port(), dir);
  RpcBinding* b = BindingTo(relay->port());
  // Two calls show that the session is reused: one handshake and two calls make 2 + 2 * 2 = 6
  // frames, while a second handshake would make 8.
  for (int i = 0; i < 2; i++) {
    cldb::GetServerKeyResponse resp;
    ASSERT_EQ(CallServerKey(b, &resp), 0);
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.serverkey().key().size(), 32u);
  }
  auto frames = Decode(dir);
  ASSERT_EQ(frames.size(), 6u) << RunCapture("ls -l " + dir);
  // Handshake: the request carries the sealed ticket, both sides use the user key.
  EXPECT_TRUE(Has(frames[0], "\"dir\": \"c2s\"")) << frames[0];
  EXPECT_TRUE(Has(frames[0], "\"prog\": 4001, \"proc\": 1")) << frames[0];
  EXPECT_TRUE(Has(frames[0], "\"key\": \"user\"")) << frames[0];
  EXPECT_FALSE(Has(frames[0], "\"ticketLen\": 0,")) << frames[0];
  EXPECT_TRUE(Has(frames[1], "\"key\": \"user\"")) << frames[1];
  EXPECT_TRUE(Has(frames[1], "\"prog\": 4001")) << frames[1];
  // The calls: session key only, no ticket, the server key comes back.
  for (size_t i = 2; i < frames.size(); i++) {
    EXPECT_TRUE(Has(frames[i], "\"key\": \"session\"")) << frames[i];
    EXPECT_TRUE(Has(frames[i], "\"ticketLen\": 0,")) << frames[i];
    EXPECT_TRUE(Has(frames[i], "\"prog\": 2345, \"proc\": 190")) << frames[i];
  }
  // Requests have even indexes and replies odd ones, so frame 3 is the reply to the first call.
  EXPECT_TRUE(Has(frames[3], "\"serverKeyLen\": 32")) << frames[3];
  for (const auto& f : frames) {
    EXPECT_TRUE(Has(f, "\"encrypted\": true, ")) << f;
    EXPECT_TRUE(Has(f, "\"hdrXor\": 0, \"msgXor\": 0")) << f;
  }
  // The challenge is answered with challenge + 1.
  auto num = [](const std::string& f, const std::string& k) {
    size_t p = f.find("\"" + k + "\": ");
    // The skipped length is that of the name plus four characters: two quotes, the colon and the
    // space. stoull then stops at the first character that is not a digit. An absent field reads
    // as 0.
    return p == std::string::npos ? 0ULL : std::stoull(f.substr(p + k.size() + 4));
  };
  EXPECT_EQ(num(frames[1], "challengeResponse"), num(frames[0], "challenge") + 1);
  // With VELK_CAPTURE_SEEDS set the handshake reply becomes the seed of the
  // auth_reply fuzz target (u64 challenge, then the plain reply message).
  {
    const uint64_t challenge = num(frames[0], "challenge");
    std::string seed;
    // Lowest byte first: a challenge of 0x0102 gives 02 01 and then six zero bytes.
    for (int i = 0; i < 8; i++) seed.push_back(static_cast<char>(challenge >> (8 * i)));
    const size_t p = frames[1].find("\"replyHex\": \"");
    ASSERT_NE(p, std::string::npos) << frames[1];
    // The 13 skipped characters are the field name with its quotes, the colon, the space and the
    // opening quote. Two digits make one byte, up to the closing quote; the size check keeps a
    // line that is cut short from being read past its end.
    for (size_t i = p + 13; i + 1 < frames[1].size() && frames[1][i] != '"'; i += 2) {
      seed.push_back(static_cast<char>(std::stoi(frames[1].substr(i, 2), nullptr, 16)));
    }
    EXPECT_GT(seed.size(), 8u + 32u);  // the session key at least
    velk::fs::fuzzserver::WriteSeed("auth_reply", "handshake", seed);
  }
  // The plaintext of the server key never crosses the wire in the clear.
  cldb::GetServerKeyResponse resp;
  // Fetches the key once more so that there is a plain value to search for in the raw
  // server-to-client recording.
  ASSERT_EQ(CallServerKey(b, &resp), 0);
  EXPECT_EQ(Slurp(dir + "/s2c-0.bin").find(resp.serverkey().key()), std::string::npos);
}

TEST_F(SecureTransport, EndpointProgramsSealTheirReplies) {
  // The admin and trace programs of the cluster's endpoint answer over the
  // session; a plaintext reply would make this client close the connection.
  UseTicketFile("valid");
  const std::string dir = g_home + "/wire-programs";
  auto relay = StartRelay(first_->port(), dir);
  RpcBinding* b = BindingTo(relay->port());
  RpcTraceRequest traceReq;
  traceReq.set_level(-1);  // query only
  RpcTraceResponse traceResp;
  // A return of 0 already shows that the reply could be opened; the status checked next is the
  // program's own answer.
  ASSERT_EQ(RpcThr::SendRequest(b, 3001, TraceLevelProc, &traceReq, 0, nullptr, &traceResp, 0,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(traceResp.status(), 0);
  GTraceRequest gReq;
  gReq.set_reqtype(setMode);
  // An unknown mode makes the program answer with an error. The RPC still returns 0 and EINVAL
  // arrives inside the reply, so an error answer is tested for sealing too.
  gReq.set_mode("no-such-mode");
  GTraceResponse gResp;
  ASSERT_EQ(RpcThr::SendRequest(b, 777, 1, &gReq, 0, nullptr, &gResp, 0, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(gResp.status(), EINVAL);
  cldb::GetServerKeyResponse resp;
  ASSERT_EQ(CallServerKey(b, &resp), 0);  // the same connection still serves
  auto frames = Decode(dir);
  ASSERT_EQ(frames.size(), 8u) << RunCapture("ls -l " + dir);
  const char* progs[] = {"\"prog\": 3001, \"proc\": 1", "\"prog\": 777, \"proc\": 1",
                         "\"prog\": 2345, \"proc\": 190"};
  for (size_t i = 2; i < frames.size(); i++) {
    EXPECT_TRUE(Has(frames[i], "\"encrypted\": true, ")) << frames[i];
    EXPECT_TRUE(Has(frames[i], "\"key\": \"session\"")) << frames[i];
    // After the two handshake frames each program has a request and a reply: frames 2 and 3 map to
    // entry 0, 4 and 5 to entry 1, 6 and 7 to entry 2.
    EXPECT_TRUE(Has(frames[i], progs[(i - 2) / 2])) << frames[i];
  }
}

TEST_F(SecureTransport, RefusedCallsGiveTheirCodes) {
  struct Case {
    const char* ticketFile;
    const char* cluster;
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {"valid", "velk.none", {}, 20020},                       // no ticket for the cluster
      {"bad", kCluster, {}, 20021},                            // sealed with a key the CLDB lacks
      {"expired", kCluster, {}, 20021},                        // opened, but past its expiry
      {"external", kCluster, {"--blacklist", "4242"}, 20021},  // blacklisted user
  };
  for (const auto& c : cases) {
    // Loaded before the call, so that the ticket of this case takes the place of the one held for
    // the cluster from the case before.
    UseTicketFile(c.ticketFile);
    auto cluster = StartCluster(c.args);
    RpcBinding* b = BindingTo(cluster->port(), c.cluster);
    cldb::GetServerKeyResponse resp;
    EXPECT_EQ(CallServerKey(b, &resp), c.want) << c.ticketFile << " " << c.cluster;
  }
  // Puts the usable ticket back, because some later tests make calls without choosing a ticket
  // file.
  UseTicketFile("valid");
}

TEST_F(SecureTransport, ReplayedFrameClosesTheConnection) {
  UseTicketFile("valid");
  const std::string dir = g_home + "/wire-replay";
  // A log of its own keeps the calls served for other tests out of the count below.
  auto cluster = StartCluster({}, "replay.log");
  // Frame 2 from the client is its first call, encrypted with the session key.
  auto relay = StartRelay(cluster->port(), dir, 2);
  RpcBinding* b = BindingTo(relay->port());
  cldb::GetServerKeyResponse resp;
  // The result is left unchecked on purpose: the test judges by the relay's events and the
  // cluster's log.
  CallServerKey(b, &resp);
  std::string events;
  // Waits at most 300 * 10 ms = 3 s for the relay to report, and leaves as soon as the events file
  // has any content.
  for (int i = 0; i < 300 && events.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = Slurp(dir + "/events");
  }
  EXPECT_TRUE(Has(events, "server-closed 0")) << events;
  // The CLDB answered the call once, not twice.
  std::string log = Slurp(g_home + "/replay.log");
  // The first and last match coincide when there is one match, but also when there is none, as
  // both are then npos. The next check rules that out.
  EXPECT_EQ(log.find("CALLS 190"), log.rfind("CALLS 190")) << log;
  EXPECT_NE(log.find("CALLS 190"), std::string::npos) << log;
}

TEST_F(SecureTransport, SessionKeyIsRenewed) {
  UseTicketFile("valid");
  const std::string dir = g_home + "/wire-renew";
  auto cluster = StartCluster({"--renewal", "1"});
  auto relay = StartRelay(cluster->port(), dir);
  RpcBinding* b = BindingTo(relay->port());
  cldb::GetServerKeyResponse resp;
  ASSERT_EQ(CallServerKey(b, &resp), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < 3; i++) ASSERT_EQ(CallServerKey(b, &resp), 0);
  auto frames = Decode(dir);
  // One handshake and four calls make 2 + 4 * 2 = 10 frames, so the renewal took no new handshake,
  // and frames 8 and 9 are the last call.
  ASSERT_EQ(frames.size(), 10u);
  bool proposed = false;
  for (const auto& f : frames) proposed |= Has(f, "\"hasNextKey\": true");
  EXPECT_TRUE(proposed);
  // The last exchange runs under the renewed key, on both sides.
  EXPECT_TRUE(Has(frames[8], "\"gen\": 1")) << frames[8];
  EXPECT_TRUE(Has(frames[9], "\"gen\": 1")) << frames[9];
  EXPECT_TRUE(Has(frames[9], "\"key\": \"session\"")) << frames[9];
}

TEST_F(SecureTransport, ServerKeyRetrievalFollowsTheStatusRules) {
  // CLDB 1 is becoming master (3), then read-only (30); CLDB 2 fails the RPC;
  // CLDB 3 has the key.
  auto c1 = StartCluster({"--key-status", "3,30"});
  auto c2 = StartCluster({"--key-status", "err"});
  auto c3 = StartCluster({});
  RpcBinding* bs[3] = {BindingTo(c1->port()), BindingTo(c2->port()), BindingTo(c3->port())};
  auto t0 = std::chrono::steady_clock::now();
  // This has to be the first fetch of the server key for the cluster in this process, as a key
  // already present is not asked for again.
  ASSERT_EQ(PopulateVelkServerKeyAwait(bs, 3, kCluster), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Becoming master costs one wait of 3 s before the same CLDB is asked again; 100 ms are allowed
  // for timer inaccuracy.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  // All three clusters write to this one log, so it has to show the answers of each.
  std::string log = Slurp(g_home + "/cluster.log");
  EXPECT_TRUE(Has(log, "CALLS 190 3\n")) << log;
  EXPECT_TRUE(Has(log, "CALLS 190 30\n")) << log;
  EXPECT_TRUE(Has(log, "CALLS 190 err\n")) << log;
  // A ServerKey ticket is stored; velk.test is the default cluster, so the
  // key store holds the server key too.
  EXPECT_EQ(ServerKeyFetch::CheckTicketPresence(kCluster, ServerKey), 0);
  Key k, made;
  EXPECT_EQ(Security::GetSecurityInstance()->GetKey(ServerKey, &k), 0);
  KeyStore theirs;
  ASSERT_EQ(theirs.SetKeyFile(Security::GetSecurityInstance(), ServerKey,
                              (g_home + "/conf/velkserver.key").c_str()),
            0);
  ASSERT_EQ(theirs.GetKey(ServerKey, &made), 0);
  EXPECT_EQ(k.key(), made.key());
}

}  // namespace

namespace {

TEST_F(SecureTransport, ServerTicketForAnotherClusterComesFromTheCldb) {
  UseTicketFile("valid");
  auto c = StartCluster({});
  RpcBinding* b = BindingTo(c->port());
  RpcCldbChannel channel(&b, 1);
  ServerKeyRetriever::Exchange x;
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    // Stays negative until the callback has run, so 0 can mean success.
    int err = -1;
  } w;
  ServerKeyFetch::PopulateVelkServerTicket(
      &channel, kCluster, "velk.other", ClusterKey,
      [](void* a, int e) {
        auto* p = static_cast<Wait*>(a);
        // Notifying under the lock keeps the waiter from returning, and so from destroying this
        // stack object, while the callback still uses it.
        std::lock_guard<std::mutex> g(p->m);
        p->err = e;
        p->cv.notify_one();
      },
      &w, &x);
  // Taken only after the call: if the callback ran on this same thread with the lock already held,
  // it would block on its own mutex. The predicate covers a callback that came before the wait.
  std::unique_lock<std::mutex> g(w.m);
  ASSERT_TRUE(w.cv.wait_for(g, std::chrono::seconds(5), [&] { return w.err >= 0; }));
  EXPECT_EQ(w.err, 0);
  TicketAndKey tk;
  ASSERT_EQ(
      Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ClusterKey, "velk.other", &tk), 0);
  EXPECT_EQ(tk.usercreds().uid(), static_cast<uint32_t>(getuid()));
  EXPECT_EQ(tk.userkey().key().size(), 32u);
}

// The server key and server ticket replies as a CLDB sends them; with
// VELK_CAPTURE_SEEDS set they become the seed of the server_key fuzz target
// (u16 length and message of each, in the target's call order).
TEST_F(SecureTransport, ServerKeyRepliesCapturedForTheFuzzTarget) {
  auto c = StartCluster({});
  RpcBinding* b = BindingTo(c->port());
  cldb::GetServerKeyRequest kreq;
  kreq.mutable_creds()->set_uid(static_cast<uint32_t>(getuid()));
  // Asks for the blacklist as well, so that the seed has entries of that kind; the reply is
  // expected to hold some although the cluster is started without a blacklisted user.
  kreq.set_sendblacklistinfo(true);
  cldb::GetServerKeyResponse key;
  ASSERT_EQ(
      RpcThr::SendRequest(b, 2345, 190, &kreq, 0, nullptr, &key, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(key.status(), 0);
  EXPECT_EQ(key.serverkey().key().size(), 32u);
  EXPECT_GT(key.blacklistedaes_size(), 0);
  cldb::GetServerTicketRequest treq;
  treq.mutable_creds()->set_uid(static_cast<uint32_t>(getuid()));
  treq.set_keytype(ClusterKey);
  treq.set_clustername("velk.other");
  cldb::GetServerTicketResponse ticket;
  ASSERT_EQ(
      RpcThr::SendRequest(b, 2345, 192, &treq, 0, nullptr, &ticket, 0, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(ticket.status(), 0);
  EXPECT_TRUE(ticket.serverticket().has_encryptedticket());
  std::string seed;
  // An initializer list needs a single element type, hence the casts to the common base. The key
  // reply comes first because the target reads the messages in that order.
  for (const google::protobuf::MessageLite* m :
       {static_cast<const google::protobuf::MessageLite*>(&key),
        static_cast<const google::protobuf::MessageLite*>(&ticket)}) {
    const std::string bytes = m->SerializeAsString();
    // Low byte first: a message of 300 bytes, 0x012C, starts with 2C 01. Two bytes hold lengths up
    // to 65535.
    seed.push_back(static_cast<char>(bytes.size() & 0xff));
    seed.push_back(static_cast<char>(bytes.size() >> 8));
    seed += bytes;
  }
  velk::fs::fuzzserver::WriteSeed("server_key", "key_and_ticket", seed);
}

}  // namespace
