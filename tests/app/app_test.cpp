/*
 * Drives an App through the calls that the page, tray and window make, and checks what comes out
 * in the tunnel state, the settings file, the recorded shell events and the tray. Connections run
 * through a scripted helper process, so the tests follow real state changes and count launches to
 * detect restarts. Much of the work happens on other threads: an expected result is polled for,
 * while an unwanted one is ruled out by a short pause and a second look. A test that needs stored
 * settings writes them before build(), and calls made before startup() show how the App behaves
 * without a shell.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "build_settings.h"
#include "shell/app_bindings.h"
#include "sysint/autostart.h"

namespace velmo::testing {
namespace {

TEST_F(AppTest, ToggleWhileConnectingCancels) {
  build();
  app->startup(&shell);
  script("pid\nlisten\nhang\n");  // never reports a tunnel: stays "connecting"
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("connecting"));
  ASSERT_TRUE(eventually([&] { return launched(1); }));
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("off"));
  // The pause leaves time for a late reconnect or error from the cancelled attempt to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_TRUE(shell.named("vpn-error").empty());
  auto vpn = shell.named("vpn");
  ASSERT_FALSE(vpn.empty());
  EXPECT_EQ(vpn.front().payload["state"], "connecting");
  EXPECT_EQ(vpn.back().payload["state"], "off");
}

TEST_F(AppTest, ToggleWhileDisconnectingDoesNothingAndStillReturnsTrue) {
  build();
  // Restoring the desktop proxy is held open, which keeps the tunnel in "disconnecting".
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Replaces the fixture's setter before startup. Disconnect has to restore the proxy on its way
  // to "off", so blocking that step holds the state in between.
  tunnel->setProxySetter(ProxySetter{[](int, int) -> Status { return {}; },
                                     [&]() -> Status {
                                       std::unique_lock lock(mu);
                                       cv.wait(lock, [&] { return release; });
                                       return {};
                                     },
                                     [] { return true; }});
  app->startup(&shell);
  script(kTunnelUp);
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("on"));
  // Disconnect does not return until the restore does, so it gets its own thread and leaves this
  // one free to release it.
  std::thread disconnect([&] { tunnel->Disconnect(); });
  ASSERT_TRUE(waitState("disconnecting"));

  // True here does not mean that anything was started: the state stays as it was, and the check
  // for a second launch further down confirms that the call was not queued for later.
  EXPECT_TRUE(app->Toggle());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tunnel->Snapshot().state, "disconnecting");

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The setter refers to mu, cv and release on this stack, so the disconnect has to end before
  // they do.
  disconnect.join();
  ASSERT_TRUE(waitState("off"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_FALSE(launched(2));
  EXPECT_TRUE(shell.named("vpn-error").empty());
}

TEST_F(AppTest, ToggleRefusedWhileLoginBlockedUntilGraceThenOneConfigEvent) {
  store = Store::loadStore(paths.settings);
  // The flag is saved through a temporary store. build() loads the file again, so the App starts
  // with login required.
  store->Update([](Settings& s) { s.RequireLogin = true; });
  build();
  app->startup(&shell);
  script(kTunnelUp);
  EXPECT_FALSE(app->Toggle());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  EXPECT_FALSE(launched(1));

  OrderedJson cfg = app->AllowConnectBeforeLogin();
  EXPECT_EQ(cfg["connect_grace"], true);
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] { return !shell.named("config").empty(); }));
  // The permission to connect before login lasts for one successful connection. Reaching "on" uses
  // it up, and the single "config" event tells the page that it is gone while login is still
  // required.
  EXPECT_FALSE(app->connectGrace.load());
  auto configs = shell.named("config");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].payload["connect_grace"], false);
  EXPECT_EQ(configs[0].payload["require_login"], true);

  // Later "on" snapshots (traffic, a reconnect) send no further "config".
  tunnel->emit();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shell.named("config").size(), 1u);
}

TEST_F(AppTest, StateAndErrorCallbacksReachPageAndTray) {
  build(/*autostart=*/true);
  app->startup(&shell);
  script(kTunnelUp);
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] {
    auto tips = tray->tipList();
    return !tips.empty() && tips.back() == "Velmo · 已连接";
  }));
  auto tips = tray->tipList();
  // The first tip recorded is the connecting one, so startup by itself sets none.
  EXPECT_EQ(tips.front(), "Velmo · 连接中");
  EXPECT_EQ(trayTip("disconnecting"), "Velmo · 断开中");
  EXPECT_EQ(trayTip("off"), "Velmo · 未连接");

  // The helper dies on its own: "vpn-error", and a balloon because autostart started us.
  ASSERT_TRUE(writeFileAtomic(joinPath(paths.root, "fake-script"), "exit 3\n").ok());
  int pid = 0;
  auto text = readFile(joinPath(paths.root, "fake-helper.pid"));
  ASSERT_TRUE(text.ok());
  pid = std::atoi(text->c_str());
  // atoi gives 0 for text that is no number, and kill with pid 0 would signal the test's whole
  // process group, so this check has to come before it.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitState("off"));
  ASSERT_TRUE(eventually([&] { return !shell.named("vpn-error").empty(); }));
  auto err = shell.named("vpn-error").front().payload;
  ASSERT_TRUE(err.is_string());
  ASSERT_TRUE(eventually([&] { return !tray->noticeList().empty(); }));
  EXPECT_EQ(tray->noticeList().back(), std::make_pair(std::string("Velmo"), err.get<std::string>()));
  EXPECT_EQ(tray->tipList().back(), "Velmo · 未连接");
}

