#include "url.h"

#include "http_head.h"

namespace velmo::node {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string authorityOf(const std::string& host, std::uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::optional<Url> parseUrl(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url url;
  for (char c : text.substr(0, sep))
    url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::uint16_t defaultPort = 0;
  if (url.scheme == "http") defaultPort = 80;
  else if (url.scheme == "https") defaultPort = 443;
  else if (url.scheme == "socks5" || url.scheme == "socks5h") defaultPort = 1080;
  else return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view path = rest.substr(end);
    path = path.substr(0, path.find('#'));
    url.pathAndQuery = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::size_t colon = info.find(':');
    url.username = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) url.password = percentDecode(info.substr(colon + 1));
    url.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  if (!splitAuthority(authority, url.host, url.port, defaultPort)) return std::nullopt;
  for (char c : url.pathAndQuery)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return url;
}

}  // namespace velmo::node
