// HTTP/1.x message heads as the proxy sees them: bounded, strict, and without allocation-heavy
// generality. Bodies are never parsed here; framing() only says where a body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::node {

inline constexpr std::size_t kMaxRequestHead = 32 * 1024;
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 128;

struct HeaderField {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  int minorVersion = 1;  // HTTP/1.<minor>
  std::vector<HeaderField> headers;
};

struct ResponseHead {
  int minorVersion = 1;
  int status = 0;
  std::string reason;
  std::vector<HeaderField> headers;
};

// Length of the head including its terminating empty line, or 0 while it is incomplete.
std::size_t findHeadEnd(std::string_view data);

std::optional<RequestHead> parseRequestHead(std::string_view head);
std::optional<ResponseHead> parseResponseHead(std::string_view head);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Value of the first field called `name`, if any.
const std::string* findHeader(const std::vector<HeaderField>& headers, std::string_view name);
// True when a comma-separated field list (Connection, Transfer-Encoding) holds `token`.
bool headerHasToken(const std::vector<HeaderField>& headers, std::string_view name,
                    std::string_view token);

enum class BodyKind { None, Length, Chunked, UntilClose };
struct BodyFraming {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;
};

// Request body framing; nullopt for framing a proxy must refuse (conflicting lengths, unknown
// transfer codings, both Content-Length and Transfer-Encoding).
std::optional<BodyFraming> requestFraming(const RequestHead& req);
std::optional<BodyFraming> responseFraming(const ResponseHead& resp, std::string_view requestMethod);

// Makes a response's length fields say what `framing` (from responseFraming) found: with
// Transfer-Encoding every Content-Length goes (it is overridden and must not be forwarded,
// RFC 9112 section 6.3); a repeated or listed Content-Length of one value becomes one field.
void normalizeResponseLength(std::vector<HeaderField>& headers, const BodyFraming& framing);

// Drops hop-by-hop fields and those named by Connection. Transfer-Encoding stays: bodies are
// passed through with their framing untouched.
void removeHopByHop(std::vector<HeaderField>& headers);

// Request-target "host:port" of CONNECT; IPv6 literals come in brackets.
bool splitAuthority(std::string_view authority, std::string& host, std::uint16_t& port,
                    std::uint16_t defaultPort);

}  // namespace velmo::node
