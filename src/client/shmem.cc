/*
 * Sets up a System V shared-memory segment and hands out its pages from a private stack of page
 * numbers. Init makes the segment, gives it the daemon group read from the configuration, and
 * publishes the pool only after every system call has succeeded. Takes pop numbers and turn them
 * into addresses from base_; returns check the address and push its number back, both under mtx_.
 * The address helpers read base_ and numPages_ without the lock, so Init must finish before other
 * threads use the pool.
 */
#include "client/shmem.h"

#include <errno.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_check.h"

namespace velk::fs {

Shmem& shmem = *new Shmem;

Shmem::~Shmem() {
  if (base_ != nullptr) shmdt(base_);
}

namespace {

// Undoes a partly made segment: detach when attached, then remove.
void Abandon(int shmid, void* base) {
  if (base != nullptr) shmdt(base);
  // When Init has already marked the segment, the detach above may have destroyed it; this call
  // then fails, and the result is ignored on purpose.
  shmctl(shmid, IPC_RMID, nullptr);
}

int GroupId(const std::string& name) {
  long sz = sysconf(_SC_GETGR_R_SIZE_MAX);
  size_t len = sz > 0 ? static_cast<size_t>(sz) : 1024;
  for (;;) {
    std::string buf(len, '\0');
    group grp;
    group* res = nullptr;
    int rc = getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &res);
    // ERANGE means the buffer was too small, so it doubles, up to 1 MiB. After that, as for an
    // unknown group, the result is 0.
    if (rc == ERANGE && len < (1u << 20)) {
      len *= 2;
      continue;
    }
    if (rc != 0 || res == nullptr) return 0;
    return static_cast<int>(res->gr_gid);
  }
}

}  // namespace

int GetVelkGidFromFile(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (fp == nullptr) return 0;
  int gid = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), fp) != nullptr) {
    // Pieces split at '=' and newline, as the file has always been read.
    std::string text(line);
    // For "velk.daemon.group=velk" the cut is at 17 and the value runs from 18 to the newline.
    // Spaces are not trimmed, so a blank before '=' makes a different key. The first matching line
    // decides, even when its value is empty.
    size_t cut = text.find_first_of("=\n");
    std::string key = text.substr(0, cut);
    if (key.empty()) continue;
    if (key != "velk.daemon.group") continue;
    std::string value;
    if (cut != std::string::npos) {
      size_t from = text.find_first_not_of("=\n", cut);
      if (from != std::string::npos) {
        size_t to = text.find_first_of("=\n", from);
        value = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
      }
    }
    if (!value.empty()) gid = GroupId(value);
    break;
  }
  std::fclose(fp);
  return gid;
}

int GetVelkGid() {
  const char* home = std::getenv("VELK_HOME");
  std::string path = home != nullptr ? home : "/opt/velk";
  path += "/conf/daemon.conf";
  return GetVelkGidFromFile(path);
}

int Shmem::Init(int numPages) {
  if (numPages <= 0) {
    numPages_ = 0;
    base_ = nullptr;
    avail_.clear();
    return 0;
  }
  // 262143 pages are 2147475456 bytes; one more would reach 2^31.
  if (numPages > kMaxPages) return EINVAL;
  size_t size = static_cast<size_t>(numPages) * kPageSize;
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    // errno is saved first, because printing and cleaning up can change it.
    int e = errno;
    std::fprintf(stderr, "Failed to create shared memory, %s(%d)\n", std::strerror(e), e);
    return e;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    std::fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", id, e);
    Abandon(id, nullptr);
    return e;
  }
  // This must follow the attach: a segment marked with nobody attached vanishes at once. On Linux
  // the id still works for the calls below while the attachment lasts.
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    int e = errno;
    std::fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", id, e);
    Abandon(id, addr);
    return e;
  }
  shmid_ds ds;
  // IPC_SET also writes the owner, so the current values are read first and only group and mode
  // are changed.
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    int e = errno;
    std::fprintf(stderr, "Failed shm-stat for shmid %d, %s error %d\n", id, std::strerror(e), e);
    Abandon(id, addr);
    return e;
  }
  ds.shm_perm.gid = static_cast<gid_t>(GetVelkGid());
  ds.shm_perm.mode = 0660;
  if (shmctl(id, IPC_SET, &ds) != 0) {
    int e = errno;
    std::fprintf(stderr, "Failed shm-set for shmid %d, %s error %d\n", id, std::strerror(e), e);
    Abandon(id, addr);
    return e;
  }
  std::lock_guard<std::mutex> lk(mtx_);
  shmid_ = id;
  base_ = static_cast<uint8_t*>(addr);
  numPages_ = numPages;
  avail_.clear();
  avail_.reserve(static_cast<size_t>(numPages));
  for (int i = 0; i < numPages; i++) avail_.push_back(static_cast<uint32_t>(i));
  return 0;
}

bool Shmem::Contains(const void* p) const {
  auto* b = static_cast<const uint8_t*>(p);
  return base_ != nullptr && b >= base_ && b < base_ + static_cast<size_t>(numPages_) * kPageSize;
}

uint32_t Shmem::OffsetOf(const void* p) const {
  // No range check: the address must lie in the segment. PushLocked therefore tests Contains
  // first.
  return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base_);
}

int Shmem::PageIndex(const void* page) const {
  return static_cast<int>(OffsetOf(page) / kPageSize);
}

int Shmem::NumFree() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return static_cast<int>(avail_.size());
}

void Shmem::PushLocked(void* page) {
  // The caller holds mtx_. An address inside a page, not at its start, is refused too.
  VELK_CLIENT_CHECK(Contains(page) && OffsetOf(page) % kPageSize == 0);
  avail_.push_back(OffsetOf(page) / kPageSize);
}

int Shmem::AllocIov(iovec* iov, int n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lk(mtx_);
  // The count is checked before anything is popped, so a failed take leaves the stack as it was.
  // The nulled bases make a later FreeIov on the array do nothing.
  if (avail_.size() < static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) iov[i].iov_base = nullptr;
    return 0;
  }
  // After Init(4), a take of two gives pages 3 and 2. FreeIov pushes them back in that order, so
  // page 2 is the next one out. Pages are not cleared in between.
  for (int i = 0; i < n; i++) {
    uint32_t page = avail_.back();
    avail_.pop_back();
    iov[i].iov_base = base_ + static_cast<size_t>(page) * kPageSize;
    iov[i].iov_len = kPageSize;
  }
  return n;
}

void Shmem::FreeIov(iovec* iov, int niov) {
  std::lock_guard<std::mutex> lk(mtx_);
  for (int i = 0; i < niov && iov[i].iov_base != nullptr; i++) {
    PushLocked(iov[i].iov_base);
    iov[i].iov_base = nullptr;
  }
}

void* Shmem::AllocPage() {
  std::lock_guard<std::mutex> lk(mtx_);
  if (avail_.empty()) return nullptr;
  uint32_t page = avail_.back();
  avail_.pop_back();
  return base_ + static_cast<size_t>(page) * kPageSize;
}

void Shmem::FreePage(void* page) {
  if (page == nullptr) return;
  std::lock_guard<std::mutex> lk(mtx_);
  PushLocked(page);
}

}  // namespace velk::fs
