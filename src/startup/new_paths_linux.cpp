#include <cstdlib>
#include <optional>

#include "browser/browser_profile.h"
#include "common/files.h"
#include "startup/new_paths.h"

namespace velmo {

namespace {

// An environment value that can serve as a base folder: set, non-empty and absolute.
std::optional<std::string> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// LOCALAPPDATA lets a Windows-style override work the same way on Linux; otherwise the XDG
// data folder.
Result<std::string> baseFolder() {
  if (auto v = absoluteEnv("LOCALAPPDATA")) return *v;
  if (auto v = absoluteEnv("XDG_DATA_HOME")) return *v;
  if (auto v = absoluteEnv("HOME")) return joinPath(*v, ".local/share");
  return makeError("no data folder: LOCALAPPDATA, XDG_DATA_HOME and HOME are unset or not absolute");
}

}  // namespace

Result<Paths> newPaths() {
  Result<std::string> base = baseFolder();
  if (!base) return makeError(base.error());
  Paths p = pathsIn(joinPath(*base, "Velmo"));
  for (const std::string* dir : {&p.root, &p.tunnel, &p.bin}) {
    if (Status s = makeDirs(*dir, 0700); !s) return makeError(s.error());
  }
  // Private-browser profiles a crash left behind.
  cleanupBrowserProfiles(p.root);
  return p;
}

}  // namespace velmo
