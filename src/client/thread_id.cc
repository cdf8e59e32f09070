#include "client/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace velk::fs {

uint64_t GetMyThreadId() {
  // A thread_local is the thread-specific key with its once-guard built in.
  static thread_local uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return tid;
}

}  // namespace velk::fs
