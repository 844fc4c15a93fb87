#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

TEST(Files, AtomicWriteReplacesWholeFileWithMode0600) {
  TempDir dir;
  std::string p = dir.path("a.json");
  ASSERT_TRUE(writeFileAtomic(p, "first").ok());
  ASSERT_TRUE(writeFileAtomic(p, "second").ok());
  EXPECT_EQ(readFile(p).value(), "second");
  EXPECT_FALSE(fileExists(p + ".tmp"));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, MakeDirsCreatesParentsAndReportsFailures) {
  TempDir dir;
  EXPECT_TRUE(makeDirs(dir.path("x/y/z")).ok());
  ASSERT_TRUE(writeFileAtomic(dir.path("file"), "x").ok());
  Status s = makeDirs(dir.path("file/sub"));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("file"), std::string::npos);
  EXPECT_FALSE(readFile(dir.path("missing")).ok());
}

}  // namespace
}  // namespace velmo
