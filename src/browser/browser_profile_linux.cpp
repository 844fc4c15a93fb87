/*
 * Creates, marks and deletes the folders that each hold one browser run's data. Creation returns
 * the folder with an open descriptor, and the flock on it is the only sign of use, so it must stay
 * open until the run is over. Deleting does not look at the lock; only the start-up sweep tests it
 * first. The kernel drops the lock when a process dies, so a crashed run's folder becomes free for
 * the next sweep.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include "browser/browser_profile.h"
#include "common/files.h"
#include "common/log.h"

namespace velmo {

namespace {

// Creation and sweep share these names; after a change the sweep no longer finds folders made
// under the old prefix.
constexpr const char* kPrefix = "private-session-";
constexpr const char* kLockName = ".session-lock";

}  // namespace

Result<BrowserProfile> createBrowserProfile(const std::string& root) {
  std::string templ = joinPath(root, std::string(kPrefix) + "XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  // `mkdtemp` writes the suffix into the buffer itself and needs the closing zero.
  buf.push_back('\0');
  // mkdtemp makes the folder 0700 with a random suffix, never reusing an existing name.
  if (::mkdtemp(buf.data()) == nullptr) return makeError(errnoText("mkdtemp", templ));
  BrowserProfile p;
  p.folder = buf.data();
  const std::string lock = joinPath(p.folder, kLockName);
  p.lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (p.lockFd < 0) {
    std::string err = errnoText("open", lock);
    (void)removeBrowserProfile(p.folder);
    return makeError(err);
  }
  // If a sweep in another process is testing the lock at this moment, the call fails at once and
  // the folder is given up.
  if (::flock(p.lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::string err = errnoText("flock", lock);
    releaseBrowserProfile(p);
    (void)removeBrowserProfile(p.folder);
    return makeError(err);
  }
  return p;
}

void releaseBrowserProfile(BrowserProfile& profile) {
  if (profile.lockFd >= 0) ::close(profile.lockFd);
  // Makes a second call do nothing; the old number might by then belong to another open file.
  profile.lockFd = -1;
}

Status removeBrowserProfile(const std::string& folder) {
  std::error_code ec;
  // remove_all deletes links themselves, never what they point to.
  std::filesystem::remove_all(folder, ec);
  if (ec) return makeError("remove " + folder + ": " + ec.message());
  return {};
}

void removeBrowserProfileWithRetries(const std::string& folder, const ContextPtr& life) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (removeBrowserProfile(folder).ok() && !fileExists(folder)) return;
    // With a null `life` there is a single attempt.
    if (!life || !life->wait(std::chrono::seconds(1))) return;
  }
}

void cleanupBrowserProfiles(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  // Names are collected first, so that nothing is deleted while the directory is still being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > std::char_traits<char>::length(kPrefix) && name.starts_with(kPrefix)) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string folder = joinPath(root, name);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string lock = joinPath(folder, kLockName);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // Only a missing lock file may mean a left-over; a link in its place or a refused open
      // leaves the folder alone.
      if (errno != ENOENT) continue;
      // No lock yet: a run may be between creating its folder and its lock file.
      if (std::time(nullptr) - st.st_mtime <= 60) continue;
    } else {
      // A flock belongs to the opened file, not the process, so a folder held by this very process
      // counts as held too.
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (held) continue;
    }
    if (Status s = removeBrowserProfile(folder); !s) logLine("browser profile clean-up: " + s.error());
  }
}

}  // namespace velmo
