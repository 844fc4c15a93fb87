// "velmo --cleanup": the one-shot repair after a crash, also run by an uninstaller.
#include "startup/cleanup.h"
#include "startup/single_instance.h"
#include "sysint/autostart.h"
#include "sysproxy/sysproxy.h"

namespace velmo {

void cleanupAndExit(bool uninstall) {
  if (uninstall) (void)setAutoStart(false);
  // A running main instance owns the proxy setting and the one-shot entry.
  if (mainInstanceRunning()) return;
  recoverSystemProxy();
  setRunOnceCleanup(false);
}

}  // namespace velmo
