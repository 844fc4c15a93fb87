// The tunnel mode: local HTTP and SOCKS5 proxies whose traffic leaves through the egress, with
// the notices the program follows.
#pragma once

#include "helper_config.h"
#include "options.h"

namespace velmo::node {

// Runs until killed; returns the exit status when it cannot start.
int runTunnel(const Options& options, HelperConfig config);

}  // namespace velmo::node
