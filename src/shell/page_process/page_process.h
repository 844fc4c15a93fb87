// What the main window's web process extension does as the process starts.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace velmo::page_process {

// Turns JavaScriptCore's JIT off before the page's first script; false where the engine's
// options are not the ones known here, and the JIT stays on (interpreter_only.cpp).
bool runWithoutJit();

// Without the JIT: leaves the engine's collections to allocation instead of a timer after each
// small one (collection_timer.cpp).
void collectOnAllocation();

// Answers the program's heap release messages to the page (free_heap.cpp).
void answerHeapReleases(WebKitWebExtension* extension);

}  // namespace velmo::page_process
