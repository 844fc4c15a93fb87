// The app lock, disguise and concealment through the App, with the recording shell and tray and
// a private HOME and XDG tree (the fixture's) holding the launchers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.h"
#include "common/files.h"
#include "common/xdg_config.h"
#include "privacy/launchers.h"

namespace velmo::testing {
namespace {

namespace fs = std::filesystem;

class AppPrivacyTest : public AppTest {
 protected:
  void start() {
    build();
    app->startup(&shell);
  }
  void setPin(const std::string& pin = "246810") { ASSERT_TRUE(app->SetLockPin(pin).ok()); }
  std::string settingsText() { return readFile(paths.settings).valueOr(""); }
  std::string apps() { return joinPath(userDataDir(), "applications"); }
  std::string desktop() { return joinPath(userHomeDir(), "Desktop"); }
  // A launcher of the running executable, as a user's menu editor might have written it.
  void ourLauncher(const std::string& dir, const std::string& label) {
    ASSERT_TRUE(makeDirs(dir).ok());
    ASSERT_TRUE(writeFileAtomic(joinPath(dir, label + ".desktop"),
                                "[Desktop Entry]\nType=Application\nName=" + label +
                                    "\nExec=" + selfExecutablePath() + " %U\n",
                                0755)
                    .ok());
  }
  size_t events(const std::string& name) { return shell.named(name).size(); }
  std::string title() {
    std::lock_guard lock(shell.mu);
    return shell.title;
  }
  std::string lastIcon() {
    std::lock_guard lock(shell.mu);
    return shell.icons.empty() ? "" : shell.icons.back();
  }
};

TEST_F(AppPrivacyTest, BadPinsAreRefusedAndNeverVerify) {
  start();
  const std::string full = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
  const std::string arabicIndic = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6";
  // Covers a wrong length either way, a letter, surrounding whitespace, bytes outside ASCII,
  // nothing at all and a string of 1,048,576 digits. A PIN has to be exactly six ASCII digits as
  // given, with no trimming first.
  for (const std::string& bad : {std::string("12345"), std::string("1234567"), std::string("12345a"),
                                 std::string("123456\n"), std::string(" 123456"), full, arabicIndic,
                                 std::string(), std::string(1 << 20, '7')}) {
    Status s = app->SetLockPin(bad);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "密码需为 6 位数字");
    EXPECT_FALSE(app->VerifyLockPin(bad));
  }
  // Nine refusals must not leave even an empty lock key behind, so the search is for the common
  // prefix of both names.
  EXPECT_EQ(settingsText().find("lock_"), std::string::npos);
  setPin("000000");
  EXPECT_TRUE(app->VerifyLockPin("000000"));
  // With a real PIN stored, these would match if the input were trimmed or cut to six characters
  // before the check.
  for (const std::string& bad : {std::string("000000\n"), std::string(" 000000"), std::string(1 << 20, '0')}) {
    EXPECT_FALSE(app->VerifyLockPin(bad));
  }
}

TEST_F(AppPrivacyTest, SettingTheSamePinTwiceGivesTwoSaltsThatBothVerify) {
  start();
  setPin();
  const Settings first = store->Get();
  EXPECT_TRUE(app->VerifyLockPin("246810"));
  setPin();
  const Settings second = store->Get();
  // The PIN is the same both times, so a different digest shows that the salt goes into it. The
  // second pair replaces the first, and the PIN still verifies against it.
  EXPECT_NE(first.LockSalt, second.LockSalt);
  EXPECT_NE(first.LockHash, second.LockHash);
  EXPECT_TRUE(app->VerifyLockPin("246810"));
  EXPECT_FALSE(app->VerifyLockPin("246811"));
  // The file holds a 32-hex salt and a 64-hex digest, never the PIN.
  auto json = parseJson(settingsText());
  ASSERT_TRUE(json.has_value());
  const std::string salt = (*json)["lock_salt"], digest = (*json)["lock_hash"];
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(digest.size(), 64u);
  // Both values are joined and searched once for a character outside lower-case hex; npos means
  // there is none.
  EXPECT_EQ((salt + digest).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(settingsText().find("246810"), std::string::npos);
}

TEST_F(AppPrivacyTest, RefusalsWhileLockedAndUnlockingWithThePin) {
  start();
  setPin();
  ASSERT_TRUE(app->SetConcealment(true).ok());
  // Switching concealment on locks the app at once, which sets up the refusals that follow without
  // hiding the window.
  ASSERT_TRUE(app->LockStatus()["locked"].get<bool>());
  const Settings before = store->Get();
  EXPECT_EQ(app->SetLockPin("135791").error(), "请先解锁应用");
  EXPECT_EQ(app->DisableLock().error(), "请先验证应用锁密码");
  EXPECT_EQ(app->SetConcealment(false).error(), "请先验证应用锁密码");
  // A refused call must also leave the settings as they were, so the stored digest and the
  // concealment flag are compared and not just the error texts.
  EXPECT_EQ(store->Get().LockHash, before.LockHash);
  EXPECT_TRUE(store->Get().Concealment);
  EXPECT_FALSE(app->VerifyLockPin("135791"));
  EXPECT_TRUE(app->LockStatus()["locked"].get<bool>());
  EXPECT_TRUE(app->VerifyLockPin("246810"));
  EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", true}, {"locked", false}}));
  EXPECT_EQ(app->ConcealmentStatus(), OrderedJson({{"enabled", true}, {"locked", false}}));
}

TEST_F(AppPrivacyTest, DisableLockSwitchesConcealmentOffAndLeavesNoKeys) {
  start();
  setPin();
  ASSERT_TRUE(app->SetConcealment(true).ok());
  // Concealment has just locked the app and DisableLock is refused while locked, so the PIN has to
  // be verified first.
  ASSERT_TRUE(app->VerifyLockPin("246810"));
  ASSERT_TRUE(app->DisableLock().ok());
  EXPECT_FALSE(store->Get().Concealment);
  EXPECT_EQ(store->Get().Disguise, "");
  const std::string text = settingsText();
  // The keys must be missing from the file altogether, not stored with empty values.
  EXPECT_EQ(text.find("lock_salt"), std::string::npos) << text;
  EXPECT_EQ(text.find("lock_hash"), std::string::npos) << text;
  EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", false}, {"locked", false}}));
  EXPECT_FALSE(app->VerifyLockPin("246810"));
  // Without a PIN, switching it off again is no error.
  EXPECT_TRUE(app->DisableLock().ok());
}

TEST_F(AppPrivacyTest, AFileWithOnlyOneKeyHasNoPin) {
  for (const char* key : {"lock_salt", "lock_hash"}) {
    SCOPED_TRACE(key);
    // The value has a plausible length, so it is the missing partner and not a malformed value
    // that makes the PIN count as unset.
    ASSERT_TRUE(writeFileAtomic(paths.settings, std::string("{\"") + key + "\": \"" + std::string(32, 'a') + "\"}").ok());
    start();
    EXPECT_EQ(app->LockStatus(), OrderedJson({{"enabled", false}, {"locked", false}}));
    EXPECT_FALSE(app->VerifyLockPin("246810"));
    EXPECT_EQ(app->SetConcealment(true).error(), "请先设置应用锁密码");
    // start() builds a new App over the same shell, so the previous one is shut down before the
    // next round.
    app->shutdown();
    app.reset();
  }
}

TEST_F(AppPrivacyTest, HidingMinimisingOrLeavingLocks) {
  start();
  setPin();
  // Hidden to the tray.
  EXPECT_TRUE(app->beforeClose());
  EXPECT_TRUE(app->LockStatus()["locked"].get<bool>());
  // Both fields are false although the app is now locked: this event carries the concealment
  // state, and concealment is off.
  EXPECT_EQ(shell.named("concealment").back().payload, OrderedJson({{"enabled", false}, {"locked", false}}));
  ASSERT_TRUE(app->VerifyLockPin("246810"));
  // The window is shown again before the page loads, so that the watcher starts from a visible
  // window and sees the minimise below as a change.
  app->showWindow();
  app->domReady();
  // The watcher takes the window's state as it finds it when it starts, as the window test does.
  std::this_thread::sleep_for(300ms);
  // Minimised, then restored and unlocked, then left for another application.
  shell.setMinimised(true);
  ASSERT_TRUE(eventually([&] { return app->LockStatus()["locked"].get<bool>(); }, 5s));
  shell.setMinimised(false);
  // The PIN is entered only once the App sees the window as visible again. The lock that follows
  // can then be put down to the loss of the foreground and not to the earlier minimise.
  ASSERT_TRUE(eventually([&] { return app->windowVisible(); }, 5s));
  ASSERT_TRUE(app->VerifyLockPin("246810"));
  shell.setForeground(false);
  ASSERT_TRUE(eventually([&] { return app->LockStatus()["locked"].get<bool>(); }, 5s));
}

TEST_F(AppPrivacyTest, LockOnHideNeedsAPinAndEmitsOnlyWithAWindow) {
  build();
  app->lockOnHide();
  EXPECT_FALSE(app->locked.load());
  ASSERT_TRUE(app->SetLockPin("246810").ok());
  // Without a shell the lock still closes but there is nobody to tell, so no event is recorded. Of
  // the three calls here, only the last both has a PIN and a window.
  app->lockOnHide();
  EXPECT_TRUE(app->LockStatus()["locked"].get<bool>());
  EXPECT_EQ(events("concealment"), 0u);
  app->startup(&shell);
  ASSERT_TRUE(app->VerifyLockPin("246810"));
  app->lockOnHide();
  EXPECT_EQ(events("concealment"), 1u);
}

TEST_F(AppPrivacyTest, DisguiseRefusalsAndUnknownKeys) {
  start();
  // Keys are matched exactly, so "CALC" is unknown even though "calc" exists. An unknown key is no
  // error: it selects the default look, and the icon path is built from "default" and never from
  // the given key.
  for (const std::string& key : {std::string("CALC"), std::string(""), std::string("../x"), std::string(10 * 1024, 'k')}) {
    // Putting the clock on first makes the return to the default a visible change in every round.
    ASSERT_TRUE(app->ApplyDisguise("clock").ok());
    ASSERT_TRUE(app->ApplyDisguise(key).ok());
    EXPECT_EQ(app->DisguiseCurrent(), "default");
    EXPECT_EQ(title(), "Velmo");
    EXPECT_EQ(lastIcon(), joinPath(app->iconsDir(), "default.png"));
  }
  EXPECT_EQ(app->ApplyDisguise("calc").error(), "计算器由整体隐藏控制");
  EXPECT_EQ(app->DisguiseCurrent(), "default");
  setPin();
  ASSERT_TRUE(app->SetConcealment(true).ok());
  EXPECT_EQ(app->ApplyDisguise("notes").error(), "请先关闭整体隐藏，再更改桌面图标");
  // While concealment is on, the reported disguise is the calculator, which cannot be chosen
  // through ApplyDisguise.
  EXPECT_EQ(app->DisguiseCurrent(), "calc");
  // Only the presets, in order.
  EXPECT_EQ(app->DisguiseList().size(), 4u);
  EXPECT_EQ(app->DisguiseList()[0], OrderedJson({{"key", "default"}, {"label", "Velmo"}}));
}

TEST_F(AppPrivacyTest, ConcealmentWithoutAPinOrUnchangedDoesNothing) {
  start();
  const std::string before = settingsText();
  auto r = app->SetConcealment(true);
  EXPECT_EQ(r.error(), "请先设置应用锁密码");
  EXPECT_EQ(settingsText(), before);
  // Asking for the state that already holds succeeds even with no PIN, whereas switching on is
  // refused.
  auto same = app->SetConcealment(false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, OrderedJson({{"enabled", false}, {"locked", false}}));
  setPin();
  ASSERT_TRUE(app->SetConcealment(true).ok());
  ASSERT_TRUE(app->VerifyLockPin("246810"));
  // The counts are taken after the unlock, so anything the repeated call emitted or applied would
  // show. The result also has locked false: asking again does not lock the app a second time.
  const size_t emitted = events("concealment");
  const int applied = tray->privacyApplied.load();
  auto again = app->SetConcealment(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, OrderedJson({{"enabled", true}, {"locked", false}}));
  EXPECT_EQ(events("concealment"), emitted);
  EXPECT_EQ(tray->privacyApplied.load(), applied);
}

TEST_F(AppPrivacyTest, ConcealmentOnThenOffRestoresTitleIconAndLaunchers) {
  // Run once from the default look and once from a chosen disguise, to show that switching off
  // returns to whatever was worn before and not simply to the default.
  for (const std::string& start_ : {std::string("default"), std::string("weather")}) {
    SCOPED_TRACE(start_);
    start();
    const std::string label = start_ == "default" ? "Velmo" : "天气";
    ASSERT_TRUE(app->ApplyDisguise(start_).ok());
    ourLauncher(apps(), label);
    ourLauncher(desktop(), label);
    setPin();
    const int applied = tray->privacyApplied.load();
    auto on = app->SetConcealment(true);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(*on, OrderedJson({{"enabled", true}, {"locked", true}}));
    EXPECT_EQ(shell.named("concealment").back().payload, *on);
    EXPECT_EQ(title(), "计算器");
    EXPECT_EQ(lastIcon(), joinPath(app->iconsDir(), "calc.png"));
    EXPECT_TRUE(fileExists(lastIcon()));
    EXPECT_EQ(tray->privacyApplied.load(), applied + 1);
    {
      std::lock_guard lock(shell.mu);
      EXPECT_EQ(shell.captureExcluded.back(), true);
    }
    // In both folders the launcher with the old label has to disappear and a calculator one
    // pointing at this executable take its place, with the matching icon.
    for (const std::string& d : {apps(), desktop()}) {
      EXPECT_FALSE(fileExists(joinPath(d, label + ".desktop"))) << d;
      EXPECT_TRUE(launcherOwned(joinPath(d, "计算器.desktop"), selfExecutablePath())) << d;
      EXPECT_NE(readFile(joinPath(d, "计算器.desktop")).valueOr("").find("Icon=" + joinPath(app->iconsDir(), "calc.png")),
                std::string::npos);
    }
    // Switching on has locked the app, and switching off is refused until the PIN is verified.
    ASSERT_TRUE(app->VerifyLockPin("246810"));
    auto off = app->SetConcealment(false);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_EQ(*off, OrderedJson({{"enabled", false}, {"locked", false}}));
    EXPECT_EQ(title(), label);
    EXPECT_EQ(lastIcon(), joinPath(app->iconsDir(), start_ + ".png"));
    EXPECT_EQ(app->DisguiseCurrent(), start_);
    {
      std::lock_guard lock(shell.mu);
      EXPECT_EQ(shell.captureExcluded.back(), false);
    }
    for (const std::string& d : {apps(), desktop()}) {
      EXPECT_FALSE(fileExists(joinPath(d, "计算器.desktop"))) << d;
      EXPECT_TRUE(launcherOwned(joinPath(d, label + ".desktop"), selfExecutablePath())) << d;
      // The folders are shared by both rounds, so this round's restored launcher is removed before
      // the next one writes its own.
      fs::remove(joinPath(d, label + ".desktop"));
    }
    // The settings file also carries over. With the PIN left in it, the next App would start
    // locked.
    ASSERT_TRUE(app->DisableLock().ok());
    app->shutdown();
    app.reset();
  }
}

TEST_F(AppPrivacyTest, StartupWearsTheStoredDisguise) {
  const struct {
    const char* disguise;
    bool concealment;
    std::string wantTitle, wantIcon;
  } cases[] = {
      {"", false, "", "default"},
      {"clock", false, "时钟", "clock"},
      {"../../etc/x", false, "", "default"},
      {"notes", true, "计算器", "calc"},  // concealment always wears the calculator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disguise);
    ASSERT_TRUE(writeFileAtomic(paths.settings, std::string("{\"disguise\":\"") + c.disguise +
                                                   "\",\"concealment\":" + (c.concealment ? "true" : "false") + "}")
                    .ok());
    // The shell is shared by the rounds, so its records are emptied to keep the last one's title
    // and icon from satisfying the checks.
    shell.title.clear();
    shell.icons.clear();
    shell.captureExcluded.clear();
    // newApp loads the settings file by itself, so build() is not used, and this App is local to
    // the round and shut down at its end.
    auto a = newApp(paths, false);
    a->startTray = [t = tray](App&) -> std::shared_ptr<Tray> { return t; };
    a->startup(&shell);
    const int applied = tray->privacyApplied.load();
    a->startupDisguise();
    EXPECT_EQ(title(), c.wantTitle);
    EXPECT_EQ(lastIcon(), joinPath(a->iconsDir(), c.wantIcon + ".png"));
    EXPECT_TRUE(fileExists(lastIcon()));
    EXPECT_EQ(tray->privacyApplied.load(), applied + 1);
    {
      std::lock_guard lock(shell.mu);
      // The whole list is compared: with concealment exactly one call that excludes the window
      // from capture, and without it no call at all, not even one passing false.
      EXPECT_EQ(shell.captureExcluded, c.concealment ? std::vector<bool>{true} : std::vector<bool>{});
    }
    a->shutdown();
  }
}

}  // namespace
}  // namespace velmo::testing
