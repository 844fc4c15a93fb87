// One private browser run on the GTK main loop: an undecorated window with self-drawn chrome,
// tabs on the run's own web context, and a tick that ends it when the tunnel is no longer the
// one it was opened on. The calling thread only waits for the end.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "browser/browser_gtk.h"
#include "browser/browser_layout.h"
#include "browser/browser_profile.h"
#include "browser/browser_tunnel.h"
#include "browser/browser_url.h"
#include "browser/browser_window.h"
#include "common/log.h"
#include "store/store.h"
#include "sysint/korean.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

// Start and tab failures share this message. start() puts it in `result` when no first tab came
// up, and openTab() uses it as the error when there is no web context.
constexpr const char* kNoEngine = "系统 WebKitGTK 不可用";
constexpr const char* kTextKey = "velmo-text";
// Caps the addresses waiting for a tab; a page that opens windows in a loop has the surplus
// dropped in the newWindow hook instead of growing the queue.
constexpr size_t kMaxQueued = kMaxBrowserTabs;

// Runs `f` on the main loop, always queued: g_main_context_invoke would run it on the calling
// thread whenever that thread could take the loop's context.
void postToLoop(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  // The source owns the heap copy of `f`. The destroy notify frees it after the single run, and
  // also if the source is removed without ever running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GTK's text scale: gtk-xft-dpi is 1024 × dots per inch; GTK applies its window scale itself.
double currentScale() {
  // Stays 0, or turns negative when the setting is unset; both give scale 1.0. For example 98304 /
  // 1024 / 96 is 1.0 and 147456 / 1024 / 96 is 1.5, while anything under 96 dots per inch is
  // raised to 1.0.
  int xft = 0;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft, nullptr);
  return xft > 0 ? std::max(1.0, xft / 1024.0 / 96.0) : 1.0;
}

std::optional<WorkArea> workArea() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // A desktop may name no primary monitor, as on Wayland, so the first one stands in. Without any
  // monitor the result is empty and browserStartRect must cope with that.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  // WorkArea is filled with edges, not sizes: a monitor area at (0, 27) of 1920 x 1053 becomes {0,
  // 27, 1920, 1080}.
  return WorkArea{r.x, r.y, r.x + r.width, r.y + r.height};
}

}  // namespace

// Reads back what addButton() or setLabel() attached to the button. The buttons have no label
// widget, so this attached string is the only copy of their text; a widget without it gives "".
std::string browserButtonText(GtkWidget* button) {
  const char* t = static_cast<const char*>(g_object_get_data(G_OBJECT(button), kTextKey));
  return t ? t : "";
}

namespace {

struct ControlButton {
  int id;
  const char* text;
};
// Drives both the creation of the fixed buttons in start() and their relabelling in
// refreshTexts(). The texts are the Chinese source strings that text() localizes, so an entry
// added here is translated and refreshed with the others; its place comes from browserLayout().
constexpr ControlButton kButtons[] = {
    {kBackToVPN, "返回VPN"}, {kGoBack, "← 后退"},       {kGoForward, "前进 →"},
    {kReload, "刷新"},       {kBookmark, "☆ 收藏/取消"}, {kBookmarks, "收藏夹"},
    {kNavigate, "前往"},     {kNewTab, "新建标签页"},   {kCloseTab, "关闭标签页"},
    {kEndBrowsing, "结束浏览"}, {kMinimise, "最小化"},  {kMaximise, "最大化"},
    {kClose, "关闭"},
};

class BrowserRun;

// A bookmarks-menu entry's target.
struct MenuTarget {
  // Weak, so an open menu doesn't prolong the run; an entry chosen after the run has gone does
  // nothing.
  std::weak_ptr<BrowserRun> run;
  std::string url;
};

// Holds the whole state of one window. After construction its members are used on the GTK main
// loop, except `ended` and `result`, which the waiting thread reads under `mu`, and `session`,
// through which other threads post messages. Signal handlers and timers hold a bare `this`, which
// is valid because `self` is released only after the window has been destroyed.
class BrowserRun : public std::enable_shared_from_this<BrowserRun> {
 public:
  BrowserRun(browserHandler handler, BrowserTunnelMark m, std::string profileFolder)
      : h(std::move(handler)), mark(m), profile(std::move(profileFolder)) {}

