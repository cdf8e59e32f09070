// The two loops of the endpoint (the RPC thread's epoll loop of queue 1 and the
// accept thread) and the registration of sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ip_port.h"
#include "common/trace.h"
#include "rpc/server.h"

namespace velk::fs {

namespace {
// Packs what an event must bring back: the port in the top 16 bits, the descriptor in the low 32.
// Socket 7 on port 8080 (0x1F90) gives 0x1F90000000000007. The cast through uint32_t keeps a
// negative descriptor from spreading its sign into the port; HandleEvent takes the word apart
// again.
uint64_t Word(int sock, uint16_t port) {
  return (static_cast<uint64_t>(port) << 48) | static_cast<uint32_t>(sock);
}

// On failure the socket is already closed when this returns false, so callers just return and must
// not close it again.
bool SetNonBlocking(int sock) {
  int fl = fcntl(sock, F_GETFL);
  if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) != 0) {
    VELK_TRACE(RPC, Err, "error, O_NONBLOCK failed, %d\n", errno);
    close(sock);
    return false;
  }
  return true;
}

// A failure is only traced, and callers carry on. EPOLL_CTL_MOD replaces the whole registration,
// so a caller that modifies must pass the full event mask and the port again, not just the change.
void Ctl(int epfd, int op, int sock, uint32_t events, uint16_t port, const char* what) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Word(sock, port);
  if (epoll_ctl(epfd, op, sock, &ev) != 0)
    VELK_TRACE(RPC, Err, "%s: %s\n", what, std::strerror(errno));
}

// The kernel reports EPOLLERR and EPOLLHUP even when not asked; EPOLLRDHUP, the peer closing its
// sending side, comes only when requested.
constexpr uint32_t kHup = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
}  // namespace

void RpcServer::AddSocketToListen(int sock) {
  if (!SetNonBlocking(sock)) return;
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "epoll-ctl-add pollin for listen %d\n", sock);
  // Level-triggered, unlike connected sockets: connections left in the backlog when Accept returns
  // early are reported again. The port is 0 because the accept thread finds it through the
  // socket's slot.
  Ctl(epollAcceptFd_, EPOLL_CTL_ADD, sock, EPOLLIN | kHup, 0, "epoll-ctl-add pollin for listen");
}

void RpcServer::RemoveSocketFromListen(int sock) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "Removed socket from listen %d\n", sock);
  close(sock);
}

void RpcServer::AddSocketToConnect(int sock, uint16_t srcPort) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "epoll-ctl-add pollout for connect %d\n", sock);
  // Level-triggered while connecting; writability or an error tells how the connect ended.
  // MarkSocketConnected then switches to edge-triggered reading and drops EPOLLOUT, which would
  // otherwise keep firing on an idle socket.
  Ctl(epollFd_, EPOLL_CTL_ADD, sock, EPOLLIN | EPOLLOUT | kHup, srcPort,
      "epoll-ctl-add pollout for connect");
}

// Returns the result of epoll_ctl instead of going through Ctl, so the caller can react when the
// switch fails.
int RpcServer::MarkSocketConnected(int sock, uint16_t srcPort) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "epoll-ctl-mod pollin markconnected %d\n", sock);
  epoll_event ev{};
  ev.events = EPOLLET | EPOLLIN | kHup;
  ev.data.u64 = Word(sock, srcPort);
  int r = epoll_ctl(epollFd_, EPOLL_CTL_MOD, sock, &ev);
  if (r != 0)
    VELK_TRACE(RPC, Err, "epoll-ctl-mod pollin markconnected: %s\n", std::strerror(errno));
  return r;
}

void RpcServer::AddSocketToWrite(int sock, bool keepRead, uint16_t srcPort) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "epoll-ctl-mod pollin/out addwrite %d\n", sock);
  Ctl(epollFd_, EPOLL_CTL_MOD, sock,
      EPOLLET | EPOLLOUT | kHup | (keepRead ? static_cast<uint32_t>(EPOLLIN) : 0u), srcPort,
      "epoll-ctl-mod pollin/out addwrite");
}

void RpcServer::RemoveSocketFromWrite(int sock, bool keepRead, uint16_t srcPort) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "epoll-ctl-mod pollin rmwrite %d\n", sock);
  Ctl(epollFd_, EPOLL_CTL_MOD, sock,
      EPOLLET | kHup | (keepRead ? static_cast<uint32_t>(EPOLLIN) : 0u), srcPort,
      "epoll-ctl-mod pollin rmwrite");
}

