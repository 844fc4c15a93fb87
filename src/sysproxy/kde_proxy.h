// A further connection on KDE desktops: [Proxy Settings] of $XDG_CONFIG_HOME/kioslaverc, read
// and written as one connection record in KDE's own forms.
//
//   ProxyType 0 (none)       <-> Flags 1
//   ProxyType 1 (manual)     <-> Flags 3
//   ProxyType 2 (PAC script) <-> Flags 5, "Proxy Config Script" <-> AutoConf (kept in every mode)
//   ProxyType 3 (auto-detect)<-> Flags 9
//   ProxyType 4 (environment)<-> Flags 1 | kProxyTypeEnvironment
//   httpProxy / httpsProxy / socksProxy, KDE's "http://host port" and "socks://host port"
//     <-> Server "http=host:port;https=host:port;socks=host:port"
//     ("host:port" and "http://host:port" are read too and written back in KDE's form; in the
//     environment mode the keys hold variable names, kept as they are)
//   NoProxyFor, a comma list <-> Bypass, a ';' list
//   ReversedException=true   <-> kProxyTypeReversedBypass (false for our setting)
// Values are written in KDE's form; the other groups, keys and comments of the file are kept.
#pragma once

#include <string>

#include "common/result.h"
#include "sysproxy/proxy_store.h"

namespace velmo::kde_proxy {

std::string configPath();
// The file exists or the desktop is KDE.
bool present();
// Conn is left empty. A missing file reads as KDE's defaults (no proxy).
Result<connProxy> read();
Status write(const connProxy& p);
// Asks running KDE programs to read the settings again (needs a session bus).
void notify();

}  // namespace velmo::kde_proxy