  // ---- shared with the waiting thread ----
  std::mutex mu;
  std::condition_variable cv;
  // Set once by finish() under `mu`; it is the condition the waiting thread tests, so a
  // notification sent before the wait begins isn't lost.
  bool ended = false;
  Status result;
  std::shared_ptr<nativeBrowserSession> session = std::make_shared<nativeBrowserSession>();

  void start();
  void message(int m);
  // Safe to call repeatedly: the destroy signal runs onDestroy(), which clears `window`, so a
  // second call finds nothing to do.
  void destroyWindow() {
    if (window) gtk_widget_destroy(window);
  }
  GtkWidget* windowWidget() const { return window; }

 private:
  const browserHandler h;
  const BrowserTunnelMark mark;
  const std::string profile;
  std::shared_ptr<BrowserRun> self;  // keeps the run alive while its window exists

  BrowserScale scale;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;  // the layout holding every control and view
  GtkWidget* entry = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* caption = nullptr;
  GtkCssProvider* css = nullptr;
  PangoFontDescription* font = nullptr;
  std::map<int, GtkWidget*> controls;
  std::vector<GtkWidget*> tabButtons;
  std::vector<std::unique_ptr<privateBrowserTab>> tabs;
  std::vector<std::string> titles;
  std::shared_ptr<BrowserWebContext> web;
  std::deque<std::string> queue;
  // Index into `tabs`, or -1 before the first tab and for a moment while a tab is being closed.
  // Code that needs a valid index clamps it with max(0, active).
  int active = -1;
  int W = 1, H = 1;
  // `creating` is true while openTab() builds a tab. Closing the window then would pull it from
  // under that call, so a close request only sets `closingRequested`, and openTab() acts on it
  // once creation is over.
  bool creating = false, closingRequested = false, maximised = false, finished = false;
  guint timer1 = 0, timer2 = 0, tickCount = 0;
  gulong dpiHandler = 0;
  // The button drawn as hot. It is a bare pointer, so it must be cleared when its button is
  // destroyed.
  GtkWidget* hovered = nullptr;
  // Result of the last relayout(); the chrome's drawing and the hit test in press() read it, so it
  // must match the current size, tab count and scale.
  BrowserLayout layout;
  std::string lastLayoutText;

  // The language as last read; the tick reads it again, so a change applies within 400 ms.
  std::string language;
  std::string text(const std::string& zh) const { return localizeText(language, zh); }
  // Takes a fresh snapshot each time and compares it with the mark from the run's start, so a
  // tunnel that dropped and came back doesn't count as the same one.
  bool tunnelOn() const { return browserTunnelOn(h.snapshot(), mark); }
  // Null when no tab is active, so callers must test it.
  privateBrowserTab* tab() { return active >= 0 && active < static_cast<int>(tabs.size()) ? tabs[active].get() : nullptr; }

  GtkWidget* addButton(int id, const std::string& label);
  void applyCss();
  void relayout();
  void refreshTabs(bool readTitles);
  void refreshTexts();
  void setLabel(GtkWidget* w, const std::string& t);
  void openTab(const std::string& url);
  void selectTab(int i);
  void command(int id);
  void bookmarksMenu();
  void toggleBookmarkHere();
  gboolean tick();
  void hover();
  void onDestroy();
  void finish(Status s);
  void dpiChanged();
  gboolean press(GdkEventButton* e);
  int idOf(GtkWidget* w) const;
};

// Changes a widget only when the text differs. tick() passes the same texts over and over, and
// without the comparison each pass would copy strings and redraw. Widgets other than buttons and
// labels are left alone.
void BrowserRun::setLabel(GtkWidget* w, const std::string& t) {
  if (GTK_IS_BUTTON(w)) {
    if (t != browserButtonText(w)) {
      // GLib frees the previous copy through the g_free given with it.
      g_object_set_data_full(G_OBJECT(w), kTextKey, g_strdup(t.c_str()), g_free);
      gtk_widget_queue_draw(w);
    }
  } else if (GTK_IS_LABEL(w)) {
    // set_text: a page title is never read as markup.
    if (t != gtk_label_get_text(GTK_LABEL(w))) gtk_label_set_text(GTK_LABEL(w), t.c_str());
  }
}

int BrowserRun::idOf(GtkWidget* w) const {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "velmo-id"));
}

