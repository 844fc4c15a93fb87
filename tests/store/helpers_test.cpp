#include <gtest/gtest.h>

#include <regex>

#include "common/base64.h"
#include "common/rfc3339.h"
#include "store/device_id.h"
#include "store/store.h"

namespace velmo {
namespace {

TEST(DeviceID, VersionFourUUIDText) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuidFromRandom(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(uuidFromRandom(zeros), "00000000-0000-4000-8000-000000000000");
  std::string a = newDeviceID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_NE(a, newDeviceID());
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.text);
    EXPECT_EQ(base64Decode(c.text), std::optional<std::string>(c.plain)) << c.text;
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v", "=Zm9"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(RFC3339, ParsesValidStampsOnly) {
  using namespace std::chrono;
  auto at = [](int64_t secs) { return TimeStamp(seconds(secs)); };
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00Z"), at(0));
  EXPECT_EQ(parseRFC3339("1970-01-01T08:00:00+08:00"), at(0));
  EXPECT_EQ(parseRFC3339("1969-12-31T19:00:00-05:00"), at(0));
  EXPECT_EQ(parseRFC3339("2024-02-29t12:00:00z"), at(1709208000));
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:01.5Z"), at(1) + milliseconds(500));
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00.0000019Z"), at(0) + microseconds(1));
  EXPECT_EQ(parseRFC3339("9999-12-31T23:59:59Z"), at(253402300799));
  EXPECT_EQ(parseRFC3339("0000-01-01T00:00:00Z"), at(-62167219200));
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00+0800",
                          "2024-01-01T00:00:00.Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_EQ(parseRFC3339(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velmo
