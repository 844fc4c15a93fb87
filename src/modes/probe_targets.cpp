#include "modes/probe_targets.h"

#include <optional>

#include "common/build_config.h"
#include "common/hex.h"
#include "common/json.h"

namespace velmo {

namespace {

constexpr size_t kPsiphonLines = 8;
constexpr size_t kNodeTargets = 4;

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A number field that may be absent (0) but, when present, must be an integer.
std::optional<long long> optionalInt(const Json& obj, const char* key) {
  if (!obj.contains(key)) return 0;
  return jsonInt(obj, key);
}

std::optional<std::string> optionalString(const Json& obj, const char* key) {
  if (!obj.contains(key)) return std::string();
  return jsonString(obj, key);
}

std::string portText(long long port) { return std::to_string(port); }

}  // namespace

std::chrono::milliseconds raceLimit(std::string_view mode) {
  return std::chrono::milliseconds(mode == "psiphon" ? 5000 : 4000);
}

std::vector<RaceTarget> routeTargets(const std::string& routeHost,
                                     const std::vector<std::string>& routeRegions) {
  std::string label = routeRegions.empty() ? "auto" : routeRegions.front();
  std::vector<RaceTarget> out;
  for (const char* server : {build::kRouteServer, build::kRoute2Server}) {
    out.push_back({server, "443", label});
  }
  // A host with its own port (development builds) is raced there.
  HostPort hp = uriHostPort(routeHost);
  if (hp.port > 0) {
    out.push_back({hp.host, std::to_string(hp.port), label});
  } else {
    out.push_back({routeHost, "443", label});
  }
  return out;
}

std::vector<RaceTarget> psiphonTargetsFrom(std::string_view serverList) {
  std::vector<RaceTarget> out;
  size_t pos = 0;
  while (pos < serverList.size() && out.size() < kPsiphonLines) {
    size_t nl = serverList.find('\n', pos);
    std::string_view line =
        trimmed(serverList.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? serverList.size() : nl + 1;
    if (line.empty()) continue;
    auto decoded = hexDecode(line);
    if (!decoded) continue;
    size_t brace = decoded->find('{');
    if (brace == std::string::npos) continue;
    auto entry = parseJson(std::string_view(*decoded).substr(brace));
    if (!entry || !entry->is_object()) continue;
    auto ip = optionalString(*entry, "ipAddress");
    auto region = optionalString(*entry, "region");
    auto meek = optionalInt(*entry, "meekServerPort");
    auto obfs = optionalInt(*entry, "sshObfuscatedPort");
    auto ssh = optionalInt(*entry, "sshPort");
    if (!ip || !region || !meek || !obfs || !ssh || ip->empty() || region->empty()) continue;
    if (*meek > 0) out.push_back({*ip, portText(*meek), *region});
    long long sshPort = *obfs != 0 ? *obfs : *ssh;
    if (sshPort > 0) out.push_back({*ip, portText(sshPort), *region});
  }
  return out;
}

std::vector<RaceTarget> freeNodeTargets(const std::vector<FreeNode>& nodes) {
  std::vector<RaceTarget> out;
  for (const FreeNode& n : nodes) {
    if (out.size() >= kNodeTargets) break;
    if (n.Out.empty()) continue;
    auto o = parseJson(n.Out);
    if (!o || !o->is_object()) continue;
    auto server = optionalString(*o, "server");
    auto port = optionalInt(*o, "server_port");
    if (!server || !port || server->empty() || *port == 0) continue;
    out.push_back({*server, portText(*port), n.ID});
  }
  return out;
}

std::vector<RaceTarget> nodeTargets(const std::vector<Hy2Server>& servers, std::string_view mode) {
  std::string prefix = std::string(mode) + "://";
  std::vector<RaceTarget> out;
  for (const Hy2Server& s : servers) {
    if (out.size() >= kNodeTargets) break;
    if (s.URI.rfind(prefix, 0) != 0) continue;
    HostPort hp = uriHostPort(s.URI);
    if (hp.host.empty()) continue;
    out.push_back({hp.host, std::to_string(hp.port ? hp.port : 443), s.URI});
  }
  return out;
}

}  // namespace velmo
