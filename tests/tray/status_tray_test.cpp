// The desktop tray against a test StatusNotifierWatcher and notification server on a private
// session bus. Under ctest each case runs in its own process with its own bus; run directly, the
// cases share one bus and each cleans up after itself.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbus_peers.h"
#include "tray/status_tray.h"
#include "tray/tray_model.h"

namespace velmo::test {
namespace {

// Runs the real tray in this process and looks at it from outside, through D-Bus calls on a
// separate connection. A test starts a watcher, then the tray, and takes the registered item's
// address from the watcher to read its title, icon and menu or to click its rows. The tray calls
// back into the fixture through the handler, which bumps counters and reports the current state
// and concealment. Changes arrive asynchronously, so tests poll with pumpUntil instead of checking
// once. The handler points at the fixture, so the tray has to be removed before the fixture goes.
class StatusTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to precede gtk_init_check and connectBus, as the session bus address must be set before
    // anything uses it.
    ASSERT_TRUE(privateSessionBus());
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    bus = connectBus();
    ASSERT_NE(bus, nullptr);
  }
  // Also runs after a skipped or failed SetUp, hence the null checks. The short pump lets work
  // still queued on the main context finish while the fixture exists.
  void TearDown() override {
    if (tray) tray->Remove();
    tray.reset();
    pumpUntil([] { return false; }, 100ms);
    if (bus) g_object_unref(bus);
  }

  trayHandler handler() {
    trayHandler h;
    h.trayShow = [this] { ++shows; };
    h.trayToggle = [this] { ++toggles; };
    h.trayQuit = [this] { ++quits; };
    h.trayState = [this] { return state; };
    h.concealment = [this] { return concealed.load(); };
    // Puts the icon key into the path, so a test can tell from IconName which key was chosen:
    // "default" gives "/icons/default.png".
    h.iconPath = [](const std::string& key) { return "/icons/" + key + ".png"; };
    // Runs the work at once on the calling thread, so there are no workers to join.
    h.go = [](std::function<void()> f) { f(); };
    return h;
  }

  // Starts the tray and waits for its registration with `watcher`.
  RegisteredItem start(TestWatcher& watcher) {
    tray = startTray(handler());
    EXPECT_NE(tray, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !watcher.items.empty(); }));
    // The expectations above don't stop the test, so an empty item is returned rather than calling
    // back() on an empty vector.
    return watcher.items.empty() ? RegisteredItem{} : watcher.items.back();
  }

  // Asks for the title again on each pass and keeps the last answer, so a timeout reports what the
  // title actually was.
  bool titleBecomes(const RegisteredItem& item, const std::string& want) {
    std::string last;
    const bool ok = pumpUntil([&] {
      last = itemProperty(bus, item, "Title").value_or("(none)");
      return last == want;
    });
    if (!ok) ADD_FAILURE() << "title stays \"" << last << "\"";
    return ok;
  }

  GDBusConnection* bus = nullptr;
  std::shared_ptr<Tray> tray;
  std::string state = "off";
  std::atomic<bool> concealed{false};
  std::atomic<int> shows{0}, toggles{0}, quits{0};
};

