#include "common/stats.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

namespace velk::fs {

namespace {
Stats ss{};

// A segment that keeps coming back under the key after being removed (someone
// else recreating it) is not fought over for ever.
constexpr int kMaxRecreate = 8;

void* Attach(int shmid) {
  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    printf("shmat: could not attach, errno %d\n", errno);
    fflush(stdout);
    return nullptr;
  }
  return addr;
}

void* ShmgetFailed(int key, int err) {
  printf("***shmget failed, key %d, errno %d\n", key, err);
  fflush(stdout);
  return nullptr;
}
}  // namespace

Stats* serverStats = &ss;

void* Stats::CreateShm(int key, int size) {
  if (size <= 0) return ShmgetFailed(key, EINVAL);
  for (int attempt = 0; attempt < kMaxRecreate; attempt++) {
    int shmid = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0666);
    if (shmid >= 0) return Attach(shmid);
    // The segment exists but not for us to read and write: open it without
    // asking for access, remove it, and create it anew.
    int old = shmget(key, static_cast<size_t>(size), IPC_CREAT);
    if (old < 0) return ShmgetFailed(key, errno);
    if (shmctl(old, IPC_RMID, nullptr) != 0) {
      // Not ours to remove (another user's): retrying could never succeed.
      printf("***shmctl IPC_RMID failed, key %d, errno %d\n", key, errno);
      fflush(stdout);
      return nullptr;
    }
  }
  return ShmgetFailed(key, EEXIST);
}

void* Stats::AttachShm(int key, int size) {
  if (size < 0) return ShmgetFailed(key, EINVAL);
  int shmid = shmget(key, static_cast<size_t>(size), 0);
  if (shmid < 0) return ShmgetFailed(key, errno);
  return Attach(shmid);
}

}  // namespace velk::fs
