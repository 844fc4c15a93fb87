// Starting a web view's network process ahead of its web context and view.
#pragma once

#include <webkit2/webkit2.h>

namespace velmo {

// A persistent data manager starts its network process only with the first web view, after the
// web context (a few hundred milliseconds of the GTK thread's time at start). Asking it for
// something cheap starts it at once, so it comes up meanwhile. GTK thread.
void startNetworkProcess(WebKitWebsiteDataManager* manager);

}  // namespace velmo
