#include "browser/browser_layout.h"

#include <algorithm>
#include <cmath>

namespace velmo {

int BrowserScale::sx(double v) const { return static_cast<int>(std::lround(v * scale)); }

BrowserRect browserStartRect(const std::optional<WorkArea>& area, BrowserScale s) {
  if (!area) return {s.sx(140), s.sx(110), s.sx(1040), s.sx(800)};
  const WorkArea& a = *area;
  const int ww = a.right - a.left - s.sx(80);
  const int wh = a.bottom - a.top - s.sx(80);
  BrowserRect r;
  r.w = ww > 0 && ww < s.sx(1040) ? ww : s.sx(1040);
  r.h = wh > 0 && wh < s.sx(800) ? wh : s.sx(800);
  const int x = a.right - s.sx(20) - r.w;
  const int y = a.bottom - s.sx(20) - r.h;
  r.x = x > a.left && x < s.sx(140) ? x : s.sx(140);
  r.y = y > a.top && y < s.sx(110) ? y : s.sx(110);
  return r;
}

TabRange visibleTabRange(int width, int tabs, int active, BrowserScale s) {
  const int per = std::max(1, (width - s.sx(268)) / std::max(1, s.sx(152)));
  TabRange r;
  r.first = std::max(0, active - per + 1);
  r.count = std::clamp(tabs - r.first, 0, per);
  return r;
}

BrowserRect BrowserLayout::at(int id) const {
  for (const auto& [c, r] : controls) {
    if (c == id) return r;
  }
  return {};
}

BrowserLayout browserLayout(int width, int height, int tabs, int active, BrowserScale s) {
  const int W = std::max(1, width);
  const int H = std::max(1, height);
  BrowserLayout l;
  auto put = [&](int id, int x, int y, int w, int h) {
    l.controls.push_back({id, BrowserRect{x, y, std::max(1, w), std::max(1, h)}});
  };
  put(kCaption, s.sx(52), s.sx(10), s.sx(176), s.sx(36));
  put(kPageTitle, s.sx(236), s.sx(10), std::max(s.sx(60), W - s.sx(398) - s.sx(236)), s.sx(36));
  put(kEndBrowsing, W - s.sx(378), s.sx(8), s.sx(110), s.sx(36));
  for (int k = 0; k < 3; ++k) {
    put(kMinimise + k, W - s.sx(254) + k * s.sx(80), s.sx(8), s.sx(76), s.sx(36));
  }
  put(kNewTab, W - s.sx(96), s.sx(52), s.sx(40), s.sx(40));
  put(kCloseTab, W - s.sx(50), s.sx(52), s.sx(40), s.sx(40));
  for (int k = 0; k < 3; ++k) put(kGoBack + k, s.sx(12) + k * s.sx(44), s.sx(100), s.sx(40), s.sx(40));
  put(kAddress, s.sx(148) + s.sx(38), s.sx(103),
      std::max(s.sx(60), W - s.sx(312) - s.sx(52) - s.sx(148)), s.sx(34));
  put(kBookmark, W - s.sx(306), s.sx(100), s.sx(40), s.sx(40));
  put(kBookmarks, W - s.sx(262), s.sx(100), s.sx(88), s.sx(40));
  put(kNavigate, W - s.sx(170), s.sx(100), s.sx(76), s.sx(40));
  put(kBackToVPN, W - s.sx(90), s.sx(100), s.sx(76), s.sx(40));

  l.range = visibleTabRange(W, tabs, active, s);
  for (int i = l.range.first; i < l.range.first + l.range.count; ++i) {
    l.tabs.push_back({i, BrowserRect{s.sx(12) + (i - l.range.first) * s.sx(152), s.sx(52),
                                     s.sx(150), s.sx(40)}});
  }
  l.tabRowEnd = s.sx(12) + l.range.count * s.sx(152);
  l.addressBox = {s.sx(148), s.sx(100), W - s.sx(312) - s.sx(148), s.sx(140) - s.sx(100)};
  l.badge = {s.sx(16), s.sx(12), s.sx(44) - s.sx(16), s.sx(44) - s.sx(12)};
  l.page = {s.sx(12), s.sx(140), std::max(1, W - 2 * s.sx(12)),
            std::max(1, H - s.sx(140) - s.sx(12))};
  return l;
}

bool browserCaptionAt(int x, int y, int width, int tabRowEnd, BrowserScale s) {
  if (y >= s.sx(5) && y < s.sx(48)) return x > s.sx(8) && x < width - s.sx(390);
  if (y >= s.sx(48) && y < s.sx(96)) return x >= tabRowEnd && x < width - s.sx(104);
  return false;
}

std::string cutCharacters(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A truncated or malformed sequence counts byte by byte.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string browserTabLabel(const std::string& title, bool active, const std::string& untitled) {
  return (active ? "● " : "○ ") + cutCharacters(title.empty() ? untitled : title, 18);
}

std::pair<std::string, bool> browserTabTitle(const std::string& label) {
  std::string_view v = label;
  bool active = false;
  if (v.starts_with("●")) {
    active = true;
    v.remove_prefix(std::string_view("●").size());
  } else if (v.starts_with("○")) {
    v.remove_prefix(std::string_view("○").size());
  }
  const size_t b = v.find_first_not_of(' ');
  if (b == std::string_view::npos) return {"", active};
  v = v.substr(b, v.find_last_not_of(' ') - b + 1);
  return {std::string(v), active};
}

std::string browserMenuLabel(const BrowserBookmark& b) {
  return cutCharacters(b.Title.empty() ? b.URL : b.Title, 60);
}

bool toggleBookmark(std::vector<BrowserBookmark>& list, const std::string& url,
                    const std::string& title) {
  const auto removed = std::erase_if(list, [&](const BrowserBookmark& b) { return b.URL == url; });
  if (removed > 0) return false;
  list.push_back(BrowserBookmark{title, url});
  return true;
}

}  // namespace velmo
