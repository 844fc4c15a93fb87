#include "http_head.h"

#include <algorithm>
#include <charconv>

namespace velmo::node {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the head into lines (CRLF or bare LF), without the final empty line.
bool splitLines(std::string_view head, std::vector<std::string_view>& lines) {
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(nl + 1);
    if (line.empty()) return head.empty();
    lines.push_back(line);
    if (lines.size() > kMaxHeaderFields + 1) return false;
  }
  return false;
}

bool parseVersion(std::string_view v, int& minor) {
  if (v == "HTTP/1.1") {
    minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    minor = 0;
    return true;
  }
  return false;
}

bool parseFields(const std::vector<std::string_view>& lines, std::vector<HeaderField>& out) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return false;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!isToken(name) || !validFieldValue(value)) return false;
    out.push_back({std::string(name), std::string(value)});
  }
  return true;
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Content-Length fields, all of which must agree (a list "5, 5" counts as one value).
std::optional<std::optional<std::uint64_t>> contentLength(const std::vector<HeaderField>& headers) {
  std::optional<std::uint64_t> found;
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.name, "Content-Length")) continue;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::uint64_t n = 0;
      if (!parseDecimal(trimOws(rest.substr(0, comma)), n)) return std::nullopt;
      if (found && *found != n) return std::nullopt;
      found = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return found;
}

// nullopt: no Transfer-Encoding; true: chunked is the final coding; false: anything else.
std::optional<bool> chunkedLast(const std::vector<HeaderField>& headers) {
  std::optional<bool> result;
  std::string_view last;
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.name, "Transfer-Encoding")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = trimOws(rest.substr(0, comma));
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    result = true;
  }
  if (!result) return std::nullopt;
  return equalsIgnoreCase(last, "chunked");
}

}  // namespace

std::size_t findHeadEnd(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* findHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) return &h.value;
  return nullptr;
}

bool headerHasToken(const std::vector<HeaderField>& headers, std::string_view name,
                    std::string_view token) {
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.name, name)) continue;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      if (equalsIgnoreCase(trimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  if (head.size() > kMaxRequestHead) return std::nullopt;
  std::vector<std::string_view> lines;
  if (!splitLines(head, lines) || lines.empty()) return std::nullopt;
  std::string_view first = lines[0];
  std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  RequestHead req;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!isToken(method) || target.empty()) return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  if (!parseVersion(first.substr(sp2 + 1), req.minorVersion)) return std::nullopt;
  req.method = std::string(method);
  req.target = std::string(target);
  if (!parseFields(lines, req.headers)) return std::nullopt;
  return req;
}

std::optional<ResponseHead> parseResponseHead(std::string_view head) {
  if (head.size() > kMaxResponseHead) return std::nullopt;
  std::vector<std::string_view> lines;
  if (!splitLines(head, lines) || lines.empty()) return std::nullopt;
  std::string_view first = lines[0];
  ResponseHead resp;
  if (first.size() < 12 || !parseVersion(first.substr(0, 8), resp.minorVersion) || first[8] != ' ')
    return std::nullopt;
  std::string_view code = first.substr(9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (first.size() > 12) {
    if (first[12] != ' ') return std::nullopt;
    resp.reason = std::string(first.substr(13));
    if (!validFieldValue(resp.reason)) return std::nullopt;
  }
  if (!parseFields(lines, resp.headers)) return std::nullopt;
  return resp;
}

std::optional<BodyFraming> requestFraming(const RequestHead& req) {
  auto te = chunkedLast(req.headers);
  auto cl = contentLength(req.headers);
  if (!cl) return std::nullopt;
  if (te) {
    if (!*te || *cl) return std::nullopt;
    return BodyFraming{BodyKind::Chunked, 0};
  }
  if (*cl && **cl > 0) return BodyFraming{BodyKind::Length, **cl};
  return BodyFraming{BodyKind::None, 0};
}

std::optional<BodyFraming> responseFraming(const ResponseHead& resp, std::string_view requestMethod) {
  if (equalsIgnoreCase(requestMethod, "HEAD") || (resp.status >= 100 && resp.status < 200) ||
      resp.status == 204 || resp.status == 304)
    return BodyFraming{BodyKind::None, 0};
  auto te = chunkedLast(resp.headers);
  if (te) return *te ? BodyFraming{BodyKind::Chunked, 0} : BodyFraming{BodyKind::UntilClose, 0};
  auto cl = contentLength(resp.headers);
  if (!cl) return std::nullopt;
  if (*cl) return **cl > 0 ? BodyFraming{BodyKind::Length, **cl} : BodyFraming{BodyKind::None, 0};
  return BodyFraming{BodyKind::UntilClose, 0};
}

void normalizeResponseLength(std::vector<HeaderField>& headers, const BodyFraming& framing) {
  bool hadLength = false;
  std::size_t first = headers.size();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (equalsIgnoreCase(headers[i].name, "Content-Length")) {
      hadLength = true;
      first = std::min(first, i);
    }
  }
  if (!hadLength) return;
  bool byTransferEncoding = findHeader(headers, "Transfer-Encoding") != nullptr;
  std::erase_if(headers, [](const HeaderField& h) { return equalsIgnoreCase(h.name, "Content-Length"); });
  if (byTransferEncoding) return;
  // Without Transfer-Encoding the length fields agreed (responseFraming refuses them otherwise).
  std::uint64_t length = framing.kind == BodyKind::Length ? framing.length : 0;
  headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(std::min(first, headers.size())),
                 HeaderField{"Content-Length", std::to_string(length)});
}

void removeHopByHop(std::vector<HeaderField>& headers) {
  static constexpr std::string_view kHop[] = {"Connection", "Keep-Alive",          "Proxy-Connection",
                                              "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                              "Trailer",    "Upgrade"};
  std::vector<std::string> named;
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.name, "Connection")) continue;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = trimOws(rest.substr(0, comma));
      if (!item.empty() && !equalsIgnoreCase(item, "Transfer-Encoding") &&
          !equalsIgnoreCase(item, "Content-Length"))
        named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::erase_if(headers, [&](const HeaderField& h) {
    for (auto hop : kHop)
      if (equalsIgnoreCase(h.name, hop)) return true;
    for (const auto& n : named)
      if (equalsIgnoreCase(h.name, n)) return true;
    return false;
  });
}

bool splitAuthority(std::string_view authority, std::string& host, std::uint16_t& port,
                    std::uint16_t defaultPort) {
  std::string_view h;
  std::string_view p;
  if (authority.empty()) return false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    h = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (p.empty()) return false;
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      h = authority.substr(0, colon);
      p = authority.substr(colon + 1);
      if (p.empty() || h.find(':') != std::string_view::npos) return false;
    } else {
      h = authority;
    }
  }
  if (h.empty() || h.size() > 255) return false;
  for (unsigned char c : h)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '[' ||
        c == ']')
      return false;
  std::uint64_t n = defaultPort;
  if (!p.empty() && (!parseDecimal(p, n) || n == 0 || n > 65535)) return false;
  if (n == 0) return false;
  host = std::string(h);
  port = static_cast<std::uint16_t>(n);
  return true;
}

}  // namespace velmo::node
