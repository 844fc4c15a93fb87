// A whole private browser run against the reference helper on loopback: pages go only through
// the helper, unsafe addresses reach nothing, pop-ups become tabs, downloads and permissions
// are refused, and the window closes and leaves nothing when the tunnel goes.
#include "browser_fixture.h"
#include "test_support/jit_probe.h"

namespace velmo::test {
namespace {

TEST_F(BrowserWindowTest, PagesGoOnlyThroughTheHelperAndTheRunEndsWithTheTunnel) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/"); })) << node.stderrText();
  // Every connection the origin accepted was opened by the helper, none by WebKit.
  EXPECT_EQ(origin.owners(), std::set<std::string>{nodeBinary()});
  // The title reaches the title row and the tab label within a few ticks.
  ASSERT_TRUE(pumpUntil([&] { return label(kPageTitle) == "Home"; })) << label(kPageTitle);
  EXPECT_EQ(label(kFirstTab), "● Home");
  // The run's profile folder exists and is marked in use.
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_TRUE(fileExists(profiles()[0] + "/.session-lock"));
  EXPECT_EQ(visibleToplevels(), 1);
  // The texts follow the language setting on the next tick.
  EXPECT_EQ(label(kEndBrowsing), "结束浏览");
  store->Update([](Settings& s) { s.Language = "ko"; });
  ASSERT_TRUE(pumpUntil([&] { return label(kEndBrowsing) == "탐색 종료"; }));
  EXPECT_EQ(label(kCaption), "시크릿 모드");
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(control(kAddress))), "검색어 또는 주소 입력");

  // The address field: a dotted host opens over https; a plain word is searched for.
  enterAddress(origin.url("/second").replace(0, 5, "http"));
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/second"); }));
  enterAddress("velmo words");
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/search"); }));

  setState("off");
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(5)));
  runner.join();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(window(), nullptr);
  EXPECT_EQ(currentBrowserSession(), nullptr);
  EXPECT_TRUE(profiles().empty());
  EXPECT_EQ(plain.paths().size(), 0u);
}

// Sites' scripts keep JavaScriptCore's JIT: only the main window's page runs without it.
TEST_F(BrowserWindowTest, SitesRunWithTheJit) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return label(kPageTitle) == "Home"; })) << label(kPageTitle);
  EXPECT_EQ(call(activeView(), std::string("return ") + kJitProbeScript + ";"), "true");
}

TEST_F(BrowserWindowTest, UnsafeAddressesReachNoListener) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/") && uriOf(activeView()) == origin.url("/"); }));
  WebKitWebView* v = activeView();
  const std::string plainURL = plain.url("/link");
  const std::string userURL = "https://user:pw@127.0.0.1:" + std::to_string(origin.port()) + "/userinfo";
  for (const std::string& target : {plainURL, userURL}) {
    call(v, "location.href = " + std::string("'") + target + "'; return true;");
    pumpFor(std::chrono::milliseconds(300));
  }
  // A frame and a redirect to plain http: the page loads, the http part does not.
  call(v, "location.href = '" + origin.url("/frame") + "'; return true;");
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/frame"); }));
  call(v, "location.href = '" + origin.url("/redirect") + "'; return true;");
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/redirect"); }));
  // The address field refuses script and other schemes; nothing runs in the page.
  enterAddress("javascript:document.title='pwned.'");
  enterAddress("file:///etc/passwd");
  enterAddress("localhost:" + std::to_string(plain.port()));
  pumpFor(std::chrono::milliseconds(800));
  EXPECT_NE(label(kPageTitle), "pwned.");
  EXPECT_NE(std::string(webkit_web_view_get_title(activeView()) ? webkit_web_view_get_title(activeView()) : ""), "pwned.");
  // The field keeps what was typed when it is refused.
  EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(control(kAddress))), "localhost:" + std::to_string(plain.port()));
  // A hand-edited bookmark with a script address is offered but never loaded.
  store->Update([](Settings& s) {
    s.BrowserBookmarks = {{"", "javascript:document.title='pwned.'"}, {"<b>x</b>", ""}};
  });
  click(kBookmarks);
  GList* menus = gtk_menu_get_for_attach_widget(window());
  ASSERT_NE(menus, nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menus->data));
  ASSERT_EQ(g_list_length(items), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "javascript:document.title='pwned.'");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data)), "<b>x</b>");
  for (GList* i = items; i; i = i->next) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
  g_list_free(items);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menus->data));
  pumpFor(std::chrono::milliseconds(500));
  EXPECT_NE(label(kPageTitle), "pwned.");
  EXPECT_EQ(plain.paths(), std::vector<std::string>{});
  EXPECT_FALSE(origin.saw("/userinfo"));
}

