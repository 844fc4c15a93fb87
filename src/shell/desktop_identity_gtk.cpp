#include <gtk/gtk.h>

#include "build_settings.h"
#include "shell/desktop_identity.h"

namespace velmo {

bool setDesktopIdentity() {
  // The WM_CLASS instance and the Wayland app id come from the program name.
  g_set_prgname(build::kAppId);
  g_set_application_name("Velmo");
  const bool display = gtk_init_check(nullptr, nullptr);
  // gtk_init sets the WM_CLASS class to the name with a capital first letter; ours comes after.
  gdk_set_program_class(build::kAppId);
  return display;
}

}  // namespace velmo
