/*
 * Copies the tunnel's live state and the related settings into a plain value, then renders that
 * value as JSON. snapshotLocked() reads fields guarded by mu_, so its caller must hold that lock,
 * as Snapshot() does; toJson() touches only the copy and needs none. The mode decides whether the
 * regions come from a stored list or are gathered from the node records.
 */
#include <algorithm>

#include "modes/mode.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

std::string upperTrimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out = s.substr(b, e - b + 1);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Each region once, in order of first appearance.
template <class Node>
std::vector<std::string> regionsOf(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) {
    std::string r = upperTrimmed(n.Region);
    // Regions "us", "JP" and "US " give "US", "JP"; nodes with a blank region add nothing.
    if (r.empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

VPNSnapshot Tunnel::snapshotLocked() {
  Settings s = store_->Get();
  std::string mode = s.resolveMode();
  // The normalized name picks the branches below, while the snapshot reports the mode as resolved.
  std::string norm = normalizeTunnelMode(mode);

  VPNSnapshot snap;
  snap.state = state_;
  snap.region = s.Region;
  if (norm == "route") {
    snap.regions = s.RouteRegions;
    std::sort(snap.regions.begin(), snap.regions.end());
  } else if (norm == "free") {
    // Free regions keep the order of the node list; the route and Hysteria2 lists are sorted.
    snap.regions = regionsOf(s.FreeNodes);
  } else if (norm == "hysteria2" || norm == "anytls") {
    snap.regions = regionsOf(s.Hy2Servers);
    std::sort(snap.regions.begin(), snap.regions.end());
  } else {
    snap.regions = s.Regions;
  }
  // A default time point means no connection time is known, so it is not converted.
  if (state_ == "on" && connectedAt_ != Clock::time_point{}) {
    snap.connectedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                           connectedAt_.time_since_epoch())
                           .count();
  }
  snap.sent = sent_;
  snap.received = received_;
  snap.httpPort = httpPort_;
  snap.socksPort = socksPort_;
  snap.systemProxy = s.SystemProxy;
  // Read without proxyMu_, which must not be taken here because mu_ is held.
  snap.proxyOn = proxyOn_.load();
  snap.tunnelMode = mode;
  if (norm == "hysteria2" || norm == "anytls") snap.hy2Nodes = s.Hy2Servers;
  snap.hy2Node = s.Hy2Node;
  if (norm == "free") snap.freeNodes = s.FreeNodes;
  snap.freeNode = s.FreeNode;
  snap.routeHost = store_->routeHost();
  return snap;
}

// Node lists, pins and the route host are left out when empty, so a reader must take a missing key
// as none.
OrderedJson toJson(const VPNSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["state"] = s.state;
  j["region"] = s.region;
  // Created before the loop so that no regions still gives an empty array.
  j["regions"] = OrderedJson::array();
  for (const std::string& r : s.regions) j["regions"].push_back(r);
  j["connected_at"] = s.connectedAt;
  j["sent"] = s.sent;
  j["received"] = s.received;
  j["http_port"] = s.httpPort;
  j["socks_port"] = s.socksPort;
  j["system_proxy"] = s.systemProxy;
  j["proxy_on"] = s.proxyOn;
  j["tunnel_mode"] = s.tunnelMode;
  if (!s.hy2Nodes.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Hy2Server& n : s.hy2Nodes) list.push_back(toJson(n));
    j["hy2_nodes"] = std::move(list);
  }
  if (!s.hy2Node.empty()) j["hy2_node"] = s.hy2Node;
  if (!s.freeNodes.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const velmo::FreeNode& n : s.freeNodes) list.push_back(toJson(n));
    j["free_nodes"] = std::move(list);
  }
  if (!s.freeNode.empty()) j["free_node"] = s.freeNode;
  if (!s.routeHost.empty()) j["route_host"] = s.routeHost;
  return j;
}

}  // namespace velmo
