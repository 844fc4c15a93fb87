// The two configuration forms velmo-node accepts: the Psiphon form (LocalHttpProxyPort, ...) and
// the node-client form (http_port, mode, free_nodes, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "outbound.h"

namespace velmo::node {

struct EgressNode {
  std::string id;  // empty for the Psiphon form's single egress
  std::string name;
  Outbound out;
};

struct HelperConfig {
  bool psiphonForm = false;
  std::uint16_t httpPort = 0;  // 0: any free port
  std::uint16_t socksPort = 0;
  bool emitBytes = true;
  bool viaUpstream = false;  // Psiphon form with UpstreamProxyUrl
  std::vector<EgressNode> nodes;  // in the order they are tried
  // Nodes left out, each with the reason, for "Error" notices.
  std::vector<std::string> skipped;
};

// Parses the text of the configuration file. Errors are short English texts fit for an "Error"
// notice.
Result<HelperConfig> parseHelperConfig(const std::string& text);

}  // namespace velmo::node