GtkWidget* BrowserRun::addButton(int id, const std::string& label) {
  // No label widget: its natural width would override the layout's sizes, and the text is
  // drawn by drawBrowserButton anyway.
  GtkWidget* b = gtk_button_new();
  g_object_set_data_full(G_OBJECT(b), kTextKey, g_strdup(label.c_str()), g_free);
  g_object_set_data(G_OBJECT(b), "velmo-id", GINT_TO_POINTER(id));
  // The run draws the button itself from its current state; `hot` comes from hover() and `pressed`
  // from GTK's own state flags.
  g_signal_connect(b, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                     auto* run = static_cast<BrowserRun*>(data);
                     BrowserButtonState st;
                     st.id = run->idOf(w);
                     st.label = browserButtonText(w);
                     st.width = gtk_widget_get_allocated_width(w);
                     st.height = gtk_widget_get_allocated_height(w);
                     st.hot = run->hovered == w;
                     st.pressed = (gtk_widget_get_state_flags(w) & GTK_STATE_FLAG_ACTIVE) != 0;
                     drawBrowserButton(cr, st, run->scale, run->font);
                     return TRUE;  // nothing of the theme
                   }),
                   this);
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* run = static_cast<BrowserRun*>(data);
                     run->command(run->idOf(w));
                   }),
                   this);
  // Position and size are placeholders until relayout() sets the real ones.
  gtk_layout_put(GTK_LAYOUT(area), b, 0, 0);
  gtk_widget_set_size_request(b, 100, 38);
  gtk_widget_show(b);
  return b;
}

// Reloads the rules into the one provider already attached to the entry and labels, so a new scale
// reaches them without attaching anything again. The old font is freed first because `font` owns
// its description.
void BrowserRun::applyCss() {
  const std::string rules = browserControlColors() + browserFieldColors() + browserFontCSS(scale);
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  if (font) pango_font_description_free(font);
  font = newBrowserFont(scale);
}

// Builds the window hidden, opens the home page in it, and shows it only if that tab exists; the
// timers start last. Runs once, on the main loop.
void BrowserRun::start() {
  // Takes over from the reference held by the posted start job, which goes when that job is done.
  // From here the run lives until finish() gives this up.
  self = shared_from_this();
  language = h.store->Get().Language;
  scale = BrowserScale{currentScale()};
  const BrowserRect r = browserStartRect(workArea(), scale);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), text("无痕浏览器").c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), r.w, r.h);
  gtk_window_move(GTK_WINDOW(window), r.x, r.y);
  GdkGeometry g{};
  g.min_width = scale.sx(680);
  g.min_height = scale.sx(480);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  session->window = reinterpret_cast<uintptr_t>(window);
  // No X11 or Wayland counterpart keeps a window out of screen captures.
  logLine("Private browser capture exclusion: not available on this desktop");
  W = std::max(1, r.w);
  H = std::max(1, r.h);

  css = gtk_css_provider_new();
  applyCss();
  // GtkLayout places children at exact coordinates, which lets relayout() position every control
  // and page itself.
  area = gtk_layout_new(nullptr, nullptr);
  // Needed for the button-press-event below, which drives moving and resizing in a window without
  // decorations.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                     auto* run = static_cast<BrowserRun*>(data);
                     paintBrowserChrome(cr, run->W, run->H, run->layout, run->scale);
                     return FALSE;  // the controls draw over it
                   }),
                   this);
  g_signal_connect(area, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     return static_cast<BrowserRun*>(data)->press(e);
                   }),
                   this);

  for (const ControlButton& c : kButtons) controls[c.id] = addButton(c.id, text(c.text));
  // Shared setup for the entry and the two labels: CSS, id, and an entry in `controls`, through
  // which relayout() finds them.
  auto styled = [&](GtkWidget* w, int id) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_set_data(G_OBJECT(w), "velmo-id", GINT_TO_POINTER(id));
    gtk_layout_put(GTK_LAYOUT(area), w, 0, 0);
    gtk_widget_set_size_request(w, 100, 38);
    gtk_widget_show(w);
    controls[id] = w;
  };
  caption = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(caption), text("无痕模式").c_str());
  gtk_label_set_xalign(GTK_LABEL(caption), 0);
  styled(caption, kCaption);
  entry = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(entry), kMaxAddressChars);
  gtk_entry_set_has_frame(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_text(GTK_ENTRY(entry), h.home.c_str());
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), text("搜索或输入网址").c_str());
  // Enter in the address field takes the same path as the button for kNavigate.
  g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<BrowserRun*>(data)->command(kNavigate);
                   }),
                   this);
  styled(entry, kAddress);
  title = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_label_set_single_line_mode(GTK_LABEL(title), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  styled(title, kPageTitle);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* run = static_cast<BrowserRun*>(data);
                     if (run->creating) {
                       run->closingRequested = true;
                     } else {
                       run->destroyWindow();
                     }
                     // Keeps GTK's default handler from destroying the window by itself, which
                     // matters when the close has to wait for a tab being created.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<BrowserRun*>(data)->onDestroy();
                   }),
                   this);
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                     auto* run = static_cast<BrowserRun*>(data);
                     // Configure events also arrive when the window only moves; those need no new
                     // layout. Sizes are kept at 1 or more.
                     if (e->width != run->W || e->height != run->H) {
                       run->W = std::max(1, e->width);
                       run->H = std::max(1, e->height);
                       run->relayout();
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* run = static_cast<BrowserRun*>(data);
                     // Follows the window manager's report, not the button, so maximising by any
                     // route is seen by press(), by kMaximise and, at the next tick, by the
                     // button's text.
                     run->maximised = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     // Minimising ends browsing, as closing does.
                     if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
                       if (run->creating) {
                         run->closingRequested = true;
                       } else {
                         run->destroyWindow();
                       }
                     }
                     return FALSE;
                   }),
                   this);
  dpiHandler = g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                                  static_cast<BrowserRun*>(data)->dpiChanged();
                                }),
                                this);

  // Done before anything is shown, so a missing engine ends the run without a window flashing up.
  openTab(h.home);
  if (closingRequested) {
    destroyWindow();
    return;
  }
  if (tabs.empty()) {
    // Set before the window is destroyed, because onDestroy() hands the value of `result` to
    // finish() and so to the caller.
    result = makeError(kNoEngine);
    destroyWindow();
    return;
  }
  gtk_widget_show(area);
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
  timer1 = g_timeout_add(400, +[](gpointer data) -> gboolean { return static_cast<BrowserRun*>(data)->tick(); }, this);
  timer2 = g_timeout_add(120, +[](gpointer data) -> gboolean {
    static_cast<BrowserRun*>(data)->hover();
    return G_SOURCE_CONTINUE;
  }, this);
  relayout();
}

