// The window as the App tracks it: hidden to the tray, shown, minimised, and the watcher that
// reports changes to the page.
#include "app/app.h"

#include "common/thread_name.h"
#include "common/word_wait.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

void App::showWindow() {
  ShellContext* c = ctx.load();
  if (!c) return;
  c->show();
  setHidden(false);
}

void App::setHidden(bool h) {
  if (hidden.exchange(h) == h) return;
  windowChanged();
  if (!ctx.load()) return;
  emit("window", windowVisible());
}

bool App::windowVisible() {
  if (hidden.load()) return false;
  ShellContext* c = ctx.load();
  return !(c && c->isMinimised());
}

void App::windowChanged() {
  windowChanges_.fetch_add(1);
  wakeAllOn(windowChanges_);
}

bool App::waitWindowChange(std::uint32_t& seen) {
  while (!life_->done()) {
    const std::uint32_t now = windowChanges_.load();
    if (now != seen) {
      seen = now;
      return true;
    }
    waitWhileEquals(windowChanges_, seen, std::chrono::steady_clock::time_point::max());
  }
  return false;
}

void App::watchWindow() {
  ShellContext* c = ctx.load();
  if (!c) return;
  nameThisThread("window-watch");
  bool previousVisible = windowVisible();
  bool previousOurs = true;
  std::uint32_t seen = windowChanges_.load();
  // Between changes nothing can differ from the last look, so the watcher sleeps until the shell
  // or setHidden reports one, then looks once on its 200 ms beat (a report meanwhile brings
  // another look). Waiting the beat also lets focus passing between two of our windows settle
  // before it is looked at, as when the watcher looked every 200 ms.
  while (waitWindowChange(seen) && life_->wait(std::chrono::milliseconds(200))) {
    c = ctx.load();
    if (!c) break;
    const bool ours = c->isForeground();
    // Switching to another application locks. On Linux the foreground test only tells whether
    // one of our own windows is active, so "another application" is "none of ours".
    // The settings are read only on that change, not on every tick.
    if (previousOurs && !ours && lockEnabled()) lockOnHide();
    const bool visible = windowVisible();
    if (visible != previousVisible) {
      if (!visible) lockOnHide();
      emit("window", visible);
      if (visible) requestFreeLatency(true);
      previousVisible = visible;
    }
    previousOurs = ours;
  }
}

void App::HideToTray() {
  if (ctx.load() && !beforeClose()) Quit();
}

void App::Quit() {
  quitting = true;
  auto t = tunnel;
  go([this, t] {
    t->Shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ShellContext* c = ctx.load()) c->quit();
  });
}

}  // namespace velmo
