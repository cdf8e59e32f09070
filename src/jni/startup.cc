/*
 * Guards the client's basic start with a process-wide done flag, and separately forwards the
 * host's settings, with a Java VM, to the client's initialisation.
 */
#include "jni/startup.h"

#include <atomic>

#include "client/client_init.h"
#include "jni/jni_util.h"

namespace velk::fs::jni {

namespace {
std::atomic<bool> g_basicStartDone{false};
}

int BasicStart() {
  if (g_basicStartDone.load(std::memory_order_acquire)) return 0;
  // The Java side reads the cluster configuration and says when it is done.
  LeaveClusterOptionsToHost();
  int rc = CommonInitOnce();
  // Pairs with the acquire load above: a thread that reads true also sees the start's writes.
  if (rc == 0) g_basicStartDone.store(true, std::memory_order_release);
  return rc;
}

int ApplyStartSettings(JNIEnv* env, const StartSettings& s) {
  JavaVM* vm = LoadedJavaVM();
  // With no VM from load time, env supplies it; if that fails too, null is passed on.
  if (vm == nullptr && env->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
  return HadoopCommonInitOnce(vm, s.memPoolSize, s.trace, s.disableLocalIO, s.aggregateWrites,
                              s.numWriterThreads, s.rpcTimeout, s.dbPutThresholdMB,
                              s.dbPutThresholdSec, s.dbPutBufSize, s.slowOpsThreshold,
                              s.blQueueSizeMB, s.blFlags);
}

}  // namespace velk::fs::jni
