#include "sysproxy/kconfig_file.h"

namespace velmo {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "[Name]" or "[Name][$i]" names group Name; "[Name][Sub]" is another group.
std::optional<std::string> headerGroup(const std::string& line) {
  std::string t = trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  std::string name = t.substr(1, close - 1);
  std::string rest = t.substr(close + 1);
  while (!rest.empty()) {
    if (!rest.starts_with("[$")) return "\x01" + name;  // a subgroup: matches no plain name
    size_t end = rest.find(']');
    if (end == std::string::npos) break;
    rest = rest.substr(end + 1);
  }
  return name;
}

// The key name of a "key=value" line, without "[$...]" markers.
std::optional<std::string> lineKey(const std::string& line) {
  std::string t = trim(line);
  if (t.empty() || t[0] == '#' || t[0] == '[') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = trim(t.substr(0, eq));
  while (key.ends_with(']')) {
    size_t open = key.rfind("[$");
    if (open == std::string::npos) break;
    key = trim(key.substr(0, open));
  }
  return key;
}

}  // namespace

std::string kconfigEscape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Leading and trailing blanks would be trimmed when read.
        out += (i == 0 || i + 1 == value.size()) ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string kconfigUnescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

KConfigFile KConfigFile::parse(const std::string& text) {
  KConfigFile f;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    f.lines_.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return f;
}

KConfigFile::Found KConfigFile::find(const std::string& group, const std::string& key) const {
  Found found;
  bool inGroup = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (std::optional<std::string> g = headerGroup(lines_[i])) {
      inGroup = *g == group;
      if (inGroup) {
        found.header = i;
        found.groupEnd = i + 1;
      }
      continue;
    }
    if (!inGroup) continue;
    if (!trim(lines_[i]).empty()) found.groupEnd = i + 1;
    if (lineKey(lines_[i]) == key) found.key = i;
  }
  return found;
}

std::optional<std::string> KConfigFile::get(const std::string& group, const std::string& key) const {
  Found f = find(group, key);
  if (!f.key) return std::nullopt;
  const std::string& line = lines_[*f.key];
  return kconfigUnescape(trim(line.substr(line.find('=') + 1)));
}

void KConfigFile::set(const std::string& group, const std::string& key, const std::string& value) {
  Found f = find(group, key);
  if (f.key) {
    std::string& line = lines_[*f.key];
    line = trim(line.substr(0, line.find('='))) + "=" + kconfigEscape(value);
    return;
  }
  std::string entry = key + "=" + kconfigEscape(value);
  if (f.header) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(f.groupEnd), entry);
    return;
  }
  if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back("");
  lines_.push_back("[" + group + "]");
  lines_.push_back(entry);
}

std::string KConfigFile::text() const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace velmo
