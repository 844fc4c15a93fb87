// Pieces of freedesktop.org desktop entries (autostart files, launchers).
#pragma once

#include <string>

namespace velmo {

// A string value with the Desktop Entry escapes: backslash, line feed, tab, carriage return.
std::string desktopEntryValue(const std::string& value);

// One argument of an Exec key, quoted so that launchers hand it over unchanged: double quotes
// with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, then the string-value escapes.
std::string desktopExecArg(const std::string& arg);

}  // namespace velmo
