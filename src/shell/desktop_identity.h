// How the desktop knows the program's windows: the X11 WM_CLASS and the Wayland app id are the
// application id, which names the launcher file and its StartupWMClass, so docks group the
// window under the launcher's icon.
#pragma once

namespace velmo {

// Names the program and initialises GTK (false without a display). Call once, before the first
// window and before other threads start: GLib's program name is not safe to change while another
// thread reads it.
bool setDesktopIdentity();

}  // namespace velmo
