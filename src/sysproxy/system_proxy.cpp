// enableSystemProxy / restoreSystemProxy / recoverSystemProxy over the ProxyStore seam.
#include <map>

#include "common/log.h"
#include "sysproxy/proxy_backup.h"
#include "sysproxy/sysproxy.h"

namespace velmo {

namespace {

constexpr const char* kLocalHTTP = "http=127.0.0.1:";
constexpr const char* kLocalSocks = ";socks=127.0.0.1:";

// The default connection first, then the store's further connections in its order.
std::vector<std::string> connectionList(ProxyStore& store) {
  std::vector<std::string> list{""};
  for (std::string& name : store.connectionNames())
    if (!name.empty()) list.push_back(std::move(name));
  return list;
}

connProxy directRecord(const std::string& conn) {
  connProxy p;
  p.Conn = conn;
  p.Flags = kProxyTypeDirect;
  return p;
}

}  // namespace

std::string ourProxyServer(int httpPort, int socksPort) {
  std::string h = std::to_string(httpPort);
  return std::string(kLocalHTTP) + h + ";https=127.0.0.1:" + h + kLocalSocks + std::to_string(socksPort);
}

bool isOurProxy(const connProxy& p) {
  return (p.Flags & kProxyTypeProxy) != 0 && p.Server.starts_with(kLocalHTTP) &&
         p.Server.find(kLocalSocks) != std::string::npos;
}

Status enableSystemProxy(int httpPort, int socksPort) {
  std::shared_ptr<ProxyStore> store = currentProxyStore();
  std::vector<std::string> conns = connectionList(*store);

  // Only the first backup since the last restore counts: later enablings (new ports, a run
  // after a crash) would otherwise save our own setting as the user's.
  if (!hasProxyBackup()) {
    proxyBackup backup;
    for (const std::string& name : conns) {
      Result<connProxy> cur = store->queryConnProxy(name);
      if (!cur) continue;
      connProxy rec = isOurProxy(*cur) ? directRecord(name) : *cur;
      rec.Conn = name;
      backup.Conns.push_back(std::move(rec));
    }
    if (Status s = writeProxyBackup(backup); !s) return s;
  }

  setRunOnceCleanup(true);

  std::string server = ourProxyServer(httpPort, socksPort);
  Status lanResult;
  for (const std::string& name : conns) {
    Status s = store->setConnProxy(name, kProxyTypeDirect | kProxyTypeProxy, server, kOurProxyBypass, "");
    if (name.empty()) lanResult = s;
  }
  store->notifyProxyChanged();
  return lanResult;
}

Status restoreSystemProxy() {
  std::map<std::string, connProxy> saved;
  if (std::optional<proxyBackup> backup = readProxyBackup()) {
    for (connProxy& c : backup->Conns) saved[c.Conn] = std::move(c);
  }

  std::shared_ptr<ProxyStore> store = currentProxyStore();
  for (const std::string& name : connectionList(*store)) {
    Result<connProxy> cur = store->queryConnProxy(name);
    if (!cur) continue;
    // Whatever is not ours was changed by the user or another program since: leave it.
    if (!isOurProxy(*cur)) continue;
    auto it = saved.find(name);
    connProxy rec = it != saved.end() ? it->second : directRecord(name);
    if (Status s = store->setConnProxy(name, rec.Flags, rec.Server, rec.Bypass, rec.AutoConf); !s)
      logf("system proxy: restoring connection \"%s\" failed: %s", name.c_str(), s.error().c_str());
  }
  store->notifyProxyChanged();
  deleteProxyBackup();
  setRunOnceCleanup(false);
  return {};
}

void recoverSystemProxy() {
  if (hasProxyBackup()) {
    (void)restoreSystemProxy();
    return;
  }
  // Settings of ours with no backup: left by a run whose backup is gone; set them to direct.
  Result<connProxy> lan = currentProxyStore()->queryConnProxy("");
  if (lan && isOurProxy(*lan)) (void)restoreSystemProxy();
}

}  // namespace velmo
