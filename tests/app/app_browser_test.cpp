// Opening the private browser from the page: its refusals, the one-run rule and the error path
// of a shell without a browser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app_fixture.h"

namespace velmo::testing {
namespace {

class AppBrowserTest : public AppTest {
 protected:
  // A failed ASSERT in here returns from this helper alone, not from the test that called it, so a
  // test goes on after a failed connect.
  void connect() {
    build();
    app->startup(&shell);
    script(kTunnelUp);
    ASSERT_TRUE(app->Toggle());
    ASSERT_TRUE(waitState("on"));
  }
};

TEST_F(AppBrowserTest, RefusedWhileDisconnectedOrLocked) {
  build();
  app->startup(&shell);
  Status s = app->OpenPrivateBrowser();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "请先成功连接VPN再使用无痕安全浏览器");
  EXPECT_EQ(app->browserRunning.load(), 0);

  script(kTunnelUp);
  ASSERT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("on"));
  // The flag is set directly, with no PIN stored. The tunnel is already on at this point, so the
  // lock alone can explain the refusal below.
  app->locked = true;
  s = app->OpenPrivateBrowser();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "请先解锁应用");
  EXPECT_EQ(app->browserRunning.load(), 0);
  EXPECT_FALSE(app->PrivateBrowserIntro());
}

TEST_F(AppBrowserTest, WithoutABrowserTheRunFailsAsAVpnError) {
  connect();
  ASSERT_TRUE(app->OpenPrivateBrowser().ok());
  EXPECT_TRUE(app->PrivateBrowserIntro());
  ASSERT_TRUE(shell.waitFor([&] { return !shell.named("vpn-error").empty(); }));
  EXPECT_EQ(shell.named("vpn-error").front().payload, "无法初始化系统浏览器");
  // The counter is waited for separately because the error event may arrive before the run has
  // finished giving up its place.
  ASSERT_TRUE(eventually([&] { return app->browserRunning.load() == 0; }));
}

TEST_F(AppBrowserTest, ASecondRequestRaisesTheRunningWindow) {
  connect();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> messages;
  int runs = 0;
  // Stands in for the desktop's window: publishes a session and stays open until released.
  app->runBrowser = [&](App&) -> Status {
    auto session = std::make_shared<nativeBrowserSession>();
    session->handler = [&](int m) {
      std::lock_guard lock(mu);
      messages.push_back(m);
    };
    session->window = 1;
    publishBrowserSession(session);
    std::unique_lock lock(mu);
    ++runs;
    // Waiting releases mu, which lets the handler record its message and the test read runs while
    // this run stays open.
    cv.wait(lock, [&] { return release; });
    publishBrowserSession(nullptr);
    return {};
  };
  ASSERT_TRUE(app->OpenPrivateBrowser().ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return runs == 1;
  }));
  ASSERT_TRUE(app->OpenPrivateBrowser().ok());
  {
    std::lock_guard lock(mu);
    // The message is expected as soon as the second call returns, so the running session's handler
    // has to be called within OpenPrivateBrowser. One entry, and runs still at 1 later, show that
    // the second request started no window of its own.
    EXPECT_EQ(messages, std::vector<int>{kBrowserBringForward});
    release = true;
  }
  cv.notify_all();
  // The run lambda holds references to this test's locals, so the run has to be over before they
  // go out of scope. After that, runs can be read without the lock.
  ASSERT_TRUE(eventually([&] { return app->browserRunning.load() == 0; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(shell.named("vpn-error").empty());
}

TEST_F(AppBrowserTest, MinimiseFromTheBrowserIconifiesTheMainWindow) {
  build();
  app->startup(&shell);
  browserHandler h = app->handlerForBrowser();
  h.minimiseMain();
  EXPECT_EQ(shell.minimises.load(), 1);
  h.showMain();
  EXPECT_GE(shell.shows.load(), 1);
  EXPECT_EQ(h.profileRoot, paths.root);
  EXPECT_EQ(h.snapshot().state, "off");
}

}  // namespace
}  // namespace velmo::testing

namespace velmo::testing {
namespace {

// The whole path on a desktop: the page's call opens the window on this thread's GTK loop, and
// a real disconnect of the tunnel closes it and removes its profile folder.
TEST_F(AppBrowserTest, ADisconnectClosesTheOpenBrowser) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  connect();
  app->runBrowser = [](App& a) { return runPrivateBrowserWindow(a.handlerForBrowser()); };
  // The window's work is dispatched by GTK's default main context on this thread, so a wait that
  // merely slept would never let it open or close. Each round drains the pending events without
  // blocking, then sleeps 5 ms, for up to 20 s.
  auto pumpUntil = [](const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  };
  auto profiles = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(paths.root)) {
      // The comparison adds 1 for a folder name with the prefix and 0 for others, so a run in
      // progress should give 1 and a finished one 0.
      n += e.path().filename().string().starts_with("private-session-");
    }
    return n;
  };
  ASSERT_TRUE(app->OpenPrivateBrowser().ok());
  ASSERT_TRUE(pumpUntil([] {
    auto s = currentBrowserSession();
    return s && s->window.load() != 0;
  }));
  EXPECT_EQ(profiles(), 1);
  EXPECT_TRUE(app->OpenPrivateBrowser().ok());  // raises the same window

  // Disconnect runs on its own thread so that this one can keep pumping the GTK loop, which the
  // closing window depends on.
  std::thread off([&] { tunnel->Disconnect(); });
  ASSERT_TRUE(pumpUntil([&] { return app->browserRunning.load() == 0; }));
  off.join();
  EXPECT_EQ(currentBrowserSession(), nullptr);
  EXPECT_EQ(profiles(), 0);
  EXPECT_TRUE(shell.named("vpn-error").empty());
}

}  // namespace
}  // namespace velmo::testing
