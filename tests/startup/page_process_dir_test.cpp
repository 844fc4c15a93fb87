#include <gtest/gtest.h>

#include "common/files.h"
#include "startup/page_process_dir.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

constexpr const char* kInstalled = "../lib/velmo/page-process";

void placeModule(const std::string& dir) {
  ASSERT_TRUE(makeDirs(dir).ok());
  ASSERT_TRUE(writeFileAtomic(dir + "/" + kPageProcessModule, "module").ok());
}

TEST(PageProcessDir, BesideTheExecutableInABuild) {
  TempDir tmp;
  placeModule(tmp.path("build/page-process"));
  // The installed folder holds one too: the build's own comes first.
  placeModule(tmp.path("lib/velmo/page-process"));
  EXPECT_EQ(findPageProcessDir(tmp.path("build/velmo"), kInstalled), tmp.path("build/page-process"));
}

TEST(PageProcessDir, UnderTheLibraryFolderOnceInstalled) {
  TempDir tmp;
  placeModule(tmp.path("usr/lib/velmo/page-process"));
  EXPECT_EQ(findPageProcessDir(tmp.path("usr/bin/velmo"), kInstalled), tmp.path("usr/lib/velmo/page-process"));
}

TEST(PageProcessDir, NoneWhenTheModuleIsMissing) {
  TempDir tmp;
  // Folders without the module: WebKit would load nothing from them.
  ASSERT_TRUE(makeDirs(tmp.path("usr/bin/page-process")).ok());
  ASSERT_TRUE(makeDirs(tmp.path("usr/lib/velmo/page-process")).ok());
  EXPECT_EQ(findPageProcessDir(tmp.path("usr/bin/velmo"), kInstalled), "");
  EXPECT_EQ(findPageProcessDir("", kInstalled), "");
}

TEST(PageProcessDir, ThisBuildsProgramFindsItsModule) {
  EXPECT_EQ(findPageProcessDir(VELMO_BUILD_DIR "/velmo", kInstalled), VELMO_BUILD_DIR "/page-process");
}

}  // namespace
}  // namespace velmo
