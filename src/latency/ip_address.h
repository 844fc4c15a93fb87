// An IPv4 or IPv6 address as the adapter code handles it: bytes plus family, printed in the usual
// text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(const uint8_t* b);
  static IpAddress v6(const uint8_t* b);
  // An IPv4-mapped IPv6 address comes back as IPv4.
  static std::optional<IpAddress> parse(std::string_view text);

  bool isV4() const;
  bool isLoopback() const;
  bool isLinkLocal() const;
  std::string toString() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace velmo
