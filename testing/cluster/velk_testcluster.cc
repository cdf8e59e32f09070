// velk-testcluster (test code): a small cluster over our own RPC server, for
// the tests and the demo. One parent process starts one child process per
// server (the engine has one endpoint per process): --cldbs CLDBs (program
// 2345) and --fileservers file servers (program 28, with the table server,
// program 35, on the same port; db_service.h) each on its own port of
// 127.0.0.2 (file servers on 127.0.0.1 with --local-fs). Killing the parent
// kills every child. The parent stops the children and exits on SIGTERM,
// SIGINT or SIGHUP, and at the end of its standard input when that is a pipe
// or socket (the process that controls it has gone) or a terminal (^D). Any
// other standard input (/dev/null, as a shell gives a background job in a
// script, or a file) is read to its end and then the cluster runs until a
// signal. On a terminal, control lines are read only in the foreground, so a
// background cluster (`velk-testcluster --home DIR &`) is never stopped for
// reading its terminal.
//
// Usage: velk-testcluster --home DIR [--cluster NAME] [--secure] [--cldbs N]
//          [--fileservers N] [--local-fs] [--volume NAME]... [--max-bytes N]
//          [--key-status LIST] [--renewal SECS] [--blacklist UID] [--no-key]
//   --home DIR     installation directory. conf/velk-clusters.conf (one line:
//                  the cluster, "secure=true" when secure, the CLDBs), the key
//                  files conf/cldb.key and conf/velkserver.key (made when
//                  missing, else used, so clusters in one directory share keys),
//                  the server ticket file conf/velkserverticket and user ticket
//                  files under tickets/ (valid, expired, bad, external: sealed
//                  with the CLDB key; client, client-external: sealed with the
//                  server key, as the file client's bindings need) are
//                  written there when the key files were missing.
//   --cldbs N      CLDB servers (default 3); --fileservers N (default 1).
//   --volume NAME[:PATH]  a volume besides "velk.cluster.root", mounted at
//                  /NAME, or at PATH (in the volume mounted at PATH's
//                  directory; "-": not mounted); its containers live on file
//                  server (index % fileservers).
//                  Default: one volume "vol1".
//   --max-bytes N  file data the file servers hold at most (default 1 GiB).
//   --key-status   the answers of every CLDB to procedure 190 in turn, comma
//                  separated: a status number, or "err" for a rejected call;
//                  after the list, 0 (the key). --renewal: session-key renewal
//                  time in seconds. --blacklist: the CLDBs blacklist that user
//                  id. --no-key: a status-0 answer without the server key.
//
// Standard output: one ready line,
//   PORT <port of cldb0> cldb=127.0.0.2:<p>,... fs=<ip>:<p>,...
// then one answer line per control line read from standard input (or from a
// terminal in the foreground):
//   <target> <command>   target: cldb<i>, fs<i>, "cldb" (every CLDB), "fs"
//                        (every file server) or "all"; several answers are
//                        joined with " | ".
//   <target> kill | restart [same-fids] | stop | cont
//                        SIGKILL the server / start it again on its port (a
//                        file server starts with an empty model and new
//                        uniquifiers; with same-fids it hands out the fids of
//                        its previous life again) / SIGSTOP / SIGCONT.
//                        Answer "OK".
//   <target> <anything else>: a command of the server (control.h,
//                        cldb_service.h, fs_service.h).
// Standard error: "CALLS <proc> <status>" for each answer to 190 and 192.
//
// The model: layout.h (volumes, containers, where they live, the mount points
// of the volumes in the root volume), cldb_service.h (what the CLDBs answer),
// fs_service.h and fs_model.h (what the file servers hold and answer). Every
// server keeps its state in memory; a restarted file server starts from the
// layout again. tests/testutil/testcluster.h starts the cluster for a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cldb_service.h"
#include "control.h"
#include "db_service.h"
#include "fs_service.h"
#include "layout.h"
#include "rpc/rpcthr.h"
#include "rpc/server.h"
#include "rpc/session_keys.h"
#include "rpc/trace_program.h"
#include "security/key_store.h"
#include "security/security.h"

using namespace velk::fs;
using namespace velk::testcluster;

namespace {

constexpr uint32_t kExternalUid = 4242;

Options g_opt;
std::vector<std::string> g_args;  // the parent's own arguments, for its children
Key g_serverKey;
Key g_cldbKey;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "velk-testcluster: %s\n", why.c_str());
  std::exit(2);
}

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
    Die("encode failed");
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
    Die("cannot load key file " + path);
  }
}

