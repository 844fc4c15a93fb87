// The private browser window's geometry and labels: every measure in scaled units (`sx`), the
// start rectangle, where each control goes, which tabs show, and the texts of tabs and menus.
// Pure functions, shared by the window and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/settings.h"

namespace velmo {

// Control identifiers of the browser window.
enum BrowserControl : int {
  kBackToVPN = 100,
  kGoBack = 101,
  kGoForward = 102,
  kReload = 103,
  kBookmark = 104,
  kBookmarks = 105,
  kNavigate = 106,
  kNewTab = 107,
  kCloseTab = 108,
  kEndBrowsing = 109,
  kAddress = 110,
  kPageTitle = 111,
  kCaption = 112,
  kMinimise = 114,
  kMaximise = 115,
  kClose = 116,
  kFirstTab = 1000,
};

inline constexpr int kMaxBrowserTabs = 32;
inline constexpr int kMaxAddressChars = 4095;

struct BrowserRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const BrowserRect&) const = default;
};

// The display scale, at least 1.
struct BrowserScale {
  double scale = 1.0;
  // v × scale, halves rounded away from zero.
  int sx(double v) const;
};

// The screen's work area (left, top, right, bottom).
struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Where the window opens; without a work area a fixed rectangle.
BrowserRect browserStartRect(const std::optional<WorkArea>& area, BrowserScale s);

// The tabs shown in the tab row: first … first + count − 1 (count may be 0 without tabs).
struct TabRange {
  int first = 0;
  int count = 0;
  bool operator==(const TabRange&) const = default;
};
TabRange visibleTabRange(int width, int tabs, int active, BrowserScale s);

struct BrowserLayout {
  // Every control but the tabs, by identifier.
  std::vector<std::pair<int, BrowserRect>> controls;
  // Each visible tab's index and rectangle.
  std::vector<std::pair<int, BrowserRect>> tabs;
  TabRange range;
  int tabRowEnd = 0;
  BrowserRect addressBox;  // the rounded box drawn around the address field
  BrowserRect badge;
  BrowserRect page;  // where the tabs' web views go
  BrowserRect at(int id) const;
};

// The layout of a W × H client area (each at least 1).
BrowserLayout browserLayout(int width, int height, int tabs, int active, BrowserScale s);

// True where a press starts a window move: the title row and the free part of the tab row.
bool browserCaptionAt(int x, int y, int width, int tabRowEnd, BrowserScale s);

// The first n characters (code points) of UTF-8 text; invalid bytes count as one character each.
std::string cutCharacters(std::string_view text, size_t n);

// A tab button's label: the title (or `untitled`) cut to 18 characters after "● " or "○ ".
std::string browserTabLabel(const std::string& title, bool active, const std::string& untitled);
// The tab title a label carries, and whether it marks the active tab.
std::pair<std::string, bool> browserTabTitle(const std::string& label);

// One bookmarks-menu entry: the title, or the address when the title is empty, cut to 60.
std::string browserMenuLabel(const BrowserBookmark& b);

// Removes every bookmark of `url`; when there was none appends {title, url}. True when added.
bool toggleBookmark(std::vector<BrowserBookmark>& list, const std::string& url,
                    const std::string& title);

}  // namespace velmo
