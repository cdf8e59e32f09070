/*
 * Brings up the file client in two stages and holds the process-wide settings those stages fill
 * in. The first stage starts tracing, then the RPC runtime, builds the client ids from the address
 * and process id, sets a default time-out, and loads credentials and cluster options. The second
 * applies the host's own values over the defaults. Each stage has a once-only wrapper whose flag
 * is set after success, so a failed stage can run again. The wrappers test and set their flags in
 * separate steps and rely on the caller's lock to keep two hosts from starting together.
 */
#include "client/client_init.h"

#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/backoff.h"
#include "client/cldb_client.h"
#include "client/identity.h"
#include "client/shmem.h"
#include "client/write_queue.h"
#include "common/cluster_conf_parser.h"
#include "common/trace.h"
#include "rpc/client.h"
#include "security/security.h"

namespace velk::fs {

namespace {
constexpr uint16_t kFile = FileId::ClientInit;
}

uint64_t ReadaheadClientId = 0;
uint64_t ScanaheadClientId = 0;
std::atomic<bool> configuredLocalIO{true};
std::atomic<bool> aggregateWrites{true};
void* jvm = nullptr;
int32_t slowOpsTraceThreshold = 0;
// In bytes, 32 MB here; hadoop_common_init takes this setting in megabytes and shifts it by 20.
uint64_t PUT_BUFFER_MEMORY_THRESHOLD = 33554432;
int32_t PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3;
int64_t TARGET_PUTBUFFER_SIZE = 131072;
int32_t BLQueueSizeMB = 134217728;
int32_t BLflags = 0;

namespace {

constexpr int kMinRpcTimeout = 30;
constexpr int kMaxCallTimeout = 300;
// 2047 << 20 is 2146435072, which an int32_t holds; 2048 << 20 would be 2147483648, one past its
// maximum.
constexpr int kBulkQueueMaxMB = 2047;  // the byte count must fit 32 bits

// SetClientTraceLevel changes these modules and no others.
const uint8_t kClientModules[] = {Module::Cidcache,
                                  Module::Client,
                                  Module::Fidcache,
                                  Module::Fidmap,
                                  Module::Inode,
                                  Module::JniCommon,
                                  Module::Shmem,
                                  Module::Table,
                                  Module::FSCommon,
                                  Module::LibHdfsApi,
                                  Module::LibHdfsApiSupport,
                                  Module::LibHdfsFCClusterconf,
                                  Module::Tabletcache,
                                  Module::BulkLoadClient};

GTraceSingleThread::Header g_traceHeader;
char g_traceHostName[256];  // the header's host name

// The steps of the hosts' shared start that have succeeded (written under
// clientInitMutex).
std::atomic<bool> g_commonInitDone{false};
std::atomic<bool> g_hadoopInitDone{false};
std::atomic<bool> g_hostReadsClusterOptions{false};

// Hands the options of every line of the cluster configuration file to the
// security layer's store and marks them readable; nothing when a host reads
// them itself, when they are readable already, or when there is no file.
void ReadClusterOptions() {
  Security* s = Security::GetSecurityInstance();
  // The acquire load pairs with the release store in LeaveClusterOptionsToHost. Leaving here, or
  // for an unreadable file below, skips SetParsingDone, so this function never marks options
  // readable that it did not read.
  if (g_hostReadsClusterOptions.load(std::memory_order_acquire) || s->IsParsingDone()) return;
  const std::string path = DefaultClusterConfPath();
  if (access(path.c_str(), R_OK) != 0) return;
  ClusterConfParser parser(path.c_str());
  // The returned entries are not used here; the loop runs until null so that the whole file is
  // parsed before SetParsingDone.
  while (parser.GetNextEntry() != nullptr) {
  }
  s->SetParsingDone();
}

}  // namespace

// Zero is passed on as zero; any other value below 512, negative ones included, is raised to 512.
// So 100 gives 512 and 600 stays 600.
int32_t PoolPagesFor(int32_t memPoolSize) {
  if (memPoolSize == 0) return 0;
  return memPoolSize <= 511 ? 512 : memPoolSize;
}

int TraceLevelFromName(const char* name) {
  if (name == nullptr) return -1;
  // Total is the bound of the loop below, so DEFAULT yields a level one above the last named one.
  if (strcasecmp(name, "DEFAULT") == 0) return TraceLevel::Total;
  for (int i = 0; i < TraceLevel::Total; i++) {
    if (strcasecmp(name, LevelInfo[i]) == 0) return i;
  }
  return -1;
}

// The name is resolved before the first store, so an unknown one leaves both the levels and the
// trace mode as they were.
bool SetClientTraceLevel(const char* name) {
  int level = TraceLevelFromName(name);
  if (level < 0) return false;
  for (uint8_t m : kClientModules) {
    ModuleInfo[m].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  }
  GT.SetMode(GTraceMode::CONTINUOUS);
  return true;
}

int SetRpcTimeout(int32_t seconds) {
  VELK_GTRACE(Client, Debug, " -- Enter SetRpcTimeout -- %lld seconds",
              static_cast<int64_t>(seconds));
  int ret = 0;
  if (seconds < kMinRpcTimeout) {
    VELK_GTRACE(Client, Err, "seconds should be either 0 or >= %lld",
                static_cast<int64_t>(kMinRpcTimeout));
    errno = EINVAL;
    ret = -1;
  } else {
    // Integer division sets the real upper limit: 300 gives 99 s per call, 904 gives 300 and is
    // accepted, 905 gives 301 and is refused with the old time-out still in force.
    int perCall = (seconds - 2) / 3;
    if (perCall <= kMaxCallTimeout) {
      rpc::SetCallTimeoutSeconds(perCall);
    } else {
      ret = -1;
    }
  }
  VELK_GTRACE(Client, Debug, " -- Exit SetRpcTimeout -- %lld seconds, ret = %lld",
              static_cast<int64_t>(seconds), static_cast<int64_t>(ret));
  return ret;
}

// The second value runs from 0 to 9999: 123456 microseconds become 1234.
void GetTime(uint32_t* sec, uint32_t* husec) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  *sec = static_cast<uint32_t>(tv.tv_sec);
  *husec = static_cast<uint32_t>(tv.tv_usec / 100);
}

