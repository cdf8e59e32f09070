// Starts the RPC test server in its own process and stops or kills it.
#ifndef VELK_TESTS_RPC_SERVER_PROCESS_H_
#define VELK_TESTS_RPC_SERVER_PROCESS_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velk::testutil {

class ServerProcess {
 public:
  // Returns the port, or 0 when the server did not start.
  int Start(int port = 0) {
    std::string arg = std::to_string(port);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(VELK_RPC_TEST_SERVER, VELK_RPC_TEST_SERVER, arg.c_str(), static_cast<char*>(nullptr));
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
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Stops the server; returns its exit status (-1 when killed by a signal).
  int Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return -1;
  }
  ~ServerProcess() { Kill(); }
  int port() const { return port_; }
  int oncPort() const { return oncPort_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int oncPort_ = 0;
};

}  // namespace velk::testutil

#endif  // VELK_TESTS_RPC_SERVER_PROCESS_H_
