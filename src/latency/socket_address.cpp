/*
 * Converts IpAddress values to the system's socket address form and to text. The address and its
 * length are made separately and have to come from the same IpAddress.
 */
#include "latency/socket_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace velmo {

sockaddr_storage socketAddress(const IpAddress& ip, int port, uint32_t scope) {
  sockaddr_storage ss{};
  if (ip.isV4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    // Only link-local addresses need a zone; for others the scope stays 0.
    if (ip.isLinkLocal()) a->sin6_scope_id = scope;
  }
  return ss;
}

// sockaddr_storage is larger than either family's address, so its own size would not do.
socklen_t socketAddressLength(const IpAddress& ip) {
  return ip.isV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string hostPort(const IpAddress& ip, int port) {
  if (ip.isV4()) return ip.toString() + ":" + std::to_string(port);
  return "[" + ip.toString() + "]:" + std::to_string(port);
}

}  // namespace velmo