void RpcServer::StopReadNotify(int sock, bool keepWrite, uint16_t srcPort) {
  if (trace_.load() > 4) VELK_TRACE(RPC, Err, "stop-read-notify %d\n", sock);
  // With keepWrite false the mask is empty, which still lets EPOLLERR and EPOLLHUP through but no
  // longer EPOLLRDHUP, so a peer's half-close goes unreported until reading resumes.
  Ctl(epollFd_, EPOLL_CTL_MOD, sock, keepWrite ? (EPOLLET | EPOLLOUT | kHup) : 0u, srcPort,
      "epoll-ctl-mod pollin/out stop-read-notify");
}

void RpcServer::ResumeReadNotify(int sock, bool keepWrite, uint16_t srcPort) {
  // Modifying the registration makes the kernel test readiness anew, so bytes that arrived while
  // reading was stopped raise an event although the socket is edge-triggered.
  Ctl(epollFd_, EPOLL_CTL_MOD, sock,
      EPOLLET | EPOLLIN | kHup | (keepWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u), srcPort,
      "epoll-ctl-mod pollin/out resume-read-notify");
}

void RpcServer::AddOncSocketToListen(int sock) {
  if (!SetNonBlocking(sock)) return;
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // AcceptNewConnection passes an accepted connection here, not a listening socket, so it joins
  // the RPC thread's epoll set.
  Ctl(epollFd_, EPOLL_CTL_ADD, sock, EPOLLET | EPOLLIN | kHup, portONC_.load(),
      "epoll-ctl-add pollin for ONC listen");
}

// Takes over the socket: it ends up registered with the RPC thread's epoll set or closed. This
// runs on the accept thread, and registration is the hand-over to the RPC thread.
void RpcServer::AcceptNewConnection(int sock, uint16_t srcPort, const uint32_t* acceptPrefix,
                                    const uint8_t* acceptShift, int n) {
  const uint16_t onc = portONC_.load();
  if (onc != 0 && srcPort == onc) {
    // A first prefix of 0 means the subnet list is empty, and then the ONC port takes peers from
    // anywhere.
    if (acceptPrefix != nullptr && n > 0 && acceptPrefix[0] != 0) {
      uint32_t ip = RpcBinding::GetPeerIp(sock);
      if (!IpInGivenSubnets(ip, acceptPrefix, acceptShift, n)) {
        if (trace_.load() > 0) {
          VELK_TRACE(RPC, Err, "Closing ONC request from unmatched ip %x\n", ip);
        }
        close(sock);
        return;
      }
    }
    AddOncSocketToListen(sock);
    return;
  }
  if (!SetNonBlocking(sock)) return;
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Ctl(epollFd_, EPOLL_CTL_ADD, sock, EPOLLET | EPOLLIN | kHup, srcPort,
      "epoll-ctl-add pollin for listen");
}

// Drains the backlog until accept4 would block, which relies on AddSocketToListen having made the
// listening socket non-blocking. Other errors also return; the level-triggered registration brings
// the loop back if connections remain. A rejected peer is closed and the loop goes on to the next.
void RpcServer::Accept(int listenSock, uint16_t port, const uint32_t* acceptPrefix,
                       const uint8_t* acceptShift) {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int s = accept4(listenSock, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        VELK_TRACE(RPC, Err, "Accept error %d\n", errno);
      }
      return;
    }
    uint32_t ip = ntohl(a.sin_addr.s_addr);
    // The ONC port has its own restriction (AcceptNewConnection).
    if (listenSock != sockONC_.load() && !InWhiteList(ip)) {
      if (trace_.load() > 0) {
        VELK_TRACE(RPC, Err, "Not in white-list, rejecting %s\n",
                   IpPort(ip, ntohs(a.sin_port)).c_str());
      }
      close(s);
      continue;
    }
    if (trace_.load() > 0) VELK_TRACE(RPC, Err, "Accept on %d: newsock %d\n", listenSock, s);
    RpcBinding::StartKeepalive(s);
    AcceptNewConnection(s, port, acceptPrefix, acceptShift,
                        acceptPrefix != nullptr ? MaxSubnets : 0);
  }
}

void RpcServer::Run(bool /*forever*/) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // Without this, writing to a connection the peer has closed would kill the process; ignored, the
  // write fails with EPIPE instead.
  sigaction(SIGPIPE, &sa, nullptr);
  // Either a new thread becomes the RPC thread and the caller serves the dispatch queues, or the
  // caller itself becomes the RPC thread and stays in Runner, which does not return.
  if (separateRpcThread_) {
    pthread_create(&mytid_, nullptr, ThreadMain, this);
    g_Dispatch.Dispatch(false);
    return;
  }
  mytid_ = pthread_self();
  ThreadMain(this);
}

