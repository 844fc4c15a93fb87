#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/files.h"
#include "sysint/autostart.h"
#include "sysint/autostart_entry.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.path("cfg").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::string entryPath() const { return dir_.path("cfg/autostart/velmo.desktop"); }
  void writeEntry(const std::string& text) {
    ASSERT_TRUE(makeDirs(dir_.path("cfg/autostart")).ok());
    ASSERT_TRUE(writeFileAtomic(entryPath(), text).ok());
  }

  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(Autostart, CommandIsTheQuotedExecutableWithFlag) {
  std::string cmd = autoStartCommand();
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(cmd.front(), '"');
  EXPECT_TRUE(cmd.ends_with("/test_sysint\" --autostart")) << cmd;
}

TEST_F(Autostart, OnOffAndAbsent) {
  EXPECT_FALSE(autoStartEnabled());
  EXPECT_TRUE(setAutoStart(false).ok());  // nothing to remove is no error
  EXPECT_FALSE(autoStartEnabled());

  ASSERT_TRUE(setAutoStart(true).ok());
  EXPECT_TRUE(autoStartEnabled());
  EXPECT_EQ(storedAutoStartCommand(), autoStartCommand());
  std::string text = readFile(entryPath()).value();
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);

  ASSERT_TRUE(setAutoStart(false).ok());
  EXPECT_FALSE(autoStartEnabled());
  EXPECT_FALSE(fileExists(entryPath()));
}

TEST_F(Autostart, DisabledOrEmptyEntriesCountAsOff) {
  for (const char* text : {"[Desktop Entry]\nExec=\n",
                           "[Desktop Entry]\nExec=\"/opt/velmo/velmo\" --autostart\nHidden=true\n",
                           "[Desktop Entry]\nExec=/opt/velmo/velmo\nX-GNOME-Autostart-enabled=false\n",
                           "[Other Group]\nExec=/opt/velmo/velmo\n", ""}) {
    writeEntry(text);
    EXPECT_FALSE(autoStartEnabled()) << text;
  }
}

TEST_F(Autostart, MovedExecutableIsRewritten) {
  writeEntry(autoStartEntryText("/old/place/velmo"));
  EXPECT_EQ(storedAutoStartCommand(), "\"/old/place/velmo\" --autostart");
  refreshAutoStartPath();
  EXPECT_EQ(storedAutoStartCommand(), autoStartCommand());
}

TEST_F(Autostart, CaseOnlyDifferenceIsLeftAlone) {
  std::string cmd = autoStartCommand();
  std::string path = cmd.substr(1, cmd.rfind('"') - 1);
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, path);
  std::string text = autoStartEntryText(upper);
  writeEntry(text);
  refreshAutoStartPath();
  EXPECT_EQ(readFile(entryPath()).value(), text);
}

TEST_F(Autostart, RefreshLeavesAnAbsentEntryAbsent) {
  refreshAutoStartPath();
  EXPECT_FALSE(fileExists(entryPath()));
}

TEST(AutostartEntry, ExecQuotingRoundTrips) {
  const char* paths[] = {"/usr/bin/velmo", "/home/a b/Velmo App/velmo", "/tmp/we\"ird/$HOME/`x`/back\\slash",
                         "/tmp/100%/velmo", "/tmp/new\nline/velmo"};
  for (const char* p : paths) {
    std::string text = autoStartEntryText(p);
    EXPECT_EQ(autoStartEntryCommand(text), "\"" + std::string(p) + "\" --autostart") << text;
    // One Exec line, whatever the path holds.
    size_t execLines = 0;
    for (size_t pos = text.find("\nExec="); pos != std::string::npos; pos = text.find("\nExec=", pos + 1)) ++execLines;
    EXPECT_EQ(execLines, 1u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  }
  EXPECT_NE(autoStartEntryText("/tmp/100%/velmo").find("Exec=\"/tmp/100%%/velmo\" --autostart\n"), std::string::npos);
  EXPECT_NE(autoStartEntryText("/a\"b").find("Exec=\"/a\\\\\"b\" --autostart\n"), std::string::npos);
  // Hand-written entries: unquoted and with surrounding spaces.
  EXPECT_EQ(autoStartEntryCommand("[Desktop Entry]\nExec = /usr/bin/velmo --autostart \n"),
            "/usr/bin/velmo --autostart");
}

TEST(SameIgnoringCase, FoldsUnicodeLetters) {
  EXPECT_TRUE(sameIgnoringCase("\"/Opt/Velmo\" --autostart", "\"/opt/velmo\" --AUTOSTART"));
  EXPECT_TRUE(sameIgnoringCase("/home/ÉLODIE/velmo", "/home/élodie/velmo"));
  EXPECT_FALSE(sameIgnoringCase("/opt/velmo", "/opt/velmo2"));
  EXPECT_TRUE(sameIgnoringCase("\xff/A", "\xff/a"));
}

}  // namespace
}  // namespace velmo
