// Where the physical adapter's DNS servers come from: systemd-resolved when it answers within a
// second (the link's servers, else the global ones), else /etc/resolv.conf.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "latency/ip_address.h"

namespace velmo {

std::vector<IpAddress> dnsServersFor(uint32_t ifindex);
// The "nameserver" lines of a resolv.conf text; anything else is skipped.
std::vector<IpAddress> parseResolvConf(std::string_view text);

}  // namespace velmo
