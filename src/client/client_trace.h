// The client's trace call: module and level first, so that a disabled level costs
// one table read. Each .cc that traces defines `constexpr uint16_t kFile` (its row
// of common/trace_file_ids.h) before using the macro.
#ifndef VELK_CLIENT_CLIENT_TRACE_H_
#define VELK_CLIENT_CLIENT_TRACE_H_

#include <atomic>

#include "client/thread_id.h"
#include "common/trace.h"

#define VELK_CLIENT_TRACE(mod, lvl, ...)                                                           \
  do {                                                                                             \
    if (::velk::fs::TraceLevel::lvl <=                                                             \
        ::velk::fs::ModuleInfo[::velk::fs::Module::mod].level.load(std::memory_order_relaxed))     \
      ::velk::fs::GT.Gtrace(kFile, __LINE__, ::velk::fs::Module::mod, ::velk::fs::TraceLevel::lvl, \
                            ::velk::fs::GetMyThreadId(), __VA_ARGS__);                             \
  } while (0)

#endif  // VELK_CLIENT_CLIENT_TRACE_H_