// Recomputes all positions from size, tab count, active tab and scale. Call it after changing any
// of these.
void BrowserRun::relayout() {
  if (!window) return;
  layout = browserLayout(W, H, static_cast<int>(tabs.size()), std::max(0, active), scale);
  auto place = [&](GtkWidget* w, const BrowserRect& r) {
    gtk_layout_move(GTK_LAYOUT(area), w, r.x, r.y);
    gtk_widget_set_size_request(w, r.w, r.h);
  };
  for (const auto& [id, r] : layout.controls) {
    if (auto it = controls.find(id); it != controls.end()) place(it->second, r);
  }
  // The tab row may not have room for every tab, so all tab buttons are hidden first and only
  // those the layout lists are shown again.
  for (size_t i = 0; i < tabButtons.size(); ++i) gtk_widget_set_visible(tabButtons[i], FALSE);
  for (const auto& [i, r] : layout.tabs) {
    if (i < static_cast<int>(tabButtons.size())) {
      place(tabButtons[i], r);
      gtk_widget_set_visible(tabButtons[i], TRUE);
    }
  }
  // Every page gets the same rectangle; selectTab() decides which one is visible.
  for (auto& t : tabs) {
    if (t->view()) place(GTK_WIDGET(t->view()), layout.page);
  }
  gtk_widget_queue_draw(area);
  char size[32];
  std::snprintf(size, sizeof size, "%dx%d", W, H);
  if (size != lastLayoutText) {
    lastLayoutText = size;
    char line[96];
    std::snprintf(line, sizeof line, "Browser layout %s client %dx%d dpi %.2f", size, W, H, scale.scale);
    logLine(line);
  }
}

// Matches the number of tab buttons to the tabs, then rewrites their labels. With `readTitles` it
// asks only the tabs in the visible range for their titles, and an empty title leaves the stored
// one in place.
void BrowserRun::refreshTabs(bool readTitles) {
  while (tabButtons.size() < tabs.size()) {
    // A button stands for a position, not for a particular tab: the third button has id kFirstTab
    // + 2 and command() turns that back into index 2. That is why closing any tab can simply drop
    // the last button.
    const int id = kFirstTab + static_cast<int>(tabButtons.size());
    GtkWidget* b = addButton(id, "");
    gtk_widget_set_visible(b, FALSE);
    tabButtons.push_back(b);
  }
  while (tabButtons.size() > tabs.size()) {
    gtk_widget_destroy(tabButtons.back());
    // Otherwise hover() would later queue a redraw on a destroyed widget.
    if (hovered == tabButtons.back()) hovered = nullptr;
    tabButtons.pop_back();
  }
  titles.resize(tabs.size());
  const TabRange range = visibleTabRange(W, static_cast<int>(tabs.size()), std::max(0, active), scale);
  if (readTitles) {
    for (int i = range.first; i < range.first + range.count; ++i) {
      std::string t = tabs[i]->GetDocumentTitle();
      if (!t.empty()) titles[i] = std::move(t);
    }
  }
  const std::string untitled = text("新标签页");
  for (size_t i = 0; i < tabs.size(); ++i) {
    setLabel(tabButtons[i], browserTabLabel(titles[i], static_cast<int>(i) == active, untitled));
  }
}

