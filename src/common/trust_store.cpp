#include "api/trust_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velmo {

X509_STORE* loadTrustStore(const std::string& caFile, const std::string& caDir, const std::vector<X509*>& extra) {
  if (caFile.empty() && caDir.empty()) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  bool ok = (caFile.empty() || X509_STORE_load_file(store, caFile.c_str()) == 1) &&
            (caDir.empty() || X509_STORE_load_path(store, caDir.c_str()) == 1);
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  for (X509* cert : extra) X509_STORE_add_cert(store, cert);
  // What libcurl sets on a verifying connection's store without a CRL file: trusted issuers
  // first, and a chain may end at any trusted certificate.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace velmo
