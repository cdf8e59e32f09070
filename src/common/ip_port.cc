/*
 * Prints the address high byte first into the caller's buffer.
 */
#include "common/ip_port.h"

#include <cstdio>

namespace velk::fs {

int FormatIpPort(char* buf, size_t size, uint32_t ip, uint16_t port) {
  if (size == 0) return 0;
  int n = std::snprintf(buf, size, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                        ip & 255, unsigned{port});
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

IpPortText IpPort(uint32_t ip, uint16_t port) {
  IpPortText t;
  FormatIpPort(t.text, sizeof t.text, ip, port);
  return t;
}

}  // namespace velk::fs
