#include "store/paths.h"

#include "common/files.h"

namespace velmo {

Paths pathsIn(const std::string& root) {
  Paths p;
  p.root = root;
  p.settings = joinPath(root, "settings.json");
  p.tunnel = joinPath(root, "psiphon");
  p.bin = joinPath(root, "bin");
  p.webview = joinPath(root, "webview");
  p.appCache = joinPath(root, "apps_cache.json");
  return p;
}

}  // namespace velmo
