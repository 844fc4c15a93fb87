#include "sysproxy/bypass_list.h"

#include "sysproxy/sysproxy.h"

namespace velmo {

const std::vector<std::string>& ourBypassHosts() {
  static const std::vector<std::string> hosts{
      "localhost",      "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
      "169.254.0.0/16", "::1",         "fc00::/7",   "fe80::/10"};
  return hosts;
}

std::vector<std::string> bypassToHosts(const std::string& bypass) {
  if (bypass == kOurProxyBypass) return ourBypassHosts();
  std::vector<std::string> hosts;
  if (bypass.empty()) return hosts;
  size_t pos = 0;
  for (;;) {
    size_t end = bypass.find(';', pos);
    hosts.push_back(bypass.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return hosts;
}

std::string hostsToBypass(const std::vector<std::string>& hosts) {
  if (hosts == ourBypassHosts()) return kOurProxyBypass;
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ';';
    out += hosts[i];
  }
  return out;
}

}  // namespace velmo
