#include "tls_material.h"

#include <cstdio>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/files.h"

namespace devbackend {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey newKey() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long days, const std::string& altNames = "") {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velmo development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), signer, NID_subject_alt_name, altNames.c_str()) &&
         addExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return Cert(nullptr, X509_free);
  return cert;
}

velmo::Status writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  if (!ok) return velmo::makeError("encode " + path);
  return velmo::writeFileAtomic(path, text, 0600);
}

// True when the server certificate loads, stays valid for at least another day and names the
// address the backend listens on.
bool usable(const std::string& certPath, const std::string& listen) {
  FILE* f = std::fopen(certPath.c_str(), "r");
  if (!f) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return false;
  time_t soon = time(nullptr) + 24 * 3600;
  bool ok = X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0 &&
            (listen.empty() || X509_check_ip_asc(cert, listen.c_str(), 0) == 1);
  X509_free(cert);
  return ok;
}

}  // namespace

velmo::Result<TlsFiles> ensureTlsMaterial(const std::string& stateDir, const std::string& listen) {
  TlsFiles files{velmo::joinPath(stateDir, "ca.pem"), velmo::joinPath(stateDir, "server.pem"),
                 velmo::joinPath(stateDir, "server-key.pem")};
  if (velmo::fileExists(files.caCert) && velmo::fileExists(files.serverKey) &&
      usable(files.serverCert, listen)) {
    return files;
  }
  PKey caKey = newKey(), serverKey = newKey();
  if (!caKey || !serverKey) return velmo::makeError("generate keys");
  Cert ca = makeCert(caKey.get(), "Velmo development CA", nullptr, caKey.get(), true, 3650);
  if (!ca) return velmo::makeError("make CA certificate");
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  if (!listen.empty() && listen != "127.0.0.1") altNames += ",IP:" + listen;
  Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, 825, altNames);
  if (!server) return velmo::makeError("make server certificate");
  // The CA key is not kept: the next renewal simply makes a new CA.
  if (auto s = writePem(files.serverKey, nullptr, serverKey.get()); !s) return velmo::makeError(s.error());
  if (auto s = writePem(files.serverCert, server.get(), nullptr); !s) return velmo::makeError(s.error());
  if (auto s = writePem(files.caCert, ca.get(), nullptr); !s) return velmo::makeError(s.error());
  return files;
}

}  // namespace devbackend
