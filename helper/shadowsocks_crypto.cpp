#include "shadowsocks_crypto.h"

#include <openssl/kdf.h>
#include <openssl/md5.h>

#include <cstring>

namespace velmo::node {

namespace {
const EVP_CIPHER* cipherOf(SsMethod m) {
  switch (m) {
    case SsMethod::Aes128Gcm: return EVP_aes_128_gcm();
    case SsMethod::Aes256Gcm: return EVP_aes_256_gcm();
    case SsMethod::Chacha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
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
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!pctx) return false;
  static const unsigned char kInfo[] = "ss-subkey";
  std::size_t outLen = master.size();
  bool ok = EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt, static_cast<int>(saltSize)) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, master.data(), static_cast<int>(master.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, kInfo, sizeof kInfo - 1) > 0 &&
            EVP_PKEY_derive(pctx, out, &outLen) > 0 && outLen == master.size();
  EVP_PKEY_CTX_free(pctx);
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