TEST_F(AppTest, FirstCloseHidesAndShowsTheNoticeOnce) {
  build();
  app->startup(&shell);
  const std::pair<std::string, std::string> notice{
      "Velmo 仍在运行", "已最小化到任务栏右下角，右键图标可以断开连接或退出。"};
  // True tells the shell to drop the close: the window has been hidden instead and the program
  // keeps running.
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(shell.hides.load(), 1);
  EXPECT_TRUE(app->hidden.load());
  EXPECT_FALSE(app->windowVisible());
  ASSERT_EQ(shell.named("window").size(), 1u);
  EXPECT_EQ(shell.named("window")[0].payload, false);
  // The flag lives in the settings and not in the App, so the notice stays quiet across later runs
  // too.
  EXPECT_TRUE(store->Get().TrayTipShown);
  ASSERT_EQ(tray->noticeList().size(), 1u);
  EXPECT_EQ(tray->noticeList()[0], notice);

  app->showWindow();
  EXPECT_EQ(shell.named("window").back().payload, true);
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(tray->noticeList().size(), 1u);  // later closes hide silently

  // After a reinstall the setting is gone and the notice shows once more.
  store->Update([](Settings& s) { s.TrayTipShown = false; });
  app->showWindow();
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(tray->noticeList().size(), 2u);
  EXPECT_EQ(shell.quits.load(), 0);

  // Once quitting, a close goes through.
  app->quitting = true;
  EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, HideToTrayWithoutTrayQuits) {
  build(false, /*withTray=*/false);
  app->startup(&shell);
  app->HideToTray();
  EXPECT_TRUE(app->quitting.load());
  // The quit is carried out in the background, so it is waited for, while the quitting flag is
  // already set when HideToTray returns.
  ASSERT_TRUE(eventually([&] { return shell.quits.load() == 1; }));
  EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, HideToTrayWithTrayHides) {
  build();
  app->startup(&shell);
  app->HideToTray();
  EXPECT_FALSE(app->quitting.load());
  EXPECT_TRUE(app->hidden.load());
  // With a tray the window can be brought back, so no quit may follow, not even a delayed one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shell.quits.load(), 0);
}

TEST_F(AppTest, QuitShutsTheTunnelDownAndEndsTheShell) {
  build();
  app->startup(&shell);
  script(kTunnelUp);
  app->Toggle();
  ASSERT_TRUE(waitState("on"));
  app->Quit();
  EXPECT_TRUE(app->quitting.load());
  ASSERT_TRUE(eventually([&] { return shell.quits.load() == 1; }));
  // No wait is needed here: the tunnel must already be down when the shell is told to quit.
  EXPECT_EQ(tunnel->Snapshot().state, "off");
  app->shutdown();
  // shutdown() runs after Quit() has done its own cleaning up, and the count of 1 shows that the
  // tray is still removed only once.
  EXPECT_EQ(tray->removed.load(), 1);
}

