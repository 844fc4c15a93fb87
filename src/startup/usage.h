// What "velmo --help" and "velmo --version" print: a user's first two commands, answered
// without a data folder, a lock or a display.
#pragma once

#include <string>

namespace velmo {

// The options, one per line, as the manual page describes them.
std::string helpText();

// "velmo 1.2.94 (build 98)", with a note when this is a development build.
std::string versionText();

}  // namespace velmo