std::string TicketLine(const Key& key, uint32_t uid, uint64_t expiry, uint64_t created,
                       bool external, int keyType = CldbKey) {
  TicketAndKey tk;
  uint32_t gid = static_cast<uint32_t>(getgid());
  const std::string& k = key.key();
  if (Security::GenerateTicketAndKeyUsingServerKey(
          keyType, reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()),
          "testuser", 8, uid, &gid, 1, expiry, created, 0, external, &tk) != 0) {
    Die("ticket failed");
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
  // For the file client, whose bindings use tickets sealed with the server key.
  WriteFile(g_opt.home + "/tickets/client",
            TicketLine(g_serverKey, uid, Security::MAX_EXPIRY_TIME, now, false, ServerKey));
  WriteFile(
      g_opt.home + "/tickets/client-external",
      TicketLine(g_serverKey, kExternalUid, Security::MAX_EXPIRY_TIME, now - 100, true, ServerKey));
}

std::vector<uint16_t> PortList(const std::string& s) {
  std::vector<uint16_t> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(static_cast<uint16_t>(std::atoi(item.c_str())));
  return v;
}

void ParseArgs(int argc, char** argv) {
  bool volumeGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    bool own = true;  // passed on to the children
    if (a == "--home") {
      g_opt.home = next();
    } else if (a == "--cluster") {
      g_opt.cluster = next();
    } else if (a == "--secure") {
      g_opt.secure = true;
    } else if (a == "--cldbs") {
      g_opt.numCldbs = std::atoi(next().c_str());
    } else if (a == "--fileservers") {
      g_opt.numFs = std::atoi(next().c_str());
    } else if (a == "--local-fs") {
      g_opt.localFs = true;
    } else if (a == "--volume") {
      g_opt.volumes.push_back(next());
      volumeGiven = true;
    } else if (a == "--max-bytes") {
      g_opt.maxBytes = std::strtoull(next().c_str(), nullptr, 10);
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
    } else if (a == "--role") {
      g_opt.role = next();
      own = false;
    } else if (a == "--index") {
      g_opt.index = std::atoi(next().c_str());
      own = false;
    } else if (a == "--port") {
      g_opt.port = static_cast<uint16_t>(std::atoi(next().c_str()));
      own = false;
    } else if (a == "--life") {
      g_opt.life = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
      own = false;
    } else {
      Die("unknown argument " + a);
    }
    if (own) {
      g_args.push_back(a);
      if (argv[i] != a) g_args.push_back(argv[i]);
    }
  }
  if (!volumeGiven) g_opt.volumes.push_back("vol1");
  if (g_opt.home.empty()) Die("--home is required");
  if (g_opt.numCldbs < 1 || g_opt.numCldbs > 8) Die("--cldbs takes 1 to 8");
  if (g_opt.numFs < 0 || g_opt.numFs > 8) Die("--fileservers takes 0 to 8");
}

// ---- the children: one server each ----

void BlacklistOnRpc(void*, int) {
  uint32_t id = static_cast<uint32_t>(g_opt.blacklist);
  uint64_t t = Security::NowSec() * 1000;
  Security::GetSecurityInstance()->UpdateBlacklistedAe(&id, &t, 1, false);
  std::fprintf(stderr, "BLACKLISTED %u\n", id);
}

GlobalDispatchWA g_blacklistWA;

int RunServer() {
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption(g_opt.cluster.c_str(), "secure", g_opt.secure ? "true" : "false");
  LoadOrMakeKey(g_opt.home + "/conf/cldb.key", CldbKey, &g_cldbKey);
  LoadOrMakeKey(g_opt.home + "/conf/velkserver.key", ServerKey, &g_serverKey);
  if (g_opt.renewal > 0) SessionKeys::SetRenewalTimeSecs(g_opt.renewal);

  static Layout layout(g_opt);
  static Control control;
  const bool fs = g_opt.role == "fs";
  RpcServer::SetListenAddress(fs && g_opt.localFs ? kLocalIp : kTestIp);
  int port = RpcThr::Initialize(g_opt.port, g_opt.cluster.c_str(), g_opt.threads);
  if (port <= 0) Die("listen failed: " + std::to_string(port));
  control.AddCommand("ports", [](const std::vector<std::string>& w) -> std::string {
    if (w.size() != 3) return "ERR ports FS CLDBS";
    layout.SetPorts(PortList(w[1]), PortList(w[2]));
    return "OK";
  });
  // The trace program every server endpoint offers, answered on the RPC thread.
  g_Server.load()->ExportProgram(new GTraceProgram(), GlobalDispatch::CpuQ_Rpc);
  if (fs) {
    auto* fsService = new FsService(g_opt, layout, &control, g_opt.index);
    fsService->Export();
    (new DbService(g_opt, fsService, &control))->Export();
  } else {
    RpcThr::ExportProgram(new CldbService(g_opt, layout, &control, g_serverKey));
    if (g_opt.blacklist >= 0) {
      g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, BlacklistOnRpc, nullptr, 0, 0, &g_blacklistWA);
    }
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  control.RunStdin();
  _exit(0);
}

