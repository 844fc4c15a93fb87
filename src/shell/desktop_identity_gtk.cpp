#include <gtk/gtk.h>

#include "build_settings.h"
#include "shell/desktop_identity.h"

namespace velmo {

void setDesktopIdentity() {
  // GTK takes the WM_CLASS instance and the Wayland app id from the program name, and the
  // WM_CLASS class from the program class (by default the name with a capital first letter).
  g_set_prgname(build::kAppId);
  gdk_set_program_class(build::kAppId);
  g_set_application_name("Velmo");
}

}  // namespace velmo
