#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "shell_harness.h"

namespace velmo {
namespace {

size_t distinctColours(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  std::set<uint32_t> colours;
  if (pix != nullptr) {
    int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
    int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * n;
        colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    }
  }
  g_object_unref(loader);
  return colours.size();
}

std::string snapshot(DesktopShell& shell) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  shell.snapshotPng([p](std::string png) { p->set_value(std::move(png)); });
  if (f.wait_for(60s) != std::future_status::ready) return {};
  return f.get();
}

class DesktopShellTest : public ShellHarness {};

TEST_F(DesktopShellTest, ShowsTheEmbeddedPageAndPaintsIt) {
  std::atomic<int> domReady{0};
  ShellHooks hooks;
  hooks.domReady = [&] { ++domReady; };
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(evalUntil("document.readyState", "\"complete\""), "\"complete\"");
    EXPECT_EQ(eval("location.href").value, "\"velmo://app/index.html\"");
    // The page's own files come from memory: the embedded index is what the page shows.
    EXPECT_EQ(eval("document.documentElement.outerHTML.length > 0").value, "true");
    std::string png;
    size_t colours = 0;
    for (int i = 0; i < 40 && colours <= 1; ++i) {
      png = snapshot(*shell);
      colours = distinctColours(png);
      if (colours <= 1) std::this_thread::sleep_for(250ms);
    }
    EXPECT_GT(colours, 1u) << "the page painted a blank window";
    std::string dir = std::string(VELMO_BUILD_DIR) + "/test-artifacts";
    ASSERT_TRUE(makeDirs(dir, 0755).ok());
    EXPECT_TRUE(writeFileInPlace(dir + "/desktop.png", png, 0644).ok());
  });
  EXPECT_GE(domReady.load(), 1);
}

TEST_F(DesktopShellTest, WindowFollowsTheOptions) {
  options.title = "Velmo 标题";
  options.height = 660;
  options.lightMode = true;
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    onUi([&] {
      GtkWindow* w = mainWindow();
      EXPECT_NE(w, nullptr);
      if (w == nullptr) return 0;
      EXPECT_STREQ(gtk_window_get_title(w), "Velmo 标题");
      EXPECT_FALSE(gtk_window_get_decorated(w));
      EXPECT_TRUE(gtk_window_get_resizable(w));
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
      int width = 0, height = 0;
      gtk_window_get_default_size(w, &width, &height);
      EXPECT_EQ(width, 400);
      EXPECT_EQ(height, 660);
      GdkRGBA bg{};
      webkit_web_view_get_background_color(mainWebView(), &bg);
      EXPECT_EQ(std::lround(bg.red * 255), 243);
      EXPECT_EQ(std::lround(bg.green * 255), 244);
      EXPECT_EQ(std::lround(bg.blue * 255), 250);
      gboolean dark = TRUE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      EXPECT_FALSE(dark);
      WebKitWebView* view = mainWebView();
      EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
      return 0;
    });
  });
}

TEST_F(DesktopShellTest, StartsHiddenWhenAskedAndStillLoadsThePage) {
  options.startHidden = true;
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_FALSE(onUi([] { return gtk_widget_get_visible(GTK_WIDGET(mainWindow())) == TRUE; }));
    shell->show();
    EXPECT_TRUE(onUi([] { return gtk_widget_get_visible(GTK_WIDGET(mainWindow())) == TRUE; }));
    shell->hide();
    EXPECT_FALSE(onUi([] { return gtk_widget_get_visible(GTK_WIDGET(mainWindow())) == TRUE; }));
  });
}

TEST_F(DesktopShellTest, OperationsFromAnotherThread) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    shell->setTitle("新标题");
    shell->setBackground(5, 7, 8, 255);
    shell->setLightTheme(false);
    EXPECT_TRUE(shell->copyText("复制 text"));
    EXPECT_FALSE(shell->isMinimised());
    onUi([] {
      GtkWindow* w = mainWindow();
      EXPECT_STREQ(gtk_window_get_title(w), "新标题");
      GdkRGBA bg{};
      webkit_web_view_get_background_color(mainWebView(), &bg);
      EXPECT_EQ(std::lround(bg.red * 255), 5);
      EXPECT_EQ(std::lround(bg.green * 255), 7);
      EXPECT_EQ(std::lround(bg.blue * 255), 8);
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      EXPECT_TRUE(dark);
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      EXPECT_STREQ(text, "复制 text");
      g_free(text);
      return 0;
    });
  });
  // Once the shell has ended, operations are harmless no-ops.
  EXPECT_FALSE(shell->copyText("late"));
  EXPECT_FALSE(shell->isForeground());
  shell->emit("late", 1);
  shell->show();
}

