// The certificates the backend's TLS connections trust, parsed once: libcurl's own CA file and
// folder (the system's store) plus the extra CAs. Debian's libcurl names both a CA file and a CA
// folder, and with a folder it keeps no parsed copy of the file: every new connection parsed all
// of it again (about 0.85 MiB and a few milliseconds each, kept while the connection lives).
#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

namespace velmo {

// A new store with the file's certificates, the folder as a lookup by subject (read lazily, as
// libcurl adds it) and `extra`, flagged as libcurl flags the store of a verifying connection.
// Null when there is neither file nor folder, or one of them cannot be loaded: libcurl then loads
// them itself and reports the error as before. The caller frees it (X509_STORE_free).
X509_STORE* loadTrustStore(const std::string& caFile, const std::string& caDir, const std::vector<X509*>& extra);

}  // namespace velmo
