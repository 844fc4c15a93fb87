// Socket addresses for IpAddress values.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "latency/ip_address.h"

namespace velmo {

// A link-local IPv6 address gets `scope` as its zone.
sockaddr_storage socketAddress(const IpAddress& ip, int port, uint32_t scope);
socklen_t socketAddressLength(const IpAddress& ip);
// "ip:port", IPv6 in square brackets.
std::string hostPort(const IpAddress& ip, int port);

}  // namespace velmo
