// The data locations, computed once at start-up.
#pragma once

#include <string>

#include "common/result.h"

namespace velmo {

struct Paths {
  std::string root;      // <base>/Velmo
  std::string settings;  // root/settings.json
  std::string tunnel;    // root/psiphon
  std::string bin;       // root/bin
  std::string webview;   // root/webview
  std::string appCache;  // root/apps_cache.json
};

// The layout under `root` (the program's data folder); creates nothing.
Paths pathsIn(const std::string& root);

}  // namespace velmo
