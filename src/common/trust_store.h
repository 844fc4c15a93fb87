// The certificates the program's HTTPS requests trust, parsed once per process: libcurl's own CA
// file and folder (the system's store) plus the extra CAs. Debian's libcurl names both a CA file
// and a CA folder, and with a folder it keeps no parsed copy of the file: every new connection
// parsed all of it again (about 0.85 MiB and tens of milliseconds of CPU each, kept while the
// connection lives). The backend's client, the route service and the free-node scan share it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "common/curl_api.h"

namespace velmo {

// A new store with the file's certificates, the folder as a lookup by subject (read lazily, as
// libcurl adds it) and `extra`, flagged as libcurl flags the store of a verifying connection.
// Null when there is neither file nor folder, or one of them cannot be loaded: libcurl then loads
// them itself and reports the error as before. The caller frees it (X509_STORE_free).
X509_STORE* loadTrustStore(const std::string& caFile, const std::string& caDir, const std::vector<X509*>& extra);

// libcurl's own CA file and folder (either may be empty); nullopt when the library does not say.
std::optional<std::pair<std::string, std::string>> libcurlCANames(const CurlApi& curl);

// What one set of connections trusts; made by sharedTrust and kept until the process ends.
struct Trust {
  std::vector<X509*> extraCAs;
  // The parsed store every new connection is given (each takes a reference); null: each
  // connection loads libcurl's names itself and gets the extra CAs added.
  X509_STORE* store = nullptr;
};

// The one Trust for libcurl's CA names with the PEM certificates of `extraCAFile` (empty: none),
// made on the first ask and handed to every later one, from any thread. The extra file is read
// once, on that first ask.
const Trust& sharedTrust(const CurlApi& curl, const std::string& extraCAFile);

// Tells `easy` to verify its peers against `trust`: the parsed store when there is one and the
// TLS backend takes it (OpenSSL), else libcurl's own loading with the extra CAs added.
void trustOn(const CurlApi& curl, CURL* easy, const Trust& trust);

// How many stores sharedTrust has parsed in this process.
int trustStoresParsed();

}  // namespace velmo
