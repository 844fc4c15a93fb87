// The browser's chrome drawn with Cairo and Pango: the same shapes, measures and one palette
// whatever the desktop theme; 1-pixel lines sit on pixel centres so they stay crisp.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "browser/browser_gtk.h"

namespace velmo {

namespace {

// Takes `rgb` as 0xRRGGBB and divides each byte by 255, since Cairo wants 0 to 1: 0xFF8000 gives
// 1.0, 0.502 and 0. It becomes the source for whatever is filled or stroked next.
void colour(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}
unsigned pal(int i) { return kBrowserPalette[i]; }

// The last four measures are edges, not a size: `r` and `b` are the first pixel column and row
// left unpainted.
void fillChrome(cairo_t* cr, double l, double t, double r, double b, unsigned c) {
  colour(cr, c);
  cairo_rectangle(cr, l, t, r - l, b - t);
  cairo_fill(cr);
}

// Only adds the outline to the current path; the caller sets the colour and then fills or strokes
// it.
void roundedPath(cairo_t* cr, double l, double t, double r, double b, double radius) {
  // The radius is held to half the shorter side, or the corner arcs would overlap: radius 18 in a
  // box 30 high becomes 15, which gives fully round ends.
  radius = std::min({radius, (r - l) / 2, (b - t) / 2});
  // Without a new sub-path the first arc would be joined by a line to any point left over from
  // before. The four arcs run clockwise from the upper right, and Cairo links each to the next
  // with a straight side.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r - radius, t + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r - radius, b - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, l + radius, b - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, l + radius, t + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A filled shape with a border of `pen` pixels drawn inside its rectangle.
void shapeChrome(cairo_t* cr, double l, double t, double r, double b, unsigned fill, unsigned border,
                 double radius, double pen, bool rounded) {
  // A stroke lies half on each side of its path, so the border's path is moved inwards by half the
  // pen. With pen 1 and edges 0 and 100 it runs at 0.5 and 99.5 and covers just the outermost
  // pixels.
  const double h = pen / 2;
  auto path = [&](double inset) {
    if (rounded) {
      roundedPath(cr, l + inset, t + inset, r - inset, b - inset, radius);
    } else {
      cairo_rectangle(cr, l + inset, t + inset, r - l - 2 * inset, b - t - 2 * inset);
    }
  };
  // The fill reaches the full edge and comes first, so that the border is painted over it and not
  // half hidden.
  path(0);
  colour(cr, fill);
  cairo_fill(cr);
  path(h);
  colour(cr, border);
  cairo_set_line_width(cr, pen);
  cairo_stroke(cr);
}

void strokeChrome(cairo_t* cr, const std::vector<std::pair<double, double>>& pts, unsigned c, double w) {
  if (pts.empty()) return;
  // Odd widths on pixel centres.
  const double o = static_cast<int>(w) % 2 == 1 ? 0.5 : 0;
  // A 1-pixel line at x = 10 is drawn at 10.5 and covers column 10 alone; at 10 it would smear
  // over columns 9 and 10. A width of 2 needs no shift, and a width of 3 does.
  cairo_move_to(cr, pts[0].first + o, pts[0].second + o);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].first + o, pts[i].second + o);
  colour(cr, c);
  cairo_set_line_width(cr, w);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Fills the closed shape without the half-pixel shift of `strokeChrome`, because a fill is crisp
// when its edges lie on whole pixels.
void polyChrome(cairo_t* cr, const std::vector<std::pair<double, double>>& pts, unsigned c) {
  if (pts.empty()) return;
  cairo_move_to(cr, pts[0].first, pts[0].second);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].first, pts[i].second);
  cairo_close_path(cr);
  colour(cr, c);
  cairo_fill(cr);
}