void* RpcServer::ThreadMain(void* arg) {
  auto* s = static_cast<RpcServer*>(arg);
  pthread_create(&s->acceptTid_, nullptr, AcceptThreadMain, s);
  s->Runner();
  return nullptr;
}

void* RpcServer::AcceptThreadMain(void* arg) {
  static_cast<RpcServer*>(arg)->AcceptRequests();
  return nullptr;
}

void RpcServer::AcceptRequests() {
  epoll_event events[MaxEvents];
  uint32_t acceptPrefix[MaxSubnets] = {};
  uint8_t acceptShift[MaxSubnets] = {};
  for (;;) {
    // Refreshed before each wait, so all connections of one batch of events are judged by the same
    // subnet list.
    TakeAcceptSubnets(acceptPrefix, acceptShift);
    int n = epoll_wait(epollAcceptFd_, events, MaxEvents, -1);
    if (n < 0) {
      if (errno != EINTR) {
        VELK_TRACE(RPC, Err, "*** epoll on accept thread failed %d, error %d %s\n", n, errno,
                   std::strerror(errno));
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      int sock = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
      uint32_t ev = events[i].events;
      int slot = IsListenSocket(sock);
      if (ev & kHup) {
        if (trace_.load() > 2) VELK_TRACE(RPC, Err, "Pollerr: sock %d, err %x\n", sock, ev);
        close(sock);
        if (slot >= 0) {
          // The descriptor is closed and its number may be reused at once, so the slot is cleared
          // before Listen opens a replacement on the same port.
          socks_[slot] = -1;
          Listen(ports_[slot], false, slot);
        } else if (sock == sockONC_.load()) {
          sockONC_.store(-1);
          Listen(portONC_.load(), true, 0);
        }
        continue;
      }
      if (ev & EPOLLIN) {
        if (slot >= 0) {
          Accept(sock, ports_[slot], acceptPrefix, acceptShift);
        } else if (sock == sockONC_.load()) {
          Accept(sock, portONC_.load(), acceptPrefix, acceptShift);
        }
      }
    }
  }
}

// Handles one event on the RPC thread. A hang-up is settled first and ends the handling; otherwise
// writing goes before reading. Handlers can close the connection, so it is looked up again after
// them before the socket is used further.
void RpcServer::HandleEvent(uint64_t word, uint32_t ev) {
  int sock = static_cast<int>(static_cast<uint32_t>(word));
  uint16_t srcPort = static_cast<uint16_t>(word >> 48);
  // The wake-up descriptor carries no work itself; what was posted is taken by Dispatch at the
  // start of Runner's next pass.
  if (sock == wakeupFd_) {
    ClearPoke();
    return;
  }
  int trace = trace_.load();
  if (ev & EPOLLIN) {
    // New bytes: the read-ahead may read the socket again (to its end when the
    // peer has hung up).
    if (RpcConnection* c = RpcBinding::LookupConnection(sock)) {
      c->raDry_ = false;
      if (ev & kHup) c->raHup_ = true;
    }
  }
  if (ev & kHup) {
    if (trace > 2) {
      VELK_TRACE(
          RPC, Err, "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n",
          sock, ev, ev & EPOLLERR, ev & EPOLLHUP, ev & EPOLLRDHUP, ev & EPOLLOUT, ev & EPOLLIN);
    }
    // Data that came with the hang-up is read first (a reply sent just before the
    // peer closed); DataArrived closes the socket itself at end of file.
    if ((ev & EPOLLIN) && !(ev & EPOLLERR)) {
      RpcConnection* before = RpcBinding::LookupConnection(sock);
      if (DataArrived(sock, srcPort) < 0) return;
      // A different connection, or none, under this number means DataArrived closed the old one;
      // going on would close a socket that is no longer this event's.
      if (before != nullptr && RpcBinding::LookupConnection(sock) != before) return;
    }
    RemoveContextForSocket(sock);
    if (RpcConnection* c = RpcBinding::LookupConnection(sock)) {
      if (c->connectState_ == RpcBinding::Connecting) {
        // A connect that failed: its own error (refused, unreachable) tells more.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len);
        c->CloseConnection(soerr != 0 ? soerr : 104, false);
        return;
      }
      c->CloseConnection(ECONNRESET, false);
    } else {
      // No connection owns this descriptor, so nothing else here would close it.
      close(sock);
    }
    return;
  }
  if (ev & EPOLLOUT) {
    if (trace > 1) {
      VELK_TRACE(RPC, Err, "Pollout: sock %d, isONC %d\n", sock,
                 srcPort != 0 && srcPort == portONC_.load());
    }
    RpcConnection* c = RpcBinding::LookupConnection(sock);
    if (c == nullptr) {
      if (trace > 2) VELK_TRACE(RPC, Err, "No binding found for sock %d\n", sock);
      RemoveContextForSocket(sock);
      close(sock);
      return;
    }
    c->NotifyReadyToWrite(0);
    // The pointers are only compared, since c may no longer be valid to read after the
    // notification.
    if (RpcBinding::LookupConnection(sock) != c) return;  // closed meanwhile
  }
  if (ev & EPOLLIN) {
    if (trace > 1) {
      VELK_TRACE(RPC, Err, "Data: sock %d, isONC %d\n", sock,
                 srcPort != 0 && srcPort == portONC_.load());
    }
    DataArrived(sock, srcPort);
  }
}

namespace {
std::atomic<int> g_busyWaitUs{-1};  // -1: not yet read from the environment
constexpr int kMaxSpinMisses = 2;   // unproductive spins in a row before the loop stops spinning

uint64_t MonoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}
}  // namespace

