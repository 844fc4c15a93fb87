/*
 * Pins down what callers may rely on in the JSON helpers: the exact text they write, which input
 * they refuse, and how the typed getters treat a value of another type. Refusal shows as an empty
 * optional and not as an exception, so the tests look at has_value. The deep inputs for the depth
 * limit and for the top-scalar reader both come from one generator, nested.
 */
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
  // Json sorts its keys by byte value, so "C" comes before "a" whatever order they were given in.
  Json j = {{"b", 1}, {"a", Json::array()}, {"C", "x"}};
  EXPECT_EQ(dumpJson(j, 2), "{\n  \"C\": \"x\",\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST(Json, ParseNeverThrows) {
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(parseJson("").has_value());
  // Two values in a row are refused: the whole text must be one value, with only white space
  // around it.
  EXPECT_FALSE(parseJson("{} {}").has_value());
  ASSERT_TRUE(parseJson(" [1] ").has_value());
}

// Only '[' gives arrays; another opener gives objects under the key "k". nested(2) is [[1]], and
// nested(2, '{') is {"k":{"k":1}}.
std::string nested(int levels, char open = '[', const char* inner = "1") {
  std::string close = open == '[' ? "]" : "}";
  std::string text;
  for (int i = 0; i < levels; ++i) text += open == '[' ? "[" : R"({"k":)";
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(Json, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth, '{'), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth + 1, '{'), false},
      {nested(100000), false},  // ~195 KiB, once a stack overflow on copy
      // Brackets inside strings do not count, escaped quotes do not end the string.
      {"[\"" + std::string(100000, '[') + "\\\"{\"]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
    auto ordered = parseOrderedJson(c.text);
    EXPECT_EQ(ordered.has_value(), c.accepted) << c.text.substr(0, 40);
    if (ordered) {
      OrderedJson copy = *ordered;  // the walk that once overflowed
      EXPECT_EQ(dumpJson(copy, -1, false), dumpJson(*ordered, -1, false));
    }
  }
}

// Only the deep member is dropped; scalars before and after it survive.
TEST(Json, TopScalarsOfADeepMessageAreStillRead) {
  std::string text = R"({"token":"t","id":7,"args":)" + nested(100000) + R"(,"type":"call"})";
  auto top = parseOrderedJsonTopScalars(text);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(jsonString(*top, "token"), "t");
  EXPECT_EQ(jsonInt(*top, "id"), 7);
  EXPECT_EQ(jsonString(*top, "type"), "call");
  EXPECT_FALSE(top->contains("args"));
  EXPECT_FALSE(parseOrderedJsonTopScalars("[1]").has_value());
  EXPECT_FALSE(parseOrderedJsonTopScalars("{").has_value());
}

TEST(Json, TypedReadersRejectWrongTypes) {
  OrderedJson j = *parseOrderedJson(R"({"s":"x","b":true,"i":5,"f":5.0,"g":5.5})");
  EXPECT_EQ(jsonString(j, "s"), "x");
  EXPECT_EQ(jsonString(j, "b"), std::nullopt);
  EXPECT_EQ(jsonBool(j, "b"), true);
  EXPECT_EQ(jsonInt(j, "i"), 5);
  // A float with a whole value counts as an integer: 5.0 reads as 5, while 5.5 is refused and not
  // rounded.
  EXPECT_EQ(jsonInt(j, "f"), 5);
  EXPECT_EQ(jsonInt(j, "g"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "missing"), std::nullopt);
}

}  // namespace
}  // namespace velmo
