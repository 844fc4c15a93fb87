#include "outbound.h"

#include "url.h"

namespace velmo::node {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool readBoolish(const Json& obj, std::string_view key) {
  if (auto b = jsonBool(obj, key)) return *b;
  return false;
}

}  // namespace

const char* outboundTypeName(OutboundType type) {
  switch (type) {
    case OutboundType::Direct: return "direct";
    case OutboundType::Socks: return "socks";
    case OutboundType::Http: return "http";
    case OutboundType::Shadowsocks: return "shadowsocks";
    case OutboundType::Trojan: return "trojan";
  }
  return "?";
}

Result<Outbound> parseOutbound(const Json& record) {
  if (!record.is_object()) return makeError("outbound is not an object");
  std::string type = lower(jsonString(record, "type").value_or(""));
  if (type.empty()) return makeError("outbound has no type");
  Outbound out;
  if (type == "direct") {
    out.type = OutboundType::Direct;
    return out;
  }
  if (type == "socks" || type == "socks5") out.type = OutboundType::Socks;
  else if (type == "http") out.type = OutboundType::Http;
  else if (type == "shadowsocks" || type == "ss") out.type = OutboundType::Shadowsocks;
  else if (type == "trojan") out.type = OutboundType::Trojan;
  else return makeError("unsupported outbound type " + type);

  out.server = jsonString(record, "server").value_or("");
  if (out.server.size() > 2 && out.server.front() == '[' && out.server.back() == ']')
    out.server = out.server.substr(1, out.server.size() - 2);
  auto port = jsonInt(record, "server_port");
  if (!port) port = jsonInt(record, "port");
  if (out.server.empty()) return makeError(type + " outbound has no server");
  if (!port || *port < 1 || *port > 65535) return makeError(type + " outbound has no valid server_port");
  out.port = static_cast<std::uint16_t>(*port);
  out.username = jsonString(record, "username").value_or("");
  out.password = jsonString(record, "password").value_or("");

  if (out.type == OutboundType::Shadowsocks) {
    std::string method = lower(jsonString(record, "method").value_or(""));
    if (method == "aes-128-gcm") out.method = SsMethod::Aes128Gcm;
    else if (method == "aes-256-gcm") out.method = SsMethod::Aes256Gcm;
    else if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305")
      out.method = SsMethod::Chacha20Poly1305;
    else return makeError("unsupported shadowsocks method " + (method.empty() ? "(none)" : method));
    if (out.password.empty()) return makeError("shadowsocks outbound has no password");
  }
  if (out.type == OutboundType::Trojan) {
    if (out.password.empty()) return makeError("trojan outbound has no password");
    const Json* tls = nullptr;
    if (auto it = record.find("tls"); it != record.end() && it->is_object()) tls = &*it;
    out.insecure = readBoolish(record, "insecure") || readBoolish(record, "skip-cert-verify") ||
                   readBoolish(record, "allowInsecure") || (tls && readBoolish(*tls, "insecure"));
    if (tls) out.serverName = jsonString(*tls, "server_name").value_or("");
    if (out.serverName.empty()) out.serverName = jsonString(record, "sni").value_or("");
    if (out.serverName.empty()) out.serverName = jsonString(record, "servername").value_or("");
  }
  return out;
}

Result<Outbound> parseUpstreamUrl(const std::string& text) {
  auto url = parseUrl(text);
  if (!url) return makeError("malformed UpstreamProxyUrl");
  Outbound out;
  if (url->scheme == "http") out.type = OutboundType::Http;
  else if (url->scheme == "socks5" || url->scheme == "socks5h") out.type = OutboundType::Socks;
  else return makeError("unsupported upstream proxy scheme " + url->scheme);
  out.server = url->host;
  out.port = url->port;
  out.username = url->username;
  out.password = url->password;
  return out;
}

}  // namespace velmo::node
