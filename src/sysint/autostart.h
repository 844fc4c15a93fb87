// Starting with the user's session. On Linux the program counts as set to start when its XDG
// autostart entry exists, is not disabled and runs a non-empty command.
#pragma once

#include <string>

#include "common/result.h"

namespace velmo {

bool autoStartEnabled();
// With `on`, writes the entry for the running executable; without, removes it (a missing entry is
// no error).
Status setAutoStart(bool on);
// The quoted path of the running executable followed by " --autostart"; empty when the path
// cannot be found.
std::string autoStartCommand();
// Rewrites the entry when the program now runs from another place (letter case aside).
void refreshAutoStartPath();

// The command the stored entry runs, in the form of autoStartCommand(); empty when off.
std::string storedAutoStartCommand();
// Equal apart from letter case (Unicode case folding).
bool sameIgnoringCase(const std::string& a, const std::string& b);

}  // namespace velmo
