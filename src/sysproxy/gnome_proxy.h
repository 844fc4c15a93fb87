// The default connection on GNOME-style desktops: GSettings org.gnome.system.proxy and its
// http, https and socks children, read and written as one connection record.
//
//   mode "none"                 <-> Flags 1
//   mode "manual"               <-> Flags 3, Server "http=h:p;https=h:p;socks=h:p"
//   mode "auto", autoconfig-url <-> Flags 5, AutoConf = the URL
//   mode "auto", no URL         <-> Flags 9 (auto-detect)
//   ignore-hosts                <-> Bypass, joined with ';'
//   use-same-proxy false        <-> kProxyTypeSeparateProtocols (not reported for our setting)
// Server entries with an empty host and the default port are left out (and reset when written);
// the three endpoints and the URL are kept in every mode, so a record read and written back
// reproduces the same settings.
#pragma once

#include <string>

#include "common/result.h"
#include "sysproxy/proxy_store.h"

namespace velmo::gnome_proxy {

// The schemas are installed and the GSettings backend keeps what is written.
bool available();
// Conn is left empty.
Result<connProxy> read();
// The whole record in one change to the backend, so that no reader and no crash ever sees part
// of it; a value the schema refuses fails the write before anything is changed.
Status write(const connProxy& p);
// Waits until the writes have reached the backend.
void sync();
// Creates the process's GSettings backend under a main context nobody runs, before the UI loop
// can: the keyfile backend reloads its file from whichever loop it was created on, and a reload
// landing between our writes would put old values back. Call once, before the toolkit starts.
void claimBackend();

}  // namespace velmo::gnome_proxy
