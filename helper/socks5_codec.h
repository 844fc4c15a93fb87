// SOCKS5 (RFC 1928) messages: the server side of the greeting and request, and the address
// encoding shared with the shadowsocks and trojan headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::node {

enum class ParseState { Incomplete, Complete, Invalid };

struct Socks5Greeting {
  bool noAuthOffered = false;
  std::size_t consumed = 0;
};

struct Socks5Request {
  std::uint8_t command = 0;
  std::uint8_t addressType = 0;
  std::string host;  // dotted IPv4, IPv6 text without brackets, or the domain
  std::uint16_t port = 0;
  std::size_t consumed = 0;
};

namespace socks5 {
inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
inline constexpr std::uint8_t kRepSucceeded = 0;
inline constexpr std::uint8_t kRepGeneralFailure = 1;
inline constexpr std::uint8_t kRepNetworkUnreachable = 3;
inline constexpr std::uint8_t kRepHostUnreachable = 4;
inline constexpr std::uint8_t kRepConnectionRefused = 5;
inline constexpr std::uint8_t kRepTtlExpired = 6;
inline constexpr std::uint8_t kRepCommandNotSupported = 7;
inline constexpr std::uint8_t kRepAddressTypeNotSupported = 8;
}  // namespace socks5

ParseState parseSocks5Greeting(std::string_view data, Socks5Greeting& out);
// A request whose address type is unknown parses as Complete with that addressType and no host,
// so the caller can answer "address type not supported".
ParseState parseSocks5Request(std::string_view data, Socks5Request& out);
// Reply to a client, with the bound address 0.0.0.0:0.
std::string socks5Reply(std::uint8_t code);

// ATYP + address + port, choosing the type from the host's form. Empty for a domain longer than
// 255 bytes.
std::string encodeSocksAddress(std::string_view host, std::uint16_t port);

// Length of a reply from a SOCKS5 server (version, code, reserved, bound address), 0 while
// incomplete, SIZE_MAX when malformed.
std::size_t socks5ReplyLength(std::string_view data);

}  // namespace velmo::node
