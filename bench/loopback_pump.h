// The loopback floors of the benchmarks: what moving bytes costs with no
// engine at all (raw: one blocking connection per client thread, a thread per
// connection on the server) and with one multiplexed connection (shared: all
// client threads hand their frames to one I/O thread that writes all queued
// frames with one writev; the server answers every frame it has read with one
// write). Both servers run in a child process (PumpProcess) that dies with its
// parent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::bench {

inline bool ReadAll(int s, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(s, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int s, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = write(s, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline int ListenLoopback(int* port, uint32_t ip = INADDR_LOOPBACK) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  listen(s, 128);
  return s;
}

inline int ConnectLoopback(int port, uint32_t ip = INADDR_LOOPBACK) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

inline void SetNonBlocking(int s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }

inline uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

inline uint64_t CpuUsOfThisProcess() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Output waiting for a non-blocking socket: whole iovecs, the first one
// possibly half written.
struct PendingOut {
  std::vector<iovec> v;
  size_t first = 0;
  bool empty() const { return first == v.size(); }
  void Add(const void* p, size_t n) {
    if (n > 0) v.push_back({const_cast<void*>(p), n});
  }
  // false on a hard error.
  bool Flush(int s) {
    while (!empty()) {
      int cnt = static_cast<int>(std::min<size_t>(v.size() - first, IOV_MAX));
      ssize_t n = writev(s, &v[first], cnt);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      size_t left = static_cast<size_t>(n);
      while (left > 0 && left >= v[first].iov_len) left -= v[first++].iov_len;
      if (left > 0) {
        v[first].iov_base = static_cast<char*>(v[first].iov_base) + left;
        v[first].iov_len -= left;
      }
    }
    v.clear();
    first = 0;
    return true;
  }
};

// The raw floor's server, one thread per connection. Each exchange is [u8
// op][u32 len] and then: 'e' len bytes in, [u32 len] and the same bytes out;
// 'w' len bytes in, a 4-byte acknowledgement out; 'r' len bytes out.
inline void RawServe(int c) {
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buf(131072);
  for (;;) {
    char hdr[5];
    if (!ReadAll(c, hdr, 5)) break;
    uint32_t n;
    std::memcpy(&n, hdr + 1, 4);
    if (n > buf.size()) buf.resize(n);
    bool ok = true;
    if (hdr[0] == 'e') {
      ok = ReadAll(c, buf.data(), n) && WriteAll(c, &n, 4) && WriteAll(c, buf.data(), n);
    } else if (hdr[0] == 'w') {
      ok = ReadAll(c, buf.data(), n) && WriteAll(c, &n, 4);
    } else if (hdr[0] == 'r') {
      ok = WriteAll(c, buf.data(), n);
    } else {
      ok = false;
    }
    if (!ok) break;
  }
  close(c);
}

// The shared floor's server: frames are [u32 id][u32 len][len bytes]; every
// frame read is answered with the same frame, all answers of one read in one
// write.
inline void SharedServe(int c) {
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetNonBlocking(c);
  std::vector<char> in(1 << 20);
  size_t have = 0;
  std::string out;
  size_t outPos = 0;
  for (;;) {
    pollfd p{c, static_cast<short>(POLLIN | (outPos < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
    bool eof = false;
    for (;;) {
      if (have == in.size()) in.resize(in.size() * 2);
      ssize_t n = read(c, in.data() + have, in.size() - have);
      if (n == 0) eof = true;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (eof) break;
    size_t pos = 0;
    while (have - pos >= 8) {
      uint32_t len;
      std::memcpy(&len, in.data() + pos + 4, 4);
      if (have - pos < 8u + len) {
        if (in.size() < 8u + len) in.resize(8u + len);
        break;
      }
      out.append(in.data() + pos, 8u + len);
      pos += 8u + len;
    }
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    while (outPos < out.size()) {
      ssize_t n = write(c, out.data() + outPos, out.size() - outPos);
      if (n <= 0) break;
      outPos += static_cast<size_t>(n);
    }
    if (outPos == out.size()) {
      out.clear();
      outPos = 0;
    }
  }
  close(c);
}

inline void AcceptLoop(int ls, void (*serve)(int)) {
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c).detach();
  }
}

// The one multiplexed connection of the shared floor and its I/O thread.
class SharedConnection {
 public:
  struct Call {
    uint32_t id = 0;
    uint32_t hdr[2] = {};
    const char* data = nullptr;
    uint32_t len = 0;
    char* back = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };

  bool Start(int port, uint32_t ip = INADDR_LOOPBACK) {
    sock_ = ConnectLoopback(port, ip);
    if (sock_ < 0) return false;
    SetNonBlocking(sock_);
    efd_ = eventfd(0, EFD_NONBLOCK);
    std::thread([this] { Loop(); }).detach();
    return true;
  }

  Call* NewCall() {
    auto* c = new Call();
    c->id = numCalls_.fetch_add(1);
    calls_[c->id].store(c);
    return c;
  }

  // One blocking call: hands the frame to the I/O thread and waits for its reply.
  void Run(Call* c) {
    c->done = false;
    c->hdr[0] = c->id;
    c->hdr[1] = c->len;
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      wake = queue_.empty();
      queue_.push_back(c);
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t n = write(efd_, &one, sizeof one);
      (void)n;
    }
    std::unique_lock<std::mutex> g(c->m);
    c->cv.wait(g, [c] { return c->done; });
  }

 private:
  void Loop() {
    std::vector<Call*> taken;
    std::vector<char> in(1 << 16);
    size_t have = 0;
    Call* cur = nullptr;  // a reply whose data are being read
    size_t curGot = 0;
    for (;;) {
      pollfd p[2] = {{sock_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                     {efd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        uint64_t v;
        ssize_t n = read(efd_, &v, sizeof v);
        (void)n;
        {
          std::lock_guard<std::mutex> g(mu_);
          taken.swap(queue_);
        }
        for (Call* c : taken) {
          out_.Add(c->hdr, sizeof c->hdr);
          out_.Add(c->data, c->len);
        }
        taken.clear();
      }
      out_.Flush(sock_);
      // Replies: headers through the buffer, data straight into the caller's
      // buffer once the buffer has none left.
      for (;;) {
        if (cur != nullptr && have == 0) {
          ssize_t n = read(sock_, cur->back + curGot, cur->len - curGot);
          if (n <= 0) break;
          curGot += static_cast<size_t>(n);
        } else {
          ssize_t n = read(sock_, in.data() + have, in.size() - have);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
        size_t pos = 0;
        for (;;) {
          if (cur != nullptr) {
            size_t take = std::min(have - pos, cur->len - curGot);
            std::memcpy(cur->back + curGot, in.data() + pos, take);
            pos += take;
            curGot += take;
            if (curGot < cur->len) break;
            Finish(cur);
            cur = nullptr;
          }
          if (have - pos < 8) break;
          uint32_t h[2];
          std::memcpy(h, in.data() + pos, 8);
          pos += 8;
          cur = calls_[h[0] % kMaxCalls].load();
          curGot = 0;
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
      }
    }
  }
  static void Finish(Call* c) {
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_one();
  }

  int sock_ = -1;
  int efd_ = -1;
  std::mutex mu_;
  std::vector<Call*> queue_;
  static constexpr int kMaxCalls = 256;  // client threads
  std::atomic<uint32_t> numCalls_{0};
  std::atomic<Call*> calls_[kMaxCalls] = {};
  PendingOut out_;
};

// Starts the raw and shared floors' servers in this process on loopback
// address ip: their ports.
inline void StartPumps(uint32_t ip, int* rawPort, int* sharedPort) {
  int rawLs = ListenLoopback(rawPort, ip);
  int sharedLs = ListenLoopback(sharedPort, ip);
  std::thread(AcceptLoop, rawLs, RawServe).detach();
  std::thread(AcceptLoop, sharedLs, SharedServe).detach();
}

// A child process that runs childMain(ctl) and dies with its parent (also
// when the parent is killed or exits early). Fork it before the parent starts
// threads.
class PumpProcess {
 public:
  // The parent's end of the control socket pair, or -1 when the fork failed.
  int Start(const std::function<void(int ctl)>& childMain) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      close(sv[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);  // the parent died before the line above
      childMain(sv[1]);
      _exit(0);
    }
    close(sv[1]);
    if (pid_ < 0) {
      close(sv[0]);
      return -1;
    }
    ctl_ = sv[0];
    return ctl_;
  }
  ~PumpProcess() { Stop(); }
  void Stop() {
    if (ctl_ >= 0) close(ctl_);
    ctl_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
};

}  // namespace velk::bench
