#include "socks5_codec.h"

#include <arpa/inet.h>

#include <cstdint>
#include <limits>

namespace velmo::node {

ParseState parseSocks5Greeting(std::string_view data, Socks5Greeting& out) {
  if (data.size() < 2) return ParseState::Incomplete;
  if (static_cast<std::uint8_t>(data[0]) != socks5::kVersion) return ParseState::Invalid;
  std::size_t n = static_cast<std::uint8_t>(data[1]);
  if (n == 0) return ParseState::Invalid;
  if (data.size() < 2 + n) return ParseState::Incomplete;
  out.noAuthOffered = false;
  for (std::size_t i = 0; i < n; ++i)
    if (data[2 + i] == 0) out.noAuthOffered = true;
  out.consumed = 2 + n;
  return ParseState::Complete;
}

ParseState parseSocks5Request(std::string_view data, Socks5Request& out) {
  if (data.size() < 5) return ParseState::Incomplete;
  if (static_cast<std::uint8_t>(data[0]) != socks5::kVersion || data[2] != 0)
    return ParseState::Invalid;
  out.command = static_cast<std::uint8_t>(data[1]);
  out.addressType = static_cast<std::uint8_t>(data[3]);
  std::size_t addrLen = 0;
  std::size_t offset = 4;
  switch (out.addressType) {
    case socks5::kAtypIPv4: addrLen = 4; break;
    case socks5::kAtypIPv6: addrLen = 16; break;
    case socks5::kAtypDomain:
      addrLen = static_cast<std::uint8_t>(data[4]);
      offset = 5;
      if (addrLen == 0) return ParseState::Invalid;
      break;
    default:
      out.host.clear();
      out.consumed = data.size();
      return ParseState::Complete;
  }
  if (data.size() < offset + addrLen + 2) return ParseState::Incomplete;
  const char* addr = data.data() + offset;
  if (out.addressType == socks5::kAtypDomain) {
    out.host.assign(addr, addrLen);
    for (unsigned char c : out.host)
      if (c <= 0x20 || c == 0x7f) return ParseState::Invalid;
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    int family = out.addressType == socks5::kAtypIPv4 ? AF_INET : AF_INET6;
    if (!inet_ntop(family, addr, text, sizeof text)) return ParseState::Invalid;
    out.host = text;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(addr + addrLen);
  out.port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  out.consumed = offset + addrLen + 2;
  return ParseState::Complete;
}

std::string socks5Reply(std::uint8_t code) {
  return std::string({5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0});
}

std::string encodeSocksAddress(std::string_view host, std::uint16_t port) {
  std::string out;
  std::string h(host);
  unsigned char bin[16];
  if (inet_pton(AF_INET, h.c_str(), bin) == 1) {
    out.push_back(socks5::kAtypIPv4);
    out.append(reinterpret_cast<char*>(bin), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), bin) == 1) {
    out.push_back(socks5::kAtypIPv6);
    out.append(reinterpret_cast<char*>(bin), 16);
  } else {
    if (h.empty() || h.size() > 255) return {};
    out.push_back(socks5::kAtypDomain);
    out.push_back(static_cast<char>(h.size()));
    out += h;
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

std::size_t socks5ReplyLength(std::string_view data) {
  constexpr std::size_t kBad = std::numeric_limits<std::size_t>::max();
  if (data.size() < 5) return 0;
  if (static_cast<std::uint8_t>(data[0]) != socks5::kVersion) return kBad;
  std::size_t len = 0;
  switch (static_cast<std::uint8_t>(data[3])) {
    case socks5::kAtypIPv4: len = 4 + 4 + 2; break;
    case socks5::kAtypIPv6: len = 4 + 16 + 2; break;
    case socks5::kAtypDomain: len = 4 + 1 + static_cast<std::uint8_t>(data[4]) + 2; break;
    default:
      // Failure replies from some servers carry no usable address; the code is what matters.
      return static_cast<std::uint8_t>(data[1]) != 0 ? data.size() : kBad;
  }
  return data.size() >= len ? len : 0;
}

}  // namespace velmo::node
