/*
 * Compares commands without regard to letter case and uses that to rewrite the autostart entry
 * when the executable's path has changed.
 */
#include "sysint/autostart.h"

#include <cctype>

#include <glib.h>

#include "common/log.h"

namespace velmo {

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string folded(const std::string& s) {
  // g_utf8_casefold requires valid UTF-8, which a Linux path need not be; other bytes get plain
  // lowercasing.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return asciiLower(s);
  gchar* f = g_utf8_casefold(s.data(), static_cast<gssize>(s.size()));
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

}  // namespace

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a == b || folded(a) == folded(b);
}

void refreshAutoStartPath() {
  if (!autoStartEnabled()) return;
  std::string stored = storedAutoStartCommand();
  std::string current = autoStartCommand();
  // The empty check matters: without a known executable, setAutoStart(true) would delete the entry
  // instead of refreshing it.
  if (current.empty() || sameIgnoringCase(stored, current)) return;
  if (Status s = setAutoStart(true); !s) logLine("refresh autostart entry: " + s.error());
}

}  // namespace velmo
