#include "store/secret_box.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmo {

namespace {

constexpr unsigned char kHeader[] = {'V', 'B', 0x01};
constexpr size_t kHeaderSize = sizeof kHeader;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> newSecretKey() {
  std::string key(kSecretKeySize, '\0');
  if (RAND_bytes(bytes(key), static_cast<int>(key.size())) != 1) {
    return makeError("random source failed");
  }
  return key;
}

Result<std::string> sealSecret(std::string_view key, std::string_view plain) {
  if (key.size() != kSecretKeySize) return makeError("bad key size");
  std::string box(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  std::copy(std::begin(kHeader), std::end(kHeader), box.begin());
  unsigned char* nonce = bytes(box) + kHeaderSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return makeError("random source failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* out = nonce + kNonceSize;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, kHeader, kHeaderSize) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) return makeError("encryption failed");
  return box;
}

std::optional<std::string> openSecret(std::string_view key, std::string_view box) {
  if (key.size() != kSecretKeySize) return std::nullopt;
  if (box.size() < kHeaderSize + kNonceSize + kTagSize) return std::nullopt;
  if (box.substr(0, kHeaderSize) != std::string_view(reinterpret_cast<const char*>(kHeader), kHeaderSize)) {
    return std::nullopt;
  }
  const unsigned char* nonce = bytes(box) + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  size_t cipherSize = box.size() - kHeaderSize - kNonceSize - kTagSize;
  std::string tag(box.substr(box.size() - kTagSize));
  std::string plain(cipherSize, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int finalLen = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kHeader, kHeaderSize) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipherSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace velmo
