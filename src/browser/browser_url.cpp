/*
 * Turns typed text into an https address or a search, and decides which addresses may be loaded.
 * `browserAddress` trims and completes the text, then hands the result to `browserSafeURL`, which
 * has the last word. Blank input returns the home page without that check. The check splits the
 * address by hand and refuses whatever does not divide plainly into https, host and port.
 */
#include "browser/browser_url.h"

#include <algorithm>
#include <cctype>

namespace velmo {

namespace {

// The cast to unsigned char matters, as `tolower` is undefined for the negative values that UTF-8
// bytes can have.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validPort(std::string_view p) {
  if (p.empty()) return true;  // "host:" names no port, as every URL parser reads it
  // At most five digits keeps the sum at 99999 or less, far from overflow.
  if (p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// "[" IPv6 "]": hexadecimal digits, colons and the dots of an embedded IPv4 part.
bool validIPv6(std::string_view h) {
  if (h.empty()) return false;
  if (h.find(':') == std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

}  // namespace

bool browserSafeURL(std::string_view text) {
  // WebKit's parser drops tabs and new lines inside an address, so "ht\ttps" or a user name split
  // by them would read differently there: such text is never an address here.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || lower(text.substr(0, colon)) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // A backslash ends the host as a slash does in browsers.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // In "name@host" the part before the sign is a user name that can pass for the host, so none is
  // accepted.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (!validIPv6(host)) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    // Splits at the last colon: "a:b:1" leaves "a:b" as the host, which the check for stray colons
    // then refuses.
    const size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find_first_of("[]:") != std::string_view::npos) return false;
  }
  return !host.empty() && validPort(port);
}

// Works byte by byte, so a letter of two UTF-8 bytes becomes two escapes: "a é&" gives
// "a+%C3%A9%26".
std::string browserQueryEscape(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> browserAddress(std::string_view input, const std::string& home,
                                   const std::string& searchPrefix) {
  const char* kRefused = "仅支持 HTTPS 网页";
  const std::string_view space = " \t\r\n\v\f";
  const size_t b = input.find_first_not_of(space);
  if (b == std::string_view::npos) return home;
  std::string s(input.substr(b, input.find_last_not_of(space) - b + 1));
  // The scheme is compared in any letter case, and the rest of the address keeps its own.
  if (lower(s.substr(0, 7)) == "http://") s = "https://" + s.substr(7);
  if (s.find("://") == std::string::npos) {
    const bool dot = s.find('.') != std::string::npos;
    // A colon without a dot, as in "localhost:80" or "javascript:x", is refused and not sent to
    // the search service.
    if (s.find(':') != std::string::npos && !dot) return makeError(kRefused);
    // "weather" has no dot and "a.b c" has a space, so both become searches; "a.b" becomes an
    // address.
    if (!dot || s.find_first_of(" \t\r\n") != std::string::npos) {
      s = searchPrefix + browserQueryEscape(s);
    } else {
      s = "https://" + s;
    }
  }
  if (!browserSafeURL(s)) return makeError(kRefused);
  return s;
}

}  // namespace velmo
