#include <gtest/gtest.h>

#include <string>

#include "tray/tray_text.h"

namespace velmo {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool validUtf8(const std::string& s) { return fitUTF16(s, s.size() * 2 + 2) == s; }

struct CopyCase {
  const char* name;
  std::string text;
  std::size_t capacity;
  std::string want;  // UTF-8 of what the field holds
  std::size_t units;
};

TEST(CopyUTF16, FitsTheFieldWithoutSplittingACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
  const std::string cjk = "连";
  const CopyCase cases[] = {
      {"127 ASCII fit a tip", repeat("a", 127), 128, repeat("a", 127), 127},
      {"128 ASCII lose one", repeat("a", 128), 128, repeat("a", 127), 127},
      {"200 CJK keep 127", repeat(cjk, 200), 128, repeat(cjk, 127), 127},
      {"pair just fits", repeat("a", 125) + emoji, 128, repeat("a", 125) + emoji, 127},
      {"pair across the cut goes whole", repeat("a", 126) + emoji + "b", 128, repeat("a", 126), 126},
      {"title field", repeat("标", 100), 64, repeat("标", 63), 63},
      {"text field", repeat("x", 300), 256, repeat("x", 255), 255},
      {"NUL empties the field", std::string("Velmo\0x", 7), 128, "", 0},
      {"invalid byte", "a\xFF" "b", 128, "a\xEF\xBF\xBD" "b", 3},
      {"truncated sequence", "a\xE8\xBF", 128, "a\xEF\xBF\xBD", 2},
      {"encoded surrogate", "\xED\xA0\x80", 128, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"overlong slash", "\xC0\xAF", 128, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"empty", "", 128, "", 0},
      {"no room at all", "abc", 1, "", 0},
      {"zero capacity", "abc", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string units = copyUTF16(c.text, c.capacity);
    EXPECT_EQ(units.size(), c.units);
    EXPECT_EQ(utf8FromUTF16(units), c.want);
    EXPECT_EQ(fitUTF16(c.text, c.capacity), c.want);
    EXPECT_TRUE(validUtf8(fitUTF16(c.text, c.capacity)));
  }
}

TEST(CopyUTF16, EveryCutOfMixedTextIsValidUtf8) {
  const std::string text = "Velmo · 已连接 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 한국어 \xFF end";
  for (std::size_t cap = 0; cap < 40; ++cap) {
    SCOPED_TRACE(cap);
    const std::string out = fitUTF16(text, cap);
    EXPECT_TRUE(validUtf8(out));
    EXPECT_LE(copyUTF16(text, cap).size(), cap == 0 ? 0 : cap - 1);
  }
}

TEST(Utf8FromUTF16, LoneSurrogatesBecomeReplacement) {
  EXPECT_EQ(utf8FromUTF16(u"a\xD800"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8FromUTF16(u"\xDC00z"), "\xEF\xBF\xBDz");
}

TEST(EscapeMarkup, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(escapeMarkup("<b>A & B</b> \"q\" 'x'"),
            "&lt;b&gt;A &amp; B&lt;/b&gt; &quot;q&quot; &apos;x&apos;");
  EXPECT_EQ(escapeMarkup("已最小化"), "已最小化");
}

}  // namespace
}  // namespace velmo
