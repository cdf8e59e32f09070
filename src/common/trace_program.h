// The trace program's requests (gtrace.proto, program 777, procedure 1) applied
// to a trace object: write out the buffer, change its mode, size or a module's
// level, reset the levels, list levels and modules, fetch the printed buffer.
// Names are those of the trace facility: modules as in ModuleInfo, levels as in
// LevelInfo ("FATAL" .. "DEBUG"), modes "DEFAULT", "CONTINUOUS",
// "CONTINUOUS_SHORT" (all matched without regard to case).
#pragma once

#include "common/trace.h"
#include "proto/gtrace.pb.h"

namespace velk::fs {

// The library's entry for tracing information requested from outside: it does
// no work and completes at once with 0.
void GetTracingInfo(void* request, void (*callback)(void* arg, int err), void* arg);

// Status 0, 22 for a name or size that is refused, 12 without memory.
// `print` returns at most kMaxTraceData bytes of text.
constexpr int kMaxTraceData = 1 << 20;
void HandleGTraceRequest(GTrace& gt, const GTraceRequest& req, GTraceResponse* resp);

const char* GTraceModeName(uint8_t mode);

}  // namespace velk::fs