// The window watcher asks this from its own thread; the answer follows focus changes of any of
// the program's windows without a trip to the GTK thread, and each change of the answer, or of
// the window's minimised state, is reported so that the watcher need not poll.
TEST_F(DesktopShellTest, ForegroundFollowsTheFocusOfOurWindows) {
  std::atomic<int> reports{0};
  ShellHooks hooks;
  hooks.windowChanged = [&] { ++reports; };
  auto reportedSince = [&](int before) {
    for (int i = 0; i < 200; ++i) {
      if (reports.load() > before) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto becomes = [&](bool want) {
    for (int i = 0; i < 200; ++i) {
      if (shell->isForeground() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    // The window may already be active when the test looks, so this first change is not
    // asserted as a report; the ones below are changes for certain.
    onUi([] {
      gtk_window_present(mainWindow());
      return 0;
    });
    EXPECT_TRUE(becomes(true));
    // Another window of ours taking the focus (the private browser's, say) is still ours.
    GtkWidget* other = onUi([] {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show(w);
      gtk_window_present(GTK_WINDOW(w));
      return w;
    });
    bool otherActive = false;
    for (int i = 0; i < 200 && !otherActive; ++i) {
      otherActive = onUi([other] { return gtk_window_is_active(GTK_WINDOW(other)) == TRUE; });
      if (!otherActive) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(otherActive);
    EXPECT_TRUE(becomes(true));
    int before = reports.load();
    onUi([other] {
      gtk_widget_destroy(other);
      gtk_widget_hide(GTK_WIDGET(mainWindow()));
      return 0;
    });
    EXPECT_TRUE(becomes(false));
    EXPECT_TRUE(reportedSince(before));
    before = reports.load();
    onUi([] {
      gtk_widget_show(GTK_WIDGET(mainWindow()));
      gtk_window_present(mainWindow());
      return 0;
    });
    EXPECT_TRUE(becomes(true));
    EXPECT_TRUE(reportedSince(before));
    // Minimised: reported too. Xvfb has no window manager to iconify a window, so the state
    // change it would send is handed to the window directly.
    before = reports.load();
    onUi([] {
      GtkWidget* w = GTK_WIDGET(mainWindow());
      GdkEvent* e = gdk_event_new(GDK_WINDOW_STATE);
      e->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
      e->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
      e->window_state.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
      gtk_widget_event(w, e);
      gdk_event_free(e);
      return 0;
    });
    EXPECT_TRUE(shell->isMinimised());
    EXPECT_TRUE(reportedSince(before));
  });
  EXPECT_FALSE(shell->isForeground());
}

// The page's web process ending under it (a crash, the system's out-of-memory killer) would
// leave a blank window with no frame to close it by: the page loads again, reaches the program's
// hooks and calls it as at start; a page that keeps failing is loaded again only after a pause.
TEST_F(DesktopShellTest, PageLoadsAgainWhenItsWebProcessEnds) {
  std::atomic<int> domReady{0};
  std::atomic<int> inits{0};
  ShellHooks hooks;
  hooks.domReady = [&] { ++domReady; };
  hooks.call = [&](const std::string& method, const OrderedJson&, std::function<void(BridgeReply)> done) {
    if (method == "Init") ++inits;
    done(BridgeReply{false, OrderedJson(), "no program here"});
  };
  auto webProcess = [] {
    for (const auto& [pid, exe] : childProcesses()) {
      if (exe == "WebKitWebProcess") return pid;
    }
    return 0;
  };
  using Clock = std::chrono::steady_clock;
  // Kills the page's web process; gives when a new page ran (nothing if none within a minute).
  auto killAndWait = [&](int pid) -> std::optional<Clock::time_point> {
    EXPECT_EQ(eval("window.before = 1").ok, true);
    const int readyBefore = domReady.load();
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (domReady.load() > readyBefore && eval("typeof window.before").value == "\"undefined\"") return Clock::now();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    const int first = webProcess();
    ASSERT_NE(first, 0);
    for (int i = 0; i < 200 && inits.load() == 0; ++i) std::this_thread::sleep_for(50ms);
    const int initsAtStart = inits.load();
    ASSERT_GE(initsAtStart, 1) << "the page never called the program";

    const auto firstKill = Clock::now();
    ASSERT_TRUE(killAndWait(first)) << "the page never came back";
    const int second = webProcess();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(evalUntil("document.readyState", "\"complete\""), "\"complete\"");
    EXPECT_EQ(evalUntil("typeof window.velmo", "\"object\""), "\"object\"");
    for (int i = 0; i < 200 && inits.load() == initsAtStart; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(inits.load(), initsAtStart) << "the new page's calls did not reach the program";

    // Ending again soon after: the next load waits until 10 s after the last one began, which
    // was after the first kill.
    const auto back = killAndWait(second);
    ASSERT_TRUE(back) << "the page never came back the second time";
    EXPECT_GE(*back - firstKill, 10s);
  });
  EXPECT_EQ(domReady.load(), 3);
}

TEST_F(DesktopShellTest, PageStorageLivesInTheWebviewFolder) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(eval("localStorage.setItem('velmo-test', 'kept'); localStorage.getItem('velmo-test')")
                  .value,
              "\"kept\"");
  });
  EXPECT_TRUE(fileExists(options.webviewDataDir)) << options.webviewDataDir;
}

// Each of the page's files is served once as the page loads: none is fetched ahead of the
// parser, dropped by the web context that keeps no unused resource, and fetched again.
TEST_F(DesktopShellTest, ServesEachOfThePageFilesOnce) {
  std::mutex mu;
  std::map<std::string, int> served;
  options.served = [&](const std::string& uri) {
    std::lock_guard lock(mu);
    ++served[uri];
  };
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(evalUntil("document.readyState", "\"complete\""), "\"complete\"");
    // Its scripts ran (those that leave a global behind).
    EXPECT_EQ(eval("[typeof VELMO_KO, typeof VELMOLocale, typeof REGION_GEO, typeof REGION_NAMES]")
                  .value,
              "[\"object\",\"object\",\"object\",\"object\"]");
  });
  std::lock_guard lock(mu);
  for (const char* file : {"index.html", "css/app.css", "js/page-font.js", "js/ko.js", "js/locale.js",
                           "js/region-geo.js", "js/regions.js", "js/app.js"}) {
    EXPECT_EQ(served[std::string("velmo://app/") + file], 1) << file;
  }
  for (const auto& [uri, times] : served) EXPECT_EQ(times, 1) << uri;
}