TEST_F(AppTest, SaveTabOutsideRangeChangesNothing) {
  build();
  app->SaveTab(2);
  EXPECT_EQ(store->Get().Tab, 2);
  auto before = readFile(paths.settings);
  ASSERT_TRUE(before.ok());
  // Valid tabs are 0 to 2, so 3 and -1 sit just outside either end. The file's text is compared
  // afterwards as well as the value.
  for (int tab : {3, -1, 100}) {
    app->SaveTab(tab);
    EXPECT_EQ(store->Get().Tab, 2) << tab;
  }
  EXPECT_EQ(readFile(paths.settings).valueOr(""), *before);
  app->SaveTab(0);
  EXPECT_EQ(store->Get().Tab, 0);
}

TEST_F(AppTest, SetUpstreamRestartsOnlyWhenAFieldChanged) {
  build();
  app->startup(&shell);
  script(kTunnelUp);
  app->Toggle();
  ASSERT_TRUE(waitState("on"));

  Upstream u;
  u.Enabled = true;
  // Type and host are given untidily on purpose: the type is stored trimmed and in lower case, the
  // host trimmed.
  u.Type = " SOCKS5 ";
  u.Host = "  proxy.example ";
  u.Port = 1080;
  u.Username = "me";
  u.Password = "secret";
  ASSERT_TRUE(app->SetUpstream(u).ok());
  Upstream stored = store->Get().Upstream;
  EXPECT_EQ(stored.Type, "socks5");
  EXPECT_EQ(stored.Host, "proxy.example");
  EXPECT_EQ(stored.Password, "secret");
  ASSERT_TRUE(eventually([&] { return launched(2); }));
  ASSERT_TRUE(waitState("on"));

  // The same values (before normalising) restart nothing.
  ASSERT_TRUE(app->SetUpstream(u).ok());
  // The absence of a third launch can only be shown by waiting longer than a restart would take to
  // appear.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(launched(3));

  // Only the password changes: the helper restarts.
  u.Password = "other";
  ASSERT_TRUE(app->SetUpstream(u).ok());
  ASSERT_TRUE(eventually([&] { return launched(3); }));
  EXPECT_EQ(store->Get().Upstream.Password, "other");
}

TEST_F(AppTest, SetUpstreamValidationErrorStoresNothing) {
  build();
  struct Case {
    const char* type;
    const char* host;
    int port;
    const char* error;
  };
  // " HTTPS " shows that normalising does not widen the accepted types: it becomes "https", which
  // is still refused. The ports 0 and 70000 lie on either side of the range 1 to 65535.
  const Case cases[] = {
      {"ftp", "h", 21, "代理类型只能是 HTTP 或 SOCKS5"},
      {" HTTPS ", "h", 443, "代理类型只能是 HTTP 或 SOCKS5"},
      {"http", "a@b", 8080, "请填写正确的代理服务器地址"},
      {"http", "   ", 8080, "请填写正确的代理服务器地址"},
      {"socks5", "h", 0, "端口需为 1-65535"},
      {"socks5", "h", 70000, "端口需为 1-65535"},
  };
  for (const auto& tc : cases) {
    Upstream u;
    u.Enabled = true;
    u.Type = tc.type;
    u.Host = tc.host;
    u.Port = tc.port;
    Status st = app->SetUpstream(u);
    EXPECT_FALSE(st.ok()) << tc.type;
    EXPECT_EQ(st.error(), tc.error) << tc.type << " " << tc.host << " " << tc.port;
  }
  // Checked once after all the cases: a single stored field from any of them would make the value
  // differ from a default one.
  EXPECT_EQ(store->Get().Upstream, Upstream{});
}

