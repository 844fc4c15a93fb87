// The backend's remote configuration: reading the record, merging it into the settings, the
// node catalogues it brings, and ConfigInfo, the page's summary of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/settings.h"

namespace velmo {

class apiClient;
class Store;

// The values to store, derived from the answer to "GET /api/v1/config".
struct RemoteConfig {
  bool requireLogin = false;
  std::string announcementPopup = "off";
  std::string kefuURL;
  std::string tunnelMode = "psiphon";
  bool forceBackendMode = false;
  bool freeForce = false;
  bool autoDirect = false;
  std::string autoDirectMode = "route";
  std::string autoOrder;
  std::string clientIP;
};

// nullopt when `body` is not an object or a known key holds a value of the wrong type (null
// counts as absent).
std::optional<RemoteConfig> readRemoteConfig(const OrderedJson& body);

// True when the cached automatic-mode probe result no longer fits the new configuration.
bool probeStale(const Settings& s, const RemoteConfig& c);

// Stores the configuration; `stale` also forgets the probe result. Node lists are separate.
void applyRemoteConfig(Settings& s, const RemoteConfig& c, bool stale);

// ConfigInfo: "require_login", "announcement_popup", "connect_grace", "kefu_url",
// "tunnel_mode", "auto_pending", "probe_mode".
OrderedJson configInfo(const Settings& s, bool connectGrace);

// Hysteria2/AnyTLS servers for `mode` ("hysteria2" or "anytls"); none for other modes or on
// any failure.
std::vector<Hy2Server> fetchHy2Servers(apiClient& api, const std::string& mode);
// Enabled free nodes for mode "free"; nullopt (no list at all) for other modes, on failure, and
// when the answer's "nodes" is absent or null.
std::optional<std::vector<FreeNode>> fetchFreeNodes(apiClient& api, const std::string& mode);

// Decoders of the catalogue answers, exposed for tests. nullopt when the shape is wrong.
std::optional<std::vector<Hy2Server>> readHy2Servers(const OrderedJson& body);
// Outer nullopt: unreadable; inner nullopt: "nodes" absent or null.
std::optional<std::optional<std::vector<FreeNode>>> readFreeNodes(const OrderedJson& body);

struct RefreshHooks {
  // A fresh "vpn" snapshot for the page (the node lists changed).
  std::function<void()> emitSnapshot;
  // Asked to measure free nodes now unless the latency monitor already ran its start-up scan.
  std::function<void()> requestFreeLatency;
};

// App.RefreshConfig without the summary: fetch, merge and catalogue fetches. Failures leave the
// settings untouched.
void refreshRemoteConfig(apiClient& api, Store& store, const RefreshHooks& hooks);

}  // namespace velmo
