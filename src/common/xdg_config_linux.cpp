#include "common/xdg_config.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "common/files.h"

namespace velmo {

namespace {

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::string userHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') {
    struct passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] == '\0') return {};
  return home;
}

std::string userConfigDir() {
  if (std::string x = absoluteEnv("XDG_CONFIG_HOME"); !x.empty()) return x;
  std::string home = userHomeDir();
  return home.empty() ? std::string() : joinPath(home, ".config");
}

std::string userDataDir() {
  if (std::string x = absoluteEnv("XDG_DATA_HOME"); !x.empty()) return x;
  std::string home = userHomeDir();
  return home.empty() ? std::string() : joinPath(home, ".local/share");
}

std::string selfExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // After an in-place upgrade the running image is unlinked; the new file sits at the same path.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace velmo
