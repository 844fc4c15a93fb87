// The user's folders by the XDG rules: only absolute environment values count; HOME, else the
// password database, stands behind them. Autostart entries and the secret key live in the
// configuration folder, launchers under the data folder.
#pragma once

#include <string>

namespace velmo {

// Each is empty when no home folder can be found.
std::string userHomeDir();
// $XDG_CONFIG_HOME, else ~/.config.
std::string userConfigDir();
// $XDG_DATA_HOME, else ~/.local/share.
std::string userDataDir();

// The running executable's path (the target of /proc/self/exe); empty when it cannot be read.
std::string selfExecutablePath();

}  // namespace velmo
