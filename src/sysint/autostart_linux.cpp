#include <cerrno>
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

}  // namespace

std::string autoStartCommand() {
  std::string exe = selfExecutablePath();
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
  std::string exe = on ? selfExecutablePath() : std::string();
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
