// The program's launchers (.desktop files) on the desktop and in the applications menu, renamed
// and re-iconed with the disguise. A launcher is the program's own when its Exec runs the
// running executable; nothing else is ever touched.
#pragma once

#include <string>
#include <vector>

namespace velmo {

// The XDG desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop; left out when it
// is the home folder itself), then $XDG_DATA_HOME/applications.
std::vector<std::string> shortcutDirs();

// The launcher file name of a disguise label.
std::string launcherFileName(const std::string& label);

// Whether the file at `path` is a regular file (not a link) whose Exec program, resolved, is
// exactly `target`.
bool launcherOwned(const std::string& path, const std::string& target);

// The launcher's text, written fresh: no localised names or comments from an earlier one.
std::string launcherText(const std::string& name, const std::string& target,
                         const std::string& icon, const std::string& workDir);

// Moves the program's launcher from `oldPath` to `newPath` named `name`, running `target` from
// `workDir` with `icon`. Acts only when one of the two files is the program's; never replaces a
// foreign file; keeps the replaced file's mode. Failures are logged and ignored.
void renameOwnedShortcut(const std::string& oldPath, const std::string& newPath,
                         const std::string& name, const std::string& target,
                         const std::string& icon, const std::string& workDir);

// For each launcher folder where the old or the new label's file exists: renameOwnedShortcut.
void renameShortcuts(const std::string& oldLabel, const std::string& newLabel,
                     const std::string& icon, const std::string& target);

}  // namespace velmo
