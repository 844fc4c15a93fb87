#include <gtest/gtest.h>

#include "common/files.h"
#include "sysint/korean.h"

namespace velmo {
namespace {

TEST(Korean, LocalizeWithFixtureDictionary) {
  TextDictionary d = parseDictionary(R"({"主页": "홈", "已连接": "연결됨", "空": "", "简体中文": "简体中文"})");
  ASSERT_EQ(d.size(), 4u);
  struct Case {
    const char* language;
    const char* text;
    const char* want;
  } cases[] = {
      {"ko", "主页", "홈"},
      {"ko", "已连接", "연결됨"},
      {"ko", "空", "空"},          // an empty entry leaves the text
      {"ko", "没有", "没有"},      // no entry
      {"ko", " 主页", " 主页"},    // whole texts only
      {"zh", "主页", "主页"},
      {"KO", "主页", "主页"},
      {"", "主页", "主页"},
      {"ko", "简体中文", "简体中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizeText(d, c.language, c.text), c.want) << c.language << " " << c.text;
  }
}

TEST(Korean, DecodingFailureLeavesItEmpty) {
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"a": "b", "c": 1})", R"({"a": null})"}) {
    EXPECT_TRUE(parseDictionary(bad).empty()) << bad;
  }
  EXPECT_TRUE(parseDictionary("{}").empty());
}

TEST(Korean, EmbeddedDictionaryIsTheFrontEndsKoJson) {
  const TextDictionary& a = koreanDictionary();
  EXPECT_EQ(&a, &koreanDictionary());
  auto source = readFile(std::string(VELMO_SOURCE_DIR) + "/frontend/ko.json");
  EXPECT_EQ(a, source.ok() ? parseDictionary(*source) : TextDictionary{});
  EXPECT_EQ(localizeText("zh", "主页"), "主页");
  if (auto it = a.find("主页"); it != a.end()) {
    EXPECT_EQ(localizeText("ko", "主页"), it->second);
  }
}

}  // namespace
}  // namespace velmo
