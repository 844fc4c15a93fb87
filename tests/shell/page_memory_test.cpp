#include <gtest/gtest.h>

#include "shell/page_memory_gtk.h"

namespace velmo {
namespace {

// The page's web process measures itself less often than WebKit's 30 s, against WebKit's own
// limit and thresholds: only the measuring is made rarer, not what it decides.
TEST(PageMemory, MeasuresLessOftenAgainstWebKitsOwnLimits) {
  WebKitMemoryPressureSettings* defaults = webkit_memory_pressure_settings_new();
  WebKitMemoryPressureSettings* page = pageMemoryPressure();
  EXPECT_EQ(webkit_memory_pressure_settings_get_poll_interval(defaults), 30.0);
  EXPECT_GE(webkit_memory_pressure_settings_get_poll_interval(page), 120.0);
  EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(page),
            webkit_memory_pressure_settings_get_memory_limit(defaults));
  EXPECT_EQ(webkit_memory_pressure_settings_get_conservative_threshold(page),
            webkit_memory_pressure_settings_get_conservative_threshold(defaults));
  EXPECT_EQ(webkit_memory_pressure_settings_get_strict_threshold(page),
            webkit_memory_pressure_settings_get_strict_threshold(defaults));
  EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(page),
            webkit_memory_pressure_settings_get_kill_threshold(defaults));
  webkit_memory_pressure_settings_free(page);
  webkit_memory_pressure_settings_free(defaults);
}

// The context is the data manager's, as webkit_web_context_new_with_website_data_manager made it.
TEST(PageMemory, PageContextKeepsItsDataManager) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = newPageContext(manager);
  EXPECT_EQ(webkit_web_context_get_website_data_manager(context), manager);
  EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
  g_object_unref(context);
  g_object_unref(manager);
}

}  // namespace
}  // namespace velmo
