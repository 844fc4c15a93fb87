// "velmo --cleanup": the one-shot repair after a crash, also run by an uninstaller.
#include "app/autostart.h"
#include "app/single_instance.h"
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
