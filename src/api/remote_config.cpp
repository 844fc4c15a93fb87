#include "api/remote_config.h"

#include "api/api_client.h"
#include "modes/mode.h"
#include "store/store.h"

namespace velmo {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads an optional typed key: false when present, not null and of another type.
template <class T, class Check>
bool optionalKey(const OrderedJson& obj, const char* key, Check isType, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!((*it).*isType)()) return false;
  out = it->template get<T>();
  return true;
}

bool optString(const OrderedJson& o, const char* k, std::optional<std::string>& out) {
  return optionalKey(o, k, &OrderedJson::is_string, out);
}
bool optBool(const OrderedJson& o, const char* k, std::optional<bool>& out) {
  return optionalKey(o, k, &OrderedJson::is_boolean, out);
}

}  // namespace

std::optional<RemoteConfig> readRemoteConfig(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  std::optional<bool> requireLogin, forceBackend, freeForce, autoDirect;
  std::optional<std::string> popup, kefu, mode, autoDirectMode, autoOrder, clientIP;
  if (!optBool(body, "require_login", requireLogin) ||
      !optString(body, "announcement_popup", popup) || !optString(body, "kefu_url", kefu) ||
      !optString(body, "tunnel_mode", mode) || !optBool(body, "force_backend_mode", forceBackend) ||
      !optBool(body, "free_force", freeForce) || !optBool(body, "auto_direct", autoDirect) ||
      !optString(body, "auto_direct_mode", autoDirectMode) ||
      !optString(body, "auto_order", autoOrder) || !optString(body, "client_ip", clientIP)) {
    return std::nullopt;
  }
  RemoteConfig c;
  c.requireLogin = requireLogin.value_or(false);
  c.announcementPopup = popup && (*popup == "launch" || *popup == "home") ? *popup : "off";
  c.kefuURL = trimSpace(kefu.value_or(""));
  c.forceBackendMode = forceBackend.value_or(false);
  c.freeForce = freeForce.value_or(false);
  c.autoDirect = autoDirect.value_or(false);
  c.autoDirectMode = autoDirectMode && !autoDirectMode->empty() ? normalizeTunnelMode(*autoDirectMode)
                                                               : "route";
  c.autoOrder = trimSpace(autoOrder.value_or(""));
  c.clientIP = trimSpace(clientIP.value_or(""));
  if (!mode) {
    c.tunnelMode = "psiphon";
  } else if (lower(trimSpace(*mode)) == "auto") {
    c.tunnelMode = c.autoDirect ? c.autoDirectMode : "auto";
  } else {
    c.tunnelMode = normalizeTunnelMode(*mode);
  }
  return c;
}

bool probeStale(const Settings& s, const RemoteConfig& c) {
  return (!c.clientIP.empty() && c.clientIP != s.ClientIP) || c.forceBackendMode != s.ForceBackendMode ||
         c.freeForce != s.FreeForce || c.tunnelMode != s.TunnelMode || c.autoDirect != s.AutoDirect ||
         c.autoDirectMode != s.AutoDirectMode || c.autoOrder != s.AutoOrder;
}

void applyRemoteConfig(Settings& s, const RemoteConfig& c, bool stale) {
  s.RequireLogin = c.requireLogin;
  s.AnnouncementPopup = c.announcementPopup;
  s.KefuURL = c.kefuURL;
  s.TunnelMode = c.tunnelMode;
  s.ForceBackendMode = c.forceBackendMode;
  s.FreeForce = c.freeForce;
  s.AutoDirect = c.autoDirect;
  s.AutoDirectMode = c.autoDirectMode;
  s.AutoOrder = c.autoOrder;
  s.ClientIP = c.clientIP;
  if (stale) {
    s.AutoProbeMode.clear();
    s.AutoProbeIP.clear();
  }
}

OrderedJson configInfo(const Settings& s, bool connectGrace) {
  std::string mode = s.FreeForce ? "free" : normalizeTunnelMode(s.TunnelMode);
  std::string probed = s.probedMode();
  OrderedJson j = OrderedJson::object();
  j["require_login"] = s.RequireLogin;
  j["announcement_popup"] =
      s.AnnouncementPopup == "launch" || s.AnnouncementPopup == "home" ? s.AnnouncementPopup : "off";
  j["connect_grace"] = connectGrace;
  j["kefu_url"] = s.KefuURL;
  j["tunnel_mode"] = mode;
  j["auto_pending"] = mode == "auto" && !s.AutoDirect && probed.empty();
  j["probe_mode"] = probed;
  return j;
}