// ---- the parent ----

struct Child {
  std::string name;
  std::string role;
  int index = 0;
  uint16_t port = 0;
  pid_t pid = -1;
  int in = -1;        // its standard input
  int out = -1;       // its standard output
  uint32_t life = 0;  // starts before the current one
};

std::vector<Child> g_children;
std::string g_self;

bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

bool StartChild(Child* c) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {g_self};
  argv.insert(argv.end(), g_args.begin(), g_args.end());
  argv.insert(argv.end(), {"--role", c->role, "--index", std::to_string(c->index), "--port",
                           std::to_string(c->port), "--life", std::to_string(c->life)});
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c->pid = pid;
  c->in = in[1];
  c->out = out[0];
  std::string line;
  if (pid < 0 || !ReadLine(c->out, &line) || line.rfind("PORT ", 0) != 0) return false;
  c->port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  return true;
}

void StopChild(Child* c) {
  if (c->pid > 0) {
    kill(c->pid, SIGKILL);
    waitpid(c->pid, nullptr, 0);
  }
  if (c->in >= 0) close(c->in);
  if (c->out >= 0) close(c->out);
  c->pid = -1;
  c->in = c->out = -1;
}

std::string Ask(Child* c, const std::string& cmd) {
  if (c->pid < 0) return "ERR " + c->name + " is down";
  std::string line = cmd + "\n";
  std::string answer;
  if (write(c->in, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      !ReadLine(c->out, &answer)) {
    return "ERR " + c->name + " died";
  }
  return answer;
}

std::string PortsCommand() {
  std::string fs, cldbs;
  for (const auto& c : g_children) {
    std::string& s = c.role == "fs" ? fs : cldbs;
    if (!s.empty()) s += ",";
    s += std::to_string(c.port);
  }
  return "ports " + (fs.empty() ? std::string("0") : fs) + " " + cldbs;
}

std::string Address(const Child& c) {
  bool local = c.role == "fs" && g_opt.localFs;
  return std::string(local ? "127.0.0.1:" : "127.0.0.2:") + std::to_string(c.port);
}

// Waits (up to 5 s) until the process is in the stopped state.
void WaitStopped(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500; i++) {
    FILE* f = std::fopen(stat.c_str(), "r");
    if (f == nullptr) return;
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // "pid (name) S ...": the state follows the last ')'.
    const char* p = static_cast<const char*>(memrchr(buf, ')', n));
    if (p == nullptr || p + 2 >= buf + n) return;
    if (p[2] == 'T' || p[2] == 't') return;
    usleep(10000);
  }
}

std::string Execute(const std::string& line) {
  auto w = Words(line);
  if (w.empty()) return "ERR empty";
  std::vector<Child*> targets;
  for (auto& c : g_children) {
    if (w[0] == c.name || w[0] == "all" || w[0] == c.role) targets.push_back(&c);
  }
  if (targets.empty()) return "ERR no server " + w[0];
  if (w.size() < 2) return "ERR no command";
  std::string rest = line.substr(line.find(w[1]));
  std::string answers;
  for (Child* c : targets) {
    std::string a;
    if (w[1] == "kill") {
      StopChild(c);
      a = "OK";
    } else if (w[1] == "stop" || w[1] == "cont") {
      const bool stop = w[1] == "stop";
      a = c->pid > 0 && kill(c->pid, stop ? SIGSTOP : SIGCONT) == 0 ? "OK"
                                                                    : "ERR " + c->name + " is down";
      // kill returns before the server has stopped: answer only once it has,
      // so that a call made after "OK" meets a silent server.
      if (stop && a == "OK") WaitStopped(c->pid);
    } else if (w[1] == "restart") {
      StopChild(c);
      if (w.size() < 3 || w[2] != "same-fids") c->life++;
      a = StartChild(c) ? Ask(c, PortsCommand()) : "ERR " + c->name + " did not start";
    } else {
      a = Ask(c, rest);
    }
    if (!answers.empty()) answers += " | ";
    answers += a;
  }
  return answers;
}

// ---- the parent's control input and its stop ----