TEST_F(BrowserWindowTest, PopUpsBecomeTabsDownloadsAndPermissionsAreRefused) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/") && uriOf(activeView()) == origin.url("/"); }));
  WebKitWebView* first = activeView();
  call(first, "window.open('" + origin.url("/popup") + "'); return true;");
  ASSERT_TRUE(pumpUntil([&] { return views().size() == 2 && origin.saw("/popup"); }));
  EXPECT_EQ(visibleToplevels(), 1);
  EXPECT_NE(activeView(), first);
  // Unsafe pop-ups are dropped.
  call(activeView(), "window.open('" + plain.url("/pop") + "'); window.open('javascript:1'); return true;");
  pumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(views().size(), 2u);

  // Geolocation and a permission query are denied without a dialog.
  EXPECT_EQ(call(activeView(), "return await new Promise(r => navigator.geolocation.getCurrentPosition("
                               "() => r('granted'), e => r('denied ' + e.code)));"),
            "\"denied 1\"");
  EXPECT_EQ(call(activeView(), "return (await navigator.permissions.query({name: 'geolocation'})).state;"),
            "\"denied\"");
  EXPECT_EQ(visibleToplevels(), 1);

  // An attachment and a type WebKit cannot show write nothing anywhere.
  call(activeView(), "location.href = '" + origin.url("/file") + "'; return true;");
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/file"); }));
  call(activeView(), "location.href = '" + origin.url("/binary") + "'; return true;");
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/binary"); }));
  pumpFor(std::chrono::milliseconds(800));
  for (const auto& e : std::filesystem::recursive_directory_iterator(homeDir)) {
    EXPECT_EQ(e.path().filename().string().find("velmo-secret"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("binary"), std::string::npos) << e.path();
  }

  // Closing tabs: the last one ends the run.
  click(kCloseTab);
  ASSERT_TRUE(pumpUntil([&] { return views().size() == 1; }));
  click(kCloseTab);
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
  runner.join();
  EXPECT_TRUE(profiles().empty());
}

TEST_F(BrowserWindowTest, HostilePagesNeverPass32TabsAndTitlesStayText) {
  page(origin.server(), "/hostile", "&lt;b&gt;&amp;amp;" + std::string(10000, 'x'));
  home = origin.url("/hostile");
  start();
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/hostile") && uriOf(activeView()) == home; }));
  call(activeView(), "for (let i = 0; i < 60; i++) window.open('" + origin.url("/popup") + "?' + i); return true;");
  ASSERT_TRUE(pumpUntil([&] { return views().size() == kMaxBrowserTabs; }, std::chrono::seconds(60)));
  pumpFor(std::chrono::milliseconds(1500));
  EXPECT_EQ(views().size(), static_cast<size_t>(kMaxBrowserTabs));
  click(kNewTab);
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(views().size(), static_cast<size_t>(kMaxBrowserTabs));
  // The first tab's title is shown as written, cut on characters in its tab label.
  click(kFirstTab);
  ASSERT_TRUE(pumpUntil([&] { return label(kPageTitle).starts_with("<b>&amp;"); })) << label(kPageTitle);
  EXPECT_EQ(label(kFirstTab), "● <b>&amp;xxxxxxxxxx");
  // The active tab is inside the visible range: its button is shown.
  EXPECT_TRUE(gtk_widget_get_visible(control(kFirstTab)));
  EXPECT_FALSE(gtk_widget_get_visible(control(kFirstTab + 31)));
}

