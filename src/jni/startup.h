// The process start of a Java host, in two steps over the file client's own
// start: the basic start (trace buffer, RPC runtime, client ids, time-out,
// process identity), made once per process however often it is asked for, and
// the host's start-up settings. Callers hold clientInitMutex.
#ifndef VELK_JNI_STARTUP_H_
#define VELK_JNI_STARTUP_H_

#include <jni.h>

namespace velk::fs::jni {

// 0, or the error of the file client's basic start (a later call tries again);
// once it succeeded, later calls return 0 at once.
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

// Applies the host's settings, remembering the virtual machine of env; 0 or
// the file client's error.
int ApplyStartSettings(JNIEnv* env, const StartSettings& s);

}  // namespace velk::fs::jni

#endif  // VELK_JNI_STARTUP_H_
