#include "app/app.h"

#include "api/api_client.h"
#include "common/log.h"
#include "store/store.h"
#include "sysint/autostart.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/tunnel.h"

namespace velmo {

App::App(const Paths& p, std::shared_ptr<Store> s, std::shared_ptr<Tunnel> t, bool autostartFlag)
    : paths(p), store(std::move(s)), tunnel(std::move(t)), autostart(autostartFlag) {
  // The window starts hidden exactly when the program was started by the autostart entry.
  hidden = autostart;
}

App::~App() {
  cutCallbacks();
  endLife();
  tasks_.joinAll();
}

void App::endLife() {
  life_->cancel();
  // The window watcher sleeps on its own word, not on the context.
  windowChanged();
}

template <class F>
auto App::guarded(F f) {
  return [live = liveness_, f = std::move(f)](auto&&... args) {
    std::shared_lock lock(live->mu);
    if (live->alive) f(std::forward<decltype(args)>(args)...);
  };
}

void App::cutCallbacks() {
  // Waits for a callback that is running right now; none starts afterwards.
  std::unique_lock lock(liveness_->mu);
  liveness_->alive = false;
}

std::shared_ptr<App> newApp(const Paths& paths, bool autostart) {
  auto store = Store::loadStore(paths.settings);
  // Concealment always wears the calculator.
  const Settings s = store->Get();
  if (s.Concealment && s.Disguise != "calc") {
    store->Update([](Settings& st) { st.Disguise = "calc"; });
  }
  auto tunnel = Tunnel::newTunnel(paths, store);
  auto app = std::make_shared<App>(paths, store, tunnel, autostart);
  app->api = newAPIClient(store, tunnel);
  // Quitting never waits on the backend: the App's end abandons its requests.
  app->api->setLife(app->life());
  app->initializeLatency();
  return app;
}

void App::restoreSystemState() {
  std::call_once(systemRestored, [] {
    recoverSystemProxy();
    refreshAutoStartPath();
  });
}

void App::startup(ShellContext* c) {
  ctx = c;
  if (lockEnabled()) locked = true;
  // Done already when the desktop start did it off the loop.
  restoreSystemState();

  tunnel->setOnState(guarded([this](const VPNSnapshot& snap) { onTunnelState(snap); }));
  tunnel->setOnError(guarded([this](const std::string& message) { onTunnelError(message); }));

  if (api) {
    api->setOnLogout(guarded([this] { emit("session", nullptr); }));
    api->setOnUser(guarded([this](const RawJson& user) {
      OrderedJson payload = nullptr;
      if (!user.empty()) {
        if (auto parsed = parseOrderedJson(user)) payload = std::move(*parsed);
      }
      emit("session", payload);
    }));
  }

  std::shared_ptr<Tray> t = startTray ? startTray(*this) : nullptr;
  {
    std::lock_guard<std::mutex> lock(trayMu_);
    tray_ = t;
  }
  if (!t && autostart) showWindow();

  if (api) {
    auto client = api;
    go([client] { client->checkIn(); });
  }
  go([this] { watchFreeLatency(); });
}

void App::onTunnelState(const VPNSnapshot& snap) {
  emit("vpn", toJson(snap));
  if (auto t = trayRef()) t->SetTip(trayTip(snap.state));
  if (snap.state == "on") {
    bool expected = true;
    // Exactly one "config" follows each grace: only the caller that clears the flag sends it.
    if (connectGrace.compare_exchange_strong(expected, false)) emit("config", configInfo());
  }
}

void App::onTunnelError(const std::string& message) {
  emit("vpn-error", message);
  if (autostart) {
    if (auto t = trayRef()) t->Notify("Velmo", message);
  }
}

void App::domReady() {
  startupDisguise();
  if (store->Get().AutoConnect && !loginBlocked()) {
    auto t = tunnel;
    go([t] { t->Connect(); });
  }
  std::call_once(watchOnce, [this] { go([this] { watchWindow(); }); });
  requestFreeLatency(true);
}

bool App::beforeClose() {
  auto t = trayRef();
  if (quitting.load() || !t) return false;
  if (ShellContext* c = ctx.load()) c->hide();
  setHidden(true);
  lockOnHide();
  if (store->Get().TrayTipShown) return true;
  store->Update([](Settings& s) { s.TrayTipShown = true; });
  t->Notify("Velmo 仍在运行", "已最小化到任务栏右下角，右键图标可以断开连接或退出。");
  return true;
}

void App::shutdown() {
  // Out of sight first; then the desktop proxy and the helper; then the requests in flight are
  // cancelled, so the joins below wait on nothing slower than a second.
  if (ShellContext* c = ctx.load()) c->hide();
  endLife();
  tunnel->Shutdown();
  if (auto t = trayRef()) t->Remove();
  tasks_.joinAll();
  // The helper's waiter may still report its exit; the shell is going away.
  cutCallbacks();
}

void App::emit(const std::string& name, const OrderedJson& payload) {
  if (ShellContext* c = ctx.load()) c->emit(name, payload);
}

void App::go(std::function<void()> task) {
  if (!tasks_.go(std::move(task))) logLine("app: task refused after shutdown");
}

std::shared_ptr<Tray> App::trayRef() {
  std::lock_guard<std::mutex> lock(trayMu_);
  return tray_;
}

}  // namespace velmo
