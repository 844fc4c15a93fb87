/*
 * Writes the helper's JSON config by laying the ports, region, build number and upstream proxy
 * over a base config held in memory.
 */
#include "common/build_config.h"
#include "common/files.h"
#include "modes/mode.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

Status Tunnel::writeConfig(const std::string& path, int httpPort, int socksPort) {
  std::shared_ptr<const TunnelInputs> inputs;
  {
    // The copied pointer keeps these inputs alive if setInputs swaps in others during the parse.
    std::lock_guard lock(hookMu_);
    inputs = inputs_;
  }
  // Json keeps its keys sorted by byte value, which is the order the file is written in.
  std::optional<Json> config = parseJson(inputs->baseConfig);
  if (!config || !config->is_object()) return makeError("隧道配置损坏");

  Settings s = store_->Get();
  Json& c = *config;
  c["ListenInterface"] = "";
  c["LocalHttpProxyPort"] = httpPort;
  c["LocalSocksProxyPort"] = socksPort;
  c["EgressRegion"] = s.Region;
  // In route mode the region goes to the route service through SelectRegion instead, so the helper
  // gets none.
  if (normalizeTunnelMode(s.resolveMode()) == "route") {
    c["EgressRegion"] = "";
    c["DisableRemoteServerListFetcher"] = true;
  }
  c["EmitBytesTransferred"] = true;
  c["ClientVersion"] = std::to_string(build::kBuild);
  if (std::string url = s.Upstream.URL(); !url.empty()) c["UpstreamProxyUrl"] = url;

  return writeFileInPlace(path, dumpJson(c, 2), 0600);
}

}  // namespace velmo
