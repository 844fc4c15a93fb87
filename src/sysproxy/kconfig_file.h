// A KDE configuration file (KConfig's INI form) kept line by line, so that changing a key leaves
// every other line, comment and group as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo {

class KConfigFile {
 public:
  static KConfigFile parse(const std::string& text);

  // The value with KConfig's escapes undone; nullopt when the key is not in the group.
  // Markers such as "[$e]" after a key name are not part of the name.
  std::optional<std::string> get(const std::string& group, const std::string& key) const;
  // Replaces the key's value (its last occurrence) or adds the key, and the group if needed.
  void set(const std::string& group, const std::string& key, const std::string& value);
  std::string text() const;

 private:
  struct Found {
    std::optional<size_t> header;  // the group's last header line
    std::optional<size_t> key;     // the key's last line in the group
    size_t groupEnd = 0;           // one past the group's last non-blank line
  };
  Found find(const std::string& group, const std::string& key) const;

  std::vector<std::string> lines_;
};

std::string kconfigEscape(const std::string& value);
std::string kconfigUnescape(const std::string& value);

}  // namespace velmo
