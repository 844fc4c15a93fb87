/*
 * Switches a web view's hardware acceleration off when a directory listing shows no render node.
 */
#include "shell/drawing_policy_gtk.h"

#include <filesystem>

namespace velmo {

bool hasGpuRenderNode(const std::string& driDir) {
  // A missing or unreadable directory sets `ec` and so counts as no GPU.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(driDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

void chooseDrawing(WebKitWebView* view) {
  if (hasGpuRenderNode()) return;
  g_object_set(webkit_web_view_get_settings(view), "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

}  // namespace velmo
