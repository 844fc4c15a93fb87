/*
 * Builds and parses the text of a desktop entry without touching any file. Writing applies three
 * layers to the command: argument quoting, doubling of percent signs, then string escaping.
 * Reading has to undo all three, starting with the string escapes, which readEntry removes while
 * it collects the keys. Two readers build on it: one returns the whole command in the form
 * autoStartCommand() uses, the other just the program.
 */
#include "sysint/autostart_entry.h"

#include <vector>

namespace velmo {

namespace {

// Puts a backslash before the four characters that stay special inside double quotes: a$b becomes
// "a\$b".
std::string quoteArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Works on the finished command, so the backslashes added by quoteArgument are doubled as well.
std::string escapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        // An unknown escape keeps its backslash, so \x stays \x.
        out.push_back('\\');
        out.push_back(n);
    }
  }
  return out;
}

// A single percent sign starts a field code in Exec, so a literal one is written twice:
// /opt/50%/app becomes /opt/50%%/app.
std::string doublePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// Skips the second sign of each pair, so %%%% gives %%. A lone one, as in %U, is left in place.
std::string singlePercent(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// The carriage return is stripped at the end only, for files with CRLF line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string autoStartEntryText(const std::string& exePath) {
  // The nesting order is what the readers undo. For /a$b, quoting gives "/a\$b" --autostart, and
  // escaping then writes "/a\\$b" --autostart to the file.
  std::string exec = escapeValue(doublePercent(quoteArgument(exePath) + " --autostart"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmo\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

struct EntryKeys {
  bool group = false;
  bool disabled = false;
  // Unset means there was no Exec key, which differs from an Exec with an empty value.
  std::optional<std::string> exec;
};

// The keys of the [Desktop Entry] group that matter here; Exec already string-unescaped.
EntryKeys readEntry(std::string_view text) {
  EntryKeys out;
  bool inEntry = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // When there is no newline left, nl is npos and substr takes the rest, so a last line without
    // a line end is read too.
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Entries may hold further groups with an Exec of their own; those keys must not be taken
      // for the main one.
      inEntry = line == "[Desktop Entry]";
      out.group = out.group || inEntry;
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // A repeated Exec replaces the earlier one, whereas `disabled` stays set once any line has set
    // it.
    if (key == "Exec") out.exec = unescapeValue(value);
    if (key == "Hidden" && value == "true") out.disabled = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") out.disabled = true;
  }
  return out;
}

}  // namespace

std::string autoStartEntryCommand(std::string_view text) {
  EntryKeys entry = readEntry(text);
  if (entry.disabled || !entry.exec || entry.exec->empty()) return {};
  std::string exec = singlePercent(*entry.exec);
  // An unquoted command has no path to unescape and is returned as it stands.
  if (exec.front() != '"') return exec;
  std::string path;
  size_t i = 1;
  for (; i < exec.size() && exec[i] != '"'; ++i) {
    // Drops the backslash and keeps the next character, so "/a\$b" --autostart becomes "/a$b"
    // --autostart. That is the raw form autoStartCommand() builds, which refreshAutoStartPath
    // compares against.
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    path.push_back(exec[i]);
  }
  // No closing quote was found, so the text is returned without taking a path out of it.
  if (i >= exec.size()) return exec;
  return "\"" + path + "\"" + exec.substr(i + 1);
}

// Does not look at `disabled`: a switched-off entry still names its program.
std::optional<std::string> desktopEntryProgram(std::string_view text) {
  EntryKeys entry = readEntry(text);
  if (!entry.group || !entry.exec) return std::nullopt;
  const std::string& exec = *entry.exec;
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string program;
  if (exec[i] == '"') {
    // Inside quotes a backslash escapes exactly `"`, `` ` ``, `$` and `\`.
    for (++i;; ++i) {
      if (i >= exec.size()) return std::nullopt;
      char c = exec[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        c = exec[++i];
      }
      program.push_back(c);
    }
  } else {
    // An unquoted program ends at the first space or tab; the arguments after it are ignored.
    size_t end = exec.find_first_of(" \t", i);
    program = exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  program = singlePercent(program);
  // Catches a quoted but empty program, as in Exec="".
  if (program.empty()) return std::nullopt;
  return program;
}

}  // namespace velmo
