// How traffic leaves: an outbound record of a free node ("out") or the Psiphon form's upstream.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velmo::node {

enum class OutboundType { Direct, Socks, Http, Shadowsocks, Trojan };

enum class SsMethod { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

struct Outbound {
  OutboundType type = OutboundType::Direct;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  SsMethod method = SsMethod::Aes256Gcm;
  std::string serverName;  // TLS server name; the server address when empty
  bool insecure = false;   // TLS certificate checks switched off by the record itself
};

// Reads a sing-box style record ({"type", "server", "server_port", ...}). Unknown or unsupported
// types are errors naming the type.
Result<Outbound> parseOutbound(const Json& record);

// "http://user:pass@host:port" or "socks5://..." as written into UpstreamProxyUrl.
Result<Outbound> parseUpstreamUrl(const std::string& url);

const char* outboundTypeName(OutboundType type);

}  // namespace velmo::node