TEST_F(DesktopShellTest, SecondLaunchReachesTheHookOnTheGtkThread) {
  std::atomic<int> handovers{0};
  std::atomic<bool> onGtkThread{false};
  ShellHooks hooks;
  hooks.secondInstance = [&] {
    onGtkThread = g_main_context_is_owner(g_main_context_default()) == TRUE;
    ++handovers;
  };
  options.startHidden = true;
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    std::thread([&] { shell->secondInstance(); }).join();
    for (int i = 0; i < 600 && handovers < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handovers.load(), 1);
    EXPECT_TRUE(onGtkThread.load());
  });
}

// The program may still be in the making as the window starts: the page loads and runs
// meanwhile, and what it asks for reaches the hooks only once they are settled.
TEST_F(DesktopShellTest, PageLoadsWhileTheProgramIsMadeAndWaitsForItsHooks) {
  // Asked for by the page's document once it runs, after its first call.
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool pageRan = false;
  std::vector<std::string> order;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  server.Get("/ran", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      pageRan = true;
    }
    cv.notify_all();
    res.set_content("", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string page =
      "<!doctype html><script>window.answer = null;"
      "velmo.App.Init().then((v) => { window.answer = v; }, (e) => { window.answer = 'error: ' + e; });"
      "</script><img src=\"http://127.0.0.1:" + std::to_string(port) + "/ran\">";
  const embedded::File files[] = {{"index.html", page}};
  options.assets = files;
  options.title = "before";
  bool ranWhileMaking = false;
  std::string made;
  options.prepare = [&] {
    std::unique_lock lock(mu);
    // Bounded: a window that loads its page only once the program is made never sees it here.
    ranWhileMaking = cv.wait_for(lock, 60s, [&] { return pageRan; });
    made = "made";
    // A second launch meanwhile: queued on the loop ahead of the end of the making.
    shell->secondInstance();
  };
  options.settle = [&](WindowOptions& o, ShellHooks& h) {
    record("settle");
    o.title = "settled";
    h.startup = [&](ShellContext*) { record("startup"); };
    h.call = [&](const std::string& method, const OrderedJson&, std::function<void(BridgeReply)> done) {
      record("call " + method);
      done(BridgeReply{true, OrderedJson(made), ""});
    };
    h.secondInstance = [&] { record("second launch"); };
    auto harnessReady = h.domReady;
    h.domReady = [&, harnessReady] {
      record("domReady");
      if (harnessReady) harnessReady();
    };
  };
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(evalUntil("window.answer", "\"made\""), "\"made\"");
    EXPECT_EQ(onUi([] { return std::string(gtk_window_get_title(mainWindow())); }), "settled");
  });
  server.stop();
  serving.join();
  EXPECT_TRUE(ranWhileMaking) << "the page did not run while the program was being made";
  std::lock_guard lock(mu);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], "settle");
  EXPECT_EQ(order[1], "startup");
  // Held meanwhile, then delivered: the call, the finished load and the hand-over once each.
  for (const char* held : {"call Init", "domReady", "second launch"}) {
    EXPECT_EQ(std::count(order.begin(), order.end(), held), 1) << held;
  }
}

