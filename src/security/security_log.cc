#include "security/security_log.h"

#include <cstdarg>

#include "runtime/diag.h"

extern "C" {
VELK_EXPORT int security_logLevel = 0;
}

namespace velk::fs {

bool SecLogEnabled(SecLogLevel level) {
  // The host writes the level without any lock of ours; read it atomically.
  return __atomic_load_n(&security_logLevel, __ATOMIC_RELAXED) >= static_cast<int>(level);
}

void SecLog(SecLogLevel level, const char* fmt, ...) {
  if (!SecLogEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  DiagPrintV(fmt, ap);
  va_end(ap);
}

}  // namespace velk::fs
