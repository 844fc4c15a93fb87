// "tunnel-config.json" for the node client. The top-level keys are written in ascending byte
// order; the node records keep their own key order.
#include "common/build_config.h"
#include "common/files.h"
#include "modes/mode.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace velmo {

// Builds the node client's file: "free" mode passes on the ranked free nodes, and every other mode
// that gets here uses the Hysteria2 list. It works from a single copy of the settings, so nodes,
// region and pin agree, and it returns before touching the file when it has no node to offer.
Status Tunnel::writeHy2Config(const std::string& path, int httpPort, int socksPort) {
  Settings s = store_->Get();
  std::string mode = normalizeTunnelMode(s.resolveMode());
  const std::string version = std::to_string(build::kBuild);
  OrderedJson c = OrderedJson::object();

  if (mode == "free") {
    if (s.FreeNodes.empty()) return makeError("还没获取到自由节点，请检查网络后重试");
    std::function<std::map<std::string, int64_t>(const std::vector<velmo::FreeNode>&)> latency;
    std::function<std::vector<velmo::FreeNode>(const std::vector<velmo::FreeNode>&,
                                               const std::string&, const std::string&,
                                               const std::map<std::string, int64_t>&)>
        ranking;
    {
      // The hooks are copied out and run unlocked, because one that called a setter such as
      // setFreeRanking would lock hookMu_ a second time.
      std::lock_guard lock(hookMu_);
      latency = latency_;
      ranking = ranking_;
    }
    std::map<std::string, int64_t> ms;
    // Without a latency hook the ranking still runs, on an empty map; without a ranking hook the
    // list stays empty and the call ends in the error below.
    if (latency) ms = latency(s.FreeNodes);
    std::vector<velmo::FreeNode> ranked;
    if (ranking) ranked = ranking(s.FreeNodes, s.Region, s.FreeNode, ms);
    if (ranked.empty()) return makeError("所选线路暂时没有有效测速结果，请等待后台检测完成后重试");
    OrderedJson nodes = OrderedJson::array();
    for (const velmo::FreeNode& n : ranked) nodes.push_back(toJson(n));
    c["client_version"] = version;
    c["free_nodes"] = std::move(nodes);
    c["http_port"] = httpPort;
    c["manual_node"] = s.FreeNode;
    c["mode"] = "free";
    // front() is valid because an empty ranking has already returned.
    c["node"] = ranked.front().ID;
    c["ordered"] = true;
    c["region"] = s.Region;
    c["socks_port"] = socksPort;
  } else {
    if (s.Hy2Servers.empty()) return makeError("还没获取到 Hysteria2 节点，请检查网络后重试");
    OrderedJson servers = OrderedJson::array();
    for (const Hy2Server& n : s.Hy2Servers) servers.push_back(toJson(n));
    c["client_version"] = version;
    c["http_port"] = httpPort;
    c["node"] = s.Hy2Node;
    c["region"] = s.Region;
    c["servers"] = std::move(servers);
    c["socks_port"] = socksPort;
  }
  return writeFileInPlace(path, dumpJson(c, 2), 0600);
}

}  // namespace velmo
