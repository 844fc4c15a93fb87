// The Korean dictionary (Chinese source text -> Korean text) for the program's own texts.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace velmo {

using TextDictionary = std::unordered_map<std::string, std::string>;

// Loaded once from the embedded front end's "ko.json"; empty when that does not decode.
const TextDictionary& koreanDictionary();

// A flat JSON object of strings; empty when `json` is anything else.
TextDictionary parseDictionary(std::string_view json);

// The Korean entry for `text` when `language` is "ko" and the entry is not empty, else `text`.
std::string localizeText(const std::string& language, const std::string& text);
std::string localizeText(const TextDictionary& dictionary, const std::string& language,
                         const std::string& text);

}  // namespace velmo
