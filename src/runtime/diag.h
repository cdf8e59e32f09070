// The output of the library's diagnostic lines: one write to standard error per
// line, so lines of different threads do not mix. Callers above the runtime use
// VELK_TRACE (common/trace.h), which puts the trace levels in front of this; the
// runtime itself uses it only for what precedes a fatal stop.
#pragma once

#include <cstdarg>

namespace velk::fs {

// Prints the formatted text as it is (no prefix, no newline added).
void DiagPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DiagPrintV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace velk::fs
