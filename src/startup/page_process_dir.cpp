#include "startup/page_process_dir.h"

#include <filesystem>

#include "common/xdg_config.h"

namespace velmo {

std::string findPageProcessDir(const std::string& exe, const std::string& installedFromBin) {
  if (exe.empty()) return {};
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(exe).parent_path();
  // Taken apart by name: the executable's path from /proc has no links left to follow.
  for (const fs::path& dir : {bin / "page-process", (bin / installedFromBin).lexically_normal()}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / kPageProcessModule, ec)) return dir.string();
  }
  return {};
}

std::string pageProcessDir() {
  return findPageProcessDir(selfExecutablePath(), VELMO_PAGE_PROCESS_FROM_BIN);
}

}  // namespace velmo
