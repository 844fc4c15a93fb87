// Whether the tunnel a browser run started on is still the one that is up.
#pragma once

#include <cstdint>

#include "tunnel/tunnel.h"

namespace velmo {

// The connection a run was opened on.
struct BrowserTunnelMark {
  int64_t connectedAt = 0;
  int httpPort = 0;
};

BrowserTunnelMark browserTunnelMark(const VPNSnapshot& s);

// "on" with the same connection: a reconnect between two checks gives a new connectedAt or port,
// and the old port may belong to another program by then.
bool browserTunnelOn(const VPNSnapshot& now, const BrowserTunnelMark& mark);

}  // namespace velmo
