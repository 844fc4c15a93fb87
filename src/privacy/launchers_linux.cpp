/*
 * Finds the folders that hold the user's launchers and renames the ones that start a given
 * program. renameShortcuts pairs the old and new file name in each folder from shortcutDirs and
 * passes them to renameOwnedShortcut, which writes fresh launcherText only when launcherOwned
 * accepts one of the two files. Ownership is read from the file each time: its program, resolved
 * to a real path, must equal the target. A file that fails this check is left alone.
 */
#include "privacy/launchers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/files.h"
#include "common/log.h"
#include "common/xdg_config.h"
#include "sysint/autostart_entry.h"
#include "sysproxy/desktop_entry.h"

namespace velmo {

namespace {

// Launchers are small; anything larger is not one of ours.
constexpr size_t kMaxLauncher = 64 * 1024;

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// XDG_DESKTOP_DIR as user-dirs.dirs gives it: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::string> userDirsDesktop(const std::string& home) {
  std::string config = userConfigDir();
  if (config.empty()) return std::nullopt;
  auto text = readFile(joinPath(config, "user-dirs.dirs"));
  if (!text) return std::nullopt;
  // Each accepted line overwrites this, so the last one wins; a rejected line leaves an earlier
  // result standing.
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with("\"")) continue;
    // The key is 17 characters with its opening quote. A line of just those 17 also ends in a
    // quote; the length then wraps to npos, raw is empty and the value is rejected below.
    std::string_view raw = line.substr(key.size(), line.size() - key.size() - 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    if (value.starts_with("$HOME")) {
      // With home /home/u, $HOME/Desk keeps /Desk after the first five characters and becomes
      // /home/u/Desk.
      value = home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    found = value;
  }
  return found;
}

// The program a launcher names, resolved to a real path; a bare name is looked up on PATH.
std::optional<std::string> resolveProgram(const std::string& program) {
  std::string candidate = program;
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    candidate.clear();
    while (candidate.empty() && !dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty()) continue;
      std::string p = joinPath(dir, program);
      if (::access(p.c_str(), X_OK) == 0) candidate = p;
    }
    if (candidate.empty()) return std::nullopt;
  }
  char buf[PATH_MAX];
  // realpath needs an existing file, so a launcher whose program is gone resolves to nothing and
  // counts as not owned.
  if (!::realpath(candidate.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The text of a regular file read without following a link; nullopt for anything else.
std::optional<std::string> readRegular(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link at the last path component, and O_NONBLOCK keeps it
  // from hanging on a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxLauncher) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank after fstat, or a failed read, gives nullopt rather than text padded with
    // NULs.
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// lstat looks at the name itself, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> shortcutDirs() {
  std::vector<std::string> dirs;
  std::string home = userHomeDir();
  if (!home.empty()) {
    std::string desktop = userDirsDesktop(home).value_or(joinPath(home, "Desktop"));
    // user-dirs.dirs points the desktop at the home folder when the user has none.
    if (withoutTrailingSlash(desktop) != withoutTrailingSlash(home)) dirs.push_back(desktop);
  }
  if (std::string data = userDataDir(); !data.empty()) dirs.push_back(joinPath(data, "applications"));
  return dirs;
}

std::string launcherFileName(const std::string& label) { return label + ".desktop"; }

// The comparison is plain text and only the launcher's side is resolved, so target must already be
// a real path; one that goes through a link never matches.
bool launcherOwned(const std::string& path, const std::string& target) {
  auto text = readRegular(path);
  if (!text || text->find('\0') != std::string::npos) return false;
  auto program = desktopEntryProgram(*text);
  if (!program) return false;
  auto resolved = resolveProgram(*program);
  return resolved && !target.empty() && *resolved == target;
}

std::string launcherText(const std::string& name, const std::string& target,
                         const std::string& icon, const std::string& workDir) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + desktopEntryValue(name) + "\n"
         "Exec=" + desktopExecArg(target) + "\n"
         "Icon=" + desktopEntryValue(icon) + "\n"
         "Path=" + desktopEntryValue(workDir) + "\n";
}

void renameOwnedShortcut(const std::string& oldPath, const std::string& newPath,
                         const std::string& name, const std::string& target,
                         const std::string& icon, const std::string& workDir) {
  const bool oldOwned = launcherOwned(oldPath, target);
  const bool newOwned = oldPath == newPath ? oldOwned : launcherOwned(newPath, target);
  if (!oldOwned && !newOwned) return;
  // A foreign file or a link under the new name stops the rename, and the old launcher keeps its
  // name.
  if (exists(newPath) && !newOwned) return;
  struct stat st {};
  mode_t mode = 0755;
  // The new file takes over the permission bits of the launcher it replaces: 0100644 & 07777 gives
  // 0644.
  if (::lstat(newOwned ? newPath.c_str() : oldPath.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // A fresh temporary sibling renamed over the name: a link at the new name is replaced, never
  // written through.
  if (Status s = writeFileAtomic(newPath, launcherText(name, target, icon, workDir), mode); !s) {
    logLine("launcher: " + s.error());
    return;
  }
  // The old name goes last, so a failed write leaves the old launcher in place.
  if (oldOwned && oldPath != newPath && ::unlink(oldPath.c_str()) != 0) {
    logLine("launcher: " + errnoText("remove", oldPath));
  }
}

void renameShortcuts(const std::string& oldLabel, const std::string& newLabel,
                     const std::string& icon, const std::string& target) {
  if (target.empty()) return;
  std::string workDir = target.substr(0, target.find_last_of('/'));
  // /opt/velmo/app gives /opt/velmo, while /app gives an empty string and needs the root.
  if (workDir.empty()) workDir = "/";
  for (const std::string& dir : shortcutDirs()) {
    const std::string oldPath = joinPath(dir, launcherFileName(oldLabel));
    const std::string newPath = joinPath(dir, launcherFileName(newLabel));
    if (exists(oldPath) || exists(newPath)) {
      renameOwnedShortcut(oldPath, newPath, newLabel, target, icon, workDir);
    }
  }
}

}  // namespace velmo
