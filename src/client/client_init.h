// The file client's once-per-process set-up and its process-wide settings.
// The host holds clientInitMutex and runs common_init, then (when that
// returned 0) hadoop_common_init, once per process. Settings written here are
// read later without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace velk::fs {

extern uint64_t ReadaheadClientId;
extern uint64_t ScanaheadClientId;
extern std::atomic<bool> configuredLocalIO;  // local shared-memory I/O allowed
extern std::atomic<bool> aggregateWrites;
extern void* jvm;                      // the Java host's virtual machine, or null
extern int32_t slowOpsTraceThreshold;  // ms; 0 off

// Table put buffers and the bulk loader (read by the table client).
extern uint64_t PUT_BUFFER_MEMORY_THRESHOLD;
extern int32_t PUT_BUFFER_PERIODIC_FLUSH_INTERVAL;
extern int64_t TARGET_PUTBUFFER_SIZE;
extern int32_t BLQueueSizeMB;  // bytes, despite the name
extern int32_t BLflags;

// The process-wide set-up: trace buffers, the RPC runtime, the client ids,
// the default RPC time-out (300 s), the process identity, and the cluster
// options of conf/velk-clusters.conf (when the file exists and no option was
// set yet), so that the first binding or client finds them. 0 or an error.
int common_init();
// A host that reads the cluster configuration itself (the Java bindings) calls
// this before its start: common_init then leaves the options to it, and they
// stay unreadable until the host says its parsing is done.
void LeaveClusterOptionsToHost();

// The host's settings (0 or less keeps a setting). jvmIn: the Java host's
// virtual machine, null for a C host. 0, or the shared-memory pool's error.
int hadoop_common_init(void* jvmIn, int32_t memPoolSize, const char* trace, bool disableLocalIO,
                       bool jaggregateWrites, int32_t numWriterThreads, int32_t rpcTimeout,
                       int32_t dbPutThresholdMB, int32_t dbPutThresholdSec, int32_t dbPutBufSize,
                       int32_t slowOpsThreshold, int32_t blQueueSizeMB, int32_t blFlags);

// The process-wide start as the hosts (the C API, the Java bindings) run it:
// each of the two steps runs to success at most once per process, whichever
// host asks first. The caller holds clientInitMutex. 0 at once for a step that
// already succeeded (a later host's settings are not applied, but a Java
// host's virtual machine is still recorded); a step that failed is tried again
// by the next call.
int CommonInitOnce();
int HadoopCommonInitOnce(void* jvmIn, int32_t memPoolSize, const char* trace, bool disableLocalIO,
                         bool jaggregateWrites, int32_t numWriterThreads, int32_t rpcTimeout,
                         int32_t dbPutThresholdMB, int32_t dbPutThresholdSec, int32_t dbPutBufSize,
                         int32_t slowOpsThreshold, int32_t blQueueSizeMB, int32_t blFlags);
// The RPC time-out of one operation, in seconds: each call gets
// (seconds - 2) / 3. 0, or -1 below 30 (errno EINVAL) or above 904 seconds.
int SetRpcTimeout(int32_t seconds);

// The current wall-clock time in seconds and hundreds of microseconds.
void GetTime(uint32_t* sec, uint32_t* husec);

// Pieces of hadoop_common_init, exposed for the tests of their rules.
int32_t PoolPagesFor(int32_t memPoolSize);  // 0, or at least 512
int TraceLevelFromName(const char* name);   // 0..5, or -1 for an unknown name
// Applies a level to the client's trace modules and switches the trace to
// continuous output; false (nothing changed) for an unknown name.
bool SetClientTraceLevel(const char* name);

}  // namespace velk::fs
