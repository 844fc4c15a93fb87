// The tunnel's side of the desktop proxy: proxyOn under proxyMu, never taken while mu is held.
#include <cstdio>

#include "store/store.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/tunnel.h"

namespace velmo {

ProxySetter ProxySetter::system() {
  return ProxySetter{[](int h, int s) { return enableSystemProxy(h, s); },
                     [] { return restoreSystemProxy(); }, [] { return hasProxyBackup(); }};
}

bool Tunnel::isProxyOn() {
  std::lock_guard lock(proxyMu_);
  return proxyOn_;
}

// proxyOn_ changes only on success. The error is reported after proxyMu_ is released, so the
// callback may call back into the tunnel.
void Tunnel::applyProxy(int httpPort, int socksPort) {
  ProxySetter setter;
  {
    std::lock_guard lock(hookMu_);
    setter = proxy_;
  }
  Status st;
  {
    std::lock_guard lock(proxyMu_);
    st = setter.enable(httpPort, socksPort);
    if (st) proxyOn_ = true;
  }
  if (!st) {
    fail("设置系统代理失败（" + st.error() + "）。也可以在浏览器里手动设置代理 127.0.0.1:" +
         std::to_string(httpPort));
  }
}

void Tunnel::restoreProxy() {
  ProxySetter setter;
  {
    std::lock_guard lock(hookMu_);
    setter = proxy_;
  }
  std::lock_guard lock(proxyMu_);
  // A backup alone is reason enough to restore, even if this object never turned the proxy on.
  if (proxyOn_ || setter.hasBackup()) (void)setter.restore();
  proxyOn_ = false;
}

void Tunnel::SetSystemProxy(bool on) {
  // Saved before the state is read: a tunnel coming up at the same moment either sees the new
  // setting in handleNotice or is already "on" below, so one of the two applies the proxy.
  store_->Update([on](Settings& s) { s.SystemProxy = on; });
  bool up;
  int http;
  int socks;
  {
    std::lock_guard lock(mu_);
    up = state_ == "on";
    http = httpPort_;
    socks = socksPort_;
  }
  if (up && on) {
    applyProxy(http, socks);
  } else if (!on) {
    restoreProxy();
  }
  emit();
}

}  // namespace velmo