// Tracing comes up first because the later steps trace. A failing step returns its error at once
// and the steps after it do not run.
int common_init() {
  int rc = GT.Initialize(2097152, GTraceMode::DEFAULT, true, nullptr, 1024, 1);
  if (rc != 0) {
    fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", STRERROR(rc), rc);
    return rc;
  }
  int port = rpc::Start(0, nullptr, 0);
  if (port <= 0) {
    // Port 0 also counts as failure and needs an error code of its own, since returning 0 would
    // tell the caller that the start succeeded.
    int e = port < 0 ? port : -EADDRNOTAVAIL;
    fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", strerror(-e), e);
    return e;
  }

  uint32_t ip = 0;
  rpc::LocalIpAddresses(&ip, 1);
  uint64_t pid = static_cast<uint64_t>(getpid());

  // The header of the trace's continuous mode names this process: the host,
  // the address the client is known by (its first address that is not a
  // loopback one, 0 when it has none) and the process id. Filled before it is
  // handed over, so that no reader sees it change.
  g_traceHeader.program = "fileclient";
  if (gethostname(g_traceHostName, sizeof g_traceHostName - 1) == 0) {
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
    g_traceHostName[sizeof g_traceHostName - 1] = '\0';
    g_traceHeader.hostname = g_traceHostName;
  }
  g_traceHeader.ip = ip;
  g_traceHeader.pid = static_cast<uint32_t>(pid);
  gettimeofday(&g_traceHeader.startTime, nullptr);
  GT.SetHeader(&g_traceHeader);
  ReadaheadClientId = (static_cast<uint64_t>(ip) << 32) | pid;
  // The cast to 32 bits keeps the shifted process id out of the address half: 70000 (0x11170)
  // becomes 0x11700000, and the bit above that is dropped.
  ScanaheadClientId = (static_cast<uint64_t>(ip) << 32) | static_cast<uint32_t>(pid << 16);

  SetRpcTimeout(300);
  rc = InitCreds();
  if (rc != 0) {
    VELK_GTRACE(Client, Err, "Failed to initialize credentials, error: %lld",
                static_cast<int64_t>(rc));
    return rc;
  }
  ReadClusterOptions();
  return 0;
}

void LeaveClusterOptionsToHost() {
  g_hostReadsClusterOptions.store(true, std::memory_order_release);
}

