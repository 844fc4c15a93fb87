/*
 * Notes a connection's start time and HTTP port, and later tells whether a snapshot still shows
 * that very connection.
 */
#include "browser/browser_tunnel.h"

namespace velmo {

BrowserTunnelMark browserTunnelMark(const VPNSnapshot& s) { return {s.connectedAt, s.httpPort}; }

bool browserTunnelOn(const VPNSnapshot& now, const BrowserTunnelMark& mark) {
  return now.state == "on" && now.connectedAt == mark.connectedAt && now.httpPort == mark.httpPort &&
         mark.httpPort > 0 && mark.httpPort <= 65535;
}

}  // namespace velmo
