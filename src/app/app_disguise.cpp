// Disguise and concealment: the window's title and icon, the launchers' names and icons, and
// the calculator that covers everything while concealment is on.
#include "app/app.h"
#include "common/xdg_config.h"
#include "privacy/disguise.h"
#include "privacy/launchers.h"
#include "privacy/lock.h"
#include "store/store.h"

namespace velmo {

std::string App::DisguiseCurrent() {
  std::string key = store->Get().Disguise;
  return key.empty() ? "default" : key;
}

std::string App::disguiseLabel() { return resolveDisguise(DisguiseCurrent()).Label; }

OrderedJson App::DisguiseList() { return disguiseListJson(); }

std::string App::shortcutIconLocation(const std::string& key) const {
  // The executable carries no icon of its own here: every launcher points at an icon file.
  return winIconPath(key);
}

Status App::ApplyDisguise(const std::string& key) {
  if (store->Get().Concealment) return makeError("请先关闭整体隐藏，再更改桌面图标");
  if (key == kCalcKey) return makeError("计算器由整体隐藏控制");
  applyDisguise(key);
  return {};
}

void App::applyDisguise(const std::string& key) {
  // Resolved first: a hand-edited key never reaches a file name.
  const DisguisePreset next = resolveDisguise(key);
  const std::string oldLabel = disguiseLabel();
  extractDisguiseIcons();
  renameShortcuts(oldLabel, next.Label, shortcutIconLocation(next.Key), selfExecutablePath());
  store->Update([&](Settings& s) { s.Disguise = next.Key == "default" ? "" : next.Key; });
  if (ShellContext* c = ctx.load()) {
    c->setTitle(next.Label);
    c->setTaskbarIcon(winIconPath(next.Key));
  }
}

void App::startupDisguise() {
  ShellContext* c = ctx.load();
  if (c && store->Get().Concealment) c->setCaptureExcluded(true);
  extractDisguiseIcons();
  if (auto t = trayRef()) t->ApplyPrivacy();
  const DisguisePreset d = resolveDisguise(DisguiseCurrent());
  if (!c) return;
  // The default look keeps the application's own (translated) title.
  if (d.Key != "default") c->setTitle(d.Label);
  c->setTaskbarIcon(winIconPath(d.Key));
}

OrderedJson App::ConcealmentStatus() {
  // Same shape and rule as the lock's status: never locked while off.
  return lockInfo(store->Get().Concealment, locked.load());
}

Result<OrderedJson> App::SetConcealment(bool enable) {
  const Settings s = store->Get();
  if (enable == s.Concealment) return ConcealmentStatus();
  if (enable) {
    if (!lockEnabled()) return makeError("请先设置应用锁密码");
    store->Update([](Settings& st) {
      st.PreviousDisguise = st.Disguise;
      st.Concealment = true;
    });
    applyDisguise(kCalcKey);
    locked = true;
  } else {
    if (lockEnabled() && locked.load()) return makeError("请先验证应用锁密码");
    applyDisguise(s.PreviousDisguise);
    store->Update([](Settings& st) { st.Concealment = false; });
  }
  if (auto t = trayRef()) t->ApplyPrivacy();
  OrderedJson status = ConcealmentStatus();
  if (ShellContext* c = ctx.load()) {
    c->setCaptureExcluded(enable);
    c->emit("concealment", status);
  }
  return status;
}

}  // namespace velmo
