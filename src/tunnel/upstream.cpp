#include "store/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// RFC 3986 user information: unreserved and sub-delims stay; ":" is escaped too because it
// separates the user name from the password.
std::string escapeUserInfo(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index in 0-15: "@" (0x40) becomes "%40", and a UTF-8 byte such
  // as 0xE4 becomes "%E4".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
                c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
                c == ',' || c == ';' || c == '=';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string hostPort(const std::string& host, int port) {
  std::string h = host;
  // A colon marks an IPv6 address: "::1" with port 1080 gives "[::1]:1080", while "[::1]" gets no
  // second pair.
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Status Upstream::validate() const {
  if (!Enabled) return {};
  if (Type != "http" && Type != "socks5") return makeError("代理类型只能是 HTTP 或 SOCKS5");
  std::string host = trimSpace(Host);
  if (host.empty() || host.find_first_of(" /@?#") != std::string::npos) {
    return makeError("请填写正确的代理服务器地址");
  }
  if (Port < 1 || Port > 65535) return makeError("端口需为 1-65535");
  return {};
}

std::string Upstream::URL() const {
  if (!Enabled) return "";
  std::string userInfo;
  // Without a user name the password is dropped; with an empty password the colon stays, as in
  // "user:@".
  if (!Username.empty()) {
    userInfo = escapeUserInfo(Username) + ":" + escapeUserInfo(Password) + "@";
  }
  return Type + "://" + userInfo + hostPort(trimSpace(Host), Port);
}

}  // namespace velmo
