#include "shadowsocks_crypto.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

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

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1Block = 64;

const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

EVP_MD_CTX* digestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  return ctx.get();
}

struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

// HMAC-SHA1 (RFC 2104) of the pieces in order, written out over a kept digest context: OpenSSL's
// HKDF and MAC objects look their digest up by name and build contexts on every use, several
// times the cost of the six small hashes a session key takes. `out` may be one of the pieces.
bool hmacSha1(EVP_MD_CTX* ctx, const std::uint8_t* key, std::size_t keyLen, std::initializer_list<Piece> pieces,
              std::uint8_t* out) {
  std::uint8_t pad[kSha1Block] = {};
  unsigned int len = 0;
  if (keyLen > kSha1Block) {
    if (EVP_Digest(key, keyLen, pad, &len, sha1(), nullptr) != 1) return false;
  } else if (keyLen > 0) {
    std::memcpy(pad, key, keyLen);
  }
  for (auto& b : pad) b ^= 0x36;
  std::uint8_t inner[kSha1Size];
  bool ok = EVP_DigestInit_ex2(ctx, sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1;
  for (const auto& p : pieces) ok = ok && (p.size == 0 || EVP_DigestUpdate(ctx, p.data, p.size) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx, inner, &len) == 1;
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
       EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

// Salts are drawn a pool at a time: the generator's cost per call (locks, and a fork check that
// is a system call) is many times that of 32 bytes. A salt is public once sent but must never
// repeat, so each byte of the pool is handed out once, and a forked child starts a pool of its own.
constexpr std::size_t kSaltPool = 1024;
struct SaltPool {
  std::uint8_t bytes[kSaltPool];
  std::size_t used = kSaltPool;
};
thread_local SaltPool saltPool;

void emptySaltPoolAfterFork() { saltPool.used = kSaltPool; }
}  // namespace

bool ssFreshSalt(std::uint8_t* out, std::size_t n) {
  static const bool forkGuarded = pthread_atfork(nullptr, nullptr, emptySaltPoolAfterFork) == 0;
  if (!forkGuarded || n > kSaltPool) return RAND_bytes(out, static_cast<int>(n)) == 1;
  if (kSaltPool - saltPool.used < n) {
    if (RAND_bytes(saltPool.bytes, static_cast<int>(kSaltPool)) != 1) return false;
    saltPool.used = 0;
  }
  std::memcpy(out, saltPool.bytes + saltPool.used, n);
  saltPool.used += n;
  return true;
}

bool hkdfSha1(const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* salt, std::size_t saltLen,
              const std::uint8_t* info, std::size_t infoLen, std::uint8_t* out, std::size_t outLen) {
  EVP_MD_CTX* ctx = digestContext();
  if (!ctx || !sha1() || outLen > 255 * kSha1Size) return false;
  std::uint8_t prk[kSha1Size];
  std::uint8_t t[kSha1Size];
  // No salt is a salt of zeros as long as the hash; an empty HMAC key is padded to the same.
  bool ok = hmacSha1(ctx, salt, saltLen, {{ikm, ikmLen}}, prk);
  std::size_t tLen = 0;
  for (std::uint8_t i = 1; ok && outLen > 0; ++i) {
    ok = hmacSha1(ctx, prk, sizeof prk, {{t, tLen}, {info, infoLen}, {&i, 1}}, t);
    tLen = sizeof t;
    std::size_t n = std::min(outLen, tLen);
    std::memcpy(out, t, n);
    out += n;
    outLen -= n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return ok;
}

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
  static const std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  return hkdfSha1(master.data(), master.size(), salt, saltSize, kInfo, sizeof kInfo, out, master.size());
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
