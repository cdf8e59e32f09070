// The printed form of an IPv4 address and port, "a.b.c.d:port", the way every
// diagnostic line of the library shows a peer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::fs {

// Room for "255.255.255.255:65535" and its NUL.
constexpr size_t kIpPortTextSize = 22;

struct IpPortText {
  char text[kIpPortTextSize];
  const char* c_str() const { return text; }
};

// ip in host order. Use as "%s" with IpPort(ip, port).c_str() in a format.
IpPortText IpPort(uint32_t ip, uint16_t port);
// The same into buf (cut to size - 1 characters); returns the characters stored.
int FormatIpPort(char* buf, size_t size, uint32_t ip, uint16_t port);

}  // namespace velk::fs
