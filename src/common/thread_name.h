// Names the calling thread for per-thread views (/proc/PID/task/*/comm, top -H, gdb), so that a
// long-lived thread of ours reads as what it does rather than as the program's name.
#pragma once

namespace velmo {

// At most 15 characters are kept (the kernel's limit); longer names are cut.
void nameThisThread(const char* name);

}  // namespace velmo
