// What the tray may ask of the application. The App fills these in; the tray never sees the App
// itself, so it can sit below it.
#pragma once

#include <functional>
#include <string>

namespace velmo {

struct trayHandler {
  // Shuts the tunnel down (helper stopped, proxy restored) before the session ends; runs to its
  // end before it returns.
  std::function<void()> trayEndSession;
  std::function<void()> trayQuit;
  std::function<void()> trayShow;
  // The tunnel's state word ("off", "connecting", "on", "disconnecting").
  std::function<std::string()> trayState;
  std::function<void()> trayToggle;
  // The current concealment setting, read afresh on every call.
  std::function<bool()> concealment;
  // The icon file for a disguise key ("default", "calc", ...).
  std::function<std::string(const std::string& key)> iconPath;
  // Runs a task in the background, so that the tray's own thread never waits for the App.
  std::function<void(std::function<void()>)> go;
};

}  // namespace velmo