// Estimates idle cores from a value refreshed at most every 100 ms. With 8 cores, 3 runnable
// threads give 5 and 12 give 0. If the load cannot be read, one runnable thread is assumed, giving
// 7.
int RpcServer::FreeCores() {
  static const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  static std::atomic<int> freeCores{cores - 1};
  static std::atomic<uint64_t> nextNs{0};
  const uint64_t now = MonoNs();
  uint64_t next = nextNs.load(std::memory_order_relaxed);
  // The exchange claims the refresh before the file is read, so one thread reads it while others
  // return the cached value.
  if (now >= next && nextNs.compare_exchange_strong(next, now + 100000000u)) {
    // The fourth field of the load average: runnable threads now / all.
    int running = 1;
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[128];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (n > 0) {
        buf[n] = '\0';
        float l1, l5, l15;
        // All four fields must parse: "0.52 0.58 0.59 3/602" gives 3.
        if (std::sscanf(buf, "%f %f %f %d/", &l1, &l5, &l15, &running) != 4) running = 1;
      }
    }
    freeCores.store(cores > running ? cores - running : 0, std::memory_order_relaxed);
  }
  return freeCores.load(std::memory_order_relaxed);
}

// A negative setting is stored as 0, since -1 would make BusyWaitMicros read the environment
// again.
void RpcServer::SetBusyWaitMicros(int us) { g_busyWaitUs.store(us < 0 ? 0 : us); }

int RpcServer::BusyWaitMicros() {
  int us = g_busyWaitUs.load(std::memory_order_relaxed);
  if (us < 0) {
    const char* e = std::getenv("VELK_RPC_BUSY_WAIT_US");
    // Text that is not a number parses as 0, which turns spinning off; an unset variable gives 50.
    us = e != nullptr ? static_cast<int>(std::strtol(e, nullptr, 10)) : 50;
    if (us < 0) us = 0;
    int expected = -1;
    // Stores only if the value is still -1, so a SetBusyWaitMicros that came in between wins; the
    // reload returns whichever value stands.
    g_busyWaitUs.compare_exchange_strong(expected, us);
    us = g_busyWaitUs.load();
  }
  return us;
}

// Polls sockets and the RPC queue's inbox without sleeping. When the budget runs out, found is
// false and the result 0. With found true the result may still be 0, meaning only posted work
// came, or negative, an epoll error that Runner handles.
int RpcServer::SpinForWork(epoll_event* events, bool* found) {
  const uint64_t maxNs = static_cast<uint64_t>(BusyWaitMicros()) * 1000;
  // Twice the time after which work has been coming, within the setting.
  uint64_t budget = soonNs_ * 2;
  // The cap comes last and wins over the floor. At 50 microseconds, a soonNs_ of 3000 gives 6000,
  // raised to 10000, and 40000 gives 80000, cut to 50000; at a setting of 5 the budget is 5000.
  if (budget < 10000) budget = 10000;
  if (budget > maxNs) budget = maxNs;
  // Posts need not wake the loop while it polls its inboxes itself.
  g_Dispatch.MarkInDispatch();
  const uint64_t start = MonoNs();
  int n = 0;
  *found = false;
  for (;;) {
    n = epoll_wait(epollFd_, events, MaxEvents, 0);
    if (n != 0 || g_DispThr[GlobalDispatch::CpuQ_Rpc].HasPostedWork()) break;
    if (MonoNs() - start >= budget) return 0;
  }
  *found = true;
  const uint64_t took = MonoNs() - start;
  // A moving average in which the newest time weighs one eighth: 16000 followed by 8000 gives
  // 15000.
  soonNs_ = (soonNs_ * 7 + took) / 8;
  spinMisses_ = 0;
  return n;
}

