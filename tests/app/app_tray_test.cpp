/*
 * Drives the tray's side of the app through the fixture: a shell that records events, shows and
 * quits, a settings store on disk and a scripted tunnel helper. A test builds the app, starts it
 * with the shell, scripts the helper before a connection begins, and then acts through the app or
 * its tray handler. Connection changes arrive later on other threads, so the tests wait for a
 * state instead of reading it once. The last test needs no shell and checks the icon files alone.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "app_fixture.h"
#include "common/files.h"

namespace velmo::testing {
namespace {

// The three rules of the tray's connection entry.
TEST_F(AppTest, TrayToggleFollowsConcealmentLockAndLogin) {
  // The rows fix the precedence: concealed together with locked wins over the login rule, which in
  // turn wins over toggling. Both result flags false means that the window is shown and nothing
  // else happens.
  const struct {
    const char* name;
    bool concealed, locked, requireLogin;
    bool toggles, loginRequired;
  } cases[] = {
      {"concealed and locked: only the window", true, true, false, false, false},
      {"concealed and locked, login blocked: only the window", true, true, true, false, false},
      {"off with login blocked: the page's login gate", false, false, true, false, true},
      {"concealed, unlocked, login blocked: the login gate", true, false, true, false, true},
      {"locked but not concealed: toggles", false, true, false, true, false},
      {"nothing in the way: toggles", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row needs an app of its own, so the previous one is taken down by hand. The shell's
    // records are cleared after that, so that whatever the old app reports while stopping is not
    // counted here.
    TearDown();
    shell.events.clear();
    shell.shows = 0;
    ASSERT_TRUE(writeFileAtomic(paths.settings, "{}").ok());
    store = Store::loadStore(paths.settings);
    store->Update([&](Settings& s) {
      s.Concealment = c.concealed;
      s.RequireLogin = c.requireLogin;
    });
    build();
    app->startup(&shell);
    app->locked = c.locked;
    script(kTunnelUp);

    app->trayToggle();
    if (c.toggles) {
      EXPECT_TRUE(waitState("on"));
      EXPECT_EQ(shell.shows.load(), 0);
    } else {
      EXPECT_EQ(shell.shows.load(), 1);
      // A connection that must not start gives nothing to wait for; the pause gives a wrongly
      // started one time to leave "off".
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(tunnel->Snapshot().state, "off");
    }
    auto gates = shell.named("login-required");
    ASSERT_EQ(gates.size(), c.loginRequired ? 1u : 0u);
    if (c.loginRequired) {
      EXPECT_EQ(gates[0].payload, app->configInfo());
      EXPECT_EQ(gates[0].payload["require_login"], true);
    }
  }
}

// The same call connects or disconnects according to the current state, so "on" must be reached
// before the second call.
TEST_F(AppTest, TrayToggleDisconnectsWhenOn) {
  build();
  app->startup(&shell);
  script(kTunnelUp);
  app->trayToggle();
  ASSERT_TRUE(waitState("on"));
  EXPECT_EQ(app->trayState(), "on");
  app->trayToggle();
  ASSERT_TRUE(waitState("off"));
  EXPECT_EQ(app->trayState(), "off");
}

TEST_F(AppTest, TrayHandlerReachesTheApp) {
  build();
  app->startup(&shell);
  trayHandler h = app->handlerForTray();
  EXPECT_EQ(h.trayState(), "off");
  EXPECT_FALSE(h.concealment());
  store->Update([](Settings& s) { s.Concealment = true; });
  EXPECT_TRUE(h.concealment());  // read afresh every time

  app->hidden = true;
  h.trayShow();
  EXPECT_EQ(shell.shows.load(), 1);
  EXPECT_FALSE(app->hidden.load());

  EXPECT_EQ(h.iconPath("calc"), joinPath(paths.root, "icons/calc.png"));

  // The closure may run on another thread, hence the atomic; waiting for it also keeps the
  // captured local alive until it has run.
  std::atomic<bool> ran{false};
  h.go([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));

  script(kTunnelUp);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  auto pidText = readFile(joinPath(paths.root, "fake-helper.pid"));
  ASSERT_TRUE(pidText.ok());
  const int pid = std::atoi(pidText->c_str());
  // atoi gives 0 for text without a number, and kill with pid 0 addresses the test's own process
  // group. Signal 0 sends nothing and just asks whether the process exists; an exited but unreaped
  // child would still be found.
  ASSERT_GT(pid, 0);
  h.trayEndSession();
  // The helper is gone when it returns; the state follows from the waiter.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(waitState("off"));
  h.trayQuit();
  EXPECT_TRUE(app->quitting.load());
  EXPECT_TRUE(eventually([&] { return shell.quits.load() == 1; }));
}

TEST_F(AppTest, DisguiseIconsAreWrittenAndKeysStayInsideTheFolder) {
  build();
  app->extractDisguiseIcons();
  for (const char* key : {"default", "clock", "notes", "weather", "calc"}) {
    SCOPED_TRACE(key);
    const std::string path = app->winIconPath(key);
    EXPECT_EQ(path, joinPath(app->iconsDir(), std::string(key) + ".png"));
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(app->iconsDir(), joinPath(paths.root, "icons"));
  // A key that is not an exact, lower-case match gives the default icon, so path parts in a key do
  // not reach the file name.
  for (const char* key : {"", "CALC", "../x", "calc/../../y"}) {
    EXPECT_EQ(app->winIconPath(key), joinPath(app->iconsDir(), "default.png")) << key;
  }
  // Written again over whatever is there.
  ASSERT_TRUE(writeFileAtomic(app->winIconPath("calc"), "stale").ok());
  app->extractDisguiseIcons();
  EXPECT_NE(*readFile(app->winIconPath("calc")), "stale");
}

}  // namespace
}  // namespace velmo::testing
