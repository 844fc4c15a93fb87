// The chrome's pictures: one palette, measures that scale, hover and pressed shapes, and titles
// drawn as plain text. Each picture is kept in test-artifacts/ for a look by eye.
#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

#include "browser/browser_gtk.h"
#include "common/files.h"

namespace velmo {
namespace {

unsigned pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
}

void keep(cairo_surface_t* s, const std::string& name) {
  const std::string dir = std::string(VELMO_BUILD_DIR) + "/test-artifacts";
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  EXPECT_EQ(cairo_surface_write_to_png(s, (dir + "/" + name).c_str()), CAIRO_STATUS_SUCCESS);
}

// Paints with `draw` into a fresh w × h picture.
template <class F>
cairo_surface_t* picture(int w, int h, F draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  return s;
}

TEST(BrowserPaint, ChromeScalesWithOnePalette) {
  for (double scale : {1.0, 1.5}) {
    const BrowserScale s{scale};
    const int W = s.sx(1000), H = s.sx(760);
    const BrowserLayout l = browserLayout(W, H, 3, 1, s);
    cairo_surface_t* p = picture(W, H, [&](cairo_t* cr) { paintBrowserChrome(cr, W, H, l, s); });
    keep(p, "browser-chrome-" + std::to_string(scale).substr(0, 3) + ".png");
    const BrowserRect& a = l.addressBox;
    EXPECT_EQ(pixel(p, 4, 4), kBrowserPalette[0]);
    EXPECT_EQ(pixel(p, W - 2, H - 2), kBrowserPalette[0]);
    // The address box: white inside, its 1-pixel border crisp on the top row at every scale.
    EXPECT_EQ(pixel(p, a.x + a.w / 2, a.y + a.h / 2), kBrowserPalette[5]);
    EXPECT_EQ(pixel(p, a.x + a.w / 2, a.y), kBrowserPalette[6]) << scale;
    EXPECT_EQ(pixel(p, a.x + a.w / 2, a.y - 1), kBrowserPalette[0]);
    EXPECT_EQ(pixel(p, a.x + a.w / 2, a.y + 1), kBrowserPalette[5]);
    // The box ends where the layout says, scaled.
    EXPECT_EQ(a.x, s.sx(148));
    EXPECT_EQ(pixel(p, a.x + a.w + 1, a.y + a.h / 2), kBrowserPalette[0]);
    // The badge's hat crown is solid primary colour just under its top edge.
    EXPECT_EQ(pixel(p, l.badge.x + l.badge.w / 2, l.badge.y + s.sx(3)), kBrowserPalette[2]);
    cairo_surface_destroy(p);
  }
}

TEST(BrowserPaint, ButtonsInTheirStates) {
  const BrowserScale s{1.0};
  PangoFontDescription* font = newBrowserFont(s);
  const struct {
    int id;
    std::string label;
    bool hot, pressed;
    int x, y;  // a pixel to look at, negative from the far edge
    unsigned want;
  } cases[] = {
      {kBackToVPN, "返回VPN", false, false, 3, 20, 0xEAF7F0},
      {kBackToVPN, "返回VPN", true, false, 3, 20, 0xE9EBEF},
      {kNavigate, "前往", false, false, 3, 20, 0xFFFFFF},
      {kNavigate, "前往", false, true, 3, 20, 0xE9EBEF},
      {kGoBack, "← 后退", false, false, 3, 20, 0xF6F7F9},
      {kGoBack, "← 后退", true, false, 3, 20, 0xE9EBEF},
      {kBookmark, "☆ 收藏/取消", false, false, 20, 20, 0xF5C341},
      {kClose, "关闭", false, false, 3, 18, 0xF6F7F9},
      {kClose, "关闭", true, false, 3, 18, 0xC74253},
      {kClose, "关闭", true, false, 37, 17, 0xFFFFFF},  // the cross turns white on hover
      {kClose, "关闭", false, false, 37, 17, 0x1B1F27},
      {kMinimise, "最小化", false, false, 38, 18, 0x1B1F27},
      {kFirstTab, "● Title", false, false, 75, -1, 0x06AE56},
      {kFirstTab, "● Title", false, false, 0, -2, 0xFFFFFF},  // square lower corners
      {kFirstTab + 1, "○ Title", false, false, 75, -1, 0xE6E8EE},
      {kFirstTab + 1, "○ Title", true, false, 3, 20, 0xE9EBEF},
  };
  for (const auto& c : cases) {
    const bool text = c.id == kBackToVPN || c.id == kNavigate;
    const BrowserRect r = c.id >= kFirstTab ? BrowserRect{0, 0, 150, 40}
                          : c.id == kClose || c.id == kMinimise ? BrowserRect{0, 0, 76, 36}
                          : text                                ? BrowserRect{0, 0, 76, 40}
                                                                : BrowserRect{0, 0, 40, 40};
    BrowserButtonState b{c.id, c.label, r.w, r.h, c.hot, c.pressed};
    cairo_surface_t* p = picture(r.w, r.h, [&](cairo_t* cr) { drawBrowserButton(cr, b, s, font); });
    const int x = c.x < 0 ? r.w + c.x : c.x, y = c.y < 0 ? r.h + c.y : c.y;
    EXPECT_EQ(pixel(p, x, y), c.want) << c.id << " " << c.label << " hot " << c.hot << " at " << x << "," << y;
    keep(p, "browser-button-" + std::to_string(c.id) + (c.hot ? "-hot" : c.pressed ? "-pressed" : "") + ".png");
    cairo_surface_destroy(p);
  }
  pango_font_description_free(font);
}

// Counts the pixels of text colour in a tab.
int ink(const std::string& label, const BrowserScale& s) {
  PangoFontDescription* font = newBrowserFont(s);
  BrowserButtonState b{kFirstTab + 1, label, s.sx(150), s.sx(40), false, false};
  cairo_surface_t* p = picture(b.width, b.height, [&](cairo_t* cr) { drawBrowserButton(cr, b, s, font); });
  keep(p, "browser-tab-" + std::to_string(label.size()) + ".png");
  int n = 0;
  for (int y = 0; y < b.height - 2; ++y) {
    for (int x = 0; x < b.width; ++x) n += pixel(p, x, y) != kBrowserPalette[0];
  }
  cairo_surface_destroy(p);
  pango_font_description_free(font);
  return n;
}

TEST(BrowserPaint, TitlesArePlainTextAndLongOnesEndInAnEllipsis) {
  const BrowserScale s{1.0};
  // Markup would make "<b>&amp;" a bold "&": drawn literally it has far more ink.
  EXPECT_GT(ink("○ <b>&amp;</b>", s), 2 * ink("○ &", s));
  // A long title stays inside the text area: the closing margin on the right stays clear.
  PangoFontDescription* font = newBrowserFont(s);
  BrowserButtonState b{kFirstTab + 1, "○ " + std::string(200, 'W'), 150, 40, false, false};
  cairo_surface_t* p = picture(150, 40, [&](cairo_t* cr) { drawBrowserButton(cr, b, s, font); });
  keep(p, "browser-tab-long.png");
  for (int y = 0; y < 38; ++y) {
    for (int x = 150 - 25; x < 150; ++x) ASSERT_EQ(pixel(p, x, y), kBrowserPalette[0]) << x << "," << y;
  }
  cairo_surface_destroy(p);
  pango_font_description_free(font);
  // Scaled: the font's size follows sx(16).
  PangoFontDescription* big = newBrowserFont(BrowserScale{1.5});
  EXPECT_EQ(pango_font_description_get_size(big), 24 * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(big));
  EXPECT_STREQ(pango_font_description_get_family(big), "Segoe UI");
  pango_font_description_free(big);
}

}  // namespace
}  // namespace velmo
