// Runs a test server (the RPC test server, velk-testcluster, a wire relay) in
// its own process: the child prints "PORT <n>" (and " ONC <m>" for the RPC test
// server's ONC port) on its first line of standard output, and exits when its
// standard input closes.
#ifndef VELK_TESTS_TESTUTIL_CHILD_PROCESS_H_
#define VELK_TESTS_TESTUTIL_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velk::testutil {

class ChildProcess {
 public:
  // Runs argv (argv[0] is the program's path); returns the port it prints, or 0
  // when it did not start. Standard error goes to errPath when given.
  int Start(const std::vector<std::string>& argv, const std::string& errPath = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (!errPath.empty()) {
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) dup2(fd, 2);
      }
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) != 0) return 0;
    port_ = std::atoi(line.c_str() + 5);
    size_t onc = line.find(" ONC ");
    if (onc != std::string::npos) oncPort_ = std::atoi(line.c_str() + onc + 5);
    return port_;
  }
  // Closes the child's standard input and waits for it to exit, up to
  // graceSeconds, then kills it. Returns its exit status, or -1 when it was
  // killed or ended by a signal.
  int Stop(int graceSeconds = 20) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return -1;
    int st = 0;
    for (int i = 0; i < graceSeconds * 100; i++) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(10000);
    }
    Kill();
    return -1;
  }
  // Kills the child at once (a server that dies).
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  ~ChildProcess() { Stop(2); }
  int port() const { return port_; }
  int oncPort() const { return oncPort_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int oncPort_ = 0;
};

}  // namespace velk::testutil

#endif  // VELK_TESTS_TESTUTIL_CHILD_PROCESS_H_