// Does nothing while another tab is being created, at the tab limit, or for an address
// browserSafeURL() refuses. Otherwise it creates the tab, adds its view, selects it and only then
// loads the address.
void BrowserRun::openTab(const std::string& url) {
  if (creating || tabs.size() >= kMaxBrowserTabs || !browserSafeURL(url)) return;
  creating = true;
  // The web context is made once, for the tunnel's port at the start of the run, and shared by all
  // tabs. If making it fails, `web` stays empty and the next call tries again.
  if (!web) {
    auto made = newBrowserWebContext(mark.httpPort);
    if (made) {
      web = *made;
      if (h.prepareContext) h.prepareContext(web->context);
    }
  }
  // The hooks are handed to a tab the run owns; a shared pointer in them would form a cycle and
  // keep both alive.
  std::weak_ptr<BrowserRun> weak = weak_from_this();
  BrowserTabHooks hooks;
  hooks.tunnelOn = [weak] {
    auto run = weak.lock();
    // A run that has gone counts as a tunnel that is off.
    return run && run->tunnelOn();
  };
  hooks.newWindow = [weak](const std::string& u) {
    auto run = weak.lock();
    if (!run || run->queue.size() >= kMaxQueued) return;
    run->queue.push_back(u);
    // Only posts a message, so the new tab is opened from the main loop and not inside the page's
    // own callback.
    run->session->handler(kBrowserOpenQueued);
  };
  Result<std::unique_ptr<privateBrowserTab>> made =
      web ? createPrivateBrowserTab(web, std::move(hooks)) : Result<std::unique_ptr<privateBrowserTab>>(makeError(kNoEngine));
  creating = false;
  // Messages that arrived during creation were ignored by message(), so one is posted again for
  // whatever is still waiting.
  if (!queue.empty()) session->handler(kBrowserOpenQueued);
  // The new tab isn't in `tabs` yet, so onDestroy() wouldn't close it; it is closed here first.
  if (closingRequested) {
    if (made) (*made)->close();
    destroyWindow();
    return;
  }
  if (!made) {
    // A failed extra tab leaves the open ones as they were; only the title line and the log report
    // it. For the first tab, start() sees `tabs` empty and ends the run.
    if (title) setLabel(title, text("网页加载失败，请重试"));
    logLine("Private tab failed: " + made.error());
    return;
  }
  std::unique_ptr<privateBrowserTab> t = std::move(*made);
  gtk_layout_put(GTK_LAYOUT(area), GTK_WIDGET(t->view()), layout.page.x, layout.page.y);
  tabs.push_back(std::move(t));
  selectTab(static_cast<int>(tabs.size()) - 1);
  tabs.back()->navigate(url);
  logLine("Private browser tab created");
}

void BrowserRun::selectTab(int i) {
  if (i < 0 || i >= static_cast<int>(tabs.size())) return;
  // Set before refreshTabs() and relayout(), which both read it.
  active = i;
  for (int k = 0; k < static_cast<int>(tabs.size()); ++k) {
    if (tabs[k]->view()) gtk_widget_set_visible(GTK_WIDGET(tabs[k]->view()), k == i);
  }
  const std::string u = tabs[i]->GetSource();
  // An address that browserSafeURL() refuses leaves the field's text alone.
  if (browserSafeURL(u)) gtk_entry_set_text(GTK_ENTRY(entry), u.c_str());
  refreshTabs(true);
  relayout();
}

void BrowserRun::toggleBookmarkHere() {
  privateBrowserTab* t = tab();
  if (!t) return;
  const std::string url = t->GetSource();
  const std::string name = t->GetDocumentTitle();
  if (!browserSafeURL(url)) return;
  h.store->Update([&](Settings& s) { toggleBookmark(s.BrowserBookmarks, url, name); });
}

