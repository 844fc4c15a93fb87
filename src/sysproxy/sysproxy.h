// Pointing the desktop's proxy settings at the tunnel, and putting them back exactly.
// Policy layer: free functions that work from any process, including the short-lived
// "--cleanup" process. The OS side is the ProxyStore seam (proxy_store.h).
#pragma once

#include <string>

#include "common/result.h"
#include "sysproxy/proxy_store.h"

namespace velmo {

// The bypass list set while the proxy is on: local names, loopback, private and link-local
// ranges of IPv4 and IPv6.
inline constexpr const char* kOurProxyBypass =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;"
    "169.254.*;[::1];[fc*];[fd*];[fe8*];[fe9*];[fea*];[feb*]";

// "http=127.0.0.1:H;https=127.0.0.1:H;socks=127.0.0.1:S": HTTPS goes to the HTTP port.
std::string ourProxyServer(int httpPort, int socksPort);
// Whether a connection's settings are ours, from this or an earlier run (ports not compared).
bool isOurProxy(const connProxy& p);

// Saves what is there to proxy_backup.json (unless a backup exists), registers the one-shot
// clean-up at next logon and sets every connection to the local ports.
Status enableSystemProxy(int httpPort, int socksPort);
// Puts back the saved settings of every connection that still points at us; always succeeds.
Status restoreSystemProxy();
// Start-up and clean-up recovery: restore from a backup left by a previous run.
void recoverSystemProxy();
void setRunOnceCleanup(bool on);
std::string proxyBackupPath();
bool hasProxyBackup();

}  // namespace velmo
