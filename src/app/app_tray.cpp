// The App as the tray's handler: what the tray menu, clicks and the end of the session do.
#include "app/app.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

void App::trayEndSession() { tunnel->Shutdown(); }

void App::trayQuit() { Quit(); }

void App::trayShow() { showWindow(); }

std::string App::trayState() { return tunnel->Snapshot().state; }

void App::trayToggle() {
  // The page covers a concealed, locked window with its calculator; nothing else may happen.
  if (store->Get().Concealment && locked.load()) {
    showWindow();
    return;
  }
  if (trayState() == "off" && loginBlocked()) {
    showWindow();
    emit("login-required", configInfo());
    return;
  }
  tunnel->Toggle();
}

trayHandler App::handlerForTray() {
  trayHandler h;
  h.trayEndSession = [this] { trayEndSession(); };
  h.trayQuit = [this] { trayQuit(); };
  h.trayShow = [this] { trayShow(); };
  h.trayState = [this] { return trayState(); };
  h.trayToggle = [this] { trayToggle(); };
  h.concealment = [s = store] { return s->Get().Concealment; };
  h.iconPath = [this](const std::string& key) { return winIconPath(key); };
  h.go = [this](std::function<void()> task) { go(std::move(task)); };
  return h;
}

}  // namespace velmo
