// The disguise icons in the data folder, where the tray and the window load them from.
#include <array>

#include "app/app.h"
#include "common/embedded.h"
#include "common/files.h"
#include "common/log.h"

namespace velmo {

namespace {
// The disguise keys with an icon; PNG renderings of resources/disguise/, carried in the page's
// embedded files.
constexpr std::array<const char*, 5> kIconKeys = {"default", "clock", "notes", "weather", "calc"};
}  // namespace

std::string App::iconsDir() const { return joinPath(paths.root, "icons"); }

std::string App::winIconPath(const std::string& key) const {
  // Only known keys become file names: the key may come from a hand-edited settings file.
  std::string name = "default";
  for (const char* k : kIconKeys) {
    if (key == k) name = k;
  }
  return joinPath(iconsDir(), name + ".png");
}

void App::extractDisguiseIcons() {
  const std::string dir = iconsDir();
  if (Status s = makeDirs(dir, 0700); !s) {
    logLine("icons: " + s.error());
    return;
  }
  const auto files = embedded::frontend::files();
  for (const char* key : kIconKeys) {
    const embedded::File* f = embedded::find(files, std::string("img/disguise/") + key + ".png");
    if (!f) {
      logLine(std::string("icons: no embedded icon for ") + key);
      continue;
    }
    // Every start and page load asks again; an icon already in place is not written anew.
    if (fileHolds(winIconPath(key), f->data)) continue;
    if (Status s = writeFileAtomic(winIconPath(key), f->data, 0600); !s) {
      logLine("icons: " + s.error());
    }
  }
}

}  // namespace velmo
