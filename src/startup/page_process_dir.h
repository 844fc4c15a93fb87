// Where the main window's web process extension lives: next to the executable in a build, under
// the library folder once installed.
#pragma once

#include <string>

namespace velmo {

// The extension's file name in its folder (the only file there: WebKit loads every module of it).
inline constexpr const char* kPageProcessModule = "libvelmo-page-process.so";

// The folder holding the extension for the executable `exe`: `page-process` beside it (a build),
// else `installedFromBin` taken from the executable's folder (installed). Empty when neither holds
// it; the page then runs as it would without the extension, only with more memory.
std::string findPageProcessDir(const std::string& exe, const std::string& installedFromBin);

// findPageProcessDir for the running executable and this build's install layout.
std::string pageProcessDir();

}  // namespace velmo