TEST_F(StatusTrayTest, RegistersAndItsTitleFollowsTheTips) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  RegisteredItem item = start(watcher);
  EXPECT_TRUE(titleBecomes(item, "Velmo"));
  EXPECT_EQ(itemProperty(bus, item, "IconName").value_or(""), "/icons/default.png");

  // Each title differs from the one before, so a stale title can't pass. 300 characters are cut to
  // 127. After 126 letters the emoji would make 128 UTF-16 units or 130 bytes, so it is dropped
  // whole rather than split. Each invalid byte becomes its own replacement character, markup stays
  // literal, and a tip with an embedded NUL falls back to "Velmo".
  const struct {
    std::string tip;
    std::string title;
  } cases[] = {
      {trayTip("connecting"), "Velmo · 连接中"},
      {trayTip("on"), "Velmo · 已连接"},
      {std::string(300, 'x'), std::string(127, 'x')},
      {std::string(126, 'a') + "\xF0\x9F\x98\x80", std::string(126, 'a')},
      {"bad \xFF\xFE", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<b>&amp;</b>", "<b>&amp;</b>"},
      {std::string("nul\0inside", 10), "Velmo"},
      {trayTip("off"), "Velmo · 未连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // From another thread, as the tunnel's callbacks do.
    std::thread([&] { tray->SetTip(c.tip); }).join();
    EXPECT_TRUE(titleBecomes(item, c.title));
  }
}

TEST_F(StatusTrayTest, MenuShowsExactlyTheEntriesOfEachState) {
  TestWatcher watcher;
  RegisteredItem item = start(watcher);
  for (bool hide : {false, true}) {
    for (const char* s : {"off", "connecting", "on", "disconnecting"}) {
      SCOPED_TRACE(std::string(s) + (hide ? " concealed" : ""));
      // State and concealment are set before SetTip, so that whatever the update reads back
      // through the handler is already the new value.
      state = s;
      concealed = hide;
      tray->SetTip(trayTip(s));
      std::vector<MenuRow> want_rows;
      for (const auto& e : trayMenu(s, hide)) {
        // An entry with id 0 is a separator. The row's own id is left at 0 because the comparison
        // below doesn't use it.
        want_rows.push_back({0, e.label, e.enabled, e.id == 0});
      }
      // The whole layout is fetched and compared anew until it matches, as the old menu may still
      // be served for a while. Separator labels are not compared.
      EXPECT_TRUE(pumpUntil([&] {
        auto rows = menuLayout(bus, item);
        if (!rows || rows->size() != want_rows.size()) return false;
        for (size_t i = 0; i < rows->size(); ++i) {
          const auto& got = (*rows)[i];
          const auto& want = want_rows[i];
          if (got.separator != want.separator || got.enabled != want.enabled) return false;
          if (!want.separator && got.label != want.label) return false;
        }
        return true;
      }));
    }
  }
}

TEST_F(StatusTrayTest, ClickedEntriesShowToggleAndQuit) {
  TestWatcher watcher;
  RegisteredItem item = start(watcher);
  // Reads the layout afresh each time, so the id belongs to the current menu. Returns -1 when no
  // row has the label.
  auto idOf = [&](const std::string& label) {
    auto rows = menuLayout(bus, item);
    if (rows) {
      for (const auto& r : *rows) {
        if (r.label == label) return r.id;
      }
    }
    return -1;
  };
  ASSERT_TRUE(clickMenu(bus, item, idOf("打开Velmo")));
  EXPECT_TRUE(pumpUntil([&] { return shows == 1; }));
  // A middle click does what the first entry does.
  auto middle = call(bus, item.sender, item.service, "org.kde.StatusNotifierItem",
                     "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(middle);
  // The reply belongs to the caller and has to be released.
  g_variant_unref(*middle);
  EXPECT_TRUE(pumpUntil([&] { return shows == 2; }));
  ASSERT_TRUE(clickMenu(bus, item, idOf("连接")));
  EXPECT_TRUE(pumpUntil([&] { return toggles == 1; }));

  // The greyed entry does nothing; a click on "退出" afterwards proves the first was handled.
  state = "disconnecting";
  tray->SetTip(trayTip(state));
  int grey = -1;
  // The id is stored from inside the predicate, so the wait ends once the disconnecting menu is
  // being served.
  ASSERT_TRUE(pumpUntil([&] { return (grey = idOf("正在断开…")) >= 0; }));
  clickMenu(bus, item, grey);
  ASSERT_TRUE(clickMenu(bus, item, idOf("退出")));
  EXPECT_TRUE(pumpUntil([&] { return quits == 1; }));
  // Still 1 from the earlier click on "连接".
  EXPECT_EQ(toggles, 1);
}

TEST_F(StatusTrayTest, ComesBackAfterTheWatcherIsRestarted) {
  // Held by pointer so the test can destroy it midway and free the name for the next watcher.
  auto watcher = std::make_unique<TestWatcher>();
  RegisteredItem item = start(*watcher);
  tray->SetTip(trayTip("on"));
  ASSERT_TRUE(titleBecomes(item, "Velmo · 已连接"));

  watcher.reset();
  TestWatcher second;
  ASSERT_TRUE(second.owned());
  ASSERT_TRUE(pumpUntil([&] { return !second.items.empty(); }));
  // No SetTip came after the restart, so the tray must have kept the title itself.
  EXPECT_TRUE(titleBecomes(second.items.back(), "Velmo · 已连接"));
  EXPECT_EQ(itemProperty(bus, second.items.back(), "IconName").value_or(""), "/icons/default.png");

  // Concealed, it returns as the calculator.
  concealed = true;
  // Concealment is a flag the tray reads through the handler; this call makes it take up the new
  // value without a new tip.
  tray->ApplyPrivacy();
  ASSERT_TRUE(titleBecomes(second.items.back(), "计算器"));
  // Gives up the name while the object stays in scope, so the third watcher can take it.
  second.stop();
  TestWatcher third;
  ASSERT_TRUE(pumpUntil([&] { return !third.items.empty(); }));
  EXPECT_TRUE(titleBecomes(third.items.back(), "计算器"));
  EXPECT_EQ(itemProperty(bus, third.items.back(), "IconName").value_or(""), "/icons/calc.png");
}

TEST_F(StatusTrayTest, SurvivesAWatcherThatVanishesDuringRegistration) {
  auto vanishing = std::make_unique<TestWatcher>(/*vanishOnRegister=*/true);
  tray = startTray(handler());
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !vanishing->items.empty(); }));
  // Gives the tray time to notice the lost watcher before a new one appears.
  pumpUntil([] { return false; }, 300ms);
  TestWatcher next;
  ASSERT_TRUE(pumpUntil([&] { return !next.items.empty(); }));
  EXPECT_TRUE(titleBecomes(next.items.back(), "Velmo"));
}

