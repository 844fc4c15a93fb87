#include "shadowsocks_crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>

#include <cstring>

namespace velmo::node {

namespace {
// Fetched once: looking algorithms up in the provider on every connection costs more than the
// key derivation itself. Process-lifetime objects, never freed.
const EVP_CIPHER* cipherOf(SsMethod m) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (m) {
    case SsMethod::Aes128Gcm: return aes128;
    case SsMethod::Aes256Gcm: return aes256;
    case SsMethod::Chacha20Poly1305: return chacha;
  }
  return nullptr;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}
}  // namespace

std::size_t ssKeySize(SsMethod m) { return m == SsMethod::Aes128Gcm ? 16 : 32; }

std::vector<std::uint8_t> ssMasterKey(const std::string& password, std::size_t keySize) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> block;
  while (key.size() < keySize) {
    std::vector<std::uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    std::uint8_t digest[16];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    block.assign(digest, digest + len);
    key.insert(key.end(), block.begin(), block.end());
  }
  key.resize(keySize);
  return key;
}

bool ssSubkey(const std::vector<std::uint8_t>& master, const std::uint8_t* salt, std::size_t saltSize,
              std::uint8_t* out) {
  if (!hkdf()) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf());
  if (!kctx) return false;
  static char kDigest[] = "SHA1";
  static char kInfo[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kDigest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), saltSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, kInfo, sizeof kInfo - 1),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(kctx, out, master.size(), params) > 0;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

AeadCipher::~AeadCipher() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

bool AeadCipher::init(SsMethod method, const std::uint8_t* key, bool encrypt) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  std::memset(nonce_, 0, sizeof nonce_);
  return EVP_CipherInit_ex(ctx_, cipherOf(method), nullptr, nullptr, nullptr, encrypt ? 1 : 0) > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
         EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nullptr, -1) > 0;
}

void AeadCipher::bumpNonce() {
  for (auto& b : nonce_)
    if (++b != 0) break;
}

bool AeadCipher::seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  int len = 0;
  int fin = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1) > 0 &&
            EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) > 0 &&
            EVP_CipherFinal_ex(ctx_, out + len, &fin) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kSsTagSize, out + n) > 0;
  bumpNonce();
  return ok;
}

bool AeadCipher::open(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  int len = 0;
  int fin = 0;
  std::uint8_t tag[kSsTagSize];
  std::memcpy(tag, in + n, kSsTagSize);
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1) > 0 &&
            EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kSsTagSize, tag) > 0 &&
            EVP_CipherFinal_ex(ctx_, out + len, &fin) > 0;
  bumpNonce();
  return ok;
}

}  // namespace velmo::node