TEST(OpenURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    const char* opened;  // null: refused
  };
  // Outer whitespace is trimmed and the scheme put in lower case, but the host keeps its spelling.
  // A space in the path or query becomes %20, while a space or newline inside the host, a bad
  // escape such as %zz, a port with a letter or a missing host refuses the whole address.
  const Case cases[] = {
      {" HTTPS://Example.com/x ", "https://Example.com/x"},
      {"http://example.com", "http://example.com"},
      {"Http://user:pw@example.com:8080/a?b=c#d", "http://user:pw@example.com:8080/a?b=c#d"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/?q=a b", "https://example.com/?q=a%20b"},
      {"ftp://example.com/file", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://:443/", nullptr},
      {"https:example.com", nullptr},
      {"javascript:alert(1)", nullptr},
      {"JavaScript://example.com/%0Aalert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com/%zz", nullptr},
      {"https://example.com:80a/", nullptr},
      {"https://example.com/\n", "https://example.com/"},
      {"https://exa\nmple.com/", nullptr},
      {"1http://example.com", nullptr},
  };
  for (const auto& tc : cases) {
    auto got = normaliseOpenURL(tc.url);
    if (tc.opened) {
      ASSERT_TRUE(got.has_value()) << tc.url;
      EXPECT_EQ(*got, tc.opened) << tc.url;
    } else {
      EXPECT_FALSE(got.has_value()) << tc.url << " -> " << got.value_or("");
    }
  }
}

TEST_F(AppTest, OpenURLOpensOnlyAcceptedAddresses) {
  build();
  EXPECT_FALSE(app->OpenURL("https://example.com"));  // no shell yet
  app->startup(&shell);
  EXPECT_TRUE(app->OpenURL(" HTTPS://Example.com/x "));
  EXPECT_FALSE(app->OpenURL("ftp://example.com"));
  EXPECT_FALSE(app->OpenURL("https://"));
  EXPECT_FALSE(app->OpenURL("javascript:alert(1)"));
  std::lock_guard lock(shell.mu);
  // Comparing the whole list shows that the refused addresses never reached the shell, and that
  // the accepted one got there in its normalised form.
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://Example.com/x"});
}

TEST_F(AppTest, AutostartWithoutTrayShowsTheWindow) {
  build(/*autostart=*/true, /*withTray=*/false);
  EXPECT_TRUE(app->hidden.load());
  EXPECT_EQ(app->Init()["visible"], false);
  app->startup(&shell);
  // A window hidden with no tray icon could not be brought back by the user, so startup shows it
  // even though autostart asked for a hidden start.
  EXPECT_EQ(shell.shows.load(), 1);
  EXPECT_FALSE(app->hidden.load());
  EXPECT_EQ(app->Init()["visible"], true);
}

TEST_F(AppTest, AutostartWithTrayStaysHidden) {
  build(/*autostart=*/true);
  app->startup(&shell);
  EXPECT_EQ(shell.shows.load(), 0);
  EXPECT_EQ(app->Init()["visible"], false);
}

TEST_F(AppTest, WatcherReportsMinimiseAndRestore) {
  build();
  app->startup(&shell);
  app->domReady();
  app->domReady();  // one watcher only
  // The watcher takes the state it first finds as its starting point. Minimising before that look
  // would leave no change to report.
  std::this_thread::sleep_for(300ms);
  shell.setMinimised(true);
  // Within a few ticks of 200 ms; generous for a loaded machine.
  ASSERT_TRUE(eventually([&] { return !shell.named("window").empty(); }, 5s));
  EXPECT_EQ(shell.named("window").back().payload, false);
  EXPECT_FALSE(app->windowVisible());
  shell.setMinimised(false);
  ASSERT_TRUE(eventually([&] { return shell.named("window").size() == 2; }, 5s));
  EXPECT_EQ(shell.named("window").back().payload, true);
  // Three watcher periods with no further change: a second watcher from the repeated domReady
  // would have sent its own events by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(shell.named("window").size(), 2u);  // one watcher, one event per change
}

// Between changes the watcher does not look at all: a window nobody touches wakes nothing.
// A report brings one look; the state the report left is what the watcher acts on.
TEST_F(AppTest, WatcherLooksOnlyAfterAReportedChange) {
  build();
  app->startup(&shell);
  app->domReady();
  std::this_thread::sleep_for(1s);
  // The window has been up for a second with no report, so even a single look would mean that the
  // watcher is polling.
  EXPECT_EQ(shell.foregroundLooks.load(), 0);
  app->windowChanged();  // a report that changed nothing: a look, no event
  ASSERT_TRUE(eventually([&] { return shell.foregroundLooks.load() >= 1; }, 5s));
  EXPECT_TRUE(shell.named("window").empty());
  // Hiding to the tray is a change too: the watcher looks and, having seen it, says nothing twice.
  app->setHidden(true);
  // setHidden's event and the watcher's, as when it looked every 200 ms; then nothing more.
  ASSERT_TRUE(eventually([&] { return shell.named("window").size() == 2u; }, 5s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shell.named("window").size(), 2u);
  EXPECT_EQ(shell.named("window").back().payload, false);
}

TEST_F(AppTest, SetHiddenEmitsOnlyOnChange) {
  build();
  app->setHidden(true);  // before startup: no event
  EXPECT_TRUE(shell.events.empty());
  app->startup(&shell);
  // Already hidden by the call before startup, so this is no change and emits nothing. Of the two
  // calls with false below, the first alone is a transition.
  app->setHidden(true);
  EXPECT_TRUE(shell.named("window").empty());
  app->setHidden(false);
  app->setHidden(false);
  ASSERT_EQ(shell.named("window").size(), 1u);
  EXPECT_EQ(shell.named("window")[0].payload, true);
}

TEST_F(AppTest, InitHasEveryKeyInOrder) {
  build();
  app->startup(&shell);
  OrderedJson info = app->Init();
  std::vector<std::string> keys;
  // Iteration follows the order in which the keys were inserted, so comparing the vectors checks
  // the order as well as the set: a key added to Init() has to be added here in its place.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "language", "version",  "build",  "api_base", "device_id", "os",
      "user",     "vpn",      "auto_connect", "auto_start", "upstream", "tab",
      "light_mode", "config", "update", "visible", "lock",     "disguise"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(info["language"], "zh");
  EXPECT_EQ(info["version"], velmo::build::kVersion);
  EXPECT_EQ(info["build"], velmo::build::kBuild);
  // The fixture sets the address with a trailing slash, and it is reported without one.
  EXPECT_EQ(info["api_base"], "https://127.0.0.1:9");
  EXPECT_EQ(info["device_id"], store->Get().DeviceID);
  EXPECT_TRUE(info["os"].is_string());
  EXPECT_FALSE(info["os"].get<std::string>().empty());
  EXPECT_TRUE(info["user"].is_null());
  EXPECT_EQ(info["vpn"]["state"], "off");
  EXPECT_EQ(info["auto_start"], false);
  EXPECT_EQ(info["upstream"]["type"], "http");
  EXPECT_TRUE(info["upstream"].contains("password"));
  EXPECT_TRUE(info["config"].is_object());
  EXPECT_TRUE(info["update"].contains("snooze_code"));
  EXPECT_EQ(info["visible"], true);
  EXPECT_EQ(info["lock"], OrderedJson({{"enabled", false}, {"locked", false}}));
  EXPECT_EQ(info["disguise"], "default");
}

TEST_F(AppTest, InitReportsUserOnlyWithASession) {
  store = Store::loadStore(paths.settings);
  store->Update([](Settings& s) {
    s.User = R"({"id":7,"name":"小明"})";
    // A stored user with no token does not count as signed in, so Init() gives null until the
    // token is set below.
    s.Token = "";
  });
  build();
  EXPECT_TRUE(app->Init()["user"].is_null());
  store->Update([](Settings& s) { s.Token = "tok"; });
  // The user is kept in the settings as JSON text, and the page has to receive it as an object and
  // not as a string.
  EXPECT_EQ(app->Init()["user"], OrderedJson({{"id", 7}, {"name", "小明"}}));
}

TEST_F(AppTest, StartsLockedWithAPinAndReportsLockStatus) {
  store = Store::loadStore(paths.settings);
  store->Update([](Settings& s) {
    // These have the lengths of a real salt and digest but match no known PIN, which is enough
    // here: the test never unlocks.
    s.LockSalt = std::string(32, 'a');
    s.LockHash = std::string(64, 'b');
    s.Disguise = "clock";
  });
  build();
  // Building the App does not lock it, even with a PIN stored. The lock closes in startup(), as
  // the next check shows.
  EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", true}, {"locked", false}}));
  app->startup(&shell);
  EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", true}, {"locked", true}}));
  EXPECT_EQ(app->Init()["disguise"], "clock");
  // Only one of the two fields: no PIN, never locked.
  store->Update([](Settings& s) { s.LockHash.clear(); });
  EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", false}, {"locked", false}}));
}

TEST_F(AppTest, SetLanguageRetitlesAndEmits) {
  store = Store::loadStore(paths.settings);
  store->Update([](Settings& s) { s.Disguise = "clock"; });
  build();
  app->startup(&shell);
  // The code must match exactly, without trimming or folding case: "KO" and " ko" are refused
  // although "ko" is supported.
  for (const char* bad : {"KO", "en", "", " ko"}) {
    Status st = app->SetLanguage(bad);
    EXPECT_EQ(st.error(), "不支持的语言") << bad;
  }
  EXPECT_EQ(store->Get().Language, "zh");
  EXPECT_TRUE(shell.named("language").empty());

  ASSERT_TRUE(app->SetLanguage("ko").ok());
  EXPECT_EQ(store->Get().Language, "ko");
  {
    // The lock is held only for this block, because the SetLanguage call further down sets the
    // title and takes the same mutex.
    std::lock_guard lock(shell.mu);
    EXPECT_EQ(shell.title, "시계");
  }
  ASSERT_EQ(shell.named("language").size(), 1u);
  EXPECT_EQ(shell.named("language")[0].payload, "ko");
  EXPECT_EQ(app->localize("时钟"), "시계");
  // Text with no translation comes back unchanged, so a missing entry shows the original words
  // instead of an empty string.
  EXPECT_EQ(app->localize("没有这个词条"), "没有这个词条");

  ASSERT_TRUE(app->SetLanguage("zh").ok());
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.title, "时钟");
}

TEST_F(AppTest, SetLightModeStoresAndRepaints) {
  build();
  app->SetLightMode(true);  // before startup: stored only
  EXPECT_TRUE(store->Get().LightMode);
  // Still -1: without a shell the choice is stored and nothing is painted.
  EXPECT_EQ(shell.light.load(), -1);
  app->startup(&shell);
  app->SetLightMode(false);
  EXPECT_FALSE(store->Get().LightMode);
  EXPECT_EQ(shell.light.load(), 0);
  {
    std::lock_guard lock(shell.mu);
    // Light mode has its own background, checked below, so switching has to set both the theme and
    // this colour or the two would disagree.
    EXPECT_EQ(shell.background, (std::vector<int>{5, 7, 8, 255}));
  }
  app->SetLightMode(true);
  EXPECT_EQ(shell.light.load(), 1);
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.background, (std::vector<int>{243, 244, 250, 255}));
}

