// How long a retrying thread sleeps between tries, and the texts of error codes.
// Any thread; no shared state. Every sleep goes through the clock seam
// (common/clock.h).
#ifndef VELK_CLIENT_BACKOFF_H_
#define VELK_CLIENT_BACKOFF_H_

#include <cstdint>

namespace velk::fs {

// Sleeps min(numTries, 90) seconds on a hard mount, 1 second on a soft one;
// returns the seconds slept. numTries is at least 1.
int CldbBackoff(int32_t numTries, bool isHardMount);

// Sleeps 15, 5, then 3 seconds for tries 1, 2 and later on a hard mount, 1 second
// on a soft one; returns the seconds slept. Used after an update's failure was
// reported to the CLDB.
int CldbBackoffDecreasing(int32_t numTries, bool isHardMount);

// The text of an error code of the system, sign ignored: "Success" for 0, the
// system's own texts for 116, 136, 20020 and 20021, else the C library's text.
// Static and read-only; never freed.
const char* STRERROR(int32_t err);

}  // namespace velk::fs

#endif  // VELK_CLIENT_BACKOFF_H_
