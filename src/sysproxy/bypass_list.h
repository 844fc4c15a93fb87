// The bypass text of a connection record against the host lists the Linux desktops keep.
#pragma once

#include <string>
#include <vector>

namespace velmo {

// The desktops' form of kOurProxyBypass.
const std::vector<std::string>& ourBypassHosts();

// kOurProxyBypass becomes ourBypassHosts(); any other text is split at ';' (empty text: no hosts).
std::vector<std::string> bypassToHosts(const std::string& bypass);
// The inverse: ourBypassHosts() reads as kOurProxyBypass, any other list is joined with ';'.
std::string hostsToBypass(const std::vector<std::string>& hosts);

}  // namespace velmo