// Each pass runs queued work, flushes the frames it produced, then spins or sleeps for events and
// handles them. The order matters: flushing before the wait keeps frames from sitting unsent while
// the thread sleeps.
void RpcServer::Runner() {
  g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  RpcBinding::RpcSlabInit();
  RpcBinding::StartCallTimer();
  // Frames chosen during a pass are written together at its end.
  RpcConnection::SetDeferWrites(true);
  epoll_event events[MaxEvents];
  bool mayNotSpin = false;
  // The last call under way has just completed: its caller is likely to send
  // its next call soon, and while the loop polls that call needs no wake-up.
  bool justCompleted = false;
  for (;;) {
    bool pending = g_Dispatch.Dispatch(true);
    int wait = -1;
    timeval sleep, now;
    if (g_Dispatch.TimeTillFirstEvent(&sleep, &now)) {
      nowSecs_ = static_cast<uint32_t>(now.tv_sec);
      // Dividing drops part of a millisecond, and the extra 10 ms make sure the timer is due on
      // waking instead of just short of it. A sleep of 1.25 s waits 1260 ms; with no timer the
      // wait stays -1, without limit.
      wait = static_cast<int>(sleep.tv_sec * 1000 + sleep.tv_usec / 1000) + 10;
    }
    RpcBinding::RecycleUnusables(nowSecs_);
    // A flush that completed work areas posted their completions.
    if (RpcConnection::FlushDeferred()) pending = true;
    if (pending) wait = 0;
    int n;
    // Sampled before the wait so that the end of the pass can tell whether the last call completed
    // during it.
    const bool inFlight = RpcBinding::WheelCount() > 0;
    // Spinning needs a reason: calls under way with fewer than two misses in a row, or a call just
    // completed and a core to spare. FreeCores is consulted only for the second.
    if (wait != 0 && !mayNotSpin && BusyWaitMicros() > 0 &&
        ((inFlight && spinMisses_ < kMaxSpinMisses) || (justCompleted && FreeCores() > 0))) {
      bool found;
      n = SpinForWork(events, &found);
      justCompleted = false;
      if (!found) {
        // Nothing came: one more pass (which takes what was posted meanwhile
        // without a wake-up) and then sleep. Only misses while calls are under
        // way count against spinning for them.
        if (inFlight) spinMisses_++;
        // Makes the next pass skip the spin and go to epoll_wait, so an idle loop does not spin
        // forever; it is cleared after that wait.
        mayNotSpin = true;
        continue;
      }
    } else {
      const uint64_t start = wait != 0 ? MonoNs() : 0;
      n = epoll_wait(epollFd_, events, MaxEvents, wait);
      if (wait != 0 && n > 0) {
        // Woken soon after going to sleep: answers come fast, spinning pays.
        const uint64_t took = MonoNs() - start;
        // Only a wait shorter than the spin limit counts, since spinning could have caught that
        // event. It also clears the misses, which lets spinning start again after it had stopped.
        if (took < static_cast<uint64_t>(BusyWaitMicros()) * 1000) {
          soonNs_ = (soonNs_ * 7 + took) / 8;
          spinMisses_ = 0;
        }
      }
    }
    mayNotSpin = false;
    g_Dispatch.MarkInDispatch();
    if (n < 0) {
      // An interrupted wait is normal and is traced only at higher levels; either way no events
      // were filled in, so the pass ends here.
      if (errno != EINTR || trace_.load() > 2) {
        VELK_TRACE(RPC, Err, "*** epoll failed %d, error %d %s\n", n, errno, std::strerror(errno));
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      uint64_t w = events[i].data.u64;
      uint32_t ev = events[i].events;
      events[i].data.u64 = 0;
      HandleEvent(w, ev);
    }
    if (inFlight && RpcBinding::WheelCount() == 0) justCompleted = true;
  }
}

}  // namespace velk::fs
