// The seam under the system-proxy policy: the desktop's per-connection proxy settings, read and
// written as one record per connection. Backends: GNOME GSettings and KDE kioslaverc on Linux
// (proxy_store_linux.cpp); tests install their own store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmo {

// Flag bits of connProxy::Flags (the WinINet PROXY_TYPE_* values).
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
inline constexpr std::uint32_t kProxyTypeAutoProxyURL = 4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 8;
// Linux-only bits, outside the WinINet range, so that settings without a WinINet counterpart
// survive a backup and restore: GNOME's use-same-proxy switched off, KDE's "use the proxy
// environment variables" mode, and KDE's reversed exceptions (the bypass list names the only
// hosts that go through the proxy).
inline constexpr std::uint32_t kProxyTypeSeparateProtocols = 0x100;
inline constexpr std::uint32_t kProxyTypeEnvironment = 0x200;
inline constexpr std::uint32_t kProxyTypeReversedBypass = 0x400;

// One connection's proxy settings, as read or as saved.
struct connProxy {
  std::string Conn;  // empty for the default connection
  std::uint32_t Flags = 0;
  std::string Server;
  std::string Bypass;
  std::string AutoConf;
  bool operator==(const connProxy&) const = default;
};

class ProxyStore {
 public:
  virtual ~ProxyStore() = default;
  // Connections beside the default one (""), in a stable order.
  virtual std::vector<std::string> connectionNames() = 0;
  virtual Result<connProxy> queryConnProxy(const std::string& conn) = 0;
  virtual Status setConnProxy(const std::string& conn, std::uint32_t flags, const std::string& server,
                              const std::string& bypass, const std::string& autoConf) = 0;
  // Tells running programs that the settings changed.
  virtual void notifyProxyChanged() = 0;
};

// The store the policy layer uses: the one installed by setProxyStore, else the platform's.
std::shared_ptr<ProxyStore> currentProxyStore();
// Installs `store` for this process; nullptr goes back to the platform's store.
void setProxyStore(std::shared_ptr<ProxyStore> store);
// The platform's store (one per OS backend file).
std::shared_ptr<ProxyStore> newPlatformProxyStore();

}  // namespace velmo
