// Error codes. Functions return 0 or a positive errno value (some return its
// negative); spell errno values by their <cerrno> names (ETIMEDOUT, EPROTO,
// ENOSYS, ...) and the system's own codes, which no errno value takes, by the
// constants below.
#pragma once

#include <cerrno>

namespace velk::fs {

// The path leads into another cluster (its symbolic links name one).
constexpr int kErrCrossCluster = 136;
// No ticket to communicate with the server (a secure binding without one).
constexpr int kErrNoTicket = 20020;
// The server refused the ticket used to communicate with it.
constexpr int kErrInvalidTicket = 20021;

// The largest error a server may answer in a reply's status field: a status
// outside 0..kMaxServerStatus is not an error of ours and is taken as EIO, so
// nothing negates or compares a number no errno value takes (INT_MIN).
constexpr int kMaxServerStatus = 4095;
constexpr int ServerStatus(long long status) {
  return status >= 0 && status <= kMaxServerStatus ? static_cast<int>(status) : EIO;
}

}  // namespace velk::fs