TEST_F(BrowserWindowTest, NothingLoadsOnceTheHelperOrTheStateIsGone) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return origin.saw("/") && uriOf(activeView()) == origin.url("/"); }));
  const size_t seen = origin.paths().size();
  // The helper dies while the state the browser reads still says "on": WebKit never goes direct.
  node.process().kill();
  node.process().wait(std::chrono::seconds(5));
  call(activeView(), "location.href = '" + origin.url("/second") + "'; return true;");
  EXPECT_EQ(call(activeView(), "try { await fetch('" + origin.url("/popup") + "'); return 'fetched'; }"
                               " catch (e) { return 'failed'; }"),
            "\"failed\"");
  pumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(origin.paths().size(), seen);

  // A reconnect (a new connection time) counts as not on: the next navigation is cancelled and
  // the tick closes the window.
  {
    std::lock_guard lock(snapMu);
    snap.connectedAt = 2000;
  }
  webkit_web_view_load_uri(activeView(), origin.url("/userinfo").c_str());
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(5)));
  runner.join();
  EXPECT_FALSE(origin.saw("/userinfo"));
  EXPECT_TRUE(profiles().empty());
}

TEST_F(BrowserWindowTest, WindowButtonsEndTheRunTheirWay) {
  const struct {
    int id;
    int shown, locked, minimised;
  } cases[] = {{kEndBrowsing, 1, 0, 0}, {kClose, 1, 0, 0}, {kMinimise, 0, 1, 1}};
  for (const auto& c : cases) {
    shownMain = locks = minimised = 0;
    start();
    click(c.id);
    ASSERT_TRUE(pumpUntil([&] { return done.load(); })) << c.id;
    runner.join();
    EXPECT_EQ(shownMain.load(), c.shown) << c.id;
    EXPECT_EQ(locks.load(), c.locked) << c.id;
    EXPECT_EQ(minimised.load(), c.minimised) << c.id;
    EXPECT_TRUE(profiles().empty()) << c.id;
  }
  // Iconifying the window ends browsing too; "返回VPN" only hides it.
  start();
  click(kBackToVPN);
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(gtk_widget_get_visible(window()));
  EXPECT_EQ(shownMain.load(), 1);
  EXPECT_FALSE(done.load());
  currentBrowserSession()->handler(kBrowserBringForward);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(window()); }));
  // No window manager runs under Xvfb to iconify it: the state change it would report.
  setWindowState(window(), GDK_WINDOW_STATE_ICONIFIED, GDK_WINDOW_STATE_ICONIFIED);
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(10)));
  runner.join();
}

