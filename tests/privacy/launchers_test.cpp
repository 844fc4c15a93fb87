// Launchers in a private HOME and XDG tree; the "executable" is a file in the same tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "privacy/launchers.h"
#include "startup/env_guard.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The state the helpers share is exe: ours() writes launchers for it and rename() passes it on as
// the owner. A test that assigns another exe thereby changes what counts as ours from then on.
class LaunchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the tests compare whole path strings, and a temporary folder reached
    // through a link could be spelled in two ways.
    home = fs::canonical(dir.root()).string();
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", home + "/config");
    env.set("XDG_DATA_HOME", home + "/data");
    apps = home + "/data/applications";
    ASSERT_TRUE(makeDirs(apps).ok());
    exe = makeExe(home + "/opt/velmo");
  }

  // Returns a value, so it has to use EXPECT: the ASSERT macros only compile in functions
  // returning void.
  static std::string makeExe(const std::string& path) {
    EXPECT_TRUE(makeDirs(path.substr(0, path.rfind('/'))).ok());
    EXPECT_TRUE(writeFileAtomic(path, "#!/bin/sh\n", 0755).ok());
    return path;
  }
  // A file that cannot be read gives the text <missing>, so absence can be compared like any other
  // content.
  static std::string read(const std::string& path) { return readFile(path).valueOr("<missing>"); }
  // Uses lstat, so a link would show its own mode and not its target's. The mask keeps the
  // permission, set-id and sticky bits; a missing path gives 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // The old icon and folder are deliberate: a file that was rewritten shows /icons/new.png, one
  // left alone still shows these.
  std::string ours(const std::string& name) const { return launcherText(name, exe, "/icons/old.png", "/opt"); }
  void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(writeFileAtomic(path, text, mode).ok());
  }
  // The display name is the target up to its first dot, so 时钟.desktop gives 时钟.
  void rename(const std::string& from, const std::string& to) {
    renameOwnedShortcut(apps + "/" + from, apps + "/" + to, to.substr(0, to.find('.')), exe,
                        "/icons/new.png", home + "/opt");
  }

  // Members are destroyed in reverse order, so env goes before dir, the owner of the folder its
  // variables point into.
  TempDir dir;
  EnvGuard env;
  std::string home, apps, exe;
};

