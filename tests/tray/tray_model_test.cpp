#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tray/tray_model.h"
#include "tray/tray_text.h"

namespace velmo {
namespace {

using Menu = std::vector<TrayMenuEntry>;

TEST(TrayMenu, FollowsTheStateAndConcealment) {
  const TrayMenuEntry sep{0, "", true};
  const TrayMenuEntry quit{kTrayQuit, "退出", true};
  const TrayMenuEntry open{kTrayOpen, "打开Velmo", true};
  const TrayMenuEntry calc{kTrayOpen, "打开计算器", true};
  const struct {
    std::string state;
    bool concealed;
    Menu want;
  } cases[] = {
      {"off", false, {open, {kTrayConnection, "连接", true}, sep, quit}},
      {"on", false, {open, {kTrayConnection, "断开连接", true}, sep, quit}},
      {"connecting", false, {open, {kTrayConnection, "取消连接", true}, sep, quit}},
      {"disconnecting", false, {open, {kTrayConnection, "正在断开…", false}, sep, quit}},
      {"something new", false, {open, {kTrayConnection, "连接", true}, sep, quit}},
      {"off", true, {calc, sep, quit}},
      {"on", true, {calc, sep, quit}},
      {"disconnecting", true, {calc, sep, quit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.concealed ? " concealed" : ""));
    EXPECT_EQ(trayMenu(c.state, c.concealed), c.want);
  }
}

TEST(TrayTip, OnePerState) {
  const std::pair<const char*, const char*> cases[] = {
      {"on", "Velmo · 已连接"},
      {"connecting", "Velmo · 连接中"},
      {"disconnecting", "Velmo · 断开中"},
      {"off", "Velmo · 未连接"},
      {"", "Velmo · 未连接"},
  };
  for (const auto& [state, tip] : cases) EXPECT_EQ(trayTip(state), tip) << state;
}

// A handler whose answers the test sets and whose calls it counts.
struct Recorder {
  std::atomic<bool> concealed{false};
  std::string state = "off";
  std::atomic<int> shows{0}, toggles{0}, quits{0}, tasks{0};

  trayHandler handler() {
    trayHandler h;
    h.trayShow = [this] { ++shows; };
    h.trayToggle = [this] { ++toggles; };
    h.trayQuit = [this] { ++quits; };
    h.trayState = [this] { return state; };
    h.concealment = [this] { return concealed.load(); };
    h.go = [this](std::function<void()> f) {
      ++tasks;
      f();
    };
    return h;
  }
};

TEST(TrayModel, TipStartsAsVelmoAndIsReplacedWhileConcealed) {
  Recorder r;
  TrayModel m(r.handler());
  EXPECT_EQ(m.tip(), "Velmo");
  const struct {
    bool concealed;
    std::string text;
    std::string shown;
  } cases[] = {
      {false, "Velmo · 已连接", "Velmo · 已连接"},
      {true, "Velmo · 已连接", "计算器"},
      {true, "Velmo · 未连接", "计算器"},
      {false, std::string(300, 'x'), std::string(127, 'x')},
      {false, std::string("a\0b", 3), ""},
      {false, "bad \xC3", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    r.concealed = c.concealed;
    EXPECT_EQ(m.SetTip(c.text), c.shown);
    EXPECT_EQ(m.tip(), c.shown);
  }
}

TEST(TrayModel, PrivacyLookLeavesTheStoredTip) {
  Recorder r;
  TrayModel m(r.handler());
  m.SetTip("Velmo · 已连接");
  r.concealed = true;
  EXPECT_EQ(m.privacyLook(), (TrayLook{"calc", "计算器"}));
  EXPECT_EQ(m.restoredLook(), (TrayLook{"calc", "计算器"}));
  EXPECT_EQ(m.tip(), "Velmo · 已连接");
  r.concealed = false;
  EXPECT_EQ(m.privacyLook(), (TrayLook{"default", "Velmo"}));
  // A panel restarted while connected shows the same tip as before.
  EXPECT_EQ(m.restoredLook(), (TrayLook{"default", "Velmo · 已连接"}));
  // The calculator's tip stored while concealed does not outlive concealment.
  r.concealed = true;
  m.SetTip("Velmo · 未连接");
  r.concealed = false;
  EXPECT_EQ(m.restoredLook(), (TrayLook{"default", "Velmo"}));
}

TEST(TrayModel, NoticesAreCutEscapedAndSilencedWhileConcealed) {
  Recorder r;
  TrayModel m(r.handler());
  auto n = m.notice("Velmo", "<b>连接失败</b> & 重试");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (TrayNotice{"Velmo", "&lt;b&gt;连接失败&lt;/b&gt; &amp; 重试"}));
  n = m.notice(std::string(100, 't'), std::string(400, 'x'));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, std::string(63, 't'));
  EXPECT_EQ(n->body, std::string(255, 'x'));
  n = m.notice(std::string("a\0b", 3), "\xFF");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (TrayNotice{"", "\xEF\xBF\xBD"}));
  r.concealed = true;
  EXPECT_FALSE(m.notice("Velmo", "text"));
}

TEST(TrayModel, CommandsRunAsTasksAndTheGreyEntryDoesNothing) {
  Recorder r;
  TrayModel m(r.handler());
  m.command(kTrayOpen);
  m.command(kTrayConnection);
  m.command(kTrayQuit);
  m.command(0);
  m.command(42);
  EXPECT_EQ(r.shows, 1);
  EXPECT_EQ(r.toggles, 1);
  EXPECT_EQ(r.quits, 1);
  EXPECT_EQ(r.tasks, 3);

  r.state = "disconnecting";
  m.command(kTrayConnection);
  EXPECT_EQ(r.toggles, 1);
  // Concealed, the connection entry is not in the menu at all.
  r.state = "on";
  r.concealed = true;
  m.command(kTrayConnection);
  EXPECT_EQ(r.toggles, 1);
}

TEST(TrayModel, WithoutAnAppConcealmentIsOff) {
  TrayModel m(trayHandler{});
  EXPECT_FALSE(m.privacyEnabled());
  EXPECT_EQ(m.menu().size(), 4u);
  m.command(kTrayQuit);  // nothing to call: no crash
}

}  // namespace
}  // namespace velmo