// Draws an ellipse whose pen stays inside the rectangle, by scaling a unit circle. A box of 8 × 10
// with pen 2 gives radii 3 and 4. The box must be wider and higher than `w`, as a zero scale puts
// the Cairo context into an error state.
void ringChrome(cairo_t* cr, double l, double t, double r, double b, unsigned c, double w) {
  cairo_save(cr);
  cairo_translate(cr, (l + r) / 2, (t + b) / 2);
  cairo_scale(cr, (r - l - w) / 2, (b - t - w) / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The path keeps its scaled shape after the restore, while the pen is measured at the time of
  // the stroke. Stroking before this would stretch the line width with the ellipse.
  cairo_restore(cr);
  colour(cr, c);
  cairo_set_line_width(cr, w);
  cairo_stroke(cr);
}

// Plain text: never markup, never a mnemonic.
void chromeText(cairo_t* cr, double l, double t, double r, double b, const std::string& text,
                unsigned c, const PangoFontDescription* font, bool centred) {
  // A narrow tab can have its right text edge left of the left one. Pango reads a width of -1 as
  // unlimited, so such a box must not get as far as the layout.
  if (text.empty() || r <= l) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  // A line break inside a page title must not start a second line in the button.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  // Pango counts in 1/PANGO_SCALE of a pixel. Both the ellipsis and the centring need this width.
  pango_layout_set_width(layout, static_cast<int>((r - l) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  colour(cr, c);
  // Rounded down to a whole pixel so that the glyphs stay sharp: text 21 high in a box of 30
  // starts 4 below the top, not 4.5.
  cairo_move_to(cr, l, t + std::floor((b - t - h) / 2));
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// The common pen of the icons, in whole pixels. At scale 1.25 it is 2.5 rounded to 3, an odd width
// that `strokeChrome` then puts on pixel centres.
int pen2(BrowserScale s) { return std::max(1, s.sx(2)); }

// A hat, its brim and a pair of glasses, placed from the badge's top edge and horizontal middle.
// The brim starts at 7 while the hat ends at 8, so rounding cannot open a gap between them.
void drawIncognito(cairo_t* cr, const BrowserRect& badge, unsigned c, BrowserScale s) {
  const double cx = badge.x + badge.w / 2.0;
  const double t = badge.y;
  polyChrome(cr, {{cx - s.sx(7), t}, {cx + s.sx(7), t}, {cx + s.sx(10), t + s.sx(8)}, {cx - s.sx(10), t + s.sx(8)}}, c);
  roundedPath(cr, cx - s.sx(12), t + s.sx(7), cx + s.sx(12), t + s.sx(11), s.sx(2));
  colour(cr, c);
  cairo_fill(cr);
  const double y = t + s.sx(17);
  ringChrome(cr, cx - s.sx(9), y - s.sx(5), cx - s.sx(1), y + s.sx(5), c, pen2(s));
  ringChrome(cr, cx + s.sx(1), y - s.sx(5), cx + s.sx(9), y + s.sx(5), c, pen2(s));
  strokeChrome(cr, {{cx - s.sx(1), y - s.sx(2)}, {cx + s.sx(1), y - s.sx(2)}}, c, pen2(s));
}

// `d` is 1 to point right and -1 to point left. At scale 1 with `d` = 1 the line runs from (cx -
// 4, cy - 6) to the tip at (cx + 4, cy) and back to (cx - 4, cy + 6).
void drawChevron(cairo_t* cr, double cx, double cy, int d, unsigned c, BrowserScale s) {
  const int f = s.sx(4);
  strokeChrome(cr, {{cx - d * f, cy - s.sx(2) - f}, {cx + d * f, cy}, {cx - d * f, cy + s.sx(2) + f}}, c, pen2(s));
}

void drawReload(cairo_t* cr, double cx, double cy, unsigned c, BrowserScale s) {
  const double r = s.sx(7);
  // The start lies at 45 degrees, rounded to whole pixels so the arrowhead fits it: with r = 7 it
  // is 5 right of and 5 above the centre.
  const double x0 = cx + std::round(0.71 * r), y0 = cy - std::round(0.71 * r);
  // Counter-clockwise on screen from the upper right round to the right.
  const double a0 = std::atan2(y0 - cy, x0 - cx);
  // With r = 7 this is the angle of (7, 1), about 8 degrees below the horizontal.
  const double a1 = std::atan2(std::round(0.14 * r), std::round(0.99 * r));
  // The negative arc goes the long way round, over the top, left and bottom, and leaves a gap of
  // about 53 degrees. `cairo_arc` with the same angles would draw only that gap.
  cairo_arc_negative(cr, cx, cy, r, a0, a1);
  colour(cr, c);
  cairo_set_line_width(cr, pen2(s));
  cairo_stroke(cr);
  polyChrome(cr, {{x0 - s.sx(3), y0 - s.sx(4)}, {x0 + s.sx(4), y0 - s.sx(3)}, {x0 + s.sx(1), y0 + s.sx(3)}}, c);
}

// Ten points 36 degrees apart alternate between the radius `R` and 0.44 of it, which makes five
// tips. Each is rounded to whole pixels.
void drawStar(cairo_t* cr, double cx, double cy, double R, unsigned c) {
  std::vector<std::pair<double, double>> pts;
  for (int k = 0; k < 10; ++k) {
    const double a = 4.71238898038469 + M_PI * k / 5;
    const double rad = k % 2 == 0 ? R : 0.44 * R;
    pts.push_back({cx + std::round(rad * std::cos(a)), cy - std::round(rad * std::sin(a))});
  }
  polyChrome(cr, pts, c);
}

// `x` is the middle of the lock. The bow is an open line whose ends meet the top edge of the body,
// so the two read as one shape.
void drawLock(cairo_t* cr, double x, double cy, unsigned c, BrowserScale s) {
  strokeChrome(cr, {{x - s.sx(4), cy - s.sx(2)}, {x - s.sx(4), cy - s.sx(5)}, {x + s.sx(4), cy - s.sx(5)}, {x + s.sx(4), cy - s.sx(2)}}, c, pen2(s));
  roundedPath(cr, x - s.sx(6), cy - s.sx(2), x + s.sx(6), cy + s.sx(7), s.sx(2));
  colour(cr, c);
  cairo_fill(cr);
}

// Each bar is 2h + 1 pixels thick, an odd number, so it lies evenly about the pixel at the centre:
// a pen of 2 gives h = 1 and rows cy - 1 to cy + 1.
void drawPlus(cairo_t* cr, double cx, double cy, unsigned c, BrowserScale s) {
  const int h = pen2(s) / 2;
  fillChrome(cr, cx - s.sx(7), cy - h, cx + s.sx(7), cy + h + 1, c);
  fillChrome(cr, cx - h, cy - s.sx(7), cx + h + 1, cy + s.sx(7), c);
}

// `n` is half the cross's extent and `w` its pen, both in unscaled units.
void drawCross(cairo_t* cr, double cx, double cy, int n, int w, unsigned c, BrowserScale s) {
  const int d = s.sx(n);
  const int pen = std::max(1, s.sx(w));
  strokeChrome(cr, {{cx - d, cy - d}, {cx + d, cy + d}}, c, pen);
  strokeChrome(cr, {{cx + d, cy - d}, {cx - d, cy + d}}, c, pen);
}

}  // namespace

// The caller owns the result and frees it with `pango_font_description_free`.
PangoFontDescription* newBrowserFont(BrowserScale s) {
  PangoFontDescription* f = pango_font_description_new();
  pango_font_description_set_family(f, "Segoe UI");
  pango_font_description_set_weight(f, PANGO_WEIGHT_NORMAL);
  // An absolute size is in pixels and ignores the desktop's font resolution; at scale 1.5 it is
  // 24. `browserFontCSS` uses the same 16, so drawn and GTK text match only while both change
  // together.
  pango_font_description_set_absolute_size(f, s.sx(16) * PANGO_SCALE);
  return f;
}

void paintBrowserChrome(cairo_t* cr, int width, int height, const BrowserLayout& l, BrowserScale s) {
  fillChrome(cr, 0, 0, width, height, pal(0));
  drawIncognito(cr, l.badge, pal(2), s);
  const BrowserRect& a = l.addressBox;
  // A layout without an address box leaves its width at 0, and then the lock is left out as well.
  if (a.w > 0) {
    shapeChrome(cr, a.x, a.y, a.x + a.w, a.y + a.h, pal(5), pal(6), s.sx(18), 1, true);
    // Whole-number division keeps the lock on a pixel row: a box 35 high puts it 17 down.
    drawLock(cr, a.x + s.sx(18), a.y + a.h / 2, pal(3), s);
  }
}

void drawBrowserButton(cairo_t* cr, const BrowserButtonState& b, BrowserScale s,
                       const PangoFontDescription* font) {
  const double L = 0, T = 0, R = b.width, B = b.height;
  // Rounded down so that icons start from whole pixels: a button 35 wide has its centre at 17.
  const double cx = std::floor(R / 2), cy = std::floor(B / 2);
  // This is about the pointer; whether a tab is the selected one is `isActive` further down.
  const bool active = b.hot || b.pressed;
  // Everything a button shows is drawn here: first the window's colour, never the theme's.
  fillChrome(cr, L, T, R, B, pal(0));
  auto hoverShape = [&](unsigned c, int radius) { shapeChrome(cr, L, T, R, B, c, c, s.sx(radius), 1, true); };
  switch (b.id) {
    case kBackToVPN:
      shapeChrome(cr, L, T, R, B, pal(12), pal(13), s.sx(9), 1, true);
      // The hover shape covers the normal one completely, so the label has to be drawn after it.
      if (active) hoverShape(pal(7), 9);
      chromeText(cr, L, T, R, B, b.label, pal(14), font, true);
      return;
    case kBookmarks:
    case kNavigate:
    case kEndBrowsing:
      shapeChrome(cr, L, T, R, B, pal(10), pal(11), s.sx(9), 1, true);
      if (active) hoverShape(pal(7), 9);
      chromeText(cr, L, T, R, B, b.label, pal(2), font, true);
      return;
    case kGoBack:
    case kGoForward:
    case kReload:
    case kBookmark:
    case kNewTab:
    case kCloseTab:
      if (active) hoverShape(pal(7), 9);
      if (b.id == kGoBack) drawChevron(cr, cx, cy, -1, pal(2), s);
      if (b.id == kGoForward) drawChevron(cr, cx, cy, 1, pal(2), s);
      if (b.id == kReload) drawReload(cr, cx, cy, pal(2), s);
      if (b.id == kBookmark) drawStar(cr, cx, cy, s.sx(7), kBrowserStar);
      if (b.id == kNewTab) drawPlus(cr, cx, cy, pal(2), s);
      if (b.id == kCloseTab) drawCross(cr, cx, cy, 5, 2, pal(2), s);
      return;
    case kMinimise:
    case kMaximise: {
      if (active) hoverShape(pal(7), 7);
      const unsigned c = pal(2);
      if (b.id == kMinimise) {
        const int h = pen2(s) / 2;
        fillChrome(cr, cx - s.sx(6), cy - h, cx + s.sx(6), cy + h + 1, c);
      } else if (b.label == "还原" || b.label == "복원") {
        // The label is the only sign of a maximised window here, so the words compared above must
        // match the texts the window sets. The lower left square goes first, because the solid one
        // overlaps its corner.
        shapeChrome(cr, cx - s.sx(6), cy - s.sx(4), cx + s.sx(2), cy + s.sx(4), pal(0), c, 0, 1, false);
        shapeChrome(cr, cx - s.sx(2), cy - s.sx(6), cx + s.sx(6), cy + s.sx(2), c, c, 0, 1, false);
      } else {
        shapeChrome(cr, cx - s.sx(6), cy - s.sx(6), cx + s.sx(6), cy + s.sx(6), c, c, 0, 1, false);
      }
      return;
    }
    case kClose:
      if (active) hoverShape(pal(9), 7);
      drawCross(cr, cx, cy, 5, 2, active ? 0xFFFFFF : pal(2), s);
      return;
    default:
      break;
  }
  // An identifier below the tab range that no case handles shows just the background.
  if (b.id >= kFirstTab) {
    // The selected state arrives as a mark in the label, which is taken off again before the title
    // is drawn.
    const auto [title, isActive] = browserTabTitle(b.label);
    if (isActive) {
      shapeChrome(cr, L, T, R, B, pal(1), pal(4), s.sx(9), 1, true);
      // Paints over the rounded lower corners and the bottom border, so the selected tab is open
      // towards what lies below. The accent line must follow, as it lies inside this strip.
      fillChrome(cr, L, B - s.sx(5), R, B, pal(1));
      fillChrome(cr, L + s.sx(10), B - s.sx(3), R - s.sx(10), B, pal(8));
      drawCross(cr, R - s.sx(16), cy, 4, 2, pal(3), s);
    } else if (active) {
      hoverShape(pal(7), 9);
    } else {
      fillChrome(cr, L, B - 1, R, B, pal(4));
    }
    // Unselected tabs keep the same right margin although they show no cross, so the title does
    // not move when a tab is selected.
    chromeText(cr, L + s.sx(12), T, R - s.sx(26), B, title, isActive ? pal(2) : pal(3), font, false);
  }
}

namespace {
// The mask limits the number to six digits, which with "#" and the closing zero exactly fills the
// 8 bytes.
std::string hex(unsigned c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", c & 0xFFFFFF);
  return buf;
}
}  // namespace

std::string browserControlColors() {
  return "label { color: " + hex(pal(2)) + "; background-color: " + hex(pal(0)) +
         "; text-shadow: none; }";
}

// Images, borders, shadows and outline are switched off because the theme would otherwise draw
// them inside the rounded box that `paintBrowserChrome` has already painted.
std::string browserFieldColors() {
  return "entry { color: " + hex(pal(2)) + "; background-color: " + hex(pal(5)) +
         "; background-image: none; border: none; box-shadow: none; outline: none; caret-color: " +
         hex(pal(2)) + "; } entry selection { background-color: " + hex(pal(7)) + "; color: " +
         hex(pal(2)) + "; }";
}

std::string browserFontCSS(BrowserScale s) {
  return "label, entry { font-family: \"Segoe UI\", sans-serif; font-weight: 400; font-size: " +
         std::to_string(s.sx(16)) + "px; }";
}

// Has the widget draw itself into an image in memory, so the picture does not depend on what
// covers the window on screen.
Status dumpBrowserWindow(GtkWidget* window, const std::string& path) {
  const int w = gtk_widget_get_allocated_width(window);
  const int h = gtk_widget_get_allocated_height(window);
  if (w <= 0 || h <= 0) return makeError("browser dump: empty window");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Cairo returns an error object, not null, when it cannot create a surface, so that failure also
  // shows up in this status.
  const cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return makeError(std::string("browser dump failed: ") + cairo_status_to_string(st));
  return {};
}

}  // namespace velmo
