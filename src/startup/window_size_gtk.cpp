#include <algorithm>

#include <gtk/gtk.h>

#include "startup/window_size.h"

namespace velmo {

WindowSize initialWindowSize() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return windowSizeFor(std::nullopt, 0);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Many X servers (Xvfb among them) name no primary output; the first monitor stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return windowSizeFor(std::nullopt, 0);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // GDK reports logical pixels; scaling back to device pixels at 96 x scale DPI keeps the one
  // formula for both.
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return windowSizeFor(area.height * scale, 96 * scale);
}

}  // namespace velmo
