// Profile folders: a run's folder is private and marked by a held lock; start-up clean-up deletes
// only folders no run holds, and nothing outside them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "browser/browser_profile.h"
#include "common/files.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

class BrowserProfileTest : public ::testing::Test {
 protected:
  // A profile-like folder holding one file; with a lock file unless told otherwise.
  std::string folder(const std::string& name, bool withLock = true) {
    const std::string f = tmp.path(name);
    EXPECT_TRUE(makeDirs(f).ok());
    EXPECT_TRUE(writeFileInPlace(f + "/cookies", "x").ok());
    if (withLock) {
      EXPECT_TRUE(writeFileInPlace(f + "/.session-lock", "").ok());
    }
    return f;
  }
  void age(const std::string& path, int seconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  TempDir tmp;
};

TEST_F(BrowserProfileTest, ARunsFolderIsPrivateLockedAndNotInherited) {
  Result<BrowserProfile> p = createBrowserProfile(tmp.root());
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string name = std::filesystem::path(p->folder).filename().string();
  EXPECT_TRUE(name.starts_with("private-session-")) << name;
  EXPECT_GT(name.size(), std::string("private-session-").size());
  struct stat st{};
  ASSERT_EQ(::stat(p->folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(::fcntl(p->lockFd, F_GETFD) & FD_CLOEXEC);
  // Two runs never share a folder.
  Result<BrowserProfile> q = createBrowserProfile(tmp.root());
  ASSERT_TRUE(q.ok());
  EXPECT_NE(q->folder, p->folder);

  cleanupBrowserProfiles(tmp.root());
  EXPECT_TRUE(fileExists(p->folder));
  releaseBrowserProfile(*p);
  cleanupBrowserProfiles(tmp.root());
  EXPECT_FALSE(fileExists(p->folder));
  EXPECT_TRUE(fileExists(q->folder));
  releaseBrowserProfile(*q);
}

TEST_F(BrowserProfileTest, CleanupKeepsWhatARunHoldsAndWhatIsNotAProfile) {
  const std::string held = folder("private-session-held");
  const std::string free = folder("private-session-free");
  const std::string young = folder("private-session-young", false);
  const std::string old = folder("private-session-old", false);
  age(old, 61);
  const std::string other = folder("session-private-x");
  age(other, 3600);
  // Held through another open file of the same lock, as a running browser holds it.
  const int fd = ::open((held + "/.session-lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // A link with the profile name whose target is outside: neither the target nor its files go.
  const std::string outside = folder("outside");
  age(outside, 3600);
  ASSERT_EQ(::symlink(outside.c_str(), tmp.path("private-session-link").c_str()), 0);
  // A profile whose lock is a link to a file outside.
  const std::string linkedLock = folder("private-session-linkedlock", false);
  ASSERT_TRUE(writeFileInPlace(tmp.path("precious"), "keep").ok());
  ASSERT_EQ(::symlink(tmp.path("precious").c_str(), (linkedLock + "/.session-lock").c_str()), 0);
  age(linkedLock, 3600);
  // A plain file with the profile name.
  ASSERT_TRUE(writeFileInPlace(tmp.path("private-session-file"), "f").ok());

  cleanupBrowserProfiles(tmp.root());

  EXPECT_TRUE(fileExists(held + "/cookies"));
  EXPECT_FALSE(fileExists(free));
  EXPECT_TRUE(fileExists(young + "/cookies"));
  EXPECT_FALSE(fileExists(old));
  EXPECT_TRUE(fileExists(other + "/cookies"));
  EXPECT_TRUE(fileExists(outside + "/cookies"));
  EXPECT_TRUE(fileExists(outside + "/.session-lock"));
  EXPECT_TRUE(fileExists(linkedLock));
  EXPECT_EQ(readFile(tmp.path("precious")).valueOr(""), "keep");
  EXPECT_TRUE(fileExists(tmp.path("private-session-file")));

  ::close(fd);
  cleanupBrowserProfiles(tmp.root());
  EXPECT_FALSE(fileExists(held));
  // Missing or unreadable roots are no error.
  cleanupBrowserProfiles(tmp.path("missing"));
}

TEST_F(BrowserProfileTest, AKilledRunsFolderGoesAtTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<BrowserProfile> p = createBrowserProfile(tmp.root());
    char c = p.ok() ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  std::vector<std::string> names = tmp.names();
  ASSERT_EQ(names.size(), 1u);
  cleanupBrowserProfiles(tmp.root());
  EXPECT_EQ(tmp.names(), names) << "a living run keeps its folder";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  cleanupBrowserProfiles(tmp.root());
  EXPECT_TRUE(tmp.names().empty());
}

TEST_F(BrowserProfileTest, RetriedRemovalStopsWithTheAppsLife) {
  const std::string f = folder("private-session-retry");
  removeBrowserProfileWithRetries(f, Context::background());
  EXPECT_FALSE(fileExists(f));
  // A folder that cannot go (its parent is read-only) is given up at once when life has ended.
  const std::string parent = tmp.path("ro");
  ASSERT_TRUE(makeDirs(parent).ok());
  ASSERT_TRUE(makeDirs(parent + "/private-session-stuck").ok());
  ASSERT_TRUE(writeFileInPlace(parent + "/private-session-stuck/f", "x").ok());
  ::chmod((parent + "/private-session-stuck").c_str(), 0500);
  ContextPtr ended = Context::background();
  ended->cancel();
  removeBrowserProfileWithRetries(parent + "/private-session-stuck", ended);
  ::chmod((parent + "/private-session-stuck").c_str(), 0700);
  if (::geteuid() != 0) {
    EXPECT_TRUE(fileExists(parent + "/private-session-stuck/f"));
  }
}

}  // namespace
}  // namespace velmo
