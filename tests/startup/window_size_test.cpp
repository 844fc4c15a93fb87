#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "startup/window_size.h"

namespace velmo {
namespace {

TEST(WindowSize, Table) {
  struct Case {
    std::optional<int> workArea;
    int dpi;
    WindowSize want;
  };
  const Case cases[] = {
      {1000, 96, {400, 780}},
      {700, 96, {400, 660}},
      {500, 96, {400, 560}},
      {1200, 192, {400, 560}},
      {std::nullopt, 96, {400, 780}},
      {820, 96, {400, 780}},
      {819, 96, {400, 779}},
      {600, 96, {400, 560}},
      {601, 96, {400, 561}},
      {2160, 192, {400, 780}},
      {1500, 144, {400, 780}},
      {1000, 0, {400, 780}},   // unknown DPI counts as 96
      {0, 96, {400, 780}},     // an empty work area is no information
      {-50, 96, {400, 780}},
      {1, 96, {400, 560}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workArea.value_or(-1)) + "@" + std::to_string(c.dpi));
    EXPECT_EQ(windowSizeFor(c.workArea, c.dpi), c.want);
  }
}

TEST(WindowSize, WithoutDisplayIsTheDefault) {
  // Before GTK has a display there is no work area to ask.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK already has a display";
  EXPECT_EQ(initialWindowSize(), (WindowSize{400, 780}));
}

TEST(WindowSize, PrimaryMonitorOfTheDisplay) {
  if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
    GTEST_SKIP() << "no display";
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  EXPECT_EQ(initialWindowSize(), windowSizeFor(area.height * scale, 96 * scale));
}

}  // namespace
}  // namespace velmo
