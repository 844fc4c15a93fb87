// The shadowsocks key schedule's own HKDF-SHA1 against OpenSSL's HKDF, and the salts' freshness.
#include "shadowsocks_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace velmo::node {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives repeatable test bytes: start, start+13, start+26 and so on, wrapping at 256 (start 1 gives
// 1, 14, 27, and index 20 gives 261, stored as 5). As 13 is odd, no value recurs within 256 bytes,
// so misplaced or swapped bytes show up.
Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 13);
  return b;
}

// Two digits per byte, high half first (0x0b becomes "0b"), so a failed comparison prints readable
// keys.
std::string hex(const Bytes& b) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

// OpenSSL's own HKDF, the reference the hand-written one must match byte for byte.
Bytes opensslHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t len) {
  // A failed fetch leaves ctx null, which the && before the derivation catches; both free calls
  // accept null.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA1";
  // These entries hold pointers, not copies, so digest and the caller's buffers must stay alive
  // until the derivation below. The 0 length makes OpenSSL measure the digest name itself.
  std::vector<OSSL_PARAM> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
  };
  // HKDF treats a missing salt as a hash length of zero bytes, so leaving it out matches passing a
  // zero-length one to hkdfSha1.
  if (!salt.empty())
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  // The end marker must come last, hence after the optional salt.
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(len);
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), len, params.data()) > 0;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? out : Bytes{};
}

TEST(ShadowsocksCrypto, HkdfSha1MatchesOpenSslsHkdf) {
  struct Case {
    const char* name;
    std::size_t ikm, salt, info, out;
  };
  // SHA-1 gives 20 bytes a block, so 20 * 12 + 7 = 247 takes thirteen blocks with the last cut to
  // 7. The 100-byte salt exceeds HMAC's 64-byte block, so it is hashed before serving as the key.
  const Case cases[] = {
      {"aes-128 session key", 16, 16, 9, 16},
      {"aes-256 session key", 32, 32, 9, 32},
      {"no salt", 22, 0, 0, 42},
      {"salt longer than a hash block", 80, 100, 80, 82},
      {"one byte out", 32, 32, 9, 1},
      {"exactly one hash", 32, 32, 9, 20},
      {"many blocks", 32, 32, 9, 20 * 12 + 7},
  };
  for (const auto& c : cases) {
    Bytes ikm = pattern(c.ikm, 1), salt = pattern(c.salt, 2), info = pattern(c.info, 3);
    Bytes expected = opensslHkdf(ikm, salt, info, c.out);
    // An empty result means the reference itself failed; stopping here keeps that apart from a
    // mismatch.
    ASSERT_EQ(expected.size(), c.out) << c.name;
    Bytes got(c.out);
    ASSERT_TRUE(hkdfSha1(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), got.data(),
                         got.size()))
        << c.name;
    EXPECT_EQ(hex(got), hex(expected)) << c.name;
  }
  // RFC 5869, test case 4 (SHA-1).
  Bytes ikm(11, 0x0b), salt = pattern(13, 0), info(10);
  // The vector's salt counts 00 to 0c, so only the length from pattern() is kept.
  for (std::size_t i = 0; i < 13; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 10; ++i) info[i] = static_cast<std::uint8_t>(0xf0 + i);
  Bytes okm(42);
  ASSERT_TRUE(hkdfSha1(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), okm.data(), 42));
  EXPECT_EQ(hex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");

  // HKDF's block counter is one byte, which limits SHA-1 output to 255 * 20 = 5100 bytes; 5101
  // must be refused.
  Bytes tooLong(255 * 20 + 1);
  EXPECT_FALSE(hkdfSha1(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), tooLong.data(),
                        tooLong.size()));
}

TEST(ShadowsocksCrypto, SessionKeyIsHkdfOfTheMasterKeyWithTheSubkeyLabel) {
  const std::string label = "ss-subkey";
  for (SsMethod m : {SsMethod::Aes128Gcm, SsMethod::Aes256Gcm, SsMethod::Chacha20Poly1305}) {
    auto master = ssMasterKey("session", ssKeySize(m));
    Bytes salt = pattern(ssSaltSize(m), 9);
    // The label goes in as its 9 characters, without a terminating zero.
    Bytes expected = opensslHkdf(master, salt, Bytes(label.begin(), label.end()), master.size());
    Bytes got(master.size());
    ASSERT_TRUE(ssSubkey(master, salt.data(), salt.size(), got.data()));
    EXPECT_EQ(hex(got), hex(expected)) << ssKeySize(m);
  }
}

TEST(ShadowsocksCrypto, SaltsNeverRepeatAcrossRefillsOrAFork) {
  // Enough draws to empty the pool they come from several times over, in both sizes.
  std::set<Bytes> seen;
  // 100 salts of 16 bytes and 200 of 32 make 8000 bytes drawn.
  for (int i = 0; i < 300; ++i) {
    Bytes salt(i % 3 == 0 ? 16 : 32);
    ASSERT_TRUE(ssFreshSalt(salt.data(), salt.size()));
    EXPECT_TRUE(seen.insert(salt).second) << "salt " << i << " repeated";
  }

  // A child must not hand out what the parent's pool still holds.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through the pipe and its exit code; _exit keeps it from running the
  // parent's exit handlers or remaining tests.
  if (child == 0) {
    std::uint8_t salt[32];
    bool ok = ssFreshSalt(salt, sizeof salt) && ::write(fds[1], salt, sizeof salt) == sizeof salt;
    ::_exit(ok ? 0 : 1);
  }
  Bytes fromChild(32);
  ASSERT_EQ(::read(fds[0], fromChild.data(), fromChild.size()), 32);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Drawn after the fork, so a pool merely copied into the child would give both the same bytes.
  Bytes fromParent(32);
  ASSERT_TRUE(ssFreshSalt(fromParent.data(), fromParent.size()));
  EXPECT_NE(fromChild, fromParent);
  EXPECT_EQ(seen.count(fromChild), 0u);
}

}  // namespace
}  // namespace velmo::node
