// The program asks the page's web process to give back the heap it freed a few seconds after
// the page loaded and after the window was hidden or shown, and the web process answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell_harness.h"

namespace velmo {
namespace {

class SettledMemoryTest : public ShellHarness {
 protected:
  // Waits (at most a minute) until the page has answered more than `count` releases.
  int releasesAbove(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int now = shell->pageHeapReleases();
    while (now <= count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      now = shell->pageHeapReleases();
    }
    return now;
  }
};

TEST_F(SettledMemoryTest, PageReleasesItsHeapAfterLoadingAndAfterHidingAndShowing) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    const int loaded = releasesAbove(0);
    ASSERT_GE(loaded, 1) << "no release after the page loaded";
    shell->hide();
    const int hidden = releasesAbove(loaded);
    EXPECT_GT(hidden, loaded) << "no release after the window was hidden";
    shell->show();
    EXPECT_GT(releasesAbove(hidden), hidden) << "no release after the window was shown";
    // The page is the same one and still answers.
    EXPECT_EQ(eval("1 + 1").value, "2");
  });
}

TEST_F(SettledMemoryTest, AClickOnThePageAsksForARelease) {
  runWith({}, [&] {
    ASSERT_TRUE(waitReady());
    const int loaded = releasesAbove(0);
    ASSERT_GE(loaded, 1);
    onUi([] {
      GtkWidget* view = GTK_WIDGET(mainWebView());
      GdkWindow* target = gtk_widget_get_window(view);
      for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(target));
        e->button.button = GDK_BUTTON_PRIMARY;
        e->button.x = 5;
        e->button.y = 5;
        gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(view, e);
        gdk_event_free(e);
      }
      return 0;
    });
    EXPECT_GT(releasesAbove(loaded), loaded);
  });
}

}  // namespace
}  // namespace velmo
