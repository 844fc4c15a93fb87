// JSON through nlohmann::json, used only through its non-throwing calls.
//   Json        - objects with keys sorted by byte value (configuration files, check-in bodies)
//   OrderedJson - objects that keep insertion order (settings.json, records with a fixed key order)
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// No real record nests deeper than this. Copying, encoding or destroying a value recurses once
// per level, so a deeper document from outside would overflow the stack; it is refused as text,
// before it becomes a value.
inline constexpr int kMaxJsonDepth = 256;

// True when no array or object in `text` is nested deeper than `limit` (strings skipped).
bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth);

// Parses `text`; nullopt when it is not one valid JSON document or nests deeper than
// kMaxJsonDepth.
std::optional<Json> parseJson(std::string_view text);
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

// Only the scalar members of a top-level object, whatever the depth below them: enough to answer
// a message that was refused for its nesting. Nested members are left out; nullopt when `text`
// is not a JSON object.
std::optional<OrderedJson> parseOrderedJsonTopScalars(std::string_view text);

// Encodes with `indent` spaces per level (-1: compact). With escapeHtml the characters <, > and &
// are written as \u003c, \u003e and \u0026, the form browsers and our stored files expect.
// Invalid UTF-8 in strings is replaced rather than failing.
std::string dumpJson(const Json& value, int indent = -1, bool escapeHtml = true);
std::string dumpJson(const OrderedJson& value, int indent = -1, bool escapeHtml = true);

// Typed readers that never throw: nullopt when the key is absent or holds another type.
template <class J>
std::optional<std::string> jsonString(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

template <class J>
std::optional<bool> jsonBool(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->template get<bool>();
}

// Integers only (a JSON number without a fraction that fits in int64).
template <class J>
std::optional<long long> jsonInt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->template get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (it->is_number_integer()) return it->template get<long long>();
  if (it->is_number_float()) {
    double d = it->template get<double>();
    // Range first: converting a double outside int64 is undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  return std::nullopt;
}

}  // namespace velmo
