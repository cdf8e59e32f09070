// The C API's builder, process settings and the functions that need no
// cluster. Connecting and the path operations are in hdfs_connect.cc,
// hdfs_files.cc, hdfs_names.cc and hdfs_blocks.cc.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "client/client_init.h"
#include "hdfs/hdfs_internal.h"

using velk::fs::hdfs::BadArg;

namespace velk::fs::hdfs {

// Built on the first call, so it is ready whatever the order of static initialisation. Callers get
// a reference to the one shared object; Init() works on a copy and assigns it back while holding
// clientInitMutex.
Settings& settings() {
  static Settings s;
  return s;
}
// 0 until hdfsSetThreads is called; Init() passes it to WriterThreads together with the settings.
std::atomic<int32_t> hdfsNumWriterThreads{0};
std::atomic<bool> needHardMount{false};

// A time-out asked for before the first connect, applied by it (0: none).
std::atomic<int32_t> pendingRpcTimeout{0};

}  // namespace velk::fs::hdfs

namespace {
constexpr uint16_t kFile = velk::fs::FileId::HdfsApi;
constexpr tOffset kDefaultBlockSize = 268435456;
}  // namespace

extern "C" {

// The zeroed memory is the valid empty state: no options, no name node and port 0. Release it with
// hdfsFreeBuilder.
struct hdfsBuilder* hdfsNewBuilder(void) {
  auto* b = static_cast<hdfsBuilder*>(calloc(1, sizeof(hdfsBuilder)));
  if (b == nullptr) errno = ENOMEM;
  return b;
}

// Pushes onto the head of the list, so setting a and then b leaves b before a. Only the pointers
// are kept: key and val must outlive the builder's use of them.
int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val) {
  auto* opt = static_cast<hdfsBuilderConfOpt*>(malloc(sizeof(hdfsBuilderConfOpt)));
  if (opt == nullptr) return -ENOMEM;
  opt->next = bld->opts;
  opt->key = key;
  opt->val = val;
  bld->opts = opt;
  return 0;
}

void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld) { bld->forceNewInstance = 1; }
// Keeps the pointer without copying, so the string must stay valid until hdfsBuilderConnect has
// read it.
void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn) { bld->nn = nn; }
void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port) { bld->port = port; }
void hdfsBuilderSetUserName(struct hdfsBuilder*, const char*) {}
void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder*, const char*) {}

void hdfsFreeBuilder(struct hdfsBuilder* bld) {
  if (bld == nullptr) return;
  for (hdfsBuilderConfOpt* o = bld->opts; o != nullptr;) {
    // The link is read before its node is freed. Keys and values are left alone, because the
    // builder never owned them.
    hdfsBuilderConfOpt* next = o->next;
    free(o);
    o = next;
  }
  free(bld);
}

// Zero asks for a hard mount and does not reach SetRpcTimeout. Another value clears the hard mount
// only once it has been accepted; a refused one leaves both stored settings as they were and sets
// errno to EINVAL.
int hdfsSetRpcTimeout(int seconds) {
  VELK_GTRACE(LibHdfsApi, Debug, " -- Enter libhdfs SetRpcTimeout -- %d seconds", seconds);
  int ret = 0;
  if (seconds == 0) {
    velk::fs::hdfs::needHardMount = true;
  } else {
    ret = velk::fs::SetRpcTimeout(seconds);
    if (ret == 0) {
      velk::fs::hdfs::needHardMount = false;
      // The first connect sets the process default; keep what was asked for.
      velk::fs::hdfs::pendingRpcTimeout = seconds;
    } else {
      errno = EINVAL;
    }
  }
  VELK_GTRACE(LibHdfsApi, Debug, " -- Exit libhdfs SetRpcTimeout -- %d seconds, ret = %d", seconds,
              ret);
  return ret;
}

// Returns the previous setting, not 0 for success: a first call with 8 returns 0, and a following
// call with 16 returns 8. A count of zero or less gives -1 and changes nothing.
int hdfsSetThreads(int threads) {
  if (threads <= 0) return BadArg("number of threads should be greater than 0", -1);
  return velk::fs::hdfs::hdfsNumWriterThreads.exchange(threads);
}

int hdfsCopy(hdfsFS, const char*, hdfsFS, const char*) {
  VELK_GTRACE(LibHdfsApi, Err,
              "This operation is not supported with libVelkClient. Please link with libhdfs");
  errno = EOPNOTSUPP;
  return -1;
}

int hdfsMove(hdfsFS, const char*, hdfsFS, const char*) {
  VELK_GTRACE(LibHdfsApi, Err,
              "This operation is not supported with libVelkClient. Please link with libhdfs");
  errno = EOPNOTSUPP;
  return -1;
}

int hdfsSetReplication(hdfsFS, const char*, int16_t) {
  VELK_GTRACE(LibHdfsApi, Err,
              "Velk-FS does not allow setting replication on a file.         Please use "
              "`velkcli volume modify` to set replication on a volume");
  errno = EOPNOTSUPP;
  return -1;
}

// The answer is a constant 256 MiB (256 * 1024 * 1024) for any handle that is not null; no server
// is asked.
tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  if (fs == nullptr) return BadArg("NULL fs", tOffset{-1});
  return kDefaultBlockSize;
}

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats) {
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}
void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats) { free(stats); }

// Both levels are found by their NULL end, so an array passed here must be terminated even when it
// is only partly filled, as GetBlockInfo does on failure. Strings, lists and the outer array are
// each released with free, so they must come from the malloc family.
void hdfsFreeHosts(char*** blockHosts) {
  if (blockHosts == nullptr) {
    BadArg("NULL blockHosts", 0);
    return;
  }
  for (char*** e = blockHosts; *e != nullptr; e++) {
    for (char** h = *e; *h != nullptr; h++) free(*h);
    free(*e);
  }
  free(blockHosts);
}

}  // extern "C"
