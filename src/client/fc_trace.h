// The file client's one trace call: module Client, the calling kernel thread as
// the entry's id. A call whose level is above the module's level costs one
// table lookup and evaluates no argument.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "common/trace.h"

namespace velk::fs {

// Source file ids of the file client's own files (the client range of the
// trace file table).
namespace ClientFileId {
enum : uint16_t {
  Identity = 300,
  ClientInit = 301,
  Retry = 302,
  Attributes = 303,
  PathResolve = 304,
  PagePool = 305,
  VelClient = 306,
  ReadWrite = 307,
  Namespace = 308,
};
}

inline uint64_t ClientThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

inline bool ClientTraceOn(uint8_t level) {
  return level <= ModuleInfo[Module::Client].level.load(std::memory_order_relaxed);
}

}  // namespace velk::fs

#define VCLNT_TRACE(fileId, level, ...)                                          \
  do {                                                                           \
    if (::velk::fs::ClientTraceOn(level)) {                                      \
      ::velk::fs::GT.Gtrace(fileId, __LINE__, ::velk::fs::Module::Client, level, \
                            ::velk::fs::ClientThreadId(), __VA_ARGS__);          \
    }                                                                            \
  } while (0)
