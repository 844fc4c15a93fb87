// How the page's web process watches its own memory.
#pragma once

#include <webkit2/webkit2.h>

namespace velmo {

// WebKit's defaults, except that the web process measures itself every few minutes instead of
// every 30 s. Each measurement reads the whole of /proc/self/smaps (about 20 ms of a core for
// the page's 1,200 mappings), the largest periodic cost of an idle hidden window, while the
// page stays far below the limits it is measured against; the desktop's own memory pressure is
// still reported to it at once. The caller frees the result.
WebKitMemoryPressureSettings* pageMemoryPressure();

// The page's web context over `manager`, its web processes made with pageMemoryPressure().
WebKitWebContext* newPageContext(WebKitWebsiteDataManager* manager);

}  // namespace velmo
