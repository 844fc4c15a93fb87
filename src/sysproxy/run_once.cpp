// The one-shot clean-up at the next logon: an autostart entry that runs "velmo --cleanup".
// The clean-up removes the entry, so it runs once.
#include <unistd.h>

#include "common/files.h"
#include "common/xdg_config.h"
#include "sysproxy/desktop_entry.h"
#include "sysproxy/run_once.h"
#include "sysproxy/sysproxy.h"

namespace velmo {

std::string runOnceEntryPath() {
  std::string config = userConfigDir();
  if (config.empty()) return {};
  return joinPath(config, "autostart/velmo-restore-proxy.desktop");
}

void setRunOnceCleanup(bool on) {
  std::string path = runOnceEntryPath();
  if (path.empty()) return;
  if (!on) {
    ::unlink(path.c_str());
    return;
  }
  std::string exe = selfExecutablePath();
  if (exe.empty()) return;
  if (!makeDirs(joinPath(userConfigDir(), "autostart"))) return;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velmo proxy restore\n"
      "Exec=" + desktopExecArg(exe) + " --cleanup\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  (void)writeFileAtomic(path, entry, 0600);
}

}  // namespace velmo
