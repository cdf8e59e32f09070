// The process start of a Java host, in two steps: the basic start (trace
// buffer, RPC runtime, call time-out), made once per process, and the host's
// start-up settings, applied by the first successful init. Callers hold
// ClientInitMutex.
#ifndef VELK_JNI_STARTUP_H_
#define VELK_JNI_STARTUP_H_

#include <jni.h>

namespace velk::fs::jni {

// 0, or a negative code (printed to standard error) when the trace buffer or the
// RPC runtime cannot be set up; once it succeeded, later calls return 0 at once.
int BasicStart();

struct StartSettings {
  int memPoolSize = 0;
  const char* trace = nullptr;  // level name for the client's modules, or null
  bool disableLocalIO = false;
  bool aggregateWrites = false;
  int numWriterThreads = 0;
  int rpcTimeout = 0;
  int dbPutThresholdMB = 0;
  int dbPutThresholdSec = 0;
  int dbPutBufSize = 0;
  int slowOpsThreshold = 0;
  int blQueueSizeMB = 0;
  int blFlags = 0;
};

// Applies the settings this library has the parts for (time-out, trace
// levels); 0.
int ApplyStartSettings(JNIEnv* env, const StartSettings& s);

// The RPC time-out in seconds (300 by default) and the per-call time-out given
// to the RPC layer, (seconds - 2) / 3.
int RpcTimeoutSeconds();

}  // namespace velk::fs::jni

#endif  // VELK_JNI_STARTUP_H_
