#include "common/trust_store.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/log.h"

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

std::optional<std::pair<std::string, std::string>> libcurlCANames(const CurlApi& curl) {
  CURL* probe = curl.easy_init();
  if (!probe) return std::nullopt;
  char* file = nullptr;
  char* dir = nullptr;
  bool known = curl.easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK &&
               curl.easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK;
  std::pair<std::string, std::string> names{file ? file : "", dir ? dir : ""};
  curl.easy_cleanup(probe);  // the two names are the library's own, not the handle's
  if (!known) return std::nullopt;
  return names;
}

namespace {

std::atomic<int> parsed{0};

std::vector<X509*> readCertificates(const std::string& path) {
  std::vector<X509*> certs;
  if (path.empty()) return certs;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
    std::fclose(f);
  }
  if (certs.empty()) logf("extra CA file %s holds no certificate", path.c_str());
  return certs;
}

CURLcode useStore(CURL*, void* sslctx, void* userp) {
  // Takes a reference: the connection's context may outlive any one request.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<const Trust*>(userp)->store);
  return CURLE_OK;
}

CURLcode addExtraCAs(CURL*, void* sslctx, void* userp) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : static_cast<const Trust*>(userp)->extraCAs) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

}  // namespace

const Trust& sharedTrust(const CurlApi& curl, const std::string& extraCAFile) {
  // Kept for the life of the process, like the library table: connections hold the stores.
  static std::mutex mu;
  static std::map<std::pair<const CurlApi*, std::string>, std::unique_ptr<Trust>> made;
  // Held while the file is parsed, so that requests starting together wait for the one store.
  std::lock_guard<std::mutex> g(mu);
  auto& slot = made[{&curl, extraCAFile}];
  if (!slot) {
    slot = std::make_unique<Trust>();
    slot->extraCAs = readCertificates(extraCAFile);
    if (auto names = libcurlCANames(curl)) slot->store = loadTrustStore(names->first, names->second, slot->extraCAs);
    if (slot->store) parsed.fetch_add(1);
  }
  return *slot;
}

void trustOn(const CurlApi& curl, CURL* easy, const Trust& trust) {
  void* data = const_cast<Trust*>(&trust);  // read only by the callbacks
  if (trust.store && curl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &useStore) == CURLE_OK) {
    // The connection gets the parsed store instead of parsing the CA file again.
    curl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, data);
    curl.easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!trust.extraCAs.empty()) {
    curl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraCAs);
    curl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, data);
  }
}

int trustStoresParsed() { return parsed.load(); }

}  // namespace velmo
