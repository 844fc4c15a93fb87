/*
 * Builds the page's web context so that its web processes check their own memory less often. The
 * settings can only be given while the context is constructed.
 */
#include "shell/page_memory_gtk.h"

namespace velmo {

namespace {
constexpr double kPollSeconds = 120;
}  // namespace

WebKitMemoryPressureSettings* pageMemoryPressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollSeconds);
  return settings;
}

WebKitWebContext* newPageContext(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* pressure = pageMemoryPressure();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  // The context holds its own copy, so this one is freed here.
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace velmo