std::optional<std::vector<Hy2Server>> readHy2Servers(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("servers");
  if (it == body.end() || it->is_null()) return std::vector<Hy2Server>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<Hy2Server> out;
  for (const auto& e : *it) {
    if (!e.is_object()) return std::nullopt;
    std::optional<std::string> name, region, uri;
    if (!optString(e, "name", name) || !optString(e, "region", region) || !optString(e, "uri", uri)) {
      return std::nullopt;
    }
    out.push_back(Hy2Server{name.value_or(""), region.value_or(""), uri.value_or("")});
  }
  return out;
}

std::optional<std::optional<std::vector<FreeNode>>> readFreeNodes(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("nodes");
  if (it == body.end() || it->is_null()) return std::optional<std::vector<FreeNode>>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<FreeNode> out;
  for (const auto& e : *it) {
    if (!e.is_object()) return std::nullopt;
    std::optional<bool> enabled;
    std::optional<std::string> id, name, region;
    if (!optBool(e, "enabled", enabled) || !optString(e, "id", id) || !optString(e, "name", name) ||
        !optString(e, "region", region)) {
      return std::nullopt;
    }
    if (enabled && !*enabled) continue;
    FreeNode n;
    n.Enabled = enabled;
    n.ID = id.value_or("");
    n.Name = name.value_or("");
    n.Region = region.value_or("");
    if (auto out_ = e.find("out"); out_ != e.end() && !out_->is_null()) {
      n.Out = dumpJson(*out_, -1, false);
    }
    out.push_back(std::move(n));
  }
  return std::optional<std::vector<FreeNode>>(std::move(out));
}

std::vector<Hy2Server> fetchHy2Servers(apiClient& api, const std::string& mode) {
  std::string m = normalizeTunnelMode(mode);
  if (m != "hysteria2" && m != "anytls") return {};
  auto r = api.doRequest("GET", "/api/v1/hy2/servers", "", false);
  if (!r || r->status != 200 || r->rawBody.empty()) return {};
  return readHy2Servers(r->body).value_or(std::vector<Hy2Server>{});
}

std::optional<std::vector<FreeNode>> fetchFreeNodes(apiClient& api, const std::string& mode) {
  if (normalizeTunnelMode(mode) != "free") return std::nullopt;
  auto r = api.doRequest("GET", "/api/v1/free/nodes", "", false);
  if (!r || r->status != 200 || r->rawBody.empty()) return std::nullopt;
  auto nodes = readFreeNodes(r->body);
  if (!nodes) return std::nullopt;
  return *nodes;
}

void refreshRemoteConfig(apiClient& api, Store& store, const RefreshHooks& hooks) {
  auto r = api.doRequest("GET", "/api/v1/config", "", false);
  std::optional<RemoteConfig> cfg;
  if (r && r->status == 200 && !r->rawBody.empty()) cfg = readRemoteConfig(r->body);
  if (cfg) {
    Settings before = store.Get();
    bool stale = probeStale(before, *cfg);
    // The catalogue of the mode in force now; a mode changed by this refresh gets its catalogue
    // at the next refresh.
    std::string mode = before.resolveMode();
    std::vector<Hy2Server> hy2 = fetchHy2Servers(api, mode);
    std::optional<std::vector<FreeNode>> free = fetchFreeNodes(api, mode);
    store.Update([&](Settings& s) {
      applyRemoteConfig(s, *cfg, stale);
      if (!hy2.empty()) s.Hy2Servers = hy2;
      if (free) s.FreeNodes = *free;
    });
    if (modeUsesHelper(store.Get().resolveMode()) && hooks.emitSnapshot) hooks.emitSnapshot();
  }
  if (normalizeTunnelMode(store.Get().resolveMode()) == "free" && hooks.requestFreeLatency) {
    hooks.requestFreeLatency();
  }
}

}  // namespace velmo
