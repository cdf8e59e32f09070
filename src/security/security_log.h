// Diagnostics of the security layer: lines on standard error, filtered by the
// exported int security_logLevel (0 when the library is loaded; the host may change
// it at any time). Errors print at level 0 and above, information above 0,
// debugging above 1; a negative level silences everything.
//
// Never pass a key, a ticket, a session key or any other secret to these functions.
#ifndef VELK_SECURITY_SECURITY_LOG_H_
#define VELK_SECURITY_SECURITY_LOG_H_

#include "velk/velk_export.h"

extern "C" {
VELK_EXPORT extern int security_logLevel;
}

namespace velk::fs {

enum SecLogLevel { kSecLogError = 0, kSecLogInfo = 1, kSecLogDebug = 2 };

// True when a line of `level` would be printed now.
bool SecLogEnabled(SecLogLevel level);

// Prints the formatted line to standard error when `level` is enabled.
void SecLog(SecLogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velk::fs

#endif  // VELK_SECURITY_SECURITY_LOG_H_
