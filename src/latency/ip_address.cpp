/*
 * Builds, parses, classifies and prints addresses held in network byte order. Parsing goes through
 * v4 and v6, which leave unused bytes zero, so the defaulted equality holds for equal addresses.
 */
#include "latency/ip_address.h"

#include <arpa/inet.h>
#include <cstring>

namespace velmo {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IpAddress IpAddress::v4(const uint8_t* b) {
  IpAddress a;
  a.family = AF_INET;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddress IpAddress::v6(const uint8_t* b) {
  // Folding mapped addresses gives a host one form, and isV4 then selects the right socket family.
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return v4(b + 12);
  IpAddress a;
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not guarantee.
  std::string t(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return v4(buf);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return v6(buf);
  return std::nullopt;
}

bool IpAddress::isV4() const { return family == AF_INET; }

bool IpAddress::isLoopback() const {
  if (isV4()) return bytes[0] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes.data(), kOne, 16) == 0;
}

bool IpAddress::isLinkLocal() const {
  if (isV4()) return bytes[0] == 169 && bytes[1] == 254;
  // The mask keeps the top two bits, so fe80 to febf match (fe80::/10).
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family != AF_INET && family != AF_INET6) return "<nil>";
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace velmo
