// The notification-area icon of the desktop: a StatusNotifierItem with its menu, and notices
// through the notification server. Runs on the GTK main loop; every method may be called from
// any thread.
#pragma once

#include <memory>

#include "tray/tray.h"
#include "tray/tray_handler.h"

namespace velmo {

// Starts the icon on the calling (GTK main) thread. Nothing, with the reason logged, when the
// desktop has neither a StatusNotifierWatcher nor an XEmbed tray.
std::shared_ptr<Tray> startTray(trayHandler h);

}  // namespace velmo
