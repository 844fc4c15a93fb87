#include "probe_request.h"

#include <algorithm>

namespace velmo::node {

std::optional<ProbeRequest> parseProbeRequest(std::string_view line) {
  auto j = parseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  ProbeRequest req;
  auto id = j->find("id");
  if (id == j->end()) return std::nullopt;
  if (id->is_string()) req.id = id->get<std::string>();
  else if (id->is_number_integer()) req.id = std::to_string(id->get<long long>());
  else return std::nullopt;
  if (auto net = j->find("network"); net != j->end() && net->is_object()) {
    req.network.device = jsonString(*net, "interface").value_or("");
    req.network.source4 = jsonString(*net, "ipv4").value_or("");
    req.network.source6 = jsonString(*net, "ipv6").value_or("");
    if (auto dns = net->find("dns"); dns != net->end() && dns->is_array())
      for (const auto& d : *dns)
        if (d.is_string() && !d.get<std::string>().empty()) req.network.dns.push_back(d.get<std::string>());
  }
  req.network.useAres = true;
  if (auto out = j->find("out"); out != j->end()) req.out = *out;
  if (auto t = jsonInt(*j, "timeout_ms")) req.timeoutMs = static_cast<int>(std::clamp<long long>(*t, 1, kMaxProbeTimeoutMs));
  req.url = jsonString(*j, "url").value_or("");
  return req;
}

}  // namespace velmo::node
