// Pieces of freedesktop.org desktop entries (autostart files).
#pragma once

#include <string>

namespace velmo {

// One argument of an Exec key, quoted so that launchers hand it over unchanged: double quotes
// with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, then the string-value escapes.
std::string desktopExecArg(const std::string& arg);

}  // namespace velmo
