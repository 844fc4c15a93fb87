// The end of the session as the desktop announces it: SIGTERM, SIGHUP and SIGINT; logind's
// PrepareForShutdown (a "delay" inhibitor is held until the end has run); the GNOME session
// manager's EndSession (answered only after the end has run). The first of them runs the
// handler's trayEndSession once, to its end, and then quits as the tray's "退出" does, so that
// the system proxy is put back before the program goes.
#pragma once

#include <memory>

#include "tray/tray_handler.h"

namespace velmo {

class SessionEnd {
 public:
  virtual ~SessionEnd() = default;
  // True once an end of the session has begun; later requests are ignored.
  virtual bool ending() const = 0;
  // Lets go of the handler once the program is ending anyway: later signals are swallowed, so a
  // SIGTERM during the final teardown neither reaches a departed App nor kills the process.
  virtual void detach() = 0;
};

// Installs the watchers on the GTK main loop (the default main context); they stay until the
// result is dropped, which must happen on that loop's thread.
std::unique_ptr<SessionEnd> watchSessionEnd(trayHandler h);

}  // namespace velmo
