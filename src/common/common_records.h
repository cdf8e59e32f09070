// Small helpers around the shared records of common.proto: comparing and printing a file id,
// the root fid of a volume, converting file times, and packing a server address.
#ifndef VELK_SRC_COMMON_COMMON_RECORDS_H_
#define VELK_SRC_COMMON_COMMON_RECORDS_H_

#include <cstdint>
#include <string>

#include "proto/common.pb.h"

namespace velk::fs {

// Inode number and uniquifier of the root directory of every volume.
inline constexpr uint32_t kRootDirCinum = 16;
inline constexpr uint32_t kRootDirUniq = 2;

// Whether two file ids name the same object (cid, cinum and uniq).
inline bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// "cid.cinum.uniq" in decimal, as every trace line and message prints a fid.
std::string FidToString(const FidMsg& fid);

// Fills `fid` with the root directory of the volume whose root container is `rootCid`.
void SetRootFid(uint32_t rootCid, FidMsg* fid);

// Milliseconds since the epoch to {sec, husec} (seconds, hundreds of microseconds)
// and back; the way back drops the sub-millisecond digit of husec. Times past
// 2^32 - 1 seconds do not fit the 32-bit `sec` and wrap, as on the wire.
void MsToFileTime(uint64_t ms, FileTimeMsg* t);
uint64_t FileTimeToMs(const FileTimeMsg& t);

// A server address inside the client: the IPv4 address (first octet in the top
// byte) in the upper 32 bits, the port in the lower 32.
inline uint64_t ServerAddress(uint32_t host, uint32_t port) {
  return (static_cast<uint64_t>(host) << 32) | port;
}
inline uint64_t ServerAddress(const IPAddress& a) {
  return ServerAddress(static_cast<uint32_t>(a.host()), static_cast<uint32_t>(a.port()));
}

}  // namespace velk::fs

#endif  // VELK_SRC_COMMON_COMMON_RECORDS_H_
