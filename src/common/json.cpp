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

std::optional<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string dumpJson(const Json& value, int indent, bool escapeHtml) {
  return dumpImpl(value, indent, escapeHtml);
}

std::string dumpJson(const OrderedJson& value, int indent, bool escapeHtml) {
  return dumpImpl(value, indent, escapeHtml);
}

}  // namespace velmo
