// A prober request line, decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "network_binding.h"

namespace velmo::node {

struct ProbeRequest {
  std::string id;
  NetworkBinding network;
  Json out;
  int timeoutMs = 3000;
  std::string url;
};

inline constexpr int kMaxProbeTimeoutMs = 30000;

// nullopt for a line that is not a JSON object with an id; other fields default.
std::optional<ProbeRequest> parseProbeRequest(std::string_view line);

}  // namespace velmo::node
