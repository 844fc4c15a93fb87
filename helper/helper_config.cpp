#include "helper_config.h"

#include <algorithm>

#include "common/json.h"

namespace velmo::node {

namespace {

Result<std::uint16_t> readPort(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::uint16_t{0};
  auto v = jsonInt(obj, key);
  if (!v && it->is_string()) {
    // Some writers quote numbers; accept digits only.
    const std::string s = it->get<std::string>();
    if (!s.empty() && s.size() < 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      v = std::stoll(s);
  }
  if (!v || *v < 0 || *v > 65535) return makeError("invalid " + std::string(key));
  return static_cast<std::uint16_t>(*v);
}

Result<HelperConfig> parsePsiphonForm(const Json& j) {
  HelperConfig cfg;
  cfg.psiphonForm = true;
  auto http = readPort(j, "LocalHttpProxyPort");
  if (!http) return makeError(http.error());
  auto socks = readPort(j, "LocalSocksProxyPort");
  if (!socks) return makeError(socks.error());
  cfg.httpPort = *http;
  cfg.socksPort = *socks;
  cfg.emitBytes = jsonBool(j, "EmitBytesTransferred").value_or(false);
  EgressNode node;
  std::string upstream = jsonString(j, "UpstreamProxyUrl").value_or("");
  if (!upstream.empty()) {
    auto out = parseUpstreamUrl(upstream);
    if (!out) return makeError(out.error());
    node.out = *out;
    cfg.viaUpstream = true;
  }
  cfg.nodes.push_back(std::move(node));
  return cfg;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Hysteria2 and AnyTLS servers need their own clients, which this helper does not contain.
std::string missingClientMessage(const std::string& mode, const Json& j) {
  std::string what = mode;
  if (what.empty()) {
    what = "hysteria2";
    if (auto it = j.find("servers"); it != j.end() && it->is_array())
      for (const auto& s : *it)
        if (auto uri = jsonString(s, "uri"); uri && lower(*uri).rfind("anytls://", 0) == 0) what = "anytls";
  }
  return "no " + what + " client in this helper: embed one with VELMO_NODE_PAYLOAD";
}

Result<HelperConfig> parseNodeForm(const Json& j) {
  HelperConfig cfg;
  auto http = readPort(j, "http_port");
  if (!http) return makeError(http.error());
  auto socks = readPort(j, "socks_port");
  if (!socks) return makeError(socks.error());
  cfg.httpPort = *http;
  cfg.socksPort = *socks;
  std::string mode = lower(jsonString(j, "mode").value_or(""));
  if (mode == "hysteria2" || mode == "anytls" || (mode.empty() && j.contains("servers")))
    return makeError(missingClientMessage(mode, j));
  if (mode != "free") return makeError("unsupported mode " + (mode.empty() ? std::string("(none)") : mode));

  auto list = j.find("free_nodes");
  if (list == j.end() || !list->is_array() || list->empty()) return makeError("no free_nodes in configuration");
  std::string first = jsonString(j, "node").value_or("");
  for (const auto& rec : *list) {
    if (!rec.is_object()) continue;
    if (auto enabled = jsonBool(rec, "enabled"); enabled && !*enabled) continue;
    EgressNode node;
    node.id = jsonString(rec, "id").value_or("");
    node.name = jsonString(rec, "name").value_or("");
    auto outIt = rec.find("out");
    auto out = outIt == rec.end() ? Result<Outbound>(makeError("node has no out")) : parseOutbound(*outIt);
    if (!out) {
      cfg.skipped.push_back("free node " + (node.id.empty() ? node.name : node.id) + " skipped: " + out.error());
      continue;
    }
    node.out = *out;
    cfg.nodes.push_back(std::move(node));
  }
  if (!first.empty()) {
    auto it = std::find_if(cfg.nodes.begin(), cfg.nodes.end(), [&](const EgressNode& n) { return n.id == first; });
    if (it != cfg.nodes.end()) std::rotate(cfg.nodes.begin(), it, it + 1);
  }
  if (cfg.nodes.empty())
    return makeError(cfg.skipped.empty() ? "no usable free node" : "no usable free node (" + cfg.skipped.front() + ")");
  return cfg;
}

}  // namespace

Result<HelperConfig> parseHelperConfig(const std::string& text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return makeError("configuration is not a JSON object");
  if (j->contains("LocalHttpProxyPort") || j->contains("LocalSocksProxyPort")) return parsePsiphonForm(*j);
  if (j->contains("http_port") || j->contains("socks_port") || j->contains("mode")) return parseNodeForm(*j);
  return makeError("configuration has neither proxy ports nor mode");
}

}  // namespace velmo::node
