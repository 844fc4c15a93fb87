/*
 * Turns the raw facts about a link into a network to dial from. linkChoice filters one link and
 * fills a directNetwork from it, using linkIfType and physicalAdapter to judge the hardware and
 * networkKey to give the result an identity. pickNetwork then takes the best of the collected
 * candidates. The functions work on their arguments alone and keep no state between calls.
 */
#include "latency/direct_network.h"

#include <algorithm>
#include <cctype>
#include <net/if_arp.h>
#include <net/if.h>

namespace velmo {

namespace {

constexpr const char* kVirtualWords[] = {"wintun",  "wireguard", "tap-windows", "openvpn",
                                         "vpn",     "tunnel",    "tailscale",   "zerotier"};

std::string lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative char values other
  // than EOF, which non-ASCII names can produce.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool linkUp(const linkInfo& l) {
  if (!(l.flags & IFF_UP)) return false;
  if (l.operstate == 6 /* IF_OPER_UP */) return true;
  // PPP links report "unknown" while carrying traffic.
  return l.operstate == 0 /* IF_OPER_UNKNOWN */ && (l.flags & kLinkLowerUp);
}

}  // namespace

bool physicalAdapter(int ifType, const std::string& name) {
  if (ifType != kIfTypeEthernet && ifType != kIfTypePPP && ifType != kIfTypeWireless) return false;
  const std::string n = lower(name);
  for (const char* w : kVirtualWords) {
    // A match anywhere in the text rejects the adapter, whatever its case, so "vpn" also catches
    // "MyVPN Adapter".
    if (n.find(w) != std::string::npos) return false;
  }
  return true;
}

int linkIfType(const linkInfo& l) {
  if (l.hwType == ARPHRD_ETHER) return l.wireless ? kIfTypeWireless : kIfTypeEthernet;
  if (l.hwType == ARPHRD_PPP) return kIfTypePPP;
  return 0;
}

// Two keys are equal only if indexes, addresses, DNS order and gateway all agree; the name is left
// out. Index 2 with nothing else set gives "2/2|<nil>|<nil>|[]|<nil>".
std::string networkKey(const directNetwork& n, const std::optional<IpAddress>& gateway) {
  auto text = [](const std::optional<IpAddress>& a) { return a ? a->toString() : std::string("<nil>"); };
  std::string dns = "[";
  for (size_t i = 0; i < n.DNS.size(); ++i) {
    if (i) dns += ' ';
    dns += n.DNS[i].toString();
  }
  dns += ']';
  return std::to_string(n.Index) + "/" + std::to_string(n.IPv6Index) + "|" + text(n.IPv4) + "|" +
         text(n.IPv6) + "|" + dns + "|" + text(gateway);
}

std::optional<choice> linkChoice(const linkInfo& l, bool forced) {
  std::optional<IpAddress> gateway;
  uint32_t metric = UINT32_MAX;
  bool routed = false;
  // IPv4 routes come first, so their gateway is preferred, while the metric is the lowest of both
  // families: priorities 600 and 100 give 100.
  for (const auto* routes : {&l.defaultRoutes4, &l.defaultRoutes6}) {
    for (const linkRoute& r : *routes) {
      routed = true;
      metric = std::min(metric, r.priority);
      if (!gateway && r.gateway) gateway = r.gateway;
    }
  }
  // A point-to-point route may name no gateway, so the far end of the link stands in for it.
  if (!gateway && routed && (l.flags & IFF_POINTOPOINT)) gateway = l.peer;
  if (!forced) {
    if (!linkUp(l) || !gateway) return std::nullopt;
    if (!physicalAdapter(linkIfType(l), l.kind + " " + l.alias + " " + l.name)) return std::nullopt;
  }
  directNetwork n;
  n.Name = l.name;
  n.Index = l.index;
  n.IPv6Index = l.index;
  for (const linkAddress& a : l.addresses) {
    if (a.tentative || a.ip.isLinkLocal()) continue;
    if (a.ip.isLoopback() && !forced) continue;
    if (a.ip.isV4()) {
      n.IPv4 = a.ip;  // the last one listed wins
    } else if (!n.IPv6) {
      n.IPv6 = a.ip;
    }
  }
  if (!n.IPv4 && !n.IPv6) return std::nullopt;
  for (const IpAddress& d : l.dns) {
    // A stub on loopback (127.0.0.53) cannot be reached from a socket bound to the adapter.
    if (!d.isLoopback() || forced) n.DNS.push_back(d);
  }
  // The key is built last because it reads the addresses and DNS list filled in above.
  n.Key = networkKey(n, gateway);
  // Only a forced link can get here without a default route; metric 0 then sorts it to the front.
  return choice{std::move(n), routed ? metric : 0};
}

Result<directNetwork> pickNetwork(std::vector<choice> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const choice& a, const choice& b) { return a.metric < b.metric; });
  if (candidates.empty()) return makeError("no physical network with a gateway");
  return std::move(candidates.front().network);
}

}  // namespace velmo
