// The proxy server text of a connection record, "http=h:p;https=h:p;socks=h:p", built from and
// split back into the three endpoints the Linux desktops store separately.
#pragma once

#include <optional>
#include <string>

namespace velmo {

struct ProxyEndpoint {
  std::string host;
  std::optional<int> port;  // absent when the stored form names no port
  bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxyServers {
  std::optional<ProxyEndpoint> http, https, socks;
  bool operator==(const ProxyServers&) const = default;
};

// Entries in the order http, https, socks; absent endpoints are left out.
std::string buildServerText(const ProxyServers& s);
// Splits at ';'. "scheme=host[:port]" for http, https and socks; a bare "host[:port]" (one proxy
// for everything) stands for http and https; other schemes are ignored. The port is what follows
// the last ':' when that is a number up to 65535.
ProxyServers parseServerText(const std::string& text);

}  // namespace velmo
