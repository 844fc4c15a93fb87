#include <gtest/gtest.h>

#include "common/hex.h"

namespace velmo {
namespace {

// The names of written-out executables carry this digest: it must stay the SHA-256's leading
// bytes, or every upgrade would write them again under new names.
TEST(Hex, DigestHexIsTheLeadingBytesOfSha256) {
  EXPECT_EQ(digestHex("abc", 6), "ba7816bf8f01");
  EXPECT_EQ(digestHex("", 4), "e3b0c442");
  EXPECT_EQ(digestHex("abc", 99).size(), 64u);
}

}  // namespace
}  // namespace velmo