// The pool comes first because it is the one step whose error is returned: when it fails, no
// setting has been touched yet and the call can be repeated.
int hadoop_common_init(void* jvmIn, int32_t memPoolSize, const char* trace, bool disableLocalIO,
                       bool jaggregateWrites, int32_t numWriterThreads, int32_t rpcTimeout,
                       int32_t dbPutThresholdMB, int32_t dbPutThresholdSec, int32_t dbPutBufSize,
                       int32_t slowOpsThreshold, int32_t blQueueSizeMB, int32_t blFlags) {
  int32_t pages = PoolPagesFor(memPoolSize);
  int rc = shmem.Init(pages);
  if (rc != 0) {
    fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", pages, STRERROR(rc), rc);
    return rc;
  }

  // The result is ignored, so a refused value such as 1000 (332 s per call) keeps the earlier
  // time-out and does not fail the start.
  if (rpcTimeout > kMinRpcTimeout) SetRpcTimeout(rpcTimeout);
  if (trace != nullptr) SetClientTraceLevel(trace);

  long us = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; the current buffer size then stays.
  if (us > 0) {
    UserBufferSize.store(static_cast<int32_t>(us), std::memory_order_relaxed);
    VELK_GTRACE(Client, Debug, "User buffersize = %lld", static_cast<int64_t>(us));
  } else {
    VELK_GTRACE(Client, Debug, "Failed to get User buffersize, using default");
  }
  long gs = sysconf(_SC_GETGR_R_SIZE_MAX);
  if (gs > 0) {
    GroupBufferSize.store(static_cast<int32_t>(gs), std::memory_order_relaxed);
    VELK_GTRACE(Client, Debug, "Group buffersize = %lld", static_cast<int64_t>(gs));
  } else {
    VELK_GTRACE(Client, Debug, "Failed to get Group buffersize, using default");
  }

  // Local I/O can only be switched off here, whereas aggregateWrites below takes the host's value
  // either way.
  if (disableLocalIO) configuredLocalIO.store(false, std::memory_order_relaxed);
  aggregateWrites.store(jaggregateWrites, std::memory_order_relaxed);
  if (jvmIn != nullptr) jvm = jvmIn;
  g_WriteQueue.Init(numWriterThreads);

  // Widening before the shift matters: 4096 MB is 4294967296 bytes, more than 32 bits hold.
  if (dbPutThresholdMB > 0)
    PUT_BUFFER_MEMORY_THRESHOLD = static_cast<uint64_t>(dbPutThresholdMB) << 20;
  if (dbPutThresholdSec > 0) PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = dbPutThresholdSec;
  if (dbPutBufSize > 0) TARGET_PUTBUFFER_SIZE = dbPutBufSize;
  VELK_GTRACE(
      Client, Debug,
      "PutBuffer memory threshold = %llu MB, flush interval = %lld secs, bufferSize =  %lld "
      "bytes",
      PUT_BUFFER_MEMORY_THRESHOLD, static_cast<int64_t>(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL),
      static_cast<int64_t>(TARGET_PUTBUFFER_SIZE));

  if (blQueueSizeMB > kBulkQueueMaxMB) {
    // The size in bytes would not fit: keep the current one.
    VELK_GTRACE(Client, Err, "BulkLoader queue size %lldMB too large, keeping %lld bytes",
                static_cast<int64_t>(blQueueSizeMB), static_cast<int64_t>(BLQueueSizeMB));
  } else if (blQueueSizeMB > 0) {
    BLQueueSizeMB = blQueueSizeMB << 20;
  }
  if (blFlags > 0) BLflags = blFlags;
  VELK_GTRACE(Client, Debug, "BulkLoader queueSz= %lldMB flags=%lld",
              static_cast<int64_t>(blQueueSizeMB), static_cast<int64_t>(blFlags));

  // Without the variable the expiry is left alone. With it, "600s" gives 600, while "abc" gives 0,
  // which means entries never expire.
  if (const char* e = getenv("VELK_CIDCACHE_EXPIRE_SECS")) {
    uint64_t v = 0;  // its leading digits; 0 when there are none
    // Stopping once v passes UINT32_MAX keeps a long digit string from overflowing the 64-bit
    // value; the next line then caps it.
    for (const char* p = e; *p >= '0' && *p <= '9' && v <= UINT32_MAX; p++) v = v * 10 + (*p - '0');
    uint32_t secs = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    VELK_GTRACE(Client, Debug, "CidCache expiry = %lld", static_cast<int64_t>(secs));
    SetExpireCidCacheInSecs(secs);
  }
  if (slowOpsThreshold > 0) slowOpsTraceThreshold = slowOpsThreshold;
  return 0;
}

int CommonInitOnce() {
  if (g_commonInitDone.load(std::memory_order_acquire)) return 0;
  int rc = common_init();
  if (rc == 0) g_commonInitDone.store(true, std::memory_order_release);
  return rc;
}

// Does not check that CommonInitOnce has succeeded; the caller must keep that order.
int HadoopCommonInitOnce(void* jvmIn, int32_t memPoolSize, const char* trace, bool disableLocalIO,
                         bool jaggregateWrites, int32_t numWriterThreads, int32_t rpcTimeout,
                         int32_t dbPutThresholdMB, int32_t dbPutThresholdSec, int32_t dbPutBufSize,
                         int32_t slowOpsThreshold, int32_t blQueueSizeMB, int32_t blFlags) {
  if (g_hadoopInitDone.load(std::memory_order_acquire)) {
    // Covers a C host that started first and a Java host that came later; a machine already
    // recorded is not replaced.
    if (jvmIn != nullptr && jvm == nullptr) jvm = jvmIn;
    return 0;
  }
  int rc = hadoop_common_init(jvmIn, memPoolSize, trace, disableLocalIO, jaggregateWrites,
                              numWriterThreads, rpcTimeout, dbPutThresholdMB, dbPutThresholdSec,
                              dbPutBufSize, slowOpsThreshold, blQueueSizeMB, blFlags);
  // Stored after the settings are written, so a thread whose acquire load sees true also sees
  // those settings.
  if (rc == 0) g_hadoopInitDone.store(true, std::memory_order_release);
  return rc;
}

}  // namespace velk::fs
