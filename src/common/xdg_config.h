// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (HOME, else the password database). Autostart entries and the secret key live here.
#pragma once

#include <string>

namespace velmo {

// Empty when no home folder can be found.
std::string userConfigDir();

}  // namespace velmo
