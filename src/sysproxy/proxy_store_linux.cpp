// The Linux desktops behind the ProxyStore seam. The default connection ("") is GNOME's
// GSettings; KDE's kioslaverc is a further connection "kde" when present, and stands in for the
// default one on a system without GNOME's schemas. With neither, the default connection cannot
// be read or set, and enabling reports that.
#include <memory>

#include "sysproxy/gnome_proxy.h"
#include "sysproxy/kde_proxy.h"
#include "sysproxy/proxy_store.h"

namespace velmo {

namespace {

constexpr const char* kKdeConn = "kde";

enum class Backend { None, Gnome, Kde };

class LinuxProxyStore : public ProxyStore {
 public:
  std::vector<std::string> connectionNames() override {
    if (gnome_proxy::available() && kde_proxy::present()) return {kKdeConn};
    return {};
  }

  Result<connProxy> queryConnProxy(const std::string& conn) override {
    Result<connProxy> p = makeError("no proxy settings for connection \"" + conn + "\"");
    switch (backendFor(conn)) {
      case Backend::Gnome: p = gnome_proxy::read(); break;
      case Backend::Kde: p = kde_proxy::read(); break;
      case Backend::None: break;
    }
    if (p) p->Conn = conn;
    return p;
  }

  Status setConnProxy(const std::string& conn, std::uint32_t flags, const std::string& server,
                      const std::string& bypass, const std::string& autoConf) override {
    connProxy p{conn, flags, server, bypass, autoConf};
    switch (backendFor(conn)) {
      case Backend::Gnome: return gnome_proxy::write(p);
      case Backend::Kde: return kde_proxy::write(p);
      case Backend::None: break;
    }
    // The one failure here that reaches the user's dialog as the reason, so it is theirs to read.
    return makeError("未找到 GNOME 或 KDE 桌面的代理设置");
  }

  void notifyProxyChanged() override {
    if (gnome_proxy::available()) gnome_proxy::sync();
    if (kde_proxy::present()) kde_proxy::notify();
  }

 private:
  static Backend backendFor(const std::string& conn) {
    bool gnome = gnome_proxy::available();
    if (conn.empty()) {
      if (gnome) return Backend::Gnome;
      return kde_proxy::present() ? Backend::Kde : Backend::None;
    }
    if (conn == kKdeConn && gnome && kde_proxy::present()) return Backend::Kde;
    return Backend::None;
  }
};

}  // namespace

std::shared_ptr<ProxyStore> newPlatformProxyStore() { return std::make_shared<LinuxProxyStore>(); }

}  // namespace velmo
