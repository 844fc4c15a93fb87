/*
 * Feeds hasGpuRenderNode folders of made-up entries, so the expected answers don't depend on the
 * machine's own devices.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/drawing_policy_gtk.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

TEST(DrawingPolicy, AGpuIsARenderNodeInTheDeviceFolder) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool gpu;
  } cases[] = {
      {"empty", {}, false},
      {"display only (a card without rendering)", {"card0"}, false},
      {"render node", {"card0", "renderD128"}, true},
      {"render node alone", {"renderD129"}, true},
      {"look-alike name", {"by-path", "xrenderD128"}, false},
  };
  for (const Case& c : cases) {
    // Fresh for each case: a renderD128 left from an earlier one would turn "look-alike name"
    // true.
    TempDir dir;
    // Ordinary files stand in for device nodes, so only their names can decide.
    for (const char* e : c.entries) std::ofstream(dir.path(e)).put('\n');
    EXPECT_EQ(hasGpuRenderNode(dir.root()), c.gpu) << c.name;
  }
  EXPECT_FALSE(hasGpuRenderNode("/nonexistent-velmo-dri")) << "no device folder at all";
}

}  // namespace
}  // namespace velmo
