// Pointing the desktop's proxy settings at the tunnel, and putting them back exactly.
// Policy layer: free functions that work from any process, including the short-lived
// "--cleanup" process. The OS side is the ProxyStore seam (proxy_store.h).
#pragma once

#include <string>

#include "common/result.h"

namespace velmo {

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
// The "--cleanup" work; the caller ends the process afterwards.
void cleanupAndExit(bool uninstall);

}  // namespace velmo
