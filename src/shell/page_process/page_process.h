// What the main window's web process extension does as the process starts.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace velmo::page_process {

// Turns JavaScriptCore's JIT off before the page's first script (interpreter_only.cpp).
void runWithoutJit();

// Answers the program's heap release messages to the page (free_heap.cpp).
void answerHeapReleases(WebKitWebExtension* extension);

}  // namespace velmo::page_process
