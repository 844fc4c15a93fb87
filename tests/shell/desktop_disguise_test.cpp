// The disguise on the real window under Xvfb: the App's ApplyDisguise retitles it and gives it
// the preset's icon at its own size and at 32×32; a missing icon file leaves the icon alone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "app/app.h"
#include "common/files.h"
#include "shell/app_bindings.h"
#include "shell_harness.h"
#include "store/paths.h"

namespace velmo {
namespace {

class DesktopDisguiseTest : public ShellHarness {};

struct Icon {
  const void* pixbuf;
  int width, height;
  bool operator==(const Icon&) const = default;
};

// The window's icons, in the order they were set.
std::vector<Icon> icons() {
  return onUi([] {
    std::vector<Icon> out;
    GList* list = gtk_window_get_icon_list(mainWindow());
    for (GList* l = list; l != nullptr; l = l->next) {
      GdkPixbuf* p = GDK_PIXBUF(l->data);
      out.push_back({p, gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)});
    }
    g_list_free(list);
    return out;
  });
}

TEST_F(DesktopDisguiseTest, ApplyDisguiseRetitlesAndReiconsTheWindow) {
  ::setenv("LOCALAPPDATA", tmp.path("local").c_str(), 1);
  // A closed port: the device check-in fails at once.
  ::setenv("VELMO_API_BASE", "https://127.0.0.1:9/", 1);
  const Paths paths = pathsIn(tmp.path("local/Velmo"));
  ASSERT_TRUE(makeDirs(paths.tunnel).ok());
  auto app = newApp(paths, false);
  ShellHooks hooks = makeShellHooks(*app);
  runWith(hooks, [&] {
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(app->ApplyDisguise("clock").ok());
    EXPECT_EQ(onUi([] { return std::string(gtk_window_get_title(mainWindow())); }), "时钟");
    const auto clock = icons();
    ASSERT_EQ(clock.size(), 2u);
    EXPECT_GT(clock[0].width, 32);  // the file's own size
    EXPECT_EQ(clock[1].width, 32);
    EXPECT_EQ(clock[1].height, 32);

    // The "notes" icon file is gone: the title follows, the icon stays.
    ASSERT_EQ(::unlink(app->winIconPath("notes").c_str()), 0);
    shell->setTaskbarIcon(app->winIconPath("notes"));
    shell->setTaskbarIcon("");
    EXPECT_EQ(icons(), clock);
    EXPECT_EQ(onUi([] { return std::string(gtk_window_get_title(mainWindow())); }), "时钟");
  });
  app.reset();
}

}  // namespace
}  // namespace velmo
