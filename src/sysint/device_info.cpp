#include "sysint/device_info.h"

#include <charconv>

namespace velmo {

namespace {

int buildNumber(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return v;
}

std::string firstEntry(const char* value) {
  if (!value) return {};
  std::string_view v = value;
  while (!v.empty()) {
    size_t colon = v.find(':');
    std::string_view entry = v.substr(0, colon);
    if (!entry.empty()) return std::string(entry);
    if (colon == std::string_view::npos) break;
    v.remove_prefix(colon + 1);
  }
  return {};
}

std::string unquoteShellValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() &&
          (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$' || v[i + 1] == '`')) {
        ++i;
      }
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string windowsVersionName(const std::string& build, const std::string& displayVersion,
                               unsigned ubr) {
  int n = buildNumber(build);
  std::string name;
  if (n >= 22000) {
    name = "Windows 11";
  } else if (n >= 1 && n < 10240) {
    name = "Windows";
  } else {
    name = "Windows 10";
  }
  if (!displayVersion.empty()) name += " " + displayVersion;
  if (!build.empty()) name += " (" + build + "." + std::to_string(ubr) + ")";
  return name;
}

std::string localeTag(const char* language, const char* lcAll, const char* lcMessages,
                      const char* lang) {
  std::string entry;
  for (const char* v : {language, lcAll, lcMessages, lang}) {
    entry = firstEntry(v);
    if (!entry.empty()) break;
  }
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry == "C" || entry == "POSIX") return {};
  for (char& c : entry) {
    if (c == '_') c = '-';
  }
  return entry;
}

std::string osReleasePrettyName(std::string_view text) {
  std::string found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("PRETTY_NAME=")) found = unquoteShellValue(line.substr(12));
  }
  return found;
}

std::string linuxVersionText(const std::string& prettyName, const std::string& kernelRelease) {
  std::string text = prettyName.empty() ? "Linux" : prettyName;
  if (!kernelRelease.empty()) text += " (" + kernelRelease + ")";
  return text;
}

}  // namespace velmo
