#include "sysint/korean.h"

#include "common/embedded.h"
#include "common/json.h"
#include "common/log.h"

namespace velmo {

TextDictionary parseDictionary(std::string_view json) {
  auto j = parseJson(json);
  if (!j || !j->is_object()) return {};
  TextDictionary d;
  for (const auto& [key, value] : j->items()) {
    if (!value.is_string()) return {};
    d.emplace(key, value.get<std::string>());
  }
  return d;
}

const TextDictionary& koreanDictionary() {
  static const TextDictionary dictionary = [] {
    const embedded::File* f = embedded::find(embedded::frontend::files(), "ko.json");
    if (!f) {
      logLine("ko.json is not embedded; Korean texts are unavailable");
      return TextDictionary{};
    }
    TextDictionary d = parseDictionary(f->data);
    if (d.empty()) logLine("ko.json does not decode; Korean texts are unavailable");
    return d;
  }();
  return dictionary;
}

std::string localizeText(const TextDictionary& dictionary, const std::string& language,
                         const std::string& text) {
  if (language != "ko") return text;
  auto it = dictionary.find(text);
  if (it == dictionary.end() || it->second.empty()) return text;
  return it->second;
}

std::string localizeText(const std::string& language, const std::string& text) {
  return localizeText(koreanDictionary(), language, text);
}

}  // namespace velmo
