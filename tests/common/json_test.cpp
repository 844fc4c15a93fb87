#include <gtest/gtest.h>

#include "common/json.h"

namespace velmo {
namespace {

TEST(Json, EscapesHtmlCharactersOnlyInsideStrings) {
  OrderedJson j = {{"a<b", "x & y > z"}, {"n", 1}};
  EXPECT_EQ(dumpJson(j), R"({"a\u003cb":"x \u0026 y \u003e z","n":1})");
  EXPECT_EQ(dumpJson(j, -1, false), R"({"a<b":"x & y > z","n":1})");
}

TEST(Json, SortedKeysAndTwoSpaceIndent) {
  Json j = {{"b", 1}, {"a", Json::array()}, {"C", "x"}};
  EXPECT_EQ(dumpJson(j, 2), "{\n  \"C\": \"x\",\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST(Json, ParseNeverThrows) {
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(parseJson("").has_value());
  EXPECT_FALSE(parseJson("{} {}").has_value());
  ASSERT_TRUE(parseJson(" [1] ").has_value());
}

TEST(Json, TypedReadersRejectWrongTypes) {
  OrderedJson j = *parseOrderedJson(R"({"s":"x","b":true,"i":5,"f":5.0,"g":5.5})");
  EXPECT_EQ(jsonString(j, "s"), "x");
  EXPECT_EQ(jsonString(j, "b"), std::nullopt);
  EXPECT_EQ(jsonBool(j, "b"), true);
  EXPECT_EQ(jsonInt(j, "i"), 5);
  EXPECT_EQ(jsonInt(j, "f"), 5);
  EXPECT_EQ(jsonInt(j, "g"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "missing"), std::nullopt);
}

}  // namespace
}  // namespace velmo