TEST_F(BrowserWindowTest, BookmarkToggleAndNoTunnelPortMeansNoBrowser) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return label(kPageTitle) == "Home"; }));
  click(kBookmark);
  EXPECT_EQ(store->Get().BrowserBookmarks, (std::vector<BrowserBookmark>{{"Home", origin.url("/")}}));
  click(kBookmark);
  EXPECT_TRUE(store->Get().BrowserBookmarks.empty());
  setState("off");
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
  runner.join();

  // Without a valid port no tab can exist: the run fails with the engine message.
  {
    std::lock_guard lock(snapMu);
    snap.state = "on";
    snap.httpPort = 0;
  }
  done = false;
  runner = std::thread([this, h = handler()] {
    result = runPrivateBrowserWindow(h);
    done = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
  runner.join();
  EXPECT_EQ(result.error(), "系统 WebKitGTK 不可用");
  EXPECT_TRUE(profiles().empty());
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

cairo_surface_t* dump(GtkWidget* w, const std::string& name) {
  const std::string dir = std::string(VELMO_BUILD_DIR) + "/test-artifacts";
  EXPECT_TRUE(makeDirs(dir, 0755).ok());
  const std::string path = dir + "/" + name;
  Status s = dumpBrowserWindow(w, path);
  EXPECT_TRUE(s.ok()) << s.error();
  return cairo_image_surface_create_from_png(path.c_str());
}

unsigned at(cairo_surface_t* s, int x, int y) {
  const unsigned char* d = cairo_image_surface_get_data(s);
  return *reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(s) + x * 4) & 0xFFFFFF;
}

TEST_F(BrowserWindowTest, ChromePicturesInBothThemesAndScales) {
  GtkSettings* gs = gtk_settings_get_default();
  g_object_set(gs, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  start();
  ASSERT_TRUE(pumpUntil([&] { return label(kPageTitle) == "Home"; }));
  pumpFor(std::chrono::milliseconds(300));
  cairo_surface_t* light = dump(window(), "browser-window-light.png");
  g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  pumpFor(std::chrono::milliseconds(300));
  cairo_surface_t* dark = dump(window(), "browser-window-dark.png");
  g_object_set(gs, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  ASSERT_EQ(cairo_image_surface_get_width(light), cairo_image_surface_get_width(dark));
  // The chrome (everything above the page) is the same picture whatever the desktop theme.
  int differing = 0;
  for (int y = 0; y < 140; ++y) {
    for (int x = 0; x < cairo_image_surface_get_width(light); ++x) differing += at(light, x, y) != at(dark, x, y);
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(at(light, 4, 4), kBrowserPalette[0]);
  // The address field's own background is the field colour, inside the drawn box.
  GtkAllocation a;
  gtk_widget_get_allocation(control(kAddress), &a);
  EXPECT_EQ(at(dark, a.x + a.width - 3, a.y + 2), kBrowserPalette[5]);
  EXPECT_EQ(at(light, 12 + 152 + 20, 60), kBrowserPalette[0]);  // the free tab row
  cairo_surface_destroy(light);
  cairo_surface_destroy(dark);

  // Hover: the pointer over the close button paints its hover fill; moved away, it clears.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window()), &wx, &wy);
  gtk_widget_get_allocation(control(kClose), &a);
  gdk_device_warp(pointer, gdk_screen_get_default(), wx + a.x + 3, wy + a.y + a.height / 2);
  pumpFor(std::chrono::milliseconds(400));
  cairo_surface_t* hot = dump(window(), "browser-window-hover.png");
  EXPECT_EQ(at(hot, a.x + 3, a.y + a.height / 2), kBrowserPalette[9]);
  cairo_surface_destroy(hot);
  gdk_device_warp(pointer, gdk_screen_get_default(), wx + 4, wy + 400);
  pumpFor(std::chrono::milliseconds(400));
  cairo_surface_t* cold = dump(window(), "browser-window-no-hover.png");
  EXPECT_EQ(at(cold, a.x + 3, a.y + a.height / 2), kBrowserPalette[0]);
  cairo_surface_destroy(cold);

  // Maximised (reported by the window manager): the button says so and shows the restore glyph.
  setWindowState(window(), GDK_WINDOW_STATE_MAXIMIZED, GDK_WINDOW_STATE_MAXIMIZED);
  ASSERT_TRUE(pumpUntil([&] { return label(kMaximise) == "还原"; }));
  cairo_surface_destroy(dump(window(), "browser-window-maximised.png"));
  setWindowState(window(), GDK_WINDOW_STATE_MAXIMIZED, GdkWindowState(0));
  ASSERT_TRUE(pumpUntil([&] { return label(kMaximise) == "最大化"; }));

  // Ten tabs: the active, last one stays visible at the right end of the row.
  call(activeView(), "for (let i = 0; i < 9; i++) window.open('" + origin.url("/popup") + "?' + i); return true;");
  ASSERT_TRUE(pumpUntil([&] { return views().size() == 10; }));
  pumpFor(std::chrono::milliseconds(900));
  EXPECT_TRUE(gtk_widget_get_visible(control(kFirstTab + 9)));
  EXPECT_FALSE(gtk_widget_get_visible(control(kFirstTab)));
  cairo_surface_destroy(dump(window(), "browser-window-10-tabs.png"));

  // At 150 %: every measure grows by half.
  g_object_set(gs, "gtk-xft-dpi", 96 * 1024 * 3 / 2, nullptr);
  pumpFor(std::chrono::milliseconds(500));
  gtk_widget_get_allocation(control(kAddress), &a);
  EXPECT_EQ(a.x, 279);
  EXPECT_EQ(a.height, 51);
  gtk_widget_get_allocation(control(kClose), &a);
  EXPECT_EQ(a.width, 114);
  cairo_surface_t* big = dump(window(), "browser-window-1.5.png");
  EXPECT_EQ(at(big, 4, 4), kBrowserPalette[0]);
  cairo_surface_destroy(big);
  g_object_set(gs, "gtk-xft-dpi", 96 * 1024, nullptr);
  pumpFor(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace velmo::test
