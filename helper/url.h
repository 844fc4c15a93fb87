// The http and https URLs the helper fetches (connectivity check, probe) and the upstream proxy
// URL of the Psiphon configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::node {

struct Url {
  std::string scheme;  // lower case
  std::string username;  // percent-decoded
  std::string password;
  bool hasUserInfo = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;  // the scheme's default when absent
  std::string pathAndQuery = "/";
};

// Accepts http, https, socks5 and socks5h; nullopt for anything else or a malformed URL.
std::optional<Url> parseUrl(std::string_view text);
std::string percentDecode(std::string_view text);
// "host:port" with brackets around an IPv6 literal.
std::string authorityOf(const std::string& host, std::uint16_t port);

}  // namespace velmo::node
