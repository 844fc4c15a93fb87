// The physical network: the best real adapter (Ethernet, Wi-Fi or PPP) that is up, has a
// default gateway and is not a VPN, with a dialer and a DNS resolver whose sockets are bound to
// it, so latency probes and the node catalogue leave over it whatever the routing table says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "latency/ip_address.h"

namespace velmo {

struct directNetwork {
  std::string Name;
  std::string Key;
  uint32_t Index = 0;
  uint32_t IPv6Index = 0;
  std::optional<IpAddress> IPv4;
  std::optional<IpAddress> IPv6;
  std::vector<IpAddress> DNS;

  // Binds a socket to the adapter before it connects. `network` is "tcp4", "udp6", ...
  Status control(const std::string& network, int fd) const;
  // A connected TCP socket (owned by the caller) to host:port over the adapter.
  Result<int> dialTCP(const ContextPtr& ctx, const std::string& host, int port) const;
  // IPv4 and IPv6 addresses of `host`, asked of the adapter's DNS servers over bound sockets.
  Result<std::vector<IpAddress>> resolve(const ContextPtr& ctx, const std::string& host) const;
};

// A candidate adapter during the choice.
struct choice {
  directNetwork network;
  uint32_t metric = 0;
};

// What the system reports about one link, gathered before any rule is applied.
struct linkAddress {
  IpAddress ip;
  bool tentative = false;  // still in duplicate detection, or failed it: not bindable
};

struct linkRoute {
  std::optional<IpAddress> gateway;  // absent: the link itself (point to point)
  uint32_t priority = 0;
};

struct linkInfo {
  std::string name;
  std::string kind;   // "veth", "wireguard", "tun", ... (empty for plain hardware)
  std::string alias;
  uint32_t index = 0;
  unsigned flags = 0;     // IFF_*
  uint8_t operstate = 0;  // IF_OPER_*
  uint16_t hwType = 0;    // ARPHRD_*
  bool wireless = false;
  std::vector<linkAddress> addresses;  // in the system's order
  std::optional<IpAddress> peer;       // the far end of a point-to-point link
  std::vector<linkRoute> defaultRoutes4;  // default routes out of this link
  std::vector<linkRoute> defaultRoutes6;
  std::vector<IpAddress> dns;
};

// IFF_LOWER_UP: carrier present (in <linux/if.h>, which cannot be included beside <net/if.h>).
inline constexpr unsigned kLinkLowerUp = 0x10000;

// Interface types as the adapter list numbers them.
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypePPP = 23;
inline constexpr int kIfTypeWireless = 71;

bool physicalAdapter(int ifType, const std::string& name);
// The interface type a link counts as (0: none of the three).
int linkIfType(const linkInfo& link);
std::string networkKey(const directNetwork& n, const std::optional<IpAddress>& gateway);
// The candidate a link makes, or nullopt when a rule rejects it. `forced` is the dev override:
// the named link is taken whatever its type, gateway and name, loopback addresses included.
std::optional<choice> linkChoice(const linkInfo& link, bool forced = false);
// The lowest metric wins; equal metrics keep the system's order.
Result<directNetwork> pickNetwork(std::vector<choice> candidates);

// Reads the system anew on every call.
Result<directNetwork> currentDirectNetwork();

}  // namespace velmo
