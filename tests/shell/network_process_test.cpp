#include <gtest/gtest.h>

#include "shell/network_process_gtk.h"
#include "shell_harness.h"

namespace velmo {
namespace {

// The question alone starts a persistent data manager's network process: no web context or view
// is made, and the start does not wait for the loop.
TEST(NetworkProcess, StartsWhenItsDataManagerIsAsked) {
  TempDir tmp;
  const std::map<int, std::string> before = childProcesses();
  const std::string dir = tmp.path("webview");
  const std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  startNetworkProcess(manager);
  std::vector<int> started;
  for (const auto& [pid, exe] : childProcesses()) {
    if (!before.contains(pid)) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 1u);
  // Named once it has replaced the copy of this program it began as; bounded.
  std::string exe;
  for (int i = 0; i < 200 && exe != "WebKitNetworkProcess"; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    auto now = childProcesses();
    exe = now.contains(started[0]) ? now[started[0]] : "gone";
  }
  EXPECT_EQ(exe, "WebKitNetworkProcess");
  g_object_unref(manager);
}

}  // namespace
}  // namespace velmo
