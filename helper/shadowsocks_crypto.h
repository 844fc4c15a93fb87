// Shadowsocks AEAD primitives (SIP004): EVP_BytesToKey master key, HKDF-SHA1 "ss-subkey"
// session keys, and a cipher whose 12-byte little-endian nonce counts up after every operation.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "outbound.h"

namespace velmo::node {

inline constexpr std::size_t kSsTagSize = 16;
inline constexpr std::size_t kSsMaxPayload = 0x3FFF;

std::size_t ssKeySize(SsMethod m);
// The salt is as long as the key.
inline std::size_t ssSaltSize(SsMethod m) { return ssKeySize(m); }
std::vector<std::uint8_t> ssMasterKey(const std::string& password, std::size_t keySize);
// RFC 5869 HKDF with HMAC-SHA1: outLen (at most 255 * 20) bytes of key from ikm, salt and info.
bool hkdfSha1(const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* salt, std::size_t saltLen,
              const std::uint8_t* info, std::size_t infoLen, std::uint8_t* out, std::size_t outLen);
// The session key of one direction: HKDF-SHA1(master, salt, "ss-subkey"), as long as the master.
bool ssSubkey(const std::vector<std::uint8_t>& master, const std::uint8_t* salt, std::size_t saltSize,
              std::uint8_t* out);

// n bytes of fresh salt from the process's random generator, never the same bytes twice.
bool ssFreshSalt(std::uint8_t* out, std::size_t n);

class AeadCipher {
 public:
  AeadCipher() = default;
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  bool init(SsMethod method, const std::uint8_t* key, bool encrypt);
  // out receives n bytes of cipher text and the 16-byte tag; in and out may be the same.
  bool seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // in holds n bytes of cipher text followed by the tag; out receives n bytes.
  bool open(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

 private:
  void bumpNonce();

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint8_t nonce_[12] = {};
};

}  // namespace velmo::node
