// What the C API's files share: the builder and open-file records behind the
// public header's opaque types, the process-wide state of the C API, and the
// argument-error helper every exported function uses.
#ifndef VELK_HDFS_HDFS_INTERNAL_H_
#define VELK_HDFS_HDFS_INTERNAL_H_

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/trace.h"
#include "hdfs/hdfs_settings.h"
#include "velk/hdfs.h"

struct hdfsBuilderConfOpt {
  hdfsBuilderConfOpt* next;
  const char* key;
  const char* val;
};

struct hdfsBuilder {
  int32_t forceNewInstance;
  const char* nn;
  tPort port;
  const char* kerbTicketCachePath;
  const char* userName;
  hdfsBuilderConfOpt* opts;
};

enum hdfsStreamType { UNINITIALIZED = 0, INPUT_STREAM = 1, OUTPUT_STREAM = 2 };

struct hdfsFile_internal {
  void* file;  // the InodePlus of the open file
  hdfsStreamType type;
  int32_t flags;
};

namespace velk::fs::hdfs {

// The settings the first connect read (written only under the initialisation
// mutex, before any client exists).
Settings& settings();
// Writer threads for the first initialisation (hdfsSetThreads); 0: not set.
extern std::atomic<int32_t> hdfsNumWriterThreads;
// Mount mode of the first initialisation: true after hdfsSetRpcTimeout(0).
extern std::atomic<bool> needHardMount;

// An argument error: the message at level Err in the API's module, errno
// EINVAL. Returns `fail` so callers can write `return BadArg(..., -1)`.
template <class T>
T BadArg(const char* msg, T fail) {
  constexpr uint16_t kFile = FileId::HdfsApi;
  VELK_GTRACE(LibHdfsApi, Err, "%s", msg);
  errno = EINVAL;
  return fail;
}

// Saturates a 64-bit size into a tSize.
inline tSize SaturateSize(uint64_t v) {
  return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<tSize>(v);
}

}  // namespace velk::fs::hdfs

#endif  // VELK_HDFS_HDFS_INTERNAL_H_
