// Where the one-shot clean-up entry lives.
#pragma once

#include <string>

namespace velmo {

// $XDG_CONFIG_HOME/autostart/velmo-restore-proxy.desktop; empty when there is no config folder.
std::string runOnceEntryPath();

}  // namespace velmo
