#include "startup/usage.h"

#include "build_settings.h"

namespace velmo {

std::string helpText() {
  return "Usage: velmo [OPTION]...\n"
         "Velmo, a desktop VPN client: one window, the tunnel helper behind it, and the desktop's\n"
         "proxy settings pointed at it while connected.\n"
         "\n"
         "Options:\n"
         "  --autostart     start hidden in the notification area (the login autostart entry)\n"
         "  --cleanup       put the desktop proxy settings back from the backup and exit;\n"
         "                  a running Velmo keeps them\n"
         "  --uninstall     with --cleanup: also remove the login autostart entry\n"
         "  --serve[=PORT]  serve the interface on 127.0.0.1 (any free port, or PORT) instead of\n"
         "                  opening a window; prints the address with its access token\n"
         "  --help          show this help and exit\n"
         "  --version       show the version and exit\n"
         "\n"
         "Before removing Velmo, run \"velmo --cleanup --uninstall\" as each user who ran it.\n"
         "See velmo(1).\n";
}

std::string versionText() {
  std::string text = std::string("velmo ") + build::kVersion + " (build " +
                     std::to_string(build::kBuild) + ")";
#if VELMO_DEV_BUILD
  text += ", development build";
#endif
  return text + "\n";
}

}  // namespace velmo
