// The messages the program sends the page's web process extension, shared by both sides.
#pragma once

namespace velmo::page_process {

// Asks the web process to give its free heap pages back to the system; answered with a reply
// of the same name once done (a process without the extension answers that it was not handled).
inline constexpr const char* kReleaseFreeHeap = "velmo-release-free-heap";

}  // namespace velmo::page_process
