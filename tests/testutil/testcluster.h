// Starts velk-testcluster in its own processes for a test, reads its ready
// line, sends control lines and reads counters, and stops it.
//
//   velk::testutil::TestCluster tc;
//   ASSERT_TRUE(tc.Start({"--fileservers", "2"}));   // a fresh temporary home
//   setenv("VELK_HOME", tc.home().c_str(), 1);       // conf/velk-clusters.conf
//   tc.Control("cldb0 notmaster on");                // "OK" or "ERR ..."
//   tc.Calls("fs0", 21);                             // calls of procedure 21
//
// The program is $VELK_TESTCLUSTER, else $VELK_BINARY_DIR/testing/cluster/
// velk-testcluster (ctest sets VELK_BINARY_DIR). Its standard error goes to
// <home>/cluster.log. A home made by Start is removed by Stop. Not thread-safe:
// one thread drives one cluster.
#ifndef VELK_TESTS_TESTUTIL_TESTCLUSTER_H_
#define VELK_TESTS_TESTUTIL_TESTCLUSTER_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velk::testutil {

class TestCluster {
 public:
  TestCluster() = default;
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;
  ~TestCluster() { Stop(); }

  static std::string Binary() {
    if (const char* p = std::getenv("VELK_TESTCLUSTER")) return p;
    const char* b = std::getenv("VELK_BINARY_DIR");
    return std::string(b != nullptr ? b : ".") + "/testing/cluster/velk-testcluster";
  }

  // Starts the cluster with these arguments (besides --home). An empty home
  // makes a temporary one. False when it did not come up within `waitSecs`.
  bool Start(const std::vector<std::string>& args = {}, const std::string& home = "",
             int waitSecs = 60) {
    Stop();
    if (home.empty()) {
      char tmpl[] = "/tmp/velk-cluster-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return false;
      home_ = tmpl;
      ownHome_ = true;
    } else {
      home_ = home;
      ownHome_ = false;
    }
    std::vector<std::string> argv = {Binary(), "--home", home_};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    const std::string log = home_ + "/cluster.log";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) dup2(fd, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) return false;
    std::string line;
    if (!ReadLine(&line, waitSecs * 1000) || line.rfind("PORT ", 0) != 0) {
      Stop();
      return false;
    }
    ready_ = line;
    std::stringstream ss(line);
    std::string w;
    while (ss >> w) {
      if (w.rfind("cldb=", 0) == 0) cldbPorts_ = Ports(w.substr(5));
      if (w.rfind("fs=", 0) == 0) {
        fsPorts_ = Ports(w.substr(3));
        fsIp_ = w.find("127.0.0.1:") != std::string::npos ? 0x7F000001 : 0x7F000002;
      }
    }
    return !cldbPorts_.empty();
  }

  // Closes the control channel (the cluster stops), waits briefly, then kills.
  void Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int st = 0;
      bool gone = false;
      for (int i = 0; i < 300 && !gone; i++) {
        gone = waitpid(pid_, &st, WNOHANG) == pid_;
        if (!gone) usleep(10000);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (ownHome_ && home_.rfind("/tmp/velk-cluster-", 0) == 0) {
      std::string cmd = "rm -rf '" + home_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
    ownHome_ = false;
    cldbPorts_.clear();
    fsPorts_.clear();
  }

  // Kills the parent at once (its servers die with it), as a crash would.
  void KillParent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // One control line ("<target> <command>"); the answer line, or "ERR timeout".
  std::string Control(const std::string& line, int waitMs = 20000) {
    if (in_ < 0) return "ERR not running";
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "ERR write";
    std::string answer;
    if (!ReadLine(&answer, waitMs)) return "ERR timeout";
    return answer;
  }
  bool Ok(const std::string& line) { return Control(line).rfind("OK", 0) == 0; }

  // Calls per procedure of one server ("fs0", "cldb1"); "calls", "in" and "out"
  // are the totals (calls, request and reply bytes).
  std::map<std::string, uint64_t> Counters(const std::string& target) {
    std::map<std::string, uint64_t> m;
    std::stringstream ss(Control(target + " counters"));
    std::string w;
    ss >> w;
    if (w != "OK") return m;
    while (ss >> w) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) m[w.substr(0, eq)] = std::strtoull(w.c_str() + eq + 1, 0, 10);
    }
    return m;
  }
  uint64_t Calls(const std::string& target, int proc) {
    auto m = Counters(target);
    auto it = m.find(std::to_string(proc));
    return it == m.end() ? 0 : it->second;
  }

  const std::string& home() const { return home_; }
  // The C API's settings under the home (hadoop/hadoop-0.20.2/conf/core-site.xml):
  // the working directory "/" and the further <property> elements given.
  bool WriteCoreSite(const std::string& moreProperties = "") const {
    const std::string conf = home_ + "/hadoop/hadoop-0.20.2/conf";
    std::error_code ec;
    std::filesystem::create_directories(conf, ec);
    std::ofstream f(conf + "/core-site.xml");
    f << "<configuration><property><name>fs.velk.working.dir</name><value>/</value></property>"
      << moreProperties << "</configuration>";
    return !ec && static_cast<bool>(f);
  }
  const std::string& readyLine() const { return ready_; }
  const std::vector<uint16_t>& cldbPorts() const { return cldbPorts_; }
  const std::vector<uint16_t>& fsPorts() const { return fsPorts_; }
  uint32_t fsIp() const { return fsIp_; }  // host order
  static constexpr uint32_t kCldbIp = 0x7F000002;
  pid_t pid() const { return pid_; }

 private:
  static std::vector<uint16_t> Ports(const std::string& list) {
    std::vector<uint16_t> v;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
      size_t c = item.rfind(':');
      if (c != std::string::npos)
        v.push_back(static_cast<uint16_t>(std::atoi(item.c_str() + c + 1)));
    }
    return v;
  }
  bool ReadLine(std::string* line, int waitMs) {
    line->clear();
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      int n = poll(&p, 1, waitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char c;
      ssize_t r = read(out_, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r != 1) return false;
      if (c == '\n') return true;
      *line += c;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string home_, ready_;
  bool ownHome_ = false;
  std::vector<uint16_t> cldbPorts_, fsPorts_;
  uint32_t fsIp_ = 0x7F000002;
};

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_TESTCLUSTER_H_