// The web view's processes are started before the program is made: on a small machine its
// making would otherwise take the GTK thread's turns while the web context and view are made,
// and put off the web process, which starts with the page's load.
TEST_F(DesktopShellTest, WebViewProcessesStartBeforeTheProgramIsMade) {
  const std::map<int, std::string> before = childProcesses();
  std::vector<int> startedWhenMaking;
  options.prepare = [&] {
    for (const auto& [pid, exe] : childProcesses()) {
      if (!before.contains(pid)) startedWhenMaking.push_back(pid);
    }
  };
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    // Named now: a child seen just after its fork still bore this program's name.
    const std::map<int, std::string> now = childProcesses();
    std::map<std::string, int> started;
    for (int pid : startedWhenMaking) {
      if (auto it = now.find(pid); it != now.end()) ++started[it->second];
    }
    EXPECT_EQ(started["WebKitNetworkProcess"], 1);
    EXPECT_EQ(started["WebKitWebProcess"], 1);
  });
}

// Setting GTK's dark-theme preference reloads the whole theme, whether or not it changed: the
// start sets it once, after the page's load has started the web process, and again only when
// the page changes it.
TEST_F(DesktopShellTest, ThemeLoadsOnceAtStartAfterTheWebProcessStarted) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Loads {
    std::map<int, std::string> before = childProcesses();
    std::vector<std::vector<int>> newChildren;
  } loads;
  const gulong handler = g_signal_connect(
      gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        auto* l = static_cast<Loads*>(data);
        std::vector<int> fresh;
        for (const auto& [pid, exe] : childProcesses()) {
          if (!l->before.contains(pid)) fresh.push_back(pid);
        }
        l->newChildren.push_back(std::move(fresh));
      }),
      &loads);
  // Made on its own thread and settled later, as the program is.
  options.prepare = [] {};
  options.settle = [](WindowOptions& o, ShellHooks&) { o.lightMode = false; };
  std::vector<std::string> startChildren;
  size_t atStart = 0, afterSameAgain = 0, afterChange = 0;
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    onUi([&] {
      atStart = loads.newChildren.size();
      const std::map<int, std::string> now = childProcesses();
      if (!loads.newChildren.empty()) {
        for (int pid : loads.newChildren.front()) {
          if (auto it = now.find(pid); it != now.end()) startChildren.push_back(it->second);
        }
      }
      return 0;
    });
    shell->setLightTheme(false);
    afterSameAgain = onUi([&] { return loads.newChildren.size(); });
    shell->setLightTheme(true);
    afterChange = onUi([&] { return loads.newChildren.size(); });
  });
  g_signal_handler_disconnect(gtk_settings_get_default(), handler);
  EXPECT_EQ(atStart, 1u);
  EXPECT_EQ(afterSameAgain, 1u);
  EXPECT_EQ(afterChange, 2u);
  EXPECT_EQ(std::count(startChildren.begin(), startChildren.end(), "WebKitWebProcess"), 1)
      << "the theme was loaded before the page's web process started";
}

TEST(DesktopShellParts, ThemeColours) {
  Rgba light = themeBackground(true), dark = themeBackground(false);
  EXPECT_EQ((std::vector<int>{light.r, light.g, light.b, light.a}),
            (std::vector<int>{243, 244, 250, 255}));
  EXPECT_EQ((std::vector<int>{dark.r, dark.g, dark.b, dark.a}), (std::vector<int>{5, 7, 8, 255}));
}

TEST(DesktopShellParts, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"css/app.css", "text/css"},
      {"js/app.js", "text/javascript"},
      {"ko.json", "application/json"},
      {"img/flag.SVG", "image/svg+xml"},
      {"img/a.png", "image/png"},
      {"img/b.jpeg", "image/jpeg"},
      {"fonts/x.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {"dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeFor(path), type) << path;
}

}  // namespace
}  // namespace velmo
