#include <cerrno>
#include <climits>
#include <unistd.h>

#include "common/files.h"
#include "common/xdg_config.h"
#include "sysint/autostart.h"
#include "sysint/autostart_entry.h"

namespace velmo {

namespace {

std::string autoStartEntryPath() {
  std::string base = userConfigDir();
  if (base.empty()) return {};
  return joinPath(joinPath(base, "autostart"), "velmo.desktop");
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // After an in-place upgrade the running image is unlinked; the new file sits at the same path.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

std::string autoStartCommand() {
  std::string exe = executablePath();
  if (exe.empty()) return {};
  return "\"" + exe + "\" --autostart";
}

std::string storedAutoStartCommand() {
  std::string path = autoStartEntryPath();
  if (path.empty()) return {};
  auto text = readFile(path);
  if (!text) return {};
  return autoStartEntryCommand(*text);
}

bool autoStartEnabled() { return !storedAutoStartCommand().empty(); }

Status setAutoStart(bool on) {
  std::string path = autoStartEntryPath();
  if (path.empty()) return makeError("no configuration folder for the autostart entry");
  std::string exe = on ? executablePath() : std::string();
  if (!exe.empty()) {
    if (Status s = makeDirs(path.substr(0, path.rfind('/')), 0700); !s) return s;
    return writeFileAtomic(path, autoStartEntryText(exe), 0600);
  }
  // Turning it off, or on without a known executable: an entry with no command would only be an
  // invalid launcher, so there is no entry at all.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return makeError(errnoText("remove", path));
  return {};
}

}  // namespace velmo
