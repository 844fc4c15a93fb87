#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "common/log.h"
#include "startup/fatal.h"

namespace velmo {

void fatal(const std::string& message) {
  logLine(message);
  // gtk_init_check fails quietly without a display, which is the case for headless starts.
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velmo");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::fflush(nullptr);
  // Other threads may still run; static destructors must not race them.
  std::_Exit(1);
}

}  // namespace velmo