TEST_F(AppTest, CopyTextAndAutoConnectAndAutoStart) {
  build();
  EXPECT_FALSE(app->CopyText("x"));  // no shell yet
  app->startup(&shell);
  EXPECT_TRUE(app->CopyText("设备 ID"));
  // A clipboard that fails has to be reported to the page as false, even though a shell is
  // present.
  shell.clipboard = false;
  EXPECT_FALSE(app->CopyText("y"));

  app->SetAutoConnect(true);
  EXPECT_TRUE(store->Get().AutoConnect);

  ASSERT_TRUE(app->SetAutoStart(true).ok());
  // The entry itself is looked up, not a stored flag, and Init() has to agree with it. HOME and
  // the XDG folders point into the temporary tree, so the user's own autostart entries are not
  // touched.
  EXPECT_TRUE(autoStartEnabled());
  EXPECT_EQ(app->Init()["auto_start"], true);
  ASSERT_TRUE(app->SetAutoStart(false).ok());
  EXPECT_FALSE(autoStartEnabled());
}

TEST_F(AppTest, AutoConnectOnPageLoad) {
  store = Store::loadStore(paths.settings);
  store->Update([](Settings& s) { s.AutoConnect = true; });
  build();
  script(kTunnelUp);
  app->startup(&shell);
  // The page finishing its load is what starts the automatic connection, so the script has to be
  // written before this.
  app->domReady();
  ASSERT_TRUE(waitState("on"));
  // A reload connects nothing new while a tunnel runs.
  app->domReady();
  std::this_thread::sleep_for(300ms);
  // The second domReady found a tunnel already running, so the helper must have been launched just
  // once.
  EXPECT_FALSE(launched(2));
}

TEST_F(AppTest, SetSystemProxyRunsInTheBackground) {
  build();
  app->startup(&shell);
  app->SetSystemProxy(false);
  // The call returns before the change is made, so both the stored value and the snapshot sent to
  // the page are waited for.
  ASSERT_TRUE(eventually([&] { return !store->Get().SystemProxy; }));
  ASSERT_TRUE(eventually([&] {
    auto vpn = shell.named("vpn");
    return !vpn.empty() && vpn.back().payload["system_proxy"] == false;
  }));
}

TEST_F(AppTest, ShutdownStopsTheTunnelAndRemovesTheTray) {
  build();
  app->startup(&shell);
  script(kTunnelUp);
  app->Toggle();
  ASSERT_TRUE(waitState("on"));
  // Called directly, without Quit() first, as when the shell ends by itself: the helper still has
  // to be stopped and the tray icon removed.
  app->shutdown();
  // Shutdown kills the helper; the state turns "off" once the helper's waiter has reaped it.
  EXPECT_TRUE(waitState("off"));
  EXPECT_EQ(tray->removed.load(), 1);
}

}  // namespace
}  // namespace velmo::testing
