// Name resolution with c-ares on the event loop: chosen DNS servers, queries sent from a chosen
// interface and source addresses (the prober's physical network).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "network_binding.h"
#include "watchdog.h"

namespace velmo::node {

// Call once before any resolve (ares_library_init).
bool initAres();

// Addresses of `host`, IPv4 first. An empty server list uses the system's resolver settings.
awaitable<Result<std::vector<asio::ip::address>>> aresResolve(const std::string& host, const NetworkBinding& binding,
                                                             const WatchdogPtr& wd);

}  // namespace velmo::node
