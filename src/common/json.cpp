#include "common/json.h"

namespace velmo {

namespace {

std::string escapeHtmlChars(std::string text) {
  // <, > and & can only occur inside strings of encoded JSON, so a plain replacement is exact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string dumpImpl(const J& value, int indent, bool escapeHtml) {
  std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  return escapeHtml ? escapeHtmlChars(std::move(text)) : text;
}

}  // namespace

bool jsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<OrderedJson> parseOrderedJsonTopScalars(std::string_view text) {
  // The parser itself walks iteratively; values below the top object are discarded as they
  // arrive, so nothing deep is ever built.
  auto keep = [](int depth, nlohmann::json::parse_event_t event, OrderedJson&) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start) return depth == 0;
    if (event == E::value) return depth <= 1;
    return true;
  };
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), keep, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The parser keeps the key of a discarded member, holding a discarded value.
  for (auto it = j.begin(); it != j.end();) {
    it = it->is_discarded() ? j.erase(it) : std::next(it);
  }
  return j;
}

std::string dumpJson(const Json& value, int indent, bool escapeHtml) {
  return dumpImpl(value, indent, escapeHtml);
}

std::string dumpJson(const OrderedJson& value, int indent, bool escapeHtml) {
  return dumpImpl(value, indent, escapeHtml);
}

}  // namespace velmo
