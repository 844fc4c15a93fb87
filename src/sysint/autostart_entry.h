// The XDG autostart entry ("velmo.desktop") that stands for the autostart command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The entry's full text; its Exec runs `exePath` (quoted and escaped as the Desktop Entry rules
// require) with " --autostart".
std::string autoStartEntryText(const std::string& exePath);

// The command an entry runs, written as "\"<path>\" <arguments>"; empty when the entry is
// disabled (Hidden=true, X-GNOME-Autostart-enabled=false) or has no Exec.
std::string autoStartEntryCommand(std::string_view entryText);

// The program an entry's Exec runs, unquoted and unescaped by the Desktop Entry rules; nullopt
// when there is no [Desktop Entry] group, no Exec, an empty one or an unbalanced quote.
std::optional<std::string> desktopEntryProgram(std::string_view entryText);

}  // namespace velmo
