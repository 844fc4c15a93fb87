// GTK and WebKitGTK pieces of the private browser, shared by its *_gtk.cpp files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "browser/browser_layout.h"
#include "common/result.h"

namespace velmo {

// The run's one web context on an ephemeral data manager whose proxy is the tunnel's HTTP port;
// never the main window's. Downloads on it are cancelled.
class BrowserWebContext {
 public:
  ~BrowserWebContext();
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
};

// Fails unless the port is a valid TCP port.
Result<std::shared_ptr<BrowserWebContext>> newBrowserWebContext(int httpPort);

// What a tab asks of its window.
struct BrowserTabHooks {
  std::function<bool()> tunnelOn;                         // the run's connection is still up
  std::function<void(const std::string& url)> newWindow;  // a safe address a page wanted opened
};

// One tab: a web view on the run's context with every guard in place.
class privateBrowserTab {
 public:
  ~privateBrowserTab();
  std::string GetSource() const;
  std::string GetDocumentTitle() const;
  void GoBack();
  void GoForward();
  void Reload();
  // Loads the address only when it is one the browser may load.
  bool navigate(const std::string& url);
  // Closes once: the view stops acting on anything and is destroyed.
  void close();
  bool closed() const { return closed_; }
  WebKitWebView* view() const { return view_; }
  struct Guards;

 private:
  friend Result<std::unique_ptr<privateBrowserTab>> createPrivateBrowserTab(
      const std::shared_ptr<BrowserWebContext>&, BrowserTabHooks);
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<BrowserWebContext> web_;
  Guards* guards_ = nullptr;  // owned by the view
  bool closed_ = false;
};

Result<std::unique_ptr<privateBrowserTab>> createPrivateBrowserTab(
    const std::shared_ptr<BrowserWebContext>& web, BrowserTabHooks hooks);

// ---- painting (browser_paint_gtk.cpp) ----

// The palette, as 0xRRGGBB.
inline constexpr unsigned kBrowserPalette[15] = {
    0xF6F7F9, 0xFFFFFF, 0x1B1F27, 0x6B7280, 0xE6E8EE, 0xFFFFFF, 0xDFE3EA, 0xE9EBEF,
    0x06AE56, 0xC74253, 0xFFFFFF, 0xE3E6EC, 0xEAF7F0, 0xCDEADD, 0x0B7A45};
inline constexpr unsigned kBrowserStar = 0xF5C341;

// The font every control uses: "Segoe UI" (fontconfig picks a fallback), weight 400, sx(16) px.
PangoFontDescription* newBrowserFont(BrowserScale s);

// The window background, badge and address box.
void paintBrowserChrome(cairo_t* cr, int width, int height, const BrowserLayout& l, BrowserScale s);

struct BrowserButtonState {
  int id = 0;
  std::string label;
  int width = 0, height = 0;
  bool hot = false;      // under the pointer
  bool pressed = false;  // held down
};
// Draws one button entirely (nothing of the GTK theme). Plain text: no markup, no mnemonics.
void drawBrowserButton(cairo_t* cr, const BrowserButtonState& b, BrowserScale s,
                       const PangoFontDescription* font);

// CSS for the captions and for the address field: always the browser's palette, whatever the
// process-wide GTK theme says.
std::string browserControlColors();
std::string browserFieldColors();
std::string browserFontCSS(BrowserScale s);

// The text a browser button shows (drawn by drawBrowserButton, never by GTK).
std::string browserButtonText(GtkWidget* button);

// Writes the window as it is drawn now into a PNG file.
Status dumpBrowserWindow(GtkWidget* window, const std::string& path);

}  // namespace velmo
