#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.h"
#include "env_guard.h"
#include "startup/new_paths.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

void expectPrivateFolder(const std::string& path) {
  mode_t m = modeOf(path);
  EXPECT_TRUE(S_ISDIR(m)) << path;
  EXPECT_EQ(m & 0777, 0700u) << path;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.root().empty());
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
  }
  TempDir tmp;
  EnvGuard env;
};

TEST_F(PathsTest, AllPathsUnderLocalAppData) {
  std::string base = tmp.path("local/app data");
  env.set("LOCALAPPDATA", base);
  env.set("XDG_DATA_HOME", tmp.path("xdg"));
  Result<Paths> p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string root = base + "/Velmo";
  EXPECT_EQ(p->root, root);
  EXPECT_EQ(p->settings, root + "/settings.json");
  EXPECT_EQ(p->tunnel, root + "/psiphon");
  EXPECT_EQ(p->bin, root + "/bin");
  EXPECT_EQ(p->webview, root + "/webview");
  EXPECT_EQ(p->appCache, root + "/apps_cache.json");
  // Missing parents are created too, all private.
  expectPrivateFolder(base);
  expectPrivateFolder(p->root);
  expectPrivateFolder(p->tunnel);
  expectPrivateFolder(p->bin);
  // The web view makes its own folder; files are not created here.
  EXPECT_FALSE(fileExists(p->webview));
  EXPECT_FALSE(fileExists(p->settings));
  EXPECT_FALSE(fileExists(tmp.path("xdg")));
}

TEST_F(PathsTest, FallsBackToXdgDataHomeThenHome) {
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", tmp.path("xdg"));
  env.set("HOME", tmp.path("home"));
  Result<Paths> p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->root, tmp.path("xdg") + "/Velmo");

  env.set("XDG_DATA_HOME", "");
  p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->root, tmp.path("home") + "/.local/share/Velmo");
  expectPrivateFolder(p->bin);
}

TEST_F(PathsTest, RelativeBasesAreNotUsable) {
  env.set("LOCALAPPDATA", "relative/dir");
  env.set("XDG_DATA_HOME", "also/relative");
  env.set("HOME", tmp.path("home"));
  Result<Paths> p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->root, tmp.path("home") + "/.local/share/Velmo");
}

TEST_F(PathsTest, EmptyBaseIsAnError) {
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", "");
  env.set("HOME", "");
  Result<Paths> p = newPaths();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("LOCALAPPDATA"), std::string::npos) << p.error();
}

TEST_F(PathsTest, UncreatableFolderIsAnError) {
  ASSERT_TRUE(writeFileInPlace(tmp.path("file"), "x").ok());
  env.set("LOCALAPPDATA", tmp.path("file"));
  Result<Paths> p = newPaths();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find(tmp.path("file") + "/Velmo"), std::string::npos) << p.error();
}

TEST_F(PathsTest, FirstFailureStopsTheRest) {
  // "psiphon" exists as a file: root is made, then the tunnel folder fails and bin is not tried.
  env.set("LOCALAPPDATA", tmp.root());
  ASSERT_TRUE(makeDirs(tmp.path("Velmo")).ok());
  ASSERT_TRUE(writeFileInPlace(tmp.path("Velmo/psiphon"), "x").ok());
  Result<Paths> p = newPaths();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("psiphon"), std::string::npos) << p.error();
  EXPECT_FALSE(fileExists(tmp.path("Velmo/bin")));
}

TEST_F(PathsTest, ExistingFoldersAreKept) {
  env.set("LOCALAPPDATA", tmp.root());
  ASSERT_TRUE(makeDirs(tmp.path("Velmo/bin")).ok());
  ASSERT_TRUE(writeFileInPlace(tmp.path("Velmo/bin/keep"), "x").ok());
  Result<Paths> p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(fileExists(tmp.path("Velmo/bin/keep")));
}

TEST_F(PathsTest, LeftOverBrowserProfilesGoAtStart) {
  env.set("LOCALAPPDATA", tmp.root());
  ASSERT_TRUE(makeDirs(tmp.path("Velmo/private-session-crashed")).ok());
  ASSERT_TRUE(writeFileInPlace(tmp.path("Velmo/private-session-crashed/.session-lock"), "").ok());
  Result<Paths> p = newPaths();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(fileExists(tmp.path("Velmo/private-session-crashed")));
}

}  // namespace
}  // namespace velmo
