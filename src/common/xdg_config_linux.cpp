#include "common/xdg_config.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velmo {

std::string userConfigDir() {
  // The XDG rules ignore relative values.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') {
    struct passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] == '\0') return {};
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir + ".config";
}

}  // namespace velmo