void BrowserRun::bookmarksMenu() {
  const std::vector<BrowserBookmark> marks = h.store->Get().BrowserBookmarks;
  GtkWidget* menu = gtk_menu_new();
  if (marks.empty()) {
    GtkWidget* item = gtk_menu_item_new_with_label(text("尚无收藏").c_str());
    gtk_widget_set_sensitive(item, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  std::weak_ptr<BrowserRun> weak = weak_from_this();
  for (const BrowserBookmark& b : marks) {
    // with_label: a title is shown as written, never as a mnemonic.
    GtkWidget* item = gtk_menu_item_new_with_label(browserMenuLabel(b).c_str());
    // Owned by the signal connection; the closure's destroy notify deletes it when the item goes.
    auto* target = new MenuTarget{weak, b.URL};
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            auto* p = static_cast<MenuTarget*>(data);
                            auto run = p->run.lock();
                            if (!run) return;
                            // Loads in whichever tab is active when the entry is chosen.
                            if (privateBrowserTab* t = run->tab()) t->navigate(p->url);
                          }),
                          target, [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     // After the chosen item ran.
                     g_idle_add([](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);
  // At the pointer when a click opened it; under the button otherwise (keyboard).
  if (GdkEvent* e = gtk_get_current_event()) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), e);
    // gtk_get_current_event returns a copy that the caller must free.
    gdk_event_free(e);
  } else {
    gtk_menu_popup_at_widget(GTK_MENU(menu), controls[kBookmarks], GDK_GRAVITY_SOUTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
  }
}

// Every button, tab button and the address field's Enter ends up here. While a tab is being
// created, the three closing commands are remembered in `closingRequested` and the others are
// dropped.
void BrowserRun::command(int id) {
  if (!window) return;
  if (creating) {
    if (id == kEndBrowsing || id == kMinimise || id == kClose) closingRequested = true;
    return;
  }
  privateBrowserTab* t = tab();
  if (id >= kFirstTab && id < kFirstTab + static_cast<int>(tabs.size())) {
    selectTab(id - kFirstTab);
    return;
  }
  switch (id) {
    case kBackToVPN:
      for (auto& x : tabs) {
        if (x->view()) gtk_widget_set_visible(GTK_WIDGET(x->view()), FALSE);
      }
      // Hides without ending the run: tabs and timers go on, and kBrowserBringForward shows the
      // window and the active view again.
      gtk_widget_hide(window);
      if (h.showMain) h.showMain();
      break;
    case kGoBack:
      if (t) t->GoBack();
      break;
    case kGoForward:
      if (t) t->GoForward();
      break;
    case kReload:
      if (t) t->Reload();
      break;
    case kBookmark:
      toggleBookmarkHere();
      break;
    case kBookmarks:
      bookmarksMenu();
      break;
    case kNavigate: {
      if (!t) break;
      Result<std::string> a = browserAddress(gtk_entry_get_text(GTK_ENTRY(entry)), h.home, h.search);
      // Text that can't become an address leaves the page and the field unchanged.
      if (a) t->navigate(*a);
      break;
    }
    case kNewTab:
      openTab(h.home);
      break;
    case kCloseTab: {
      if (!t) break;
      // After the erase below `t` dangles, so the tab is closed first and `t` isn't used again.
      t->close();
      tabs.erase(tabs.begin() + active);
      if (tabs.empty()) {
        destroyWindow();
        break;
      }
      // The tab to the right takes the closed one's place, or the new last one if there is none.
      // Closing index 1 of 4 gives min(1, 2) = 1; closing index 3 gives min(3, 2) = 2.
      const int next = std::min(active, static_cast<int>(tabs.size()) - 1);
      active = -1;
      refreshTabs(false);
      selectTab(next);
      break;
    }
    case kEndBrowsing:
    case kClose:
      destroyWindow();
      // `h` is still valid after destroyWindow(), because finish() leaves the release of the run
      // to a later idle callback.
      if (h.showMain) h.showMain();
      break;
    case kMinimise:
      destroyWindow();
      if (h.lockOnHide) h.lockOnHide();
      if (h.minimiseMain) h.minimiseMain();
      break;
    case kMaximise:
      if (maximised) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
      break;
    default:
      break;
  }
}

// Run on each tick, so a changed language or maximised state shows up without an event of its own.
void BrowserRun::refreshTexts() {
  for (const ControlButton& c : kButtons) {
    const char* zh = c.id == kMaximise && maximised ? "还原" : c.text;
    setLabel(controls[c.id], text(zh));
  }
  setLabel(caption, text("无痕模式"));
  const std::string hint = text("搜索或输入网址");
  const char* cur = gtk_entry_get_placeholder_text(GTK_ENTRY(entry));
  if (!cur || hint != cur) gtk_entry_set_placeholder_text(GTK_ENTRY(entry), hint.c_str());
}

// Every 400 ms: ends the run when it must, otherwise brings language, address field and titles up
// to date. It leaves everything alone while a tab is being created.
gboolean BrowserRun::tick() {
  if (creating) return G_SOURCE_CONTINUE;
  // A disconnect, a reconnect or quitting ends private browsing.
  if ((h.quitting && h.quitting()) || (h.life && h.life->done()) || !tunnelOn()) {
    // Returning G_SOURCE_REMOVE already removes this source; clearing the id keeps onDestroy()
    // from removing it a second time.
    timer1 = 0;
    destroyWindow();
    return G_SOURCE_REMOVE;
  }
  language = h.store->Get().Language;
  refreshTexts();
  if (privateBrowserTab* t = tab()) {
    const std::string u = t->GetSource();
    // A focused field is left alone so that the page's address doesn't overwrite what the user is
    // typing.
    if (!gtk_widget_has_focus(entry) && browserSafeURL(u) && u != gtk_entry_get_text(GTK_ENTRY(entry))) {
      gtk_entry_set_text(GTK_ENTRY(entry), u.c_str());
    }
    // Titles are read on every second tick, about every 800 ms.
    if (++tickCount % 2 == 0) {
      setLabel(title, t->GetDocumentTitle());
      refreshTabs(true);
    }
  }
  return G_SOURCE_CONTINUE;
}

// Polled every 120 ms. It looks for the button under the pointer and redraws only the one that was
// hot and the one that now is, and nothing when they are the same.
void BrowserRun::hover() {
  GtkWidget* now = nullptr;
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (gw && pointer && gtk_widget_get_visible(window)) {
    int wx = 0, wy = 0;
    GdkWindow* under = gdk_device_get_window_at_position(pointer, &wx, &wy);
    // The window under the pointer must belong to this toplevel; otherwise a button covered by
    // another window would light up.
    if (under && gdk_window_get_toplevel(under) == gw) {
      int x = 0, y = 0;
      gdk_window_get_device_position(gw, pointer, &x, &y, nullptr);
      auto inside = [&](GtkWidget* w) {
        if (!gtk_widget_get_visible(w)) return false;
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        // Right and bottom edges are excluded: a button at x 10, 100 wide, covers 10 to 109, so
        // neighbours that touch never both match.
        return x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height;
      };
      for (const auto& [id, w] : controls) {
        if (GTK_IS_BUTTON(w) && inside(w)) now = w;
      }
      for (GtkWidget* w : tabButtons) {
        if (inside(w)) now = w;
      }
    }
  }
  if (now == hovered) return;
  GtkWidget* before = hovered;
  hovered = now;
  if (before) gtk_widget_queue_draw(before);
  if (now) gtk_widget_queue_draw(now);
}

gboolean BrowserRun::press(GdkEventButton* e) {
  // Only a single press of the left button counts; GTK reports double and triple clicks as further
  // events of other types.
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  const int edge = scale.sx(6);
  // Edges resize, the caption areas move.
  const bool l = x < edge, r = x >= W - edge, t = y < scale.sx(4), b = y >= H - edge;
  // Edges are tested before the caption, so the top strip resizes even where the caption lies
  // below it. A maximised window skips this.
  if (!maximised && (l || r || t || b)) {
    // Corners win over sides: a press in both the left and the top strip gives NORTH_WEST, one in
    // the top strip alone gives NORTH.
    GdkWindowEdge e2 = t ? (l ? GDK_WINDOW_EDGE_NORTH_WEST : r ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : b ? (l ? GDK_WINDOW_EDGE_SOUTH_WEST : r ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                           : (l ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
    gtk_window_begin_resize_drag(GTK_WINDOW(window), e2, 1, static_cast<int>(e->x_root),
                                 static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  if (browserCaptionAt(x, y, W, layout.tabRowEnd, scale)) {
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  return FALSE;
}

void BrowserRun::dpiChanged() {
  if (!window) return;
  // Must come first, since applyCss() and relayout() both work from `scale`.
  scale = BrowserScale{currentScale()};
  applyCss();
  relayout();
  gtk_widget_queue_draw(window);
  char line[64];
  std::snprintf(line, sizeof line, "Private browser DPI changed to %.2f", scale.scale);
  logLine(line);
}

void BrowserRun::message(int m) {
  // Messages can arrive before start() has made the window or after it was destroyed; both are
  // ignored.
  if (!window) return;
  if (m == kBrowserBringForward) {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    // kBackToVPN hid every view, so the active one has to be shown again; the others stay hidden.
    if (privateBrowserTab* t = tab(); t && t->view()) gtk_widget_set_visible(GTK_WIDGET(t->view()), TRUE);
  } else if (m == kBrowserOpenQueued) {
    // The creation under way posts it again when it ends.
    if (creating || queue.empty()) return;
    std::string u = std::move(queue.front());
    // Taken off the queue before openTab(), which posts another message if it finds the queue
    // still filled.
    queue.pop_front();
    openTab(u);
  }
}

// The one place where a run is taken apart, whichever way the window closed. Tabs and web context
// go before finish(), because the waiting thread starts removing the profile folder once it is
// woken.
void BrowserRun::onDestroy() {
  if (timer1) g_source_remove(timer1);
  if (timer2) g_source_remove(timer2);
  timer1 = timer2 = 0;
  // The settings object outlives the window, so this handler would otherwise be called with a run
  // that no longer exists.
  if (dpiHandler) g_signal_handler_disconnect(gtk_settings_get_default(), dpiHandler);
  dpiHandler = 0;
  // Tabs are closed while the run still holds the web context they share.
  for (auto& t : tabs) t->close();
  tabs.clear();
  web.reset();
  session->window = 0;
  window = nullptr;
  finish(result);
}

void BrowserRun::finish(Status s) {
  if (finished) return;
  finished = true;
  if (css) g_object_unref(css);
  css = nullptr;
  if (font) pango_font_description_free(font);
  font = nullptr;
  {
    // `result` and `ended` change together under the lock, so a waiter that sees `ended` also sees
    // the final result.
    std::lock_guard lock(mu);
    result = std::move(s);
    ended = true;
  }
  cv.notify_all();
  // Let go of ourselves once this signal has returned.
  auto* keep = new std::shared_ptr<BrowserRun>(std::move(self));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, keep,
                  [](gpointer p) { delete static_cast<std::shared_ptr<BrowserRun>*>(p); });
}

}  // namespace

Status runPrivateBrowserWindow(const browserHandler& h) {
  if (!h.store || !h.snapshot) return makeError("无法初始化系统浏览器");
  // Taken before the window exists; every later tunnelOn() compares with this moment.
  const BrowserTunnelMark mark = browserTunnelMark(h.snapshot());
  Result<BrowserProfile> profile = createBrowserProfile(h.profileRoot);
  if (!profile) return makeError(profile.error());
  auto run = std::make_shared<BrowserRun>(h, mark, profile->folder);
  std::weak_ptr<BrowserRun> weak = run;
  // Weak, because the run owns the session and the session owns this handler. The work is always
  // queued to the main loop, which is what makes the handler usable from other threads.
  run->session->handler = [weak](int m) {
    postToLoop([weak, m] {
      if (auto r = weak.lock()) r->message(m);
    });
  };
  publishBrowserSession(run->session);
  // This job holds a strong reference, so the run exists until start() has set `self`.
  postToLoop([run] { run->start(); });
  bool ended = false;
  {
    std::unique_lock lock(run->mu);
    // The App's end stops the wait; the window then goes with the loop.
    while (!run->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return run->ended; })) {
      if (h.life && h.life->done()) break;
    }
    // Read again under the lock, as the run may have ended just as `life` did.
    ended = run->ended;
  }
  // The window may only be touched on the main loop, so its destruction is posted and not waited
  // for.
  if (!ended) postToLoop([weak] {
    if (auto r = weak.lock()) r->destroyWindow();
  });
  publishBrowserSession(nullptr);
  Status result;
  // When `life` cut the wait short, the run may still be writing its result, so the default Status
  // is returned instead.
  if (ended) {
    std::lock_guard lock(run->mu);
    result = run->result;
  }
  // Copied first, as the removal below needs the path after the profile has been released.
  const std::string folder = profile->folder;
  releaseBrowserProfile(*profile);
  removeBrowserProfileWithRetries(folder, h.life);
  return result;
}

}  // namespace velmo
