// The private browser as the page reaches it: the intro flag, opening (or raising) the one run,
// and what a run needs from the App.
#include "app/app.h"
#include "common/log.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

bool App::PrivateBrowserIntro() { return store->Get().BrowserIntro; }

Status App::OpenPrivateBrowser() {
  if (tunnel->Snapshot().state != "on") return makeError("请先成功连接VPN再使用无痕安全浏览器");
  int expected = 0;
  if (!browserRunning.compare_exchange_strong(expected, 1)) {
    // One run at a time: a second request brings the open window forward.
    if (auto s = currentBrowserSession(); s && s->window.load() != 0 && s->handler) {
      s->handler(kBrowserBringForward);
    }
    return {};
  }
  if (locked.load()) {
    browserRunning = 0;
    return makeError("请先解锁应用");
  }
  store->Update([](Settings& s) { s.BrowserIntro = true; });
  go([this] {
    Status s = runPrivateBrowser();
    if (!s && ctx.load() != nullptr) {
      logLine("Private browser initialization failed: " + s.error());
      emit("vpn-error", s.error());
    }
    browserRunning = 0;
  });
  return {};
}

Status App::runPrivateBrowser() {
  if (!runBrowser) return makeError("无法初始化系统浏览器");
  return runBrowser(*this);
}

browserHandler App::handlerForBrowser() {
  browserHandler h;
  h.store = store;
  h.snapshot = [t = tunnel] { return t->Snapshot(); };
  h.quitting = [this] { return quitting.load(); };
  h.showMain = [this] { showWindow(); };
  h.lockOnHide = [this] { lockOnHide(); };
  h.minimiseMain = [this] {
    if (ShellContext* c = ctx.load()) c->minimise();
  };
  h.profileRoot = paths.root;
  h.home = browserHomePage();
  h.search = browserSearchPrefix();
  h.life = life();
  return h;
}

}  // namespace velmo
