// Dev builds: the web view trusts the dev backend's certificate, as the program's own requests
// trust it through VELMO_EXTRA_CA. Release builds pass no CA and nothing changes.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace velmo {

// For each address ("https://host:port", "host:port"), connects over TLS and, when the server's
// certificate chains to a CA of `caFile` and names the host, lets `context` accept that
// certificate for the host. Gives the hosts trusted; a failure is logged and skipped. Blocks for
// at most a few seconds per address.
std::vector<std::string> trustDevCertificates(WebKitWebContext* context, const std::string& caFile,
                                              const std::vector<std::string>& addresses);

}  // namespace velmo