TEST_F(StatusTrayTest, NoticesArriveEscapedAndQuietAndNotWhileConcealed) {
  TestWatcher watcher;
  TestNotificationServer server;
  start(watcher);
  concealed = true;
  tray->Notify("Velmo", "hidden");
  // Cleared before the loop is pumped again, so a concealment check put off until then would let
  // "hidden" through.
  concealed = false;
  tray->Notify("Velmo 仍在运行", "<b>已最小化</b> & \"退出\"");
  ASSERT_TRUE(pumpUntil([&] { return !server.notices.empty(); }));
  // Waits for a possible late second notice; without it the count of 1 could pass too early.
  pumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(server.notices.size(), 1u);
  const ReceivedNotice& n = server.notices[0];
  EXPECT_EQ(n.app, "Velmo");
  EXPECT_EQ(n.summary, "Velmo 仍在运行");
  EXPECT_EQ(n.body, "&lt;b&gt;已最小化&lt;/b&gt; &amp; &quot;退出&quot;");
  EXPECT_TRUE(n.suppressSound);

  // Any text reaches the server as valid UTF-8 within its field.
  tray->Notify(std::string("t\0", 2), std::string(300, 'x') + "\xFF");
  ASSERT_TRUE(pumpUntil([&] { return server.notices.size() == 2; }));
  // Text with an embedded NUL arrives empty, not cut to "t". The body of 300 letters plus an
  // invalid byte is cut to 255.
  EXPECT_EQ(server.notices[1].summary, "");
  EXPECT_EQ(server.notices[1].body, std::string(255, 'x'));
}

TEST_F(StatusTrayTest, AFailingOrSilentNotificationServerHoldsNothingUp) {
  TestWatcher watcher;
  RegisteredItem item = start(watcher);
  for (auto mode : {TestNotificationServer::Mode::fail, TestNotificationServer::Mode::silent}) {
    // Lives for one pass, so its name is free again before the next mode's server asks for it.
    TestNotificationServer server(mode);
    tray->Notify("Velmo", "one");
    tray->Notify("Velmo", "two");
    // The main loop keeps serving the item while the notices wait or fail.
    const std::string tip = mode == TestNotificationServer::Mode::fail ? trayTip("on") : trayTip("off");
    tray->SetTip(tip);
    EXPECT_TRUE(titleBecomes(item, tip));
    pumpUntil([] { return false; }, 200ms);
  }
}

// With no tray host to register with, startTray returns null, and TearDown then has nothing to
// remove.
TEST_F(StatusTrayTest, NoTrayWithoutWatcherOrXEmbedTray) {
  EXPECT_EQ(startTray(handler()), nullptr);
}

}  // namespace
}  // namespace velmo::test
