#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "startup/fatal.h"

namespace velmo {
namespace {

// Runs inside the dialog's own loop: reports what it shows, then presses OK.
gboolean answerDialog(gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    gchar* text = nullptr;
    g_object_get(l->data, "message-type", &type, "text", &text, nullptr);
    std::fprintf(stderr, "dialog title=[%s] error=%d modal=%d text=[%s]\n",
                 gtk_window_get_title(GTK_WINDOW(l->data)), type == GTK_MESSAGE_ERROR ? 1 : 0,
                 gtk_window_get_modal(GTK_WINDOW(l->data)) ? 1 : 0, text ? text : "");
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
    g_list_free(all);
    return G_SOURCE_REMOVE;
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

TEST(FatalDeathTest, LogsAndExitsWithOneWithoutDisplay) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        fatal("无法创建数据目录：boom");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 无法创建数据目录：boom");
}

TEST(FatalDeathTest, ShowsAnErrorDialogCaptionedVelmo) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
  EXPECT_EXIT(
      {
        if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
        g_timeout_add(50, answerDialog, nullptr);
        fatal("启动失败：no page");
      },
      ::testing::ExitedWithCode(1),
      "启动失败：no page\n.*dialog title=\\[Velmo\\] error=1 modal=1 text=\\[启动失败：no page\\]");
}

}  // namespace
}  // namespace velmo
