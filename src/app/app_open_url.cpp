// Which addresses OpenURL hands to the default browser: http or https with a host, nothing
// else, written back in a normalised form.
#include <cctype>
#include <optional>
#include <string>

#include "app/app.h"

namespace velmo {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

bool validEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Percent-encodes what may not stand in a path, query or fragment as it is (spaces, quotes,
// angle brackets, non-ASCII bytes and the like); existing escapes stay.
std::string escapeLoose(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || isSubDelim(c) || c == '%' || c == ':' || c == '@' || c == '/' ||
        c == '?' || c == '[' || c == ']') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool validUserinfo(const std::string& s) {
  for (unsigned char c : s) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@')) return false;
  }
  return validEscapes(s);
}

bool validPort(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// "host[:port]" or "[v6][:port]"; false when malformed or the host name is empty.
bool validHostPort(const std::string& hp) {
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(1, close - 1);
    std::string rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    for (unsigned char c : host) {
      if (!(std::isxdigit(c) || c == ':' || c == '.' || c == '%' || isUnreserved(c))) return false;
    }
  } else {
    auto colon = hp.rfind(':');
    host = hp.substr(0, colon);
    if (colon != std::string::npos) port = hp.substr(colon + 1);
    for (unsigned char c : host) {
      if (!(isUnreserved(c) || isSubDelim(c) || c == '%' || c >= 0x80)) return false;
    }
    if (!validEscapes(host)) return false;
  }
  return !host.empty() && validPort(port);
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> normaliseOpenURL(const std::string& raw) {
  const std::string url = trimSpace(raw);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), compared in lower case.
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;

  std::string rest = url.substr(colon + 1);
  std::optional<std::string> fragment;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  std::optional<std::string> query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  // Without "//" there is no host ("https:example.com").
  if (rest.rfind("//", 0) != 0) return std::nullopt;
  rest.erase(0, 2);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);

  std::string hostPort = authority;
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    hostPort = authority.substr(at + 1);
  }
  if (!validHostPort(hostPort)) return std::nullopt;
  if (!validEscapes(path)) return std::nullopt;
  if (fragment && !validEscapes(*fragment)) return std::nullopt;

  std::string out = scheme + "://" + authority + escapeLoose(path);
  if (query) out += "?" + escapeLoose(*query);
  if (fragment && !fragment->empty()) out += "#" + escapeLoose(*fragment);
  return out;
}

}  // namespace velmo
