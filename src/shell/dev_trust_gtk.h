// Dev builds: the web view trusts the dev backend's certificate, as the program's own requests
// trust it through VELMO_EXTRA_CA. Release builds pass no CA and nothing changes.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

namespace velmo {

// A server certificate that proved itself for its host.
struct DevCertificate {
  std::string host;
  std::shared_ptr<GTlsCertificate> certificate;
};

// For each address ("https://host:port", "host:port"), connects over TLS and keeps the server's
// certificate when it chains to a CA of `caFile` and names the host; a failure is logged and
// skipped. Blocks for at most a few seconds per address; any thread.
std::vector<DevCertificate> probeDevCertificates(const std::string& caFile,
                                                 const std::vector<std::string>& addresses);

// Lets `context` accept each certificate for its host. GTK thread.
void allowDevCertificates(WebKitWebContext* context, const std::vector<DevCertificate>& certificates);

}  // namespace velmo
