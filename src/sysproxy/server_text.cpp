#include "sysproxy/server_text.h"

#include <vector>

namespace velmo {

namespace {

std::string endpointText(const ProxyEndpoint& e) {
  return e.port ? e.host + ":" + std::to_string(*e.port) : e.host;
}

ProxyEndpoint parseEndpoint(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string digits = text.substr(colon + 1);
    bool numeric = !digits.empty() && digits.size() <= 5 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      int port = std::stoi(digits);
      if (port <= 65535) return ProxyEndpoint{text.substr(0, colon), port};
    }
  }
  return ProxyEndpoint{text, std::nullopt};
}

}  // namespace

std::string buildServerText(const ProxyServers& s) {
  std::string out;
  auto add = [&](const char* scheme, const std::optional<ProxyEndpoint>& e) {
    if (!e) return;
    if (!out.empty()) out += ';';
    out += scheme;
    out += '=';
    out += endpointText(*e);
  };
  add("http", s.http);
  add("https", s.https);
  add("socks", s.socks);
  return out;
}

ProxyServers parseServerText(const std::string& text) {
  ProxyServers out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      ProxyEndpoint e = parseEndpoint(entry);
      out.http = e;
      out.https = e;
      continue;
    }
    std::string scheme = entry.substr(0, eq);
    ProxyEndpoint e = parseEndpoint(entry.substr(eq + 1));
    if (scheme == "http") out.http = e;
    else if (scheme == "https") out.https = e;
    else if (scheme == "socks") out.socks = e;
  }
  return out;
}

}  // namespace velmo
