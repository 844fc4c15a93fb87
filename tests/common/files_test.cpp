/*
 * Drives the file helpers inside a temporary directory made for each test. Atomic writes are
 * checked for what a reader, a planted link or a second writer could observe: whole content, mode
 * 0600 and no leftover temporary. Directory creation and the byte-for-byte comparison are checked
 * for their failure results as well as for success.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.json"});  // no temporary left
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, AtomicWriteNeverFollowsAPlantedLink) {
  TempDir dir;
  std::string p = dir.path("settings.json");
  std::string victim = dir.path("victim");
  ASSERT_TRUE(writeFileInPlace(victim, "precious").ok());
  // The names a writer once used, and one in the current form.
  for (const std::string& name : {p + ".tmp", p + std::string(kTempInfix)}) {
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0) << name;
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeFileAtomic(p, "new " + std::to_string(i)).ok());
  EXPECT_EQ(readFile(victim).value(), "precious");
  EXPECT_EQ(readFile(p).value(), "new 19");
  struct stat st{};
  // lstat, because stat would follow a link at this path and report the type of its target.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Files, TwoWritersNeverLetAReaderSeeAPartialFile) {
  TempDir dir;
  std::string p = dir.path("settings.json");
  // Lengths and letters both differ, so a truncated or mixed file equals neither.
  const std::string a(20000, 'a'), b(30000, 'b');
  // The reader counts a failed read as bad, so the path must exist before it starts and must not
  // vanish between replacements.
  ASSERT_TRUE(writeFileAtomic(p, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, failed{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = readFile(p);
      if (!text || (*text != a && *text != b)) ++bad;
    }
  });
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 200; ++i) {
      if (!writeFileAtomic(p, content)) ++failed;
    }
  };
  std::thread w1(writer, a), w2(writer, b);
  w1.join();
  w2.join();
  // Set only after both writers have joined, so that reading goes on until the last write is done.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
}

TEST(Files, MakeDirsCreatesParentsAndReportsFailures) {
  TempDir dir;
  EXPECT_TRUE(makeDirs(dir.path("x/y/z")).ok());
  ASSERT_TRUE(writeFileAtomic(dir.path("file"), "x").ok());
  // A regular file stands where a parent directory is needed, so creation fails and the error has
  // to mention it.
  Status s = makeDirs(dir.path("file/sub"));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("file"), std::string::npos);
  EXPECT_FALSE(readFile(dir.path("missing")).ok());
}

// An embedded executable is written out again unless the file already holds it byte for byte;
// a difference anywhere, past the first slice too, must count.
TEST(Files, FileHoldsOnlyTheExactBytes) {
  TempDir dir;
  std::string image(200000, 'x');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  std::string lastByte = image;
  // The length stays the same and only index 199999 changes, from 0xB9 to 0xB8, which a size check
  // or a partial comparison would miss.
  lastByte.back() ^= 1;
  const struct {
    const char* name;
    std::string content;
    bool holds;
  } cases[] = {
      {"same", image, true},
      {"last byte differs", lastByte, false},
      {"shorter", image.substr(0, image.size() - 1), false},
      {"longer", image + "y", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomic(dir.path("exe"), c.content).ok());
    EXPECT_EQ(fileHolds(dir.path("exe"), image), c.holds);
  }
  EXPECT_FALSE(fileHolds(dir.path("missing"), image));
  // A missing file is not an empty one: even with zero bytes expected the answer is false.
  EXPECT_FALSE(fileHolds(dir.path("missing"), ""));
}

}  // namespace
}  // namespace velmo
