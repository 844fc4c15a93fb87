// Heap the program freed during its start, given back to the system once the page has settled.
#pragma once

#include <glib.h>

namespace velmo {

// On the GTK thread, at a page's finished load: once per process, a few seconds later (the
// page's start-up calls and first requests are answered by then), returns the program's free
// heap pages to the system. Later loads do not ask again.
void releaseStartHeapLater();

}  // namespace velmo
