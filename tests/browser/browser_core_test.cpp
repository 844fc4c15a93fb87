// The browser's rules without a display: which addresses load, what the address field makes of
// its text, where the window and its controls go, and the texts of tabs and menus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/browser_layout.h"
#include "browser/browser_tunnel.h"
#include "browser/browser_url.h"

namespace velmo {
namespace {

// The scheme is matched without regard to case, and a port must be digits from 1 to 65535. Tabs,
// line breaks and leading spaces are refused, because URL parsers drop them and would load
// something other than the text checked. A backslash ends the host like a slash, so an "@" after
// it belongs to the path and is no user name. The verdict concerns the form of the address, not
// who runs the host.
TEST(BrowserSafeURL, OnlyHttpsWithAHostAndNoUser) {
  const struct {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://example.com/", true},
      {"HTTPS://Example.com/a?b#c", true},
      {"hTtPs://example.com", true},
      {"https://example.com:1/", true},
      {"https://example.com:65535/", true},
      {"https://example.com:0/", false},
      {"https://example.com:65536/", false},
      {"https://example.com:99999999999/", false},
      {"https://example.com:8o/", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://:@example.com/", false},
      {"https://example.com\\@evil.com/", true},  // host is example.com, as WebKit reads it
      {"https://evil.com\\x@example.com/", true},
      {"https:///path", false},
      {"https://", false},
      {"https://:443/", false},
      {"https:example.com", false},
      {"https://[::1]/", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"https://[::1]:0/", false},
      {"https://[]/", false},
      {"https://[::1/", false},
      {"https://[::1]x/", false},
      {"https://[example.com]/", false},
      {"http://example.com/", false},
      {"javascript:alert(1)", false},
      {"javascript://example.com/%0aalert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},
      {"about:blank", false},
      {"ftp://example.com/", false},
      {"ht\ttps://example.com/", false},
      {"https://exa\nmple.com/", false},
      {"https://a\t@example.com/", false},
      {" https://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browserSafeURL(c.url), c.safe) << c.url;
}

TEST(BrowserAddress, FieldTextToAddress) {
  const std::string home = "https://home.test/";
  const std::string search = "https://search.test/search?q=";
  const char* kRefused = "仅支持 HTTPS 网页";
  const struct {
    const char* input;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"", "https://home.test/"},
      {"  \t\n ", "https://home.test/"},
      {"velmo", "https://search.test/search?q=velmo"},
      {"a b", "https://search.test/search?q=a+b"},
      {"C++ 教程", "https://search.test/search?q=C%2B%2B+%E6%95%99%E7%A8%8B"},
      {"what is example.com", "https://search.test/search?q=what+is+example.com"},
      {"example.com", "https://example.com"},
      {"  example.com/a?b=1  ", "https://example.com/a?b=1"},
      {"http://example.com/x", "https://example.com/x"},
      {"HTTP://Example.com/", "https://Example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"localhost:8080", nullptr},
      {"ftp://example.com/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(document.cookie)", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,x", nullptr},
      {"https://user@example.com/", nullptr},
      {"example.com:0", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> r = browserAddress(c.input, home, search);
    if (c.address == nullptr) {
      // The streamed operands are evaluated when the assertion fails, which here means that r
      // holds a value; the branch below relies on the same for error().
      ASSERT_FALSE(r.ok()) << c.input << " -> " << r.value();
      EXPECT_EQ(r.error(), kRefused);
    } else {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.address) << c.input;
    }
  }
  // Whatever an over-long or hostile text gives, it is an address the browser may load.
  std::string longText(5000, 'a');
  Result<std::string> r = browserAddress(longText, home, search);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(browserSafeURL(*r));
}

// The halves tell rounding modes apart: 1.5 × 3 = 4.5 must give 5, where rounding to even gives 4,
// and −1.5 must give −2, where adding a half and flooring gives −1.
TEST(BrowserScaleTest, HalvesRoundAwayFromZero) {
  EXPECT_EQ(BrowserScale{1.5}.sx(1), 2);
  EXPECT_EQ(BrowserScale{1.5}.sx(3), 5);
  EXPECT_EQ(BrowserScale{1.25}.sx(2), 3);
  EXPECT_EQ(BrowserScale{1.5}.sx(-1), -2);
  EXPECT_EQ(BrowserScale{1.0}.sx(152), 152);
}

TEST(BrowserStartRect, FromTheWorkArea) {
  const struct {
    // Holds the area's edges, not its size: left, top, right, bottom. An absent area gives the
    // fixed rectangle, scaled.
    std::optional<WorkArea> area;
    double scale;
    BrowserRect want;
  } cases[] = {
      // A large screen: the full size at the fixed corner.
      {WorkArea{0, 0, 1920, 1080}, 1.0, {140, 110, 1040, 800}},
      // A small one: the window shrinks to the area minus 80 and sits 20 from its far corner.
      {WorkArea{0, 0, 1024, 768}, 1.0, {60, 60, 944, 688}},
      {WorkArea{0, 0, 1000, 700}, 1.0, {60, 60, 920, 620}},
      // An area offset by a panel: the corner must lie strictly inside it.
      {WorkArea{0, 100, 1000, 800}, 1.0, {60, 110, 920, 620}},
      // Nothing left after the margin: the full size.
      {WorkArea{0, 0, 60, 60}, 1.0, {140, 110, 1040, 800}},
      {std::nullopt, 1.0, {140, 110, 1040, 800}},
      {std::nullopt, 1.5, {210, 165, 1560, 1200}},
      {WorkArea{0, 0, 2560, 1440}, 1.5, {210, 165, 1560, 1200}},
  };
  // The two axes are settled separately. In the panel row the width is 1000 − 80 = 920, and 140 +
  // 920 passes the right edge, so x becomes 1000 − 920 − 20 = 60. The height is 800 − 100 − 80 =
  // 620, and 110 + 620 = 730 still fits above 800, so y stays 110.
  for (const auto& c : cases) {
    EXPECT_EQ(browserStartRect(c.area, BrowserScale{c.scale}), c.want)
        << (c.area ? c.area->right : -1) << "x" << (c.area ? c.area->bottom : -1) << " @" << c.scale;
  }
}

TEST(BrowserLayoutTest, ControlsAt1And1Point5) {
  const struct {
    double scale;
    int W, H;
    int id;
    BrowserRect want;
  } cases[] = {
      {1.0, 1000, 760, kCaption, {52, 10, 176, 36}},
      {1.0, 1000, 760, kPageTitle, {236, 10, 366, 36}},
      {1.0, 1000, 760, kEndBrowsing, {622, 8, 110, 36}},
      {1.0, 1000, 760, kMinimise, {746, 8, 76, 36}},
      {1.0, 1000, 760, kClose, {906, 8, 76, 36}},
      {1.0, 1000, 760, kNewTab, {904, 52, 40, 40}},
      {1.0, 1000, 760, kCloseTab, {950, 52, 40, 40}},
      {1.0, 1000, 760, kReload, {100, 100, 40, 40}},
      {1.0, 1000, 760, kAddress, {186, 103, 488, 34}},
      {1.0, 1000, 760, kBookmark, {694, 100, 40, 40}},
      {1.0, 1000, 760, kBackToVPN, {910, 100, 76, 40}},
      // Narrow: the fields keep their minimum width.
      {1.0, 300, 300, kPageTitle, {236, 10, 60, 36}},
      {1.0, 300, 300, kAddress, {186, 103, 60, 34}},
      {1.5, 1500, 1140, kCaption, {78, 15, 264, 54}},
      {1.5, 1500, 1140, kMaximise, {1239, 12, 114, 54}},
      {1.5, 1500, 1140, kAddress, {279, 155, 732, 51}},
      {1.5, 1500, 1140, kNavigate, {1245, 150, 114, 60}},
  };
  for (const auto& c : cases) {
    BrowserLayout l = browserLayout(c.W, c.H, 1, 0, BrowserScale{c.scale});
    EXPECT_EQ(l.at(c.id), c.want) << c.id << " at " << c.W << "x" << c.H << " @" << c.scale;
  }
  BrowserLayout l = browserLayout(1000, 760, 1, 0, BrowserScale{1.0});
  // The box encloses the address field: the field runs from 186 to 674, inside the box's 148 to
  // 688.
  EXPECT_EQ(l.addressBox, (BrowserRect{148, 100, 540, 40}));
  EXPECT_EQ(l.badge, (BrowserRect{16, 12, 28, 32}));
  // Margins of 12 at the left, right and bottom: 1000 − 24 = 976 wide and 760 − 140 − 12 = 608
  // high.
  EXPECT_EQ(l.page, (BrowserRect{12, 140, 976, 608}));
  EXPECT_EQ(l.tabRowEnd, 12 + 152);
  // Nothing is ever smaller than a pixel.
  BrowserLayout tiny = browserLayout(0, 0, 3, 2, BrowserScale{1.0});
  for (const auto& [id, r] : tiny.controls) EXPECT_TRUE(r.w >= 1 && r.h >= 1) << id;
  // Without a lower limit a window of width 0 would give 0 − 24, a negative size.
  EXPECT_GE(tiny.page.w, 1);
  EXPECT_GE(tiny.page.h, 1);
}

TEST(BrowserLayoutTest, VisibleTabsKeepTheActiveOneAtTheRightEnd) {
  const struct {
    double scale;
    int W, tabs, active;
    // Index of the first visible tab, then how many are visible. With four per row and tab 5
    // active the range starts at 5 − 4 + 1 = 2; it does not start below 0.
    TabRange want;
  } cases[] = {
      {1.0, 1000, 1, 0, {0, 1}},
      {1.0, 1000, 10, 0, {0, 4}},   // (1000 − 268) ÷ 152 = 4 per row
      {1.0, 1000, 10, 9, {6, 4}},
      {1.0, 1000, 10, 5, {2, 4}},
      {1.0, 700, 10, 9, {8, 2}},   // (700 − 268) ÷ 152 = 2
      {1.0, 100, 10, 9, {9, 1}},    // never fewer than one
      {1.0, 1000, 0, 0, {0, 0}},
      {1.5, 1500, 10, 9, {6, 4}},   // (1500 − 402) ÷ 228 = 4
      {1.5, 1000, 10, 9, {8, 2}},   // (1000 − 402) ÷ 228 = 2
  };
  for (const auto& c : cases) {
    const BrowserScale s{c.scale};
    EXPECT_EQ(visibleTabRange(c.W, c.tabs, c.active, s), c.want)
        << c.W << " " << c.tabs << " " << c.active << " @" << c.scale;
    // The layout must show exactly the range computed above, or the tabs drawn and the range would
    // disagree.
    BrowserLayout l = browserLayout(c.W, 500, c.tabs, c.active, s);
    ASSERT_EQ(static_cast<int>(l.tabs.size()), c.want.count);
    // front() and back() need a non-empty list, and the row without tabs has none.
    if (c.tabs > 0) {
      EXPECT_LE(l.tabs.front().first, c.active);
      EXPECT_GE(l.tabs.back().first, c.active);
      EXPECT_EQ(l.tabs.front().second.x, s.sx(12));
      // The row ends right after the last visible tab: four tabs at scale 1 give 12 + 4 × 152 =
      // 620.
      EXPECT_EQ(l.tabRowEnd, s.sx(12) + c.want.count * s.sx(152));
    }
  }
}

// The pairs of neighbouring pixels pin the edges. The title row begins at x 9 and y 5 and stops
// before x 610; the tab row's free part includes its start at 164 and stops before 896, eight
// pixels ahead of the new-tab button at 904.
TEST(BrowserCaption, TitleRowAndFreeTabRow) {
  const BrowserScale s{1.0};
  const struct {
    int x, y;
    bool caption;
  } cases[] = {
      {9, 5, true},      {8, 20, false},  {609, 20, true}, {610, 20, false},  // W − 390 = 610
      {300, 4, false},   {300, 47, true}, {164, 60, true}, {163, 60, false},  // tab-row end 164
      {895, 60, true},   {896, 60, false}, {300, 96, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserCaptionAt(c.x, c.y, 1000, 164, s), c.caption) << c.x << "," << c.y;
  }
}

// The limit is 18 characters, not bytes, and the mark in front is not counted: twenty four-byte
// emoji are cut to eighteen. Markup passes through unescaped, and bytes that are not valid UTF-8
// are kept. The literal with such bytes is split because "abc" would otherwise be read as more hex
// digits of the escape.
TEST(BrowserLabels, CutOnCharactersNeverInsideOne) {
  const struct {
    std::string title;
    bool active;
    std::string want;
  } cases[] = {
      {"", true, "● 新标签页"},
      {"", false, "○ 新标签页"},
      {"Short", false, "○ Short"},
      {"exactly eighteen!!", true, "● exactly eighteen!!"},
      {"nineteen characters", true, "● nineteen character"},
      {"一二三四五六七八九十一二三四五六七八九十", false, "○ 一二三四五六七八九十一二三四五六七八"},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", true, "● 😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
      {"<b>&amp;</b>", false, "○ <b>&amp;</b>"},
      {std::string("\xff\xfe" "abc"), false, std::string("○ \xff\xfe" "abc")},
  };
  for (const auto& c : cases) {
    const std::string label = browserTabLabel(c.title, c.active, "新标签页");
    EXPECT_EQ(label, c.want) << c.title;
    const auto [title, active] = browserTabTitle(label);
    // Just the mark is compared, since the title may have been cut or replaced by the placeholder
    // and then cannot equal the original.
    EXPECT_EQ(active, c.active);
  }
  EXPECT_EQ(cutCharacters("\xe4\xb8", 5), "\xe4\xb8");  // a cut-off sequence stays as bytes
  EXPECT_EQ(browserMenuLabel({"", "https://example.com/"}), "https://example.com/");
  EXPECT_EQ(browserMenuLabel({"标题", "https://example.com/"}), "标题");
  // Menu entries have a longer limit than tabs: 60 characters.
  EXPECT_EQ(browserMenuLabel({std::string(100, 'x'), "u"}), std::string(60, 'x'));
}

// The result tells whether the address is bookmarked after the call. The address alone identifies
// an entry, so a changed title still removes it.
TEST(BrowserBookmarks, ToggledTwiceIsUnchanged) {
  const std::vector<BrowserBookmark> start = {{"A", "https://a.test/"}, {"B", "https://b.test/"}};
  std::vector<BrowserBookmark> list = start;
  EXPECT_TRUE(toggleBookmark(list, "https://c.test/", "C"));
  EXPECT_EQ(list.back(), (BrowserBookmark{"C", "https://c.test/"}));
  EXPECT_FALSE(toggleBookmark(list, "https://c.test/", "C changed"));
  EXPECT_EQ(list, start);
  // Hand-edited duplicates all go at once; the comparison is exact.
  list = {{"1", "https://a.test/"}, {"2", "https://A.test/"}, {"3", "https://a.test/"}};
  EXPECT_FALSE(toggleBookmark(list, "https://a.test/", "x"));
  EXPECT_EQ(list, (std::vector<BrowserBookmark>{{"2", "https://A.test/"}}));
}

TEST(BrowserTunnel, AReconnectCountsAsNotOn) {
  VPNSnapshot on;
  on.state = "on";
  on.connectedAt = 1000;
  on.httpPort = 18080;
  // The mark records the connection seen at this moment; later snapshots are compared with it, so
  // a state of "on" is not enough if the connection time or the port differs.
  const BrowserTunnelMark mark = browserTunnelMark(on);
  EXPECT_TRUE(browserTunnelOn(on, mark));
  VPNSnapshot s = on;
  s.state = "disconnecting";
  EXPECT_FALSE(browserTunnelOn(s, mark));
  // Starting again from the good snapshot makes the next check differ in one field.
  s = on;
  s.connectedAt = 2000;
  EXPECT_FALSE(browserTunnelOn(s, mark));
  s = on;
  s.httpPort = 18090;
  EXPECT_FALSE(browserTunnelOn(s, mark));
  VPNSnapshot noPort = on;
  noPort.httpPort = 0;
  // The mark is taken from the same snapshot and so matches it; the refusal comes from port 0
  // itself.
  EXPECT_FALSE(browserTunnelOn(noPort, browserTunnelMark(noPort)));
}

}  // namespace
}  // namespace velmo
