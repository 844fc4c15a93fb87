// The backend's own test CA and its server certificate (SAN 127.0.0.1 and localhost), made on the
// first run inside the state folder and reused afterwards. Nothing here is ever committed.
#pragma once

#include <string>

#include "common/result.h"

namespace devbackend {

struct TlsFiles {
  std::string caCert;      // STATE/ca.pem: the file clients trust
  std::string serverCert;  // STATE/server.pem
  std::string serverKey;   // STATE/server-key.pem
};

// `listen`: a further address the certificate must name (empty: none).
velmo::Result<TlsFiles> ensureTlsMaterial(const std::string& stateDir, const std::string& listen = "");

}  // namespace devbackend