TEST_F(LaunchersTest, OursIsRenamedWithItsModeAndWrittenFresh) {
  // The translated name, the comment and %U are there to disappear: the new text is generated, not
  // edited from the old one, and of the old file only the mode 0750 carries over.
  put(apps + "/Velmo.desktop",
      "[Desktop Entry]\nType=Application\nName=Velmo\nName[zh_CN]=Velmo\nComment=VPN\nExec=" + exe + " %U\n",
      0750);
  rename("Velmo.desktop", "时钟.desktop");
  EXPECT_FALSE(fileExists(apps + "/Velmo.desktop"));
  EXPECT_EQ(read(apps + "/时钟.desktop"), "[Desktop Entry]\nType=Application\nName=时钟\nExec=\"" + exe +
                                             "\"\nIcon=/icons/new.png\nPath=" + home + "/opt\n");
  EXPECT_EQ(modeOf(apps + "/时钟.desktop"), 0750u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(apps)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

TEST_F(LaunchersTest, OwnershipDecidesWhatIsTouched) {
  const std::string other = makeExe(home + "/opt/other");
  const std::string foreign = launcherText("Other", other, "x", "/");
  // The old file goes only if it is ours and the new name is not taken by a foreign file. A
  // foreign old file stays, yet a launcher of ours already under the new name is still refreshed.
  const struct {
    const char* what;
    std::string oldText, newText;  // empty: absent
    bool oldAfter, newRewritten;
  } cases[] = {
      {"foreign old, no new", foreign, "", true, false},
      {"ours old, foreign new", ours("Velmo"), foreign, true, false},
      {"foreign old, ours new", foreign, ours("时钟"), true, true},
      {"both ours", ours("Velmo"), ours("时钟"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so both names are cleared first; fs::remove merely returns false
    // for a path that does not exist.
    fs::remove(apps + "/Velmo.desktop");
    fs::remove(apps + "/时钟.desktop");
    if (!c.oldText.empty()) put(apps + "/Velmo.desktop", c.oldText);
    if (!c.newText.empty()) put(apps + "/时钟.desktop", c.newText);
    rename("Velmo.desktop", "时钟.desktop");
    EXPECT_EQ(fileExists(apps + "/Velmo.desktop"), c.oldAfter);
    if (c.oldAfter) {
      EXPECT_EQ(read(apps + "/Velmo.desktop"), c.oldText);
    }
    const std::string now = read(apps + "/时钟.desktop");
    if (c.newRewritten) {
      EXPECT_NE(now.find("Icon=/icons/new.png"), std::string::npos) << now;
    } else {
      // An untouched target holds exactly its earlier text or, if there was none, is still absent.
      EXPECT_EQ(now, c.newText.empty() ? "<missing>" : c.newText);
    }
  }
}

TEST_F(LaunchersTest, TheSameNameIsRewrittenInPlace) {
  put(apps + "/Velmo.desktop", ours("Velmo"), 0700);
  // Source and target are one path here, so deleting the old name after writing the new one would
  // lose the launcher.
  rename("Velmo.desktop", "Velmo.desktop");
  EXPECT_NE(read(apps + "/Velmo.desktop").find("Icon=/icons/new.png"), std::string::npos);
  EXPECT_EQ(modeOf(apps + "/Velmo.desktop"), 0700u);
}

TEST_F(LaunchersTest, ExecPathsWithAwkwardCharactersRoundTrip) {
  // Each name holds a character with a special meaning in an Exec line. The path must survive
  // being written and parsed again, both in the first launcher and in the renamed one.
  for (const char* name : {"with space", "quote\"d", "dollar$HOME", "per%cent%U", "back\\slash", "tick`x`"}) {
    SCOPED_TRACE(name);
    exe = makeExe(home + "/" + name + "/velmo");
    put(apps + "/Velmo.desktop", ours("Velmo"));
    EXPECT_TRUE(launcherOwned(apps + "/Velmo.desktop", exe));
    rename("Velmo.desktop", "天气.desktop");
    EXPECT_FALSE(fileExists(apps + "/Velmo.desktop"));
    EXPECT_TRUE(launcherOwned(apps + "/天气.desktop", exe));
    // In the next round this launcher would belong to the previous exe, count as foreign and block
    // the rename, as in the ownership table above.
    fs::remove(apps + "/天气.desktop");
  }
}

TEST_F(LaunchersTest, AHandWrittenExecOrALinkToTheExecutableIsOurs) {
  const std::string link = home + "/bin-velmo";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  // The program named first in Exec decides, once outer spaces and quotes are gone. Arguments do
  // not matter and a link counts as its target, but sh -c names sh, and an unclosed quote names
  // nothing.
  const struct {
    std::string exec;
    bool owned;
  } cases[] = {
      {exe, true},
      {exe + " %U", true},
      {"\"" + exe + "\" --autostart", true},
      {link, true},
      {"  " + link + "  ", true},
      {exe + "x", false},
      {home + "/OPT/velmo", false},  // letter case counts here
      {"", false},
      {"\"" + exe, false},
      {"sh -c " + exe, false},
  };
  for (const auto& c : cases) {
    put(apps + "/a.desktop", "[Desktop Entry]\nExec=" + c.exec + "\n");
    EXPECT_EQ(launcherOwned(apps + "/a.desktop", exe), c.owned) << c.exec;
  }
}

TEST_F(LaunchersTest, WhatIsNoLauncherOfOursIsLeftAlone) {
  const std::string good = "Exec=" + exe + "\n";
  // The binary case needs its explicit length: 16 characters of group header plus three bytes make
  // 19, while a plain literal would end at the zero byte. The valid Exec line still follows, so
  // the bytes before it are what disqualifies the file.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no group", good},
      {"another group", "[Desktop Action x]\n" + good},
      {"binary", std::string("[Desktop Entry]\n\0\x01\xff", 19) + good},
      {"empty Exec", "[Desktop Entry]\nExec=\n"},
      {"unbalanced quote", "[Desktop Entry]\nExec=\"" + exe + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(apps + "/Velmo.desktop", c.text);
    rename("Velmo.desktop", "时钟.desktop");
    EXPECT_EQ(read(apps + "/Velmo.desktop"), c.text);
    EXPECT_FALSE(fileExists(apps + "/时钟.desktop"));
  }
  // A folder under the old name, or a link to our launcher under either name.
  fs::remove(apps + "/Velmo.desktop");
  fs::create_directory(apps + "/Velmo.desktop");
  rename("Velmo.desktop", "时钟.desktop");
  EXPECT_TRUE(fs::is_directory(apps + "/Velmo.desktop"));
  EXPECT_FALSE(fileExists(apps + "/时钟.desktop"));
  // fs::remove also takes an empty folder, which frees the name for the file put there below.
  fs::remove(apps + "/Velmo.desktop");
  put(home + "/real.desktop", ours("Velmo"));
  // The link leads to a launcher that is ours. Following it would rewrite real.desktop outside the
  // folder, so the rename must stop and keep the old file too.
  fs::create_symlink(home + "/real.desktop", apps + "/时钟.desktop");
  put(apps + "/Velmo.desktop", ours("Velmo"));
  rename("Velmo.desktop", "时钟.desktop");
  EXPECT_TRUE(fs::is_symlink(apps + "/时钟.desktop"));
  EXPECT_EQ(read(home + "/real.desktop"), ours("Velmo"));
  EXPECT_TRUE(fileExists(apps + "/Velmo.desktop"));
}

TEST_F(LaunchersTest, ShortcutFolders) {
  // The desktop folder comes first, then applications. A desktop equal to home is left out, while
  // a relative value such as desk falls back to Desktop under home. The test creates none of the
  // desktop folders, so the answer does not depend on their existence.
  const struct {
    const char* what;
    std::string userDirs;  // empty: no user-dirs.dirs
    std::vector<std::string> want;
  } cases[] = {
      {"no user-dirs", "", {home + "/Desktop", home + "/data/applications"}},
      {"relative to home", "# x\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", {home + "/桌面", home + "/data/applications"}},
      {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", {"/srv/desk", home + "/data/applications"}},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", {home + "/data/applications"}},
      {"home, no slash", "XDG_DESKTOP_DIR=\"$HOME\"\n", {home + "/data/applications"}},
      {"relative is ignored", "XDG_DESKTOP_DIR=\"desk\"\n", {home + "/Desktop", home + "/data/applications"}},
  };
  ASSERT_TRUE(makeDirs(home + "/config").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home + "/config/user-dirs.dirs");
    if (!c.userDirs.empty()) put(home + "/config/user-dirs.dirs", c.userDirs);
    EXPECT_EQ(shortcutDirs(), c.want);
  }
  // Without XDG_DATA_HOME the second folder falls back to .local/share under HOME.
  env.set("XDG_DATA_HOME", std::nullopt);
  fs::remove(home + "/config/user-dirs.dirs");
  EXPECT_EQ(shortcutDirs(), (std::vector<std::string>{home + "/Desktop", home + "/.local/share/applications"}));
}

TEST_F(LaunchersTest, RenameShortcutsVisitsBothFolders) {
  ASSERT_TRUE(makeDirs(home + "/Desktop").ok());
  put(home + "/Desktop/Velmo.desktop", ours("Velmo"));
  put(apps + "/Velmo.desktop", ours("Velmo"));
  // Takes bare names and adds .desktop itself. Path comes from the executable's folder, so an exe
  // of opt/velmo under home gives opt.
  renameShortcuts("Velmo", "备忘录", "/icons/notes.png", exe);
  for (const std::string& d : {home + "/Desktop", apps}) {
    EXPECT_FALSE(fileExists(d + "/Velmo.desktop")) << d;
    EXPECT_TRUE(launcherOwned(d + "/备忘录.desktop", exe)) << d;
    EXPECT_NE(read(d + "/备忘录.desktop").find("Name=备忘录\n"), std::string::npos);
    EXPECT_NE(read(d + "/备忘录.desktop").find("Path=" + home + "/opt\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo
