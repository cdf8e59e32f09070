#include "jni/startup.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/trace.h"
#include "jni/jni_util.h"
#include "rpc/client.h"

namespace velk::fs::jni {

namespace {

constexpr int kDefaultRpcTimeout = 300;
constexpr int kMinRpcTimeout = 30;
constexpr int kMaxRpcTimeout = 904;
constexpr uint32_t kTraceBufferSize = 2u << 20;

std::atomic<bool> g_basicStartDone{false};
std::atomic<int> g_rpcTimeout{kDefaultRpcTimeout};

void SetRpcTimeout(int seconds) {
  g_rpcTimeout.store(seconds);
  rpc::SetCallTimeoutSeconds((seconds - 2) / 3);
}

// The trace modules of the client side of the library.
void SetClientTraceLevels(const char* name) {
  for (int m = Module::Cidcache; m <= Module::BulkLoadClient; m++) {
    int level = -1;
    if (strcasecmp(name, "DEFAULT") == 0) {
      level = ModuleInfo[m].defaultLevel;
    } else {
      for (int l = 0; l < TraceLevel::Total; l++) {
        if (strcasecmp(name, LevelInfo[l]) == 0) level = l;
      }
    }
    if (level < 0) return;  // an unknown name changes nothing
    if (level == TraceLevel::Debug) GTraceSingleThread::debugTraceEnabled_ = true;
    ModuleInfo[m].level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  }
}

}  // namespace

int BasicStart() {
  if (g_basicStartDone.load(std::memory_order_acquire)) return 0;
  int rc = GT.Initialize(kTraceBufferSize, GTraceMode::DEFAULT, true, nullptr, 1024);
  if (rc != 0) {
    std::fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", std::strerror(rc),
                 rc);
    return rc > 0 ? -rc : rc;
  }
  rc = rpc::Start(0, nullptr, 0);
  if (rc <= 0) {
    int e = rc < 0 ? -rc : EIO;
    std::fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", std::strerror(e), e);
    return -e;
  }
  SetRpcTimeout(kDefaultRpcTimeout);
  g_basicStartDone.store(true, std::memory_order_release);
  return 0;
}

int ApplyStartSettings(JNIEnv*, const StartSettings& s) {
  if (s.rpcTimeout > kMinRpcTimeout && s.rpcTimeout <= kMaxRpcTimeout) SetRpcTimeout(s.rpcTimeout);
  if (s.trace != nullptr) SetClientTraceLevels(s.trace);
  return 0;
}

int RpcTimeoutSeconds() { return g_rpcTimeout.load(); }

}  // namespace velk::fs::jni
