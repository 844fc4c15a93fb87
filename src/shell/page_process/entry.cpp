// Loaded into the main window's web process (and no other: the private browser's contexts never
// name its folder) before the page's first script.
#include <gmodule.h>

#include "shell/page_process/page_process.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant*) {
  if (velmo::page_process::runWithoutJit()) velmo::page_process::collectOnAllocation();
  velmo::page_process::answerHeapReleases(extension);
}