// The parent stops on SIGTERM, SIGINT or SIGHUP: the handler wakes the loop
// through this pipe.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char c = 's';
  if (write(g_stopPipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

void CatchStopSignals() {
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) Die("pipe failed");
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  // On a terminal, reads and writes of a background job fail (EIO) or go
  // through instead of stopping the cluster.
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

// What standard input is to the cluster.
enum class Input {
  kStream,    // a pipe or socket from a controlling process: its end stops us
  kTerminal,  // control lines typed in the foreground; end of input stops us
  kOther,     // /dev/null, a file, nothing: its lines, then run until a signal
};

Input StdinKind() {
  struct stat st;
  if (fstat(0, &st) != 0) {
    // No standard input: hold fd 0 so that no pipe of ours becomes it.
    int fd = open("/dev/null", O_RDONLY);
    if (fd > 0) {
      dup2(fd, 0);
      close(fd);
    }
    return Input::kOther;
  }
  if (isatty(0)) return Input::kTerminal;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Input::kStream;
  return Input::kOther;
}

// Control lines from standard input, each answered on standard output, until
// a stop signal, or the end of a control stream or terminal. A terminal is
// read only while the cluster is in its foreground.
void ServeControl(Input kind) {
  std::string pending;
  bool reading = true;
  for (;;) {
    bool foreground = kind != Input::kTerminal || tcgetpgrp(0) == getpgrp();
    pollfd fds[2] = {{g_stopPipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    const nfds_t n = reading && foreground ? 2 : 1;
    // A terminal job may move between foreground and background at any time.
    const int rc = poll(fds, n, kind == Input::kTerminal ? 500 : -1);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (fds[0].revents != 0) return;
    if (n < 2 || fds[1].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(0, buf, sizeof buf);
    if (got < 0 &&
        (errno == EINTR || errno == EAGAIN || (errno == EIO && kind == Input::kTerminal))) {
      continue;
    }
    if (got <= 0) {
      if (kind != Input::kOther) return;
      reading = false;  // nothing more to read: run until a signal
      continue;
    }
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string answer = Execute(pending.substr(0, nl)) + "\n";
      pending.erase(0, nl + 1);
      if (write(1, answer.data(), answer.size()) < 0 && kind == Input::kStream) return;
    }
  }
}

int RunParent(const char* self) {
  g_self = self;
  const Input input = StdinKind();
  CatchStopSignals();
  if (g_self.find('/') == std::string::npos) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) g_self.assign(buf, static_cast<size_t>(n));
  }
  signal(SIGPIPE, SIG_IGN);
  mkdir(g_opt.home.c_str(), 0700);
  mkdir((g_opt.home + "/conf").c_str(), 0700);
  Security* s = Security::GetSecurityInstance();
  s->SetClusterOption(g_opt.cluster.c_str(), "secure", g_opt.secure ? "true" : "false");
  const bool first = access((g_opt.home + "/conf/cldb.key").c_str(), R_OK) != 0;
  LoadOrMakeKey(g_opt.home + "/conf/cldb.key", CldbKey, &g_cldbKey);
  LoadOrMakeKey(g_opt.home + "/conf/velkserver.key", ServerKey, &g_serverKey);
  if (first) WriteTickets();

  for (int i = 0; i < g_opt.numFs; i++) {
    g_children.push_back({"fs" + std::to_string(i), "fs", i});
  }
  for (int i = 0; i < g_opt.numCldbs; i++) {
    g_children.push_back({"cldb" + std::to_string(i), "cldb", i});
  }
  for (auto& c : g_children) {
    if (!StartChild(&c)) {
      for (auto& d : g_children) StopChild(&d);
      Die(c.name + " did not start");
    }
  }
  const std::string ports = PortsCommand();
  std::string cldbs, fss;
  for (auto& c : g_children) {
    if (Ask(&c, ports).rfind("OK", 0) != 0) Die(c.name + " did not take its ports");
    std::string& list = c.role == "fs" ? fss : cldbs;
    if (!list.empty()) list += c.role == "fs" ? "," : " ";
    list += Address(c);
  }
  if (first) {
    WriteFile(g_opt.home + "/conf/velk-clusters.conf",
              g_opt.cluster + (g_opt.secure ? " secure=true " : " ") + cldbs + "\n");
  }
  uint16_t cldb0 = g_children[static_cast<size_t>(g_opt.numFs)].port;
  std::string commaCldbs = cldbs;
  for (char& ch : commaCldbs) {
    if (ch == ' ') ch = ',';
  }
  std::printf("PORT %u cldb=%s fs=%s\n", cldb0, commaCldbs.c_str(), fss.c_str());
  std::fflush(stdout);
  ServeControl(input);
  for (auto& c : g_children) StopChild(&c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  if (g_opt.role.empty()) return RunParent(argv[0]);
  return RunServer();
}
