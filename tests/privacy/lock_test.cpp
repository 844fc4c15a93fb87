/*
 * Covers the PIN lock from input to answer: which PINs are acceptable, how salt and PIN become a
 * digest, how a PIN is checked against the settings, and what state is reported. Salt and digest
 * only count together; with either one missing there is no PIN and nothing matches.
 */
#include <gtest/gtest.h>

#include <string>

#include "privacy/lock.h"

namespace velmo {
namespace {

TEST(PinRule, SixAsciiDigitsOnly) {
  // 18 and 12 bytes long with no ASCII byte among them, so neither may pass as six digits.
  const std::string full = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
  const std::string arabicIndic = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6";
  // The explicit length 6 keeps the zero byte, so that string has the right size and fails on its
  // last character alone. The last entry is 1 MiB of ones.
  for (const std::string& bad : {std::string("12345"), std::string("1234567"), std::string("12345a"),
                                 std::string("123456\n"), std::string(" 123456"), std::string(""),
                                 std::string("12345\0", 6), full, arabicIndic,
                                 std::string(1 << 20, '1')}) {
    EXPECT_FALSE(pinAcceptable(bad)) << bad.substr(0, 20);
  }
  for (const char* good : {"000000", "123456", "999999"}) EXPECT_TRUE(pinAcceptable(good)) << good;
}

TEST(LockHash, SaltTextFollowedByThePin) {
  // printf '%s' 00112233445566778899aabbccddeeff123456 | sha256sum
  EXPECT_EQ(lockHash("00112233445566778899aabbccddeeff", "123456"),
            "fa2f35eba15768650f7bd746c5d0a5717efe258c497c98ff6b6f7c6d23351fe8");
  EXPECT_EQ(lockHash("", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LockSalt, ThirtyTwoLowercaseHexFreshEachTime) {
  auto a = newLockSalt();
  auto b = newLockSalt();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(LockMatches, NeedsBothFieldsAndTheSameDigest) {
  Settings s;
  s.LockSalt = "00112233445566778899aabbccddeeff";
  // Built with the same function the check relies on; the digest's absolute value is pinned in the
  // test above.
  s.LockHash = lockHash(s.LockSalt, "246810");
  EXPECT_TRUE(hasLockPin(s));
  EXPECT_TRUE(lockMatches(s, "246810"));
  for (const char* wrong : {"246811", "24681", "2468100", "", "246810\n"}) {
    EXPECT_FALSE(lockMatches(s, wrong)) << wrong;
  }
  // A digest of another length never matches, even as a prefix.
  Settings shortHash = s;
  shortHash.LockHash.pop_back();
  EXPECT_FALSE(lockMatches(shortHash, "246810"));
  // Only one of the two keys: no PIN at all.
  Settings saltOnly = s, hashOnly = s;
  saltOnly.LockHash.clear();
  hashOnly.LockSalt.clear();
  for (const Settings* one : {&saltOnly, &hashOnly}) {
    EXPECT_FALSE(hasLockPin(*one));
    EXPECT_FALSE(lockMatches(*one, "246810"));
  }
}

TEST(LockInfo, NeverLockedWhileDisabled) {
  // The second flag asks for locked, but a disabled lock overrides it.
  EXPECT_EQ(dumpJson(lockInfo(false, true)), R"({"enabled":false,"locked":false})");
  EXPECT_EQ(dumpJson(lockInfo(true, true)), R"({"enabled":true,"locked":true})");
  EXPECT_EQ(dumpJson(lockInfo(true, false)), R"({"enabled":true,"locked":false})");
}

}  // namespace
}  // namespace velmo
