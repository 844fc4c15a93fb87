// How the program's web views draw. Without a GPU, WebKit's compositor runs on software GL and
// redraws the whole view for every step of the page's motion; drawing without compositing
// repaints only what changed, at less than half the CPU for the home screen's turning ring.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace velmo {

// True when `driDir` holds a render node (renderD*), the device a GPU is drawn through.
bool hasGpuRenderNode(const std::string& driDir = "/dev/dri");

// Turns compositing off for `view` on a machine without a GPU; leaves WebKit's choice otherwise.
void chooseDrawing(WebKitWebView* view);

}  // namespace velmo
